// The Add service and Edit service dialogs of the Services tab.

import { useEffect, useState } from "react";
import { api } from "../../api/client";
import { openOrOfferCopy } from "../../lib/actions";
import type { CatalogEntry, Environment, InstalledPackage, PhpSettings, ServiceConfig, UpdateServiceInput, WebSettings } from "../../api/types";
import {
  CONFIG_PATHS,
  clampWorkers,
  effectivePhpSettings,
  effectiveWebSettings,
  isActive,
  normaliseDocRoot,
  pickUpstream,
  portHolder,
  portSearchStart,
  portSearchText,
  portSearchTitle,
  servicePorts,
  splitWords,
  upstreamCandidates,
  workerRange,
} from "../../lib/envRules";
import { isTool, isWebServer, KIND_LABELS } from "../../lib/kinds";
import { entryLabel, installedFirst, lacksSystemBuild, offeredElsewhere, selectOptions } from "../../lib/packageChoice";
import { errorText, isInstalled, openFailureText } from "../../lib/rules";
import { servicePortCheck } from "../../lib/ports";
import { navigate } from "../../lib/router";
import { appStore } from "../../stores/app";
import { toast } from "../../stores/toast";
import { Badge, Button, Dialog, Select, TextField } from "../../widgets/widgets";
import type { Go } from "./route";

function Segmented<T extends string>({ label, value, options, onChange }: { label: string; value: T; options: { value: T; label: string }[]; onChange: (v: T) => void }) {
  return (
    <div className="field">
      <span className="field-label">{label}</span>
      <div className="tabs segmented" role="radiogroup" aria-label={label}>
        {options.map((o) => (
          <button key={o.value} type="button" role="radio" aria-checked={o.value === value} className={o.value === value ? "tab active" : "tab"} onClick={() => onChange(o.value)}>
            {o.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function AddServiceDialog({ env, open, onClose }: { env: Environment; open: boolean; onClose: () => void }) {
  const catalog = appStore((s) => s.catalog);
  const installed = appStore((s) => s.installed);
  const [chosen, setChosen] = useState<CatalogEntry | null>(null);
  const [name, setName] = useState("");
  const [command, setCommand] = useState("");
  const [busy, setBusy] = useState(false);
  const entries = installedFirst(
    catalog.filter((e) => !isTool(e.kind)),
    installed,
  );
  const existingWeb = env.services.find((s) => isWebServer(s.kind));

  const add = async () => {
    if (!chosen) return;
    setBusy(true);
    const words = splitWords(command);
    try {
      await api.envs.addService(env.id, {
        catalogId: chosen.id,
        name: name.trim(),
        ...(words.length > 0 ? { command: words[0] } : {}),
        ...(words.length > 1 ? { args: words.slice(1) } : {}),
      });
    } catch (e) {
      toast.error(errorText(e));
    }
    await appStore.getState().refreshEnvs().catch(() => {});
    setBusy(false);
    setChosen(null);
    setName("");
    setCommand("");
    onClose();
  };

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Add service"
      width="lg"
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" loading={busy} disabled={!chosen || name.trim() === ""} onClick={() => void add()}>
            Add service
          </Button>
        </>
      }
    >
      <span className="field-label">Package</span>
      <div className="card-grid package-grid" role="listbox" aria-label="Package">
        {entries.map((e) => {
          // A build the system lacks can't be chosen; its card says how to get it.
          const lacking = lacksSystemBuild(e);
          return (
            <button
              key={e.id}
              type="button"
              role="option"
              aria-selected={chosen?.id === e.id}
              aria-disabled={lacking || undefined}
              data-catalog-id={e.id}
              className={chosen?.id === e.id ? "pick-card selected" : lacking ? "pick-card disabled" : "pick-card"}
              onClick={() => {
                if (lacking) return;
                setChosen(e);
                setName(e.kind);
              }}
            >
              <span className="pick-text">
                <span className="pick-title">
                  {e.name} <span className="dim">{e.version}</span>{" "}
                  {lacking ? <Badge tone="warn">not on this system</Badge> : !isInstalled(installed, e.id) && <Badge tone="warn">not installed</Badge>}
                </span>
                <span className="clamp2 muted small" title={e.description}>
                  {e.description}
                </span>
              </span>
            </button>
          );
        })}
      </div>
      {chosen && !isInstalled(installed, chosen.id) && (
        <div className="warn-box">
          Package not installed. Install it from{" "}
          <a
            href="#/packages"
            onClick={(e) => {
              e.preventDefault();
              onClose();
              navigate("/packages");
            }}
          >
            Packages
          </a>{" "}
          to run this service.
        </div>
      )}
      <h3 className="dialog-section">Service</h3>
      <TextField label="Name" value={name} onChange={(e) => setName(e.target.value)} />
      {chosen && isWebServer(chosen.kind) && (
        <p className="muted small">Links to this environment's PHP service (switching it to FastCGI workers) or app service. You can change this after adding.</p>
      )}
      {chosen && isWebServer(chosen.kind) && existingWeb && (
        <div className="warn-box">
          This environment already has {KIND_LABELS[existingWeb.kind]}. Only one web server can receive the domain; the last one added becomes the target.
        </div>
      )}
      {chosen && (
        <div className="field">
          <span className="field-label">Port</span>
          <span className="port-line" title={portSearchTitle(portSearchStart(chosen.kind, chosen.defaultPort))}>
            <span className="mono">{portSearchText(portSearchStart(chosen.kind, chosen.defaultPort))}</span>
            <span className="muted small">the first free one, given when the service is added; change it later in Edit service</span>
          </span>
        </div>
      )}
      {chosen && !chosen.isServer && !isWebServer(chosen.kind) && (
        <TextField label="Command (optional)" hint="e.g. npm run dev" value={command} onChange={(e) => setCommand(e.target.value)} spellCheck={false} />
      )}
    </Dialog>
  );
}

interface EditForm {
  catalogId: string;
  name: string;
  portText: string;
  command: string;
  args: string;
  web: WebSettings;
  php: PhpSettings;
  workersText: string;
}

function formOf(s: ServiceConfig): EditForm {
  const php = effectivePhpSettings(s);
  return {
    catalogId: s.catalogId,
    name: s.name,
    portText: s.port == null ? "" : String(s.port),
    command: s.command ?? "",
    args: (s.args ?? []).join(" "),
    web: effectiveWebSettings(s),
    php,
    workersText: String(php.workers),
  };
}

const UPSTREAM_NOTES = {
  static: "Serves files from the doc root only.",
  php: "PHP files go to this service over FastCGI; other files are served directly.",
  proxy: "Requests that aren't static files are proxied to this service.",
};

// The Package select of the Edit dialog: the kind's other entries that can run, installed
// first; the service's own package heads the list when it isn't one of them (a build the
// system lacks, another platform's package, or one no catalogue lists). Custom services keep
// their own.
function packageChoices(service: ServiceConfig, catalog: CatalogEntry[], installed: InstalledPackage[], otherIds?: readonly string[]): { value: string; label: string }[] {
  if (service.kind === "custom" || isTool(service.kind)) return [];
  const options = selectOptions(
    catalog.filter((e) => e.kind === service.kind),
    installed,
  );
  const list = options.map((e) => ({ value: e.id, label: `${entryLabel(e)}${isInstalled(installed, e.id) ? "" : " — not installed"}` }));
  if (options.some((e) => e.id === service.catalogId)) return list;
  const own = catalog.find((e) => e.id === service.catalogId);
  const label = own
    ? `${own.name} — not on this system`
    : `${service.catalogId} — ${offeredElsewhere(service.catalogId, catalog, otherIds) ? "doesn't run on this system" : "not installed"}`;
  return [{ value: service.catalogId, label }, ...list];
}

export function EditServiceDialog({ env, service, onClose, go }: { env: Environment; service: ServiceConfig | null; onClose: () => void; go: Go }) {
  const status = appStore((st) => (service ? st.states[service.id] : undefined));
  const catalog = appStore((st) => st.catalog);
  const installed = appStore((st) => st.installed);
  const otherIds = appStore((st) => st.system?.otherPlatformIds);
  const localSockets = appStore((st) => st.system?.localSockets === true);
  const [form, setForm] = useState<EditForm | null>(null);
  const [busy, setBusy] = useState(false);
  const [submitted, setSubmitted] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const [resetBusy, setResetBusy] = useState(false);
  const openId = service?.id ?? null;
  useEffect(() => {
    if (service) setForm(formOf(service));
    setSubmitted(false);
    // Filled from the record each time the dialog opens.
  }, [openId]);
  if (!service || !form) return null;

  const web = isWebServer(service.kind);
  const php = service.kind === "php";
  const showCommand = !web && !(php && form.php.mode === "fastcgi");
  const set = (patch: Partial<EditForm>) => setForm({ ...form, ...patch });
  const workers = clampWorkers(form.workersText);
  const fastcgi = php && form.php.mode === "fastcgi";
  const onSockets = fastcgi && localSockets;
  const port = servicePortCheck(form.portText, service.port, fastcgi ? workers : 1);
  const shownPort = port.error ? service.port : port.port;
  const holder = shownPort == null ? undefined : portHolder(env, service.id, servicePorts({ ...service, php: { ...form.php, workers } }, shownPort));
  const candidates = upstreamCandidates(env, service.id, form.web.upstream);
  const chosenPhp = form.web.upstream === "php" ? env.services.find((s) => s.id === form.web.upstreamServiceId) : undefined;
  const path = CONFIG_PATHS[service.kind] ?? "";
  const packages = packageChoices(service, catalog, installed, otherIds);

  const webPatch = (): WebSettings => ({
    docRoot: normaliseDocRoot(form.web.docRoot),
    upstream: form.web.upstream,
    upstreamServiceId: form.web.upstream === "static" ? null : form.web.upstreamServiceId,
  });

  const save = async () => {
    setSubmitted(true);
    if (port.error) return;
    setBusy(true);
    const patch: UpdateServiceInput = {};
    if (form.catalogId !== service.catalogId) patch.catalogId = form.catalogId;
    if (form.name.trim() !== "") patch.name = form.name.trim();
    if (port.changed) patch.port = port.port;
    if (showCommand) {
      patch.command = form.command.trim();
      patch.args = splitWords(form.args);
    }
    if (web) patch.web = webPatch();
    if (php) patch.php = { ...form.php, workers };
    try {
      await api.envs.updateService(env.id, service.id, patch);
    } catch (e) {
      toast.error(errorText(e));
    }
    await appStore.getState().refreshEnvs().catch(() => {});
    setBusy(false);
    onClose();
  };

  const reset = async () => {
    setResetBusy(true);
    try {
      await api.envs.updateService(env.id, service.id, { web: webPatch() });
      await api.envs.resetConfig(env.id, service.id);
      await appStore.getState().refreshEnvs();
      toast.success(`Reset ${path}`);
      setResetOpen(false);
    } catch (e) {
      toast.error(`Couldn't reset ${path}: ${errorText(e)}`);
    }
    setResetBusy(false);
  };

  const toConfig = (svc: string) => {
    onClose();
    go("config", svc);
  };

  return (
    <>
      <Dialog
        open
        onClose={() => !resetOpen && onClose()}
        title={`Edit ${service.name}`}
        width={web || php ? "lg" : "md"}
        footer={
          <>
            {isActive(status) && <span className="footer-left muted small">Restart the service to apply changes.</span>}
            <Button onClick={onClose}>Cancel</Button>
            <Button variant="primary" loading={busy} onClick={() => void save()}>
              Save
            </Button>
          </>
        }
      >
        <TextField label="Name" value={form.name} onChange={(e) => set({ name: e.target.value })} />
        {packages.length > 1 && <Select label="Package" value={form.catalogId} options={packages} onChange={(catalogId) => set({ catalogId })} />}
        <TextField
          label="Port"
          className="port-field"
          inputMode="numeric"
          spellCheck={false}
          value={form.portText}
          error={submitted ? port.error : null}
          hint={
            onSockets
              ? "The workers listen on local sockets that only you can reach, not on this port."
              : fastcgi && shownPort != null
                ? `The first worker's port: the workers listen on ${workerRange(shownPort, workers)}.`
                : undefined
          }
          onChange={(e) => set({ portText: e.target.value })}
        />
        {holder && (
          <p className="warn-text small">
            {holder.name} listens on {servicePorts(holder).length > 1 ? workerRange(holder.port!, servicePorts(holder).length) : `:${holder.port}`} too: only one of them can run at a time.
          </p>
        )}
        {showCommand && (
          <>
            <TextField label="Command" hint="Leave empty to use the package's default." value={form.command} spellCheck={false} onChange={(e) => set({ command: e.target.value })} />
            <TextField label="Arguments" hint="Separated by spaces." value={form.args} spellCheck={false} onChange={(e) => set({ args: e.target.value })} />
          </>
        )}
        {web && (
          <>
            <h3 className="dialog-section">Web server</h3>
            <TextField
              label="Doc root"
              placeholder="public"
              spellCheck={false}
              hint={`Relative to the project folder. Quarvo projects serve public/; only change it for an imported project with another layout.${service.kind === "apache" ? " .htaccess files in the web root are honored." : ""}`}
              value={form.web.docRoot}
              onChange={(e) => set({ web: { ...form.web, docRoot: e.target.value } })}
            />
            <Segmented
              label="Upstream"
              value={form.web.upstream}
              options={[
                { value: "php", label: "PHP" },
                { value: "proxy", label: "App" },
                { value: "static", label: "Static" },
              ]}
              onChange={(upstream) => {
                const next = upstreamCandidates(env, service.id, upstream);
                set({ web: { ...form.web, upstream, upstreamServiceId: upstream === "static" ? form.web.upstreamServiceId : pickUpstream(next, form.web.upstreamServiceId) } });
              }}
            />
            {form.web.upstream !== "static" && candidates.length > 0 && (
              <Select
                label="Upstream service"
                value={form.web.upstreamServiceId ?? ""}
                options={[
                  ...(form.web.upstreamServiceId ? [] : [{ value: "", label: "Choose a service" }]),
                  ...candidates.map((c) => ({ value: c.id, label: `${c.name} (${c.kind})` })),
                ]}
                onChange={(v) => set({ web: { ...form.web, upstreamServiceId: v || null } })}
              />
            )}
            <p className="muted small">
              {form.web.upstream === "php" && candidates.length === 0
                ? "No PHP service in this environment. Add one in Services."
                : form.web.upstream === "proxy" && candidates.length === 0
                  ? "No Node.js, Python or custom service in this environment. Add one in Services."
                  : UPSTREAM_NOTES[form.web.upstream]}
            </p>
            {chosenPhp && effectivePhpSettings(chosenPhp).mode !== "fastcgi" && (
              <div className="warn-box">
                {chosenPhp.name} runs as a dev server. Switch it to FastCGI workers so {service.kind === "apache" ? "Apache" : "Nginx"} can reach it.
              </div>
            )}
          </>
        )}
        {php && (
          <>
            <h3 className="dialog-section">PHP</h3>
            <Segmented
              label="Mode"
              value={form.php.mode}
              options={[
                { value: "builtin", label: "Dev server (php -S)" },
                { value: "fastcgi", label: "FastCGI workers" },
              ]}
              onChange={(mode) => set({ php: { ...form.php, mode } })}
            />
            <p className="muted small">{form.php.mode === "builtin" ? "Quick, single request at a time." : "Like PHP-FPM in production; use with Nginx or Apache."}</p>
            {form.php.mode === "fastcgi" && (
              <TextField
                label="Workers"
                type="number"
                min={1}
                max={16}
                value={form.workersText}
                hint={shownPort == null || onSockets ? "1–16" : `Ports ${workerRange(shownPort, workers)}`}
                onChange={(e) => set({ workersText: e.target.value })}
                onBlur={() => set({ workersText: String(workers) })}
              />
            )}
            <div className="edit-line">
              <span>Extensions</span>
              <span className="muted">{form.php.extensions.length} enabled for this environment</span>
              <Button size="sm" onClick={() => toConfig(`${service.id}#ext`)}>
                Manage extensions
              </Button>
            </div>
          </>
        )}
        {(web || php) && (
          <>
            <h3 className="dialog-section">Config</h3>
            {php ? (
              <div className="edit-line">
                <span>PHP settings (php.ini)</span>
                <span className="mono dim">{path}</span>
                <Button size="sm" onClick={() => toConfig(service.id)}>
                  Edit in Config tab
                </Button>
              </div>
            ) : (
              <>
                <div className="edit-line">
                  <span className="mono dim">{path}</span>
                  <Button size="sm" onClick={() => toConfig(service.id)}>
                    Edit in Config tab
                  </Button>
                  <Button size="sm" onClick={() => void openOrOfferCopy(() => api.envs.openConfig(env.id, service.id), undefined, (e) => openFailureText(path, e))}>
                    Open
                  </Button>
                  <Button size="sm" onClick={() => setResetOpen(true)}>
                    Reset to default
                  </Button>
                </div>
                <p className="muted small">Doc root and upstream shape the generated config. If you've already got a site.conf, reset it to apply changes.</p>
              </>
            )}
          </>
        )}
      </Dialog>
      <Dialog
        open={resetOpen}
        onClose={() => !resetBusy && setResetOpen(false)}
        title="Reset to default"
        footer={
          <>
            <Button onClick={() => setResetOpen(false)}>Cancel</Button>
            <Button variant="danger" loading={resetBusy} onClick={() => void reset()}>
              Reset to default
            </Button>
          </>
        }
      >
        <p>Replaces {path} with the generated default. Your edits to it are lost.</p>
      </Dialog>
    </>
  );
}
