// The settings page: every change is saved at once, one key at a time, and the page re-renders
// from the answered settings.

import { Copy } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import type { Settings as SettingsRecord, SettingsPatch, ShellInfo } from "../api/types";
import { api } from "../api/client";
import { platformTexts, shellHint } from "../lib/platform";
import { httpsAddress, httpsPortCheck, proxyPortCheck } from "../lib/ports";
import { errorText } from "../lib/rules";
import { appStore } from "../stores/app";
import { toast } from "../stores/toast";
import { Button, Dialog, IconButton, LockMark, PageHeader, Select, StatusDot, Switch } from "../widgets/widgets";

export async function saveSetting(patch: SettingsPatch): Promise<boolean> {
  try {
    const settings = await api.system.setSettings(patch);
    appStore.setState({ settings });
    // The core has moved the listener by the time it answers: every address the window shows
    // (the status bar, the links, the wizard) follows the port it listens on now.
    if (patch.proxyPort !== undefined || patch.httpsPort !== undefined) {
      const system = await api.system.info().catch(() => null);
      if (system) appStore.setState({ system });
    }
    toast.success("Settings saved");
    return true;
  } catch (e) {
    toast.error(`Couldn't save settings: ${errorText(e, "unknown error")}`);
    return false;
  }
}

const copyPath = (path: string) =>
  navigator.clipboard
    .writeText(path)
    .then(() => toast.success("Path copied"))
    .catch(() => toast.error("Couldn't copy the path to the clipboard"));

export function formatExpiry(text: string, locale?: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleDateString(locale, { year: "numeric", month: "short", day: "numeric" });
}

// The select's options: Automatic, then each shell that is there or is the current choice.
export function shellOptions(shells: ShellInfo[], current: string) {
  return [
    { value: "auto", label: "Automatic" },
    ...shells
      .filter((s) => s.available || s.id === current)
      .map((s) => ({ value: s.id, label: s.available ? s.label : `${s.label} (not installed)` })),
  ];
}

function Row({ label, description, error, children }: { label: string; description?: ReactNode; error?: boolean; children?: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-label">
        <div>{label}</div>
        {description && <div className={error ? "small err" : "small muted"}>{description}</div>}
      </div>
      <div className="settings-controls">{children}</div>
    </div>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="settings-group" aria-label={title}>
      <div className="caps">{title}</div>
      <div className="settings-list">{children}</div>
    </section>
  );
}

function PortField({ label, min, value, invalid, onText, onSave, onEscape }: { label: string; min: number; value: string; invalid: boolean; onText: (t: string) => void; onSave: () => void; onEscape: () => void }) {
  return (
    <input
      className="input port-input"
      type="number"
      aria-label={label}
      min={min}
      max={65535}
      value={value}
      aria-invalid={invalid || undefined}
      onChange={(e) => onText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") onSave();
        if (e.key === "Escape") onEscape();
      }}
    />
  );
}

export function SettingsPage() {
  const settings = appStore((s) => s.settings);
  const platform = appStore((s) => s.system?.platform);
  const [shells, setShells] = useState<ShellInfo[]>([]);
  useEffect(() => {
    api.terminal
      .shells()
      .then(setShells)
      .catch(() => setShells([]));
  }, []);
  return (
    <div className="page">
      <PageHeader title="Settings" />
      {settings && (
        <div className="page-body settings-page">
          <NetworkSection settings={settings} />
          <HttpsSection settings={settings} />
          <Group title="Startup">
            <Row label="Start environments on launch" description="Starts every service of every environment when Quarvo opens.">
              <Switch checked={settings.autoStartEnvs} name="Start environments on launch" onChange={(v) => void saveSetting({ autoStartEnvs: v })} />
            </Row>
            <Row label="Minimize to tray on close" description="Closing the window keeps Quarvo and your services running in the tray.">
              <Switch checked={settings.minimizeToTray} name="Minimize to tray on close" onChange={(v) => void saveSetting({ minimizeToTray: v })} />
            </Row>
          </Group>
          <Group title="Terminal">
            <Row
              label="Shell"
              description={shellHint(shells, platform)}
            >
              <Select
                name="Terminal shell"
                value={settings.terminalShell}
                options={shellOptions(shells, settings.terminalShell)}
                onChange={(v) => void saveSetting({ terminalShell: v as SettingsRecord["terminalShell"] })}
              />
            </Row>
          </Group>
          <StorageAndAbout settings={settings} />
        </div>
      )}
    </div>
  );
}

function NetworkSection({ settings }: { settings: SettingsRecord }) {
  const [pending, setPending] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const text = pending ?? String(settings.proxyPort);
  const check = proxyPortCheck(text, settings.proxyPort);
  const save = async () => {
    if (!check.canSave || saving) return;
    setSaving(true);
    if (await saveSetting({ proxyPort: Number(text.trim()) })) setPending(null);
    setSaving(false);
  };
  return (
    <Group title="Network">
      <Row
        label="Proxy port"
        error={!check.valid}
        description={check.valid ? `Environments are served at <slug>.localhost:${text.trim()}. Applies as soon as you save.` : "Use a port between 1024 and 65535."}
      >
        <PortField label="Proxy port" min={1024} value={text} invalid={!check.valid} onText={setPending} onSave={() => void save()} onEscape={() => setPending(null)} />
        <Button size="sm" disabled={!check.canSave} loading={saving} onClick={() => void save()}>
          Save
        </Button>
      </Row>
    </Group>
  );
}

function HttpsSection({ settings }: { settings: SettingsRecord }) {
  const status = appStore((s) => s.https);
  const system = appStore((s) => s.system);
  const texts = platformTexts(system?.platform);
  const [pending, setPending] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [enableOpen, setEnableOpen] = useState(false);
  const [enableBusy, setEnableBusy] = useState(false);
  const [enableError, setEnableError] = useState<string | null>(null);
  const [disableOpen, setDisableOpen] = useState(false);
  const [disableBusy, setDisableBusy] = useState(false);
  const [removeCa, setRemoveCa] = useState(false);

  const enabled = status ? status.enabled : settings.httpsEnabled;
  const running = status?.running ?? system?.httpsRunning ?? false;
  const port = status?.port ?? settings.httpsPort;
  const authority = status?.caSubject ?? "Quarvo Local CA";
  const dot = running ? "running" : enabled ? "error" : "stopped";

  const text = pending ?? String(settings.httpsPort);
  const check = httpsPortCheck(text, settings.httpsPort, settings.proxyPort);
  const savePort = async () => {
    if (!check.canSave || saving) return;
    setSaving(true);
    if (await saveSetting({ httpsPort: Number(text.trim()) })) {
      setPending(null);
      await appStore.getState().refreshHttps();
    }
    setSaving(false);
  };

  let description: ReactNode;
  let descError = false;
  if (!enabled)
    description = `Serve every environment over https://<name>.localhost with a trusted certificate. Quarvo creates a local certificate authority that can only sign *.localhost names and adds it to ${texts.certStore}.`;
  else if (status?.error) {
    description = status.error;
    descError = !running;
  } else if (running) description = "Environments open over https. Plain http on the proxy port keeps working.";
  else {
    description = "The HTTPS listener isn't running. Check that the port is free, then restart Quarvo.";
    descError = true;
  }

  const enable = async () => {
    setEnableBusy(true);
    setEnableError(null);
    try {
      const answered = await appStore.getState().enableHttps();
      setEnableOpen(false);
      toast.success(answered.error ? `HTTPS is on. ${answered.error}` : "HTTPS is on");
    } catch (e) {
      setEnableError(errorText(e, "Couldn't turn on HTTPS."));
    }
    setEnableBusy(false);
  };
  const disable = async () => {
    setDisableBusy(true);
    try {
      await appStore.getState().disableHttps(removeCa);
      setDisableOpen(false);
      toast.success(removeCa ? "HTTPS is off and the certificate authority was removed" : "HTTPS is off");
      setRemoveCa(false);
    } catch (e) {
      toast.error(`Couldn't turn off HTTPS: ${errorText(e, "unknown error")}`);
    }
    setDisableBusy(false);
  };

  return (
    <Group title="HTTPS">
      <Row label="Local HTTPS" description={description} error={descError}>
        <StatusDot state={dot} size={6} />
        <span className="small" data-testid="https-state">
          {running ? (
            <>
              On · <LockMark />
              {httpsAddress("<slug>.localhost", port)}
            </>
          ) : enabled ? (
            "On · not running"
          ) : (
            "Off"
          )}
        </span>
        {!enabled && (
          <Button variant="primary" size="sm" onClick={() => setEnableOpen(true)}>
            Enable HTTPS
          </Button>
        )}
      </Row>
      {/* The port can be chosen before HTTPS is turned on, so that the first listener takes it. */}
      <Row
        label="HTTPS port"
        error={check.state !== "ok"}
        description={
          check.state === "clash"
            ? `The proxy already uses port ${text.trim()}. Pick a different port.`
            : check.state !== "ok"
              ? "Use a port between 1 and 65535."
              : enabled
                ? `Environments are served at ${httpsAddress("<slug>.localhost", text)}. Applies as soon as you save.`
                : `Once HTTPS is on, environments are served at ${httpsAddress("<slug>.localhost", text)}.`
        }
      >
        <PortField label="HTTPS port" min={1} value={text} invalid={check.state !== "ok"} onText={setPending} onSave={() => void savePort()} onEscape={() => setPending(null)} />
        <Button size="sm" disabled={!check.canSave} loading={saving} onClick={() => void savePort()}>
          Save
        </Button>
      </Row>
      {enabled && (
        <>
          <Row
            label="Certificate authority"
            error={!!status && !status.caInstalled}
            description={
              status && !status.caInstalled
                ? `Not in ${texts.caMissingFrom}, so browsers will warn. Turn HTTPS off and on again to reinstall it.`
                : `Import this file on other devices or browsers that don't use ${texts.certStoreShort}.`
            }
          >
            <div className="ca-name">
              <div className="ellipsis selectable" title={authority}>
                {authority}
              </div>
              {status?.caExpires && <div className="small muted">Expires {formatExpiry(status.caExpires)}</div>}
            </div>
            {status?.caPath && <IconButton label={`Copy path: ${status.caPath}`} icon={<Copy size={12} />} onClick={() => void copyPath(status.caPath!)} />}
          </Row>
          <Row label="Turn off HTTPS" description="Environments go back to http on the proxy port.">
            <Button variant="danger" size="sm" onClick={() => setDisableOpen(true)}>
              Turn off HTTPS
            </Button>
          </Row>
        </>
      )}
      <Dialog
        open={enableOpen}
        onClose={() => {
          if (enableBusy) return;
          setEnableOpen(false);
          setEnableError(null);
        }}
        title="Enable HTTPS"
        footer={
          <>
            <Button variant="ghost" disabled={enableBusy} onClick={() => (setEnableOpen(false), setEnableError(null))}>
              Cancel
            </Button>
            <Button variant="primary" loading={enableBusy} onClick={() => void enable()}>
              Continue
            </Button>
          </>
        }
      >
        <p>{texts.trustPrompt(authority)}</p>
        <p className="muted small">Firefox: if it still warns, set security.enterprise_roots.enabled to true in about:config.</p>
        {enableError && <div className="error-box">{enableError}</div>}
      </Dialog>
      <Dialog
        open={disableOpen}
        onClose={() => {
          if (disableBusy) return;
          setDisableOpen(false);
          setRemoveCa(false);
        }}
        title="Turn off HTTPS?"
        footer={
          <>
            <Button variant="ghost" disabled={disableBusy} onClick={() => (setDisableOpen(false), setRemoveCa(false))}>
              Cancel
            </Button>
            <Button variant="danger" loading={disableBusy} onClick={() => void disable()}>
              Turn off HTTPS
            </Button>
          </>
        }
      >
        <p>Environments go back to plain http on :{settings.proxyPort}. You can turn HTTPS on again at any time.</p>
        <label className="check-box">
          <input type="checkbox" checked={removeCa} onChange={(e) => setRemoveCa(e.target.checked)} />
          <span>
            {texts.removeCaFrom}
            <span className="small muted block">Turning HTTPS on again creates a new one and asks you to trust it.</span>
          </span>
        </label>
      </Dialog>
    </Group>
  );
}

function StorageAndAbout({ settings }: { settings: SettingsRecord }) {
  const system = appStore((s) => s.system);
  const root = settings.dataRoot ?? system?.dataRoot ?? "";
  return (
    <>
      <Group title="Storage">
        <Row label="Data folder" description="Packages, service data and projects live here.">
          <span className="mono small ellipsis selectable" title={root}>
            {root}
          </span>
          <IconButton label="Copy path" icon={<Copy size={12} />} onClick={() => void copyPath(root)} />
        </Row>
      </Group>
      <Group title="About">
        <Row label="Version">
          <span className="mono small">{system?.version ?? "—"}</span>
        </Row>
        <Row label="Platform">
          <span className="mono small">{system ? `${system.platform}/${system.arch}` : "—"}</span>
        </Row>
        <Row label="Proxy">
          {system ? (
            <>
              <StatusDot state={system.proxyRunning ? "running" : "stopped"} size={6} />
              <span className="small">{system.proxyRunning ? `Running on :${system.proxyPort}` : "Stopped"}</span>
            </>
          ) : (
            "—"
          )}
        </Row>
      </Group>
    </>
  );
}
