// The "New environment" dialog. The stack flow: a template, its services with their packages and
// add-ons, the project folder and variables, then `envs_create`. The blueprint flow: WordPress,
// Laravel or Drupal with its server stack and admin account, then `blueprints_create`, after which
// the dialog shows the run.

import { Box, Check, Code2, FileCode, FileCode2, Folder, Globe, Hexagon, Layers, Plus, Server, Terminal, Trash2 } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { BlueprintDef, Environment, EnvTemplate, ServiceKind } from "../api/types";
import { api } from "../api/client";
import { envUrl, errorText, isInstalled, proxyTarget } from "../lib/rules";
import { blueprintInput, blueprintReady, blueprintStepPasses, newForm, stepNames, type BlueprintForm, type BlueprintState } from "../lib/blueprintWizard";
import { portSearchStart, portSearchText, portSearchTitle, SOCKETS_TITLE, varNameProblem, varsValid } from "../lib/envRules";
import { formatBytes, installShare } from "../lib/format";
import { generatePassword } from "../lib/password";
import { entryLabel, howToGet, lacksSystemBuild, selectOptions } from "../lib/packageChoice";
import { navigate } from "../lib/router";
import {
  ADDONS,
  createInput,
  enabledServices,
  managedPath,
  missingServices,
  packageOptions,
  plural,
  slugOf,
  stackStepPasses,
  templateRows,
  toggleAddon,
  type ServiceRow,
  type StackState,
  type VarRow,
} from "../lib/wizard";
import { appStore } from "../stores/app";
import { toast } from "../stores/toast";
import { Button, Dialog, HiddenHeading, IconButton, ProgressBar, Switch, useFocusAdded } from "../widgets/widgets";
import { BlueprintCard, BlueprintChoice, ServerStep, SiteStep, SummaryStep } from "./BlueprintFlow";
import { RunBody, RunFooter, RunTitle } from "./RunView";

const TEMPLATE_ICONS: Record<string, ReactNode> = {
  Box: <Box size={16} />,
  Code2: <Code2 size={16} />,
  FileCode: <FileCode size={16} />,
  FileCode2: <FileCode2 size={16} />,
  Folder: <Folder size={16} />,
  Globe: <Globe size={16} />,
  Hexagon: <Hexagon size={16} />,
  Layers: <Layers size={16} />,
  Server: <Server size={16} />,
  Terminal: <Terminal size={16} />,
};

const STEPS = ["Template", "Services", "Location & variables"];

export function NewEnvironmentDialog({ open, onClose, onCreated }: { open: boolean; onClose: () => void; onCreated: (env: Environment) => void }) {
  if (!open) return null;
  return <Wizard onClose={onClose} onCreated={onCreated} />;
}

function Wizard({ onClose, onCreated }: { onClose: () => void; onCreated: (env: Environment) => void }) {
  const templates = appStore((s) => s.templates);
  const catalog = appStore((s) => s.catalog);
  const catalogLoaded = appStore((s) => s.catalogLoaded);
  const installed = appStore((s) => s.installed);
  const blueprints = appStore((s) => s.blueprints);
  const dataRoot = appStore((s) => s.settings?.dataRoot ?? s.system?.dataRoot ?? null);
  const system = appStore((s) => s.system);
  const settings = appStore((s) => s.settings);
  const target = proxyTarget(system, settings);

  const [step, setStep] = useState(0);
  const [name, setName] = useState("");
  const [templateId, setTemplateId] = useState("");
  const [rows, setRows] = useState<ServiceRow[]>([]);
  const [folderMode, setFolderMode] = useState<"managed" | "custom">("managed");
  const [customFolder, setCustomFolder] = useState<string | null>(null);
  const [vars, setVars] = useState<VarRow[]>([]);
  const [busy, setBusy] = useState(false);
  // The variables' names are checked from the first press of "Create environment" on.
  const [varsTried, setVarsTried] = useState(false);
  const [flow, setFlow] = useState<"stack" | "blueprint">("stack");
  const [form, setFormState] = useState<BlueprintForm | null>(null);
  const [runId, setRunId] = useState<string | null>(null);
  const bp: BlueprintDef | undefined = form ? blueprints.find((b) => b.id === form.id) : undefined;
  const setForm = (patch: Partial<BlueprintForm>) => setFormState((f) => (f ? { ...f, ...patch } : f));

  const chooseTemplate = (t: EnvTemplate) => {
    setTemplateId(t.id);
    setRows(templateRows(t, catalog, installed));
  };
  // The first template's packages are chosen from the catalogue, once it has come.
  useEffect(() => {
    if (catalogLoaded && !templateId && templates.length > 0) chooseTemplate(templates[0]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [templates, templateId, catalogLoaded]);

  const state: StackState = { name, templateId, folderMode, customFolder };
  const bpState: BlueprintState | null = form ? { name, form, folderMode, customFolder } : null;
  const inBlueprint = flow === "blueprint" && bpState !== null && bp !== undefined;
  const slug = slugOf(name);
  const managed = managedPath(dataRoot, slug);
  const steps = inBlueprint ? stepNames(bp) : STEPS;
  const passes = inBlueprint ? blueprintStepPasses(step, bpState, bp) : stackStepPasses(step, state);
  const last = step === steps.length - 1;
  const canCreate = inBlueprint ? blueprintReady(bpState, bp) : passes;

  const next = () => {
    if (last ? !canCreate : !passes) return;
    if (last && !inBlueprint && !varsValid(vars)) return setVarsTried(true);
    if (!last) setStep(step + 1);
    else if (inBlueprint) void startRun();
    else void create();
  };

  // Picking the blueprint the form already belongs to resumes it.
  const enterBlueprint = (b: BlueprintDef) => {
    if (!form || form.id !== b.id) setFormState(newForm(b, catalog, installed, generatePassword()));
    setFlow("blueprint");
    setStep(0);
  };
  const leaveBlueprint = () => {
    setFlow("stack");
    setStep(0);
  };
  const back = () => (inBlueprint && step === 0 ? leaveBlueprint() : setStep(step - 1));

  const startRun = async () => {
    if (!bpState || !bp) return;
    setBusy(true);
    try {
      const run = await api.blueprints.create(blueprintInput(bpState, bp));
      appStore.getState().seedRun(run);
      setRunId(run.id);
    } catch (e) {
      toast.error(`Couldn't start ${bp.name} setup: ${errorText(e)}`);
    }
    setBusy(false);
  };
  const addPackage = (kind: ServiceKind) => {
    onClose();
    navigate(`/packages?p=${kind}&add=${kind}`);
  };

  const create = async () => {
    setBusy(true);
    try {
      const env = await api.envs.create(createInput(state, rows, vars));
      toast.success(`Created ${env.name}`);
      await appStore.getState().refreshEnvs().catch(() => {});
      onClose();
      onCreated(env);
    } catch {
      toast.error("Could not create the environment. Check the folder and try again.");
    }
    setBusy(false);
  };

  const pick = async () => {
    try {
      const dir = await api.system.pickFolder();
      if (dir) {
        setCustomFolder(dir);
        setFolderMode("custom");
      }
    } catch {
      // nothing changes
    }
  };

  const newVar = useFocusAdded();
  const addVar = () => {
    newVar.added(vars.length);
    setVars([...vars, { key: "", value: "" }]);
  };
  const updateRow = (key: string, patch: Partial<ServiceRow>) => setRows((rs) => rs.map((r) => (r.key === key ? { ...r, ...patch } : r)));
  const domain = slug ? envUrl(`${slug}.localhost`, target) : "";
  const enabled = enabledServices(rows);
  const missing = missingServices(rows, installed);
  const folderChooser = <FolderChooser mode={folderMode} custom={customFolder} managed={managed} setMode={setFolderMode} pick={() => void pick()} />;

  // Once a run started, the dialog follows it; closing leaves the run going in the core.
  if (runId !== null) {
    return (
      <Dialog open onClose={onClose} title={<RunTitle runId={runId} />} width="lg" footer={<RunFooter runId={runId} onClose={onClose} />}>
        <RunBody runId={runId} />
      </Dialog>
    );
  }

  return (
    <Dialog
      open
      onClose={onClose}
      title="New environment"
      width="xl"
      footer={
        <>
          <Button variant="ghost" className="footer-left" disabled={(step === 0 && !inBlueprint) || busy} onClick={back}>
            Back
          </Button>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" disabled={last ? !canCreate : !passes} loading={busy} onClick={next}>
            {last ? (inBlueprint ? `Create ${bp.name} site` : "Create environment") : "Next"}
          </Button>
        </>
      }
    >
      <div className="wizard">
        <nav className="wizard-steps" aria-label="Steps">
          {steps.map((label, i) => (
            <button
              key={label}
              type="button"
              className={i === step ? "wizard-step current" : "wizard-step"}
              aria-current={i === step ? "step" : undefined}
              disabled={i > step}
              onClick={() => i < step && setStep(i)}
            >
              <span className={i < step ? "step-mark done" : "step-mark"}>{i < step ? <Check size={11} aria-label="Done" /> : i + 1}</span>
              {label}
            </button>
          ))}
        </nav>
        <div className="wizard-content">
          {inBlueprint && step === 0 && (
            <BlueprintChoice
              bp={bp}
              state={bpState}
              setForm={setForm}
              onChange={leaveBlueprint}
              nameField={<NameField name={name} setName={setName} slug={slug} onEnter={next} placeholder="blog" />}
            />
          )}
          {inBlueprint && step === 1 && (
            <ServerStep bp={bp} state={bpState} setForm={setForm} catalog={catalog} installed={installed} folderChooser={folderChooser} onAddPackage={addPackage} />
          )}
          {inBlueprint && step === 2 && bp.needsAdmin && <SiteStep bp={bp} state={bpState} setForm={setForm} />}
          {inBlueprint && step === 2 && !bp.needsAdmin && (
            <SummaryStep bp={bp} state={bpState} setForm={setForm} catalog={catalog} domain={domain} folder={(folderMode === "custom" && customFolder) || managed || "Managed folder"} />
          )}
          {!inBlueprint && step === 0 && (
            <>
              <NameField name={name} setName={setName} slug={slug} onEnter={next} />
              {blueprints.length > 0 && (
                <>
                  <h3 className="caps">Blueprints</h3>
                  <div className="card-grid">
                    {blueprints.map((b) => (
                      <BlueprintCard key={b.id} bp={b} onClick={() => enterBlueprint(b)} />
                    ))}
                  </div>
                </>
              )}
              <h3 className="caps">Stacks</h3>
              <div className="card-grid" role="radiogroup" aria-label="Template">
                {templates.map((t) => (
                  <button key={t.id} type="button" role="radio" aria-checked={t.id === templateId} className={t.id === templateId ? "pick-card selected" : "pick-card"} onClick={() => chooseTemplate(t)} data-template={t.id}>
                    {TEMPLATE_ICONS[t.icon] ?? <Box size={16} />}
                    <div>
                      <div>{t.name}</div>
                      <div className="small muted clamp2" title={t.description}>
                        {t.description}
                      </div>
                      <div className="small mono muted">{t.services.length > 0 ? t.services.map((s) => s.kind).join(" + ") : "no services"}</div>
                    </div>
                  </button>
                ))}
              </div>
            </>
          )}
          {!inBlueprint && step === 1 && (
            <>
              <h3 className="caps">Services</h3>
              {rows.length === 0 ? (
                <p className="muted small">This template has no services. Add a database or cache below.</p>
              ) : (
                <table className="services-table wizard-services">
                  <colgroup>
                    <col className="switch-col" />
                    <col className="name-col" />
                    <col />
                    <col className="port-col" />
                    <col className="state-col" />
                  </colgroup>
                  <thead>
                    <tr>
                      <HiddenHeading>Use</HiddenHeading>
                      <th>Name</th>
                      <th>Package</th>
                      <th>Port</th>
                      <HiddenHeading>Package state</HiddenHeading>
                    </tr>
                  </thead>
                  <tbody>
                    {rows.map((r) => (
                      <ServiceRowView key={r.key} row={r} onChange={(p) => updateRow(r.key, p)} />
                    ))}
                  </tbody>
                </table>
              )}
              <div className="addons">
                <span className="small muted">Add a database or cache</span>
                {ADDONS.map((a) => {
                  const on = rows.some((r) => r.key === `addon-${a.kind}`);
                  return (
                    <Button key={a.kind} size="sm" aria-pressed={on} icon={on ? <Check size={12} /> : <Plus size={12} />} onClick={() => setRows((rs) => toggleAddon(rs, a.kind, catalog, installed))}>
                      {a.label}
                    </Button>
                  );
                })}
              </div>
            </>
          )}
          {!inBlueprint && step === 2 && (
            <>
              <h3 className="caps">Project folder</h3>
              {folderChooser}
              <div className="section-head">
                <h3 className="caps">Environment variables</h3>
                <Button size="sm" onClick={addVar}>
                  Add variable
                </Button>
              </div>
              {vars.length === 0 && <p className="small muted">No variables.</p>}
              {vars.map((v, i) => {
                const problem = varsTried ? varNameProblem(v.key) : null;
                return (
                  <div key={i} className={problem ? "var-row has-error" : "var-row"}>
                    <div className="var-row-fields">
                      <input
                        ref={newVar.firstField(i)}
                        className="input mono"
                        aria-label="Variable name"
                        aria-invalid={problem ? true : undefined}
                        placeholder="KEY"
                        spellCheck={false}
                        value={v.key}
                        onChange={(e) => setVars(vars.map((x, j) => (j === i ? { ...x, key: e.target.value } : x)))}
                      />
                      <input className="input mono" aria-label="Variable value" placeholder="value" spellCheck={false} value={v.value} onChange={(e) => setVars(vars.map((x, j) => (j === i ? { ...x, value: e.target.value } : x)))} />
                      <IconButton label="Remove variable" icon={<Trash2 size={12} />} onClick={() => setVars(vars.filter((_, j) => j !== i))} />
                    </div>
                    {problem && <div className="field-error">{problem}</div>}
                  </div>
                );
              })}
              <h3 className="caps">Summary</h3>
              <dl className="summary">
                <dt>Name</dt>
                <dd>{name.trim() || "-"}</dd>
                <dt>Domain</dt>
                <dd className="mono">{domain || "-"}</dd>
                <dt>Services</dt>
                <dd>
                  {enabled.length}
                  {enabled.length > 0 ? ` · ${enabled.map((r) => r.name).join(", ")}` : ""}
                </dd>
                <dt>Folder</dt>
                <dd className="mono small">{(folderMode === "custom" && customFolder) || managed || "Managed folder"}</dd>
              </dl>
              {missing.length > 0 && (
                <p className="warn-text small">
                  {missing.length} {plural(missing.length, "package", "packages")} not installed ({missing.map((r) => r.name).join(", ")}). The environment will be created, but those services can't start until you install them.
                </p>
              )}
            </>
          )}
        </div>
      </div>
    </Dialog>
  );
}

function NameField({ name, setName, slug, onEnter, placeholder = "my-app" }: { name: string; setName: (s: string) => void; slug: string; onEnter: () => void; placeholder?: string }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.focus(), []);
  return (
    <div className="field">
      <label htmlFor="wizard-name">Name</label>
      <input
        id="wizard-name"
        ref={ref}
        className="input"
        placeholder={placeholder}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && onEnter()}
      />
      <div className="field-hint mono" data-testid="slug-line">
        {slug ? `${slug}.localhost` : ""}
      </div>
    </div>
  );
}

function ServiceRowView({ row, onChange }: { row: ServiceRow; onChange: (p: Partial<ServiceRow>) => void }) {
  const catalog = appStore((s) => s.catalog);
  const installed = appStore((s) => s.installed);
  const event = appStore((s) => (row.catalogId ? s.installs[row.catalogId] : undefined));
  const ofKind = packageOptions(catalog, row.kind as ServiceKind);
  const options = selectOptions(ofKind, installed);
  const entry = ofKind.find((o) => o.id === row.catalogId);
  // All the kind has is a build the system lacks: the row says how to get it.
  const missing = options.length === 0 ? howToGet(ofKind) : null;
  const inst = isInstalled(installed, row.catalogId);
  const running = event && event.phase !== "done" && event.phase !== "error";
  // PHP's FastCGI workers hold no port where they listen on local sockets.
  const onSockets = appStore((s) => s.system?.localSockets === true) && row.kind === "php" && row.fastcgi === true;
  const share = installShare(event);
  const install = async () => {
    await api.packages.install(row.catalogId).catch(() => {});
    await appStore.getState().refreshInstalled().catch(() => {});
  };
  return (
    <>
      <tr className={row.enabled ? "service-row" : "service-row dim-row"} data-row={row.key}>
        <td>
          <Switch checked={row.enabled} name={`Use ${row.name}`} onChange={(v) => onChange({ enabled: v })} />
        </td>
        <td>
          <input className="input" aria-label="Service name" value={row.name} onChange={(e) => onChange({ name: e.target.value })} />
        </td>
        <td>
          {options.length === 0 ? (
            <span className="warn-text small wraps">{missing ?? "No package for this platform"}</span>
          ) : (
            <select className="input" aria-label="Package" value={row.catalogId} onChange={(e) => onChange({ catalogId: e.target.value })}>
              {options.map((o) => (
                <option key={o.id} value={o.id}>
                  {entryLabel(o)}
                </option>
              ))}
            </select>
          )}
        </td>
        {onSockets ? (
          <td className="mono small port-cell" title={SOCKETS_TITLE}>
            socket
          </td>
        ) : (
          <td className="mono small port-cell" title={entry ? portSearchTitle(portSearchStart(row.kind, entry.defaultPort, row.fastcgi)) : undefined}>
            {entry ? portSearchText(portSearchStart(row.kind, entry.defaultPort, row.fastcgi)) : ""}
          </td>
        )}
        <td>
          {options.length > 0 && entry && !inst && !lacksSystemBuild(entry) &&
            (running ? (
              <span className="progress-cell" title={event?.phase === "extracting" ? "Extracting" : "Downloading"}>
                <ProgressBar value={share ?? 0} width={60} />
                <span className="mono small">{share === null ? (event && event.received > 0 ? formatBytes(event.received) : "…") : `${Math.round(share)}%`}</span>
              </span>
            ) : (
              <span className="progress-cell">
                <span className="warn-text small">Not installed</span>
                <Button size="sm" onClick={() => void install()}>
                  Install
                </Button>
              </span>
            ))}
        </td>
      </tr>
      {(row.role || event?.phase === "error") && (
        <tr className="service-role">
          <td />
          <td colSpan={4} className="small muted">
            {row.role}
            {event?.phase === "error" && <div className="err">Install failed: {event.error ?? "unknown error"}. Check your connection and try again.</div>}
          </td>
        </tr>
      )}
    </>
  );
}

function FolderChooser({ mode, custom, managed, setMode, pick }: { mode: "managed" | "custom"; custom: string | null; managed: string | null; setMode: (m: "managed" | "custom") => void; pick: () => void }) {
  return (
    <div role="radiogroup" aria-label="Project folder" className="folder-chooser">
      <button type="button" role="radio" aria-checked={mode === "managed"} className={mode === "managed" ? "pick-card selected" : "pick-card"} onClick={() => setMode("managed")}>
        <div>
          <div>Managed folder</div>
          <div className="small mono muted">{managed ?? "Inside the Quarvo data folder"}</div>
        </div>
      </button>
      <div className={mode === "custom" ? "pick-card selected" : "pick-card"}>
        <button type="button" role="radio" aria-checked={mode === "custom"} className="plain" onClick={() => (custom ? setMode("custom") : pick())}>
          <div>Choose folder…</div>
          <div className="small mono muted">{custom ?? "No folder chosen"}</div>
        </button>
        {custom && (
          <Button size="sm" onClick={pick}>
            Change…
          </Button>
        )}
      </div>
    </div>
  );
}

