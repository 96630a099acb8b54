// The steps of the new-environment dialog's blueprint flow: the blueprint and its version, the
// server stack and folder, then the site's admin account or a summary. The dialog owns the state;
// these only show it and report changes.

import { Boxes, Droplet, Eye, EyeOff, Flame, Globe, Layers, Newspaper, PenLine, RefreshCw } from "lucide-react";
import { useState, type ReactNode } from "react";
import type { BlueprintDef, CatalogEntry, InstalledPackage, ServiceKind } from "../api/types";
import {
  adminEmailOf,
  blueprintOptions,
  defaultOption,
  missingNote,
  optionLabel,
  passwordError,
  rangeText,
  siteTitleOf,
  toDownload,
  type BlueprintForm,
  type BlueprintState,
  type WebKind,
} from "../lib/blueprintWizard";
import { KIND_LABELS } from "../lib/kinds";
import { entryLabel } from "../lib/packageChoice";
import { blueprintSummary } from "../lib/rules";
import { generatePassword } from "../lib/password";
import { Button, IconButton, Tabs } from "../widgets/widgets";

const ICONS: Record<string, ReactNode> = {
  Boxes: <Boxes size={16} />,
  Droplet: <Droplet size={16} />,
  Flame: <Flame size={16} />,
  Globe: <Globe size={16} />,
  Layers: <Layers size={16} />,
  Newspaper: <Newspaper size={16} />,
  PenLine: <PenLine size={16} />,
};
const BY_ID: Record<string, ReactNode> = { wordpress: ICONS.Newspaper, laravel: ICONS.Flame, drupal: ICONS.Droplet };

export const blueprintGlyph = (bp: BlueprintDef): ReactNode => (bp.icon && ICONS[bp.icon]) || BY_ID[bp.id] || ICONS.Globe;

export function BlueprintCard({ bp, onClick, oneLine = true }: { bp: BlueprintDef; onClick?: () => void; oneLine?: boolean }) {
  const body = (
    <>
      {blueprintGlyph(bp)}
      <div>
        <div>{bp.name}</div>
        <div className="small muted">{blueprintSummary(bp)}</div>
        <div className={oneLine ? "small muted ellipsis" : "small muted"} title={bp.description ?? ""}>
          {bp.description ?? ""}
        </div>
      </div>
    </>
  );
  if (!onClick) return <div className="pick-card selected">{body}</div>;
  return (
    <button type="button" className="pick-card" data-blueprint={bp.id} onClick={onClick}>
      {body}
    </button>
  );
}

interface StepProps {
  bp: BlueprintDef;
  state: BlueprintState;
  setForm: (patch: Partial<BlueprintForm>) => void;
}

export function BlueprintChoice({ bp, state, setForm, nameField, onChange }: StepProps & { nameField: ReactNode; onChange: () => void }) {
  const offers = bp.versions ?? [];
  return (
    <>
      {nameField}
      <h3 className="caps">Blueprint</h3>
      <div className="chosen-blueprint">
        <BlueprintCard bp={bp} oneLine={false} />
        <Button size="sm" onClick={onChange}>
          Change
        </Button>
      </div>
      <div className="field">
        <label htmlFor="bp-version">{bp.name} version</label>
        <select id="bp-version" className="input" value={state.form.version} onChange={(e) => setForm({ version: e.target.value })}>
          {offers.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </div>
    </>
  );
}

function AddPackageLink({ kind, onAdd }: { kind: ServiceKind; onAdd: (kind: ServiceKind) => void }) {
  return (
    <button type="button" className="link" onClick={() => onAdd(kind)}>
      Add package
    </button>
  );
}

function EntrySelect({ label, value, options, installed, onChange }: { label: string; value: string; options: CatalogEntry[]; installed: InstalledPackage[]; onChange: (id: string) => void }) {
  return (
    <select className="input" aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {options.map((o) => (
        <option key={o.id} value={o.id}>
          {optionLabel(o, installed)}
        </option>
      ))}
    </select>
  );
}

export function ServerStep({
  bp,
  state,
  setForm,
  catalog,
  installed,
  folderChooser,
  onAddPackage,
}: StepProps & { catalog: CatalogEntry[]; installed: InstalledPackage[]; folderChooser: ReactNode; onAddPackage: (kind: ServiceKind) => void }) {
  const f = state.form;
  const php = blueprintOptions(catalog, bp, "php", installed);
  const web = blueprintOptions(catalog, bp, f.webKind, installed);
  const db = blueprintOptions(catalog, bp, f.dbKind, installed);
  const bothWeb = catalog.some((e) => e.kind === "nginx") && catalog.some((e) => e.kind === "apache");
  const downloads = toDownload(f, catalog, installed);
  const dbKinds = bp.databases.length > 0 ? bp.databases : (["mysql"] as ServiceKind[]);
  return (
    <>
      <h3 className="caps">Server stack</h3>
      {/* Three columns of the same rows (subgrid): the heading, the choice of a kind (tabs, a
          kind's name or nothing), the select, a hint; so the selects line up whatever each
          column shows above them. */}
      <div className="server-columns">
        <div className="server-column" data-column="php">
          <div className="caps small">PHP</div>
          <div className="server-choice" />
          {php.length > 0 ? (
            <>
              <EntrySelect label="PHP" value={f.phpId} options={php} installed={installed} onChange={(phpId) => setForm({ phpId })} />
              <div className="field-hint">
                {bp.name} needs {rangeText(bp)}.
              </div>
            </>
          ) : (
            <p className="warn-text small">
              {missingNote(catalog, "php") ?? `No PHP version in the package list fits ${bp.name} (${rangeText(bp)}).`} <AddPackageLink kind="php" onAdd={onAddPackage} />
            </p>
          )}
        </div>
        <div className="server-column" data-column="web">
          <div className="caps small">Web server</div>
          <div className="server-choice">
            {bothWeb && (
              <Tabs<WebKind>
                tabs={[
                  { id: "nginx", label: "Nginx" },
                  { id: "apache", label: "Apache" },
                ]}
                active={f.webKind}
                onChange={(webKind) => setForm({ webKind, webId: defaultOption(blueprintOptions(catalog, bp, webKind, installed), installed) })}
              />
            )}
          </div>
          {web.length > 0 ? (
            <EntrySelect label="Web server" value={f.webId} options={web} installed={installed} onChange={(webId) => setForm({ webId })} />
          ) : (
            <p className="warn-text small">
              {missingNote(catalog, f.webKind) ?? `No ${KIND_LABELS[f.webKind]} version in the package list.`} <AddPackageLink kind={f.webKind} onAdd={onAddPackage} />
            </p>
          )}
          {f.webKind === "apache" && bp.id === "wordpress" && <div className="field-hint">WordPress permalinks use .htaccess.</div>}
        </div>
        <div className="server-column" data-column="db">
          <div className="caps small">Database</div>
          <div className="server-choice">
            {dbKinds.length > 1 ? (
              <Tabs<ServiceKind>
                tabs={dbKinds.map((k) => ({ id: k, label: KIND_LABELS[k] }))}
                active={f.dbKind}
                onChange={(dbKind) => setForm({ dbKind, dbId: defaultOption(blueprintOptions(catalog, bp, dbKind, installed), installed) })}
              />
            ) : (
              <span className="small">{KIND_LABELS[dbKinds[0]]}</span>
            )}
          </div>
          {db.length > 0 ? (
            <EntrySelect label="Database" value={f.dbId} options={db} installed={installed} onChange={(dbId) => setForm({ dbId })} />
          ) : (
            <p className="warn-text small">
              {missingNote(catalog, f.dbKind) ?? `No ${KIND_LABELS[f.dbKind]} version in the package list.`} <AddPackageLink kind={f.dbKind} onAdd={onAddPackage} />
            </p>
          )}
        </div>
      </div>
      {downloads.length > 0 && <p className="small muted">Setup downloads {downloads.join(", ")} first.</p>}
      <h3 className="caps">Project folder</h3>
      {folderChooser}
      <p className="small muted">The folder must be empty.</p>
    </>
  );
}

export function SiteStep({ state, setForm }: StepProps) {
  const [visible, setVisible] = useState(false);
  const f = state.form;
  const error = passwordError(f.adminPassword);
  return (
    <>
      <h3 className="caps">Site</h3>
      <div className="field">
        <label htmlFor="bp-title">Site title</label>
        <input id="bp-title" className="input" value={siteTitleOf(state)} onChange={(e) => setForm({ siteTitle: e.target.value })} />
      </div>
      <h3 className="caps">Admin account</h3>
      <div className="field">
        <label htmlFor="bp-user">Username</label>
        <input id="bp-user" className="input" value={f.adminUser} onChange={(e) => setForm({ adminUser: e.target.value })} />
      </div>
      <div className="field">
        <label htmlFor="bp-email">Email</label>
        <input id="bp-email" className="input" value={adminEmailOf(state)} onChange={(e) => setForm({ adminEmail: e.target.value })} />
      </div>
      <div className={error ? "field has-error" : "field"}>
        <label htmlFor="bp-password">Password</label>
        <div className="password-row">
          <input
            id="bp-password"
            className="input mono"
            aria-label="Password"
            type={visible ? "text" : "password"}
            spellCheck={false}
            autoComplete="new-password"
            aria-invalid={error ? true : undefined}
            value={f.adminPassword}
            onChange={(e) => setForm({ adminPassword: e.target.value })}
          />
          <IconButton label={visible ? "Hide password" : "Show password"} icon={visible ? <EyeOff size={13} /> : <Eye size={13} />} onClick={() => setVisible(!visible)} />
          <IconButton label="Generate password" icon={<RefreshCw size={13} />} onClick={() => setForm({ adminPassword: generatePassword() })} />
        </div>
        {error && <div className="field-error">{error}</div>}
        <div className="field-hint">Local only. Shown again when setup finishes and in the environment's settings.</div>
      </div>
    </>
  );
}

export function SummaryStep({ bp, state, catalog, domain, folder }: StepProps & { catalog: CatalogEntry[]; domain: string; folder: string }) {
  const f = state.form;
  const entry = (id: string) => {
    const e = catalog.find((x) => x.id === id);
    return e ? entryLabel(e) : "-";
  };
  const offer = bp.versions?.find((o) => o.value === f.version)?.label ?? f.version;
  return (
    <>
      <h3 className="caps">Summary</h3>
      <dl className="summary">
        <dt>Name</dt>
        <dd>{state.name.trim() || "-"}</dd>
        <dt>Domain</dt>
        <dd className="mono">{domain || "-"}</dd>
        <dt>App</dt>
        <dd>
          {bp.name} {offer}
        </dd>
        <dt>PHP</dt>
        <dd>{entry(f.phpId)}</dd>
        <dt>Web server</dt>
        <dd>{entry(f.webId)}</dd>
        <dt>Database</dt>
        <dd>{entry(f.dbId)}</dd>
        <dt>Folder</dt>
        <dd className="mono small">{folder}</dd>
      </dl>
      <p className="small muted">
        Quarvo creates the environment with {KIND_LABELS[f.webKind]} and PHP, the database and a fresh {bp.name} project with its .env configured.
      </p>
    </>
  );
}
