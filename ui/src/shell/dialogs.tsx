// The dialogs that belong to no single screen: About, the update check, keyboard shortcuts,
// discarding unsaved changes and the install prompt of the shared tools.

import { Fragment, useEffect, useState } from "react";
import { Copy } from "lucide-react";
import { api } from "../api/client";
import type { CatalogEntry } from "../api/types";
import { copyText, openAddress, openOrOfferCopy } from "../lib/actions";
import { formatBytes, installShare, installText } from "../lib/format";
import { KIND_LABELS } from "../lib/kinds";
import { isSystemBuild, lacksSystemBuild } from "../lib/packageChoice";
import { compareVersions, errorText } from "../lib/rules";
import { navigate } from "../lib/router";
import { appStore } from "../stores/app";
import { toast } from "../stores/toast";
import { launchMail, launchPhpMyAdmin } from "../stores/tools";
import { dialogStore, dirtyGuard, toolPromptStore, type ToolPrompt } from "../stores/ui";
import { updateStore } from "../stores/update";
import { Markdown } from "../widgets/overlays";
import { Button, Dialog, IconButton, KeyCap, ProgressBar, Spinner } from "../widgets/widgets";
import { LogoMark } from "./Logo";

export function AboutDialog() {
  const open = dialogStore((s) => s.open === "about");
  const close = dialogStore((s) => s.close);
  const system = appStore((s) => s.system);
  const proxy = system
    ? `${system.proxyRunning ? `HTTP :${system.proxyPort}` : "off"}${system.httpsRunning ? ` · HTTPS :${system.httpsPort}` : ""}`
    : "—";
  return (
    <Dialog
      open={open}
      onClose={close}
      title="About Quarvo"
      footer={
        <>
          <Button onClick={() => dialogStore.getState().show("update")}>Check for updates</Button>
          <Button variant="primary" onClick={close}>
            Close
          </Button>
        </>
      }
    >
      <div className="about-head">
        <div className="about-logo">
          <LogoMark size={26} />
        </div>
        <div>
          <div className="about-name">Quarvo</div>
          <div className="muted" data-testid="about-version">
            Version {system?.version ?? "—"}
          </div>
        </div>
      </div>
      <p className="about-text">
        Isolated, production-shaped local development environments: per-project ports, data and <span className="mono">.localhost</span> domains,
        with downloadable portable packages.
      </p>
      <table className="kv">
        <tbody>
          <tr>
            <th>Platform</th>
            <td>{system ? `${system.platform} / ${system.arch}` : "—"}</td>
          </tr>
          <tr>
            <th>Data folder</th>
            <td>
              <span className="selectable mono">{system?.dataRoot ?? "—"}</span>
              {system && (
                <IconButton label="Copy path" icon={<Copy size={13} />} onClick={() => void copyText(system.dataRoot, "Path copied")} />
              )}
            </td>
          </tr>
          <tr>
            <th>Proxy</th>
            <td className="mono">{proxy}</td>
          </tr>
        </tbody>
      </table>
    </Dialog>
  );
}

export function UpdateDialog() {
  const open = dialogStore((s) => s.open === "update");
  const close = dialogStore((s) => s.close);
  const { result, checking, check } = updateStore();
  useEffect(() => {
    if (open && !updateStore.getState().result?.available) void check();
  }, [open, check]);
  const current = result?.current ?? appStore.getState().system?.version ?? "—";
  let body;
  if (checking) {
    body = (
      <div className="update-state">
        <Spinner />
        <span>Looking for a newer version…</span>
      </div>
    );
  } else if (!result || result.error) {
    body = (
      <div className="update-state column">
        <strong>Couldn't check for updates</strong>
        <span className="muted">{result?.error ?? "The check did not finish. Try again."}</span>
        <span className="dim">Installed version {current}</span>
      </div>
    );
  } else if (!result.available) {
    body = (
      <div className="update-state column">
        <strong>Quarvo is up to date</strong>
        <span className="muted">Version {result.current} is the latest release.</span>
      </div>
    );
  } else {
    body = (
      <div className="update-state column">
        <strong>Quarvo {result.latest} is available</strong>
        <span className="muted">you have {result.current}</span>
        {result.publishedAt && <span className="dim">Released {new Date(result.publishedAt).toLocaleDateString()}</span>}
        {(result.size !== undefined || result.sha256) && (
          <table className="kv">
            <tbody>
              {result.size !== undefined && (
                <tr>
                  <th>Size</th>
                  <td>{formatBytes(result.size)}</td>
                </tr>
              )}
              {result.sha256 && (
                <tr>
                  <th>SHA-256</th>
                  <td>
                    <span className="mono selectable hash">{result.sha256}</span>
                    <IconButton label="Copy checksum" icon={<Copy size={13} />} onClick={() => void copyText(result.sha256!, "Checksum copied")} />
                  </td>
                </tr>
              )}
            </tbody>
          </table>
        )}
        {result.notes && (
          <div className="release-notes">
            <Markdown source={result.notes} />
          </div>
        )}
        <span className="dim">Download opens the installer link in your browser. Quit Quarvo before running it.</span>
      </div>
    );
  }
  return (
    <Dialog
      open={open}
      onClose={close}
      title="Check for updates"
      width="lg"
      footer={
        <>
          <Button disabled={checking} onClick={() => void check()}>
            Check again
          </Button>
          {result?.available && result.url && (
            <Button variant="primary" onClick={() => void openOrOfferCopy(() => openAddress(result.url!), { kind: "address", text: result.url! })}>
              Download {result.latest}
            </Button>
          )}
          <Button onClick={close}>Close</Button>
        </>
      }
    >
      {body}
    </Dialog>
  );
}

const SHORTCUTS: { keys: string[]; meaning: string }[] = [
  { keys: ["Ctrl", "`"], meaning: "Show or hide the terminal" },
  { keys: ["Ctrl", "C"], meaning: "Copy selected text (interrupt a running command in the terminal)" },
  { keys: ["Ctrl", "Shift", "C"], meaning: "Copy from the terminal" },
  { keys: ["Ctrl", "V"], meaning: "Paste" },
  { keys: ["Esc"], meaning: "Close a dialog or menu" },
  { keys: ["Enter"], meaning: "Open the selected environment on the dashboard" },
  { keys: ["Right click"], meaning: "Actions for an environment, service, terminal tab or text field" },
];

export function ShortcutsDialog() {
  const open = dialogStore((s) => s.open === "shortcuts");
  const close = dialogStore((s) => s.close);
  return (
    <Dialog open={open} onClose={close} title="Keyboard shortcuts" footer={<Button onClick={close}>Close</Button>}>
      <table className="kv shortcuts">
        <tbody>
          {SHORTCUTS.map((s) => (
            <tr key={s.meaning}>
              <th>
                {s.keys.map((k, i) => (
                  <Fragment key={k}>
                    {i > 0 && <span className="dim"> + </span>}
                    <KeyCap>{k}</KeyCap>
                  </Fragment>
                ))}
              </th>
              <td>{s.meaning}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Dialog>
  );
}

export function DiscardDialog() {
  const pending = dirtyGuard((s) => s.pending);
  const dirty = dirtyGuard((s) => s.dirty);
  const { confirm, cancel } = dirtyGuard.getState();
  const label = dirty ?? "this file";
  return (
    <Dialog
      open={pending !== null}
      onClose={cancel}
      title={`Discard changes to ${label}?`}
      footer={
        <>
          <Button onClick={cancel}>Keep editing</Button>
          <Button variant="danger" onClick={confirm}>
            Discard changes
          </Button>
        </>
      }
    >
      <p>
        <span className="mono">{label}</span> has changes that aren't saved. They'll be lost.
      </p>
    </Dialog>
  );
}

const PROMPT_TEXT: Record<ToolPrompt["kind"], string> = {
  phpmyadmin:
    "phpMyAdmin lets you browse and edit the MariaDB/MySQL databases of all your environments. It runs on an installed PHP 8.3 or earlier.",
  mailpit:
    "Mailpit catches every email your environments send, so you can read them here instead of real inboxes. Quarvo points your apps at it automatically.",
};

export function newestOfKind(catalog: CatalogEntry[], kind: string): CatalogEntry | undefined {
  return catalog.filter((e) => e.kind === kind && !lacksSystemBuild(e)).sort((a, b) => compareVersions(b.version, a.version))[0];
}

// phpMyAdmin's start takes the newest of the system's own PHP builds it can run on where no
// installed PHP suits it.
function promptText(kind: ToolPrompt["kind"], catalog: CatalogEntry[]): string {
  const php = kind === "phpmyadmin" ? newestOfKind(catalog.filter((e) => isSystemBuild(e) && compareVersions(e.version, "8.4") < 0), "php") : undefined;
  return php ? `${PROMPT_TEXT.phpmyadmin.slice(0, -1)}, else on this system's PHP ${php.version}.` : PROMPT_TEXT[kind];
}

export function ToolInstallPrompt() {
  const prompt = toolPromptStore((s) => s.prompt);
  const catalog = appStore((s) => s.catalog);
  const installs = appStore((s) => s.installs);
  const [shown, setShown] = useState<ToolPrompt | null>(null);
  const [installing, setInstalling] = useState(false);
  useEffect(() => {
    if (prompt) setShown(prompt);
  }, [prompt]);
  const kind = (prompt ?? shown)?.kind ?? "phpmyadmin";
  const label = KIND_LABELS[kind];
  const entry = newestOfKind(catalog, kind);
  const progress = entry ? installs[entry.id] : undefined;
  const close = () => {
    if (!installing) toolPromptStore.getState().close();
  };

  const install = async () => {
    if (!entry) return;
    const asked = prompt ?? shown;
    setInstalling(true);
    try {
      await api.packages.install(entry.id);
    } catch (e) {
      setInstalling(false);
      toast.error(`Couldn't install ${label} ${entry.version}: ${errorText(e)}`);
      await appStore.getState().refreshInstalled().catch(() => {});
      return;
    }
    const store = appStore.getState();
    await Promise.all([
      store.refreshInstalled().catch(() => {}),
      kind === "phpmyadmin" ? store.refreshPma() : store.refreshMail(),
    ]);
    setInstalling(false);
    toolPromptStore.getState().close();
    toast.success(`${label} ${entry.version} installed`);
    if (kind === "phpmyadmin") await launchPhpMyAdmin(asked?.envId, asked?.serviceId);
    else await launchMail();
  };

  const value = installShare(progress) ?? 0;
  const status = installText(progress);

  return (
    <Dialog
      open={prompt !== null}
      onClose={close}
      title={`Install ${label}?`}
      footer={
        <>
          <Button disabled={installing} onClick={close}>
            Cancel
          </Button>
          {entry ? (
            <Button variant="primary" loading={installing} onClick={() => void install()}>
              Install {label} <span className="mono">{entry.version}</span>
            </Button>
          ) : (
            <Button variant="primary" disabled>
              Install {label}
            </Button>
          )}
        </>
      }
    >
      <p>{promptText(kind, catalog)}</p>
      {!entry && (
        <p className="warn-text">
          No {label} version is in the package list. Add one from{" "}
          <a
            href="#/packages"
            onClick={(e) => {
              e.preventDefault();
              toolPromptStore.getState().close();
              navigate("/packages");
            }}
          >
            Packages
          </a>
          .
        </p>
      )}
      {installing && (
        <div className="install-progress">
          <ProgressBar value={value} width={160} />
          <span className="muted">{status}</span>
        </div>
      )}
    </Dialog>
  );
}
