// The Environment tab (the environment's variables and ready-made connection strings) and the
// Settings tab (name, folder, address, what a set-up left, and deleting the environment).

import { useEffect, useState, type ReactNode } from "react";
import { Copy, Eye, EyeOff, Plus, X } from "lucide-react";
import { api } from "../../api/client";
import type { DatabaseLogin, Environment, ServiceKind } from "../../api/types";
import { copyToClipboard, openAddress, openOrOfferCopy } from "../../lib/actions";
import { databaseUrl, hiddenText, varNameProblem, varRows, varsChanged, varsOf, varsValid, type VarRow } from "../../lib/envRules";
import { BLUEPRINT_LABELS } from "../../lib/kinds";
import { envUrl, errorText, openFailureText, proxyTarget, stripScheme } from "../../lib/rules";
import { navigate } from "../../lib/router";
import { appStore } from "../../stores/app";
import { toast } from "../../stores/toast";
import { dirtyGuard } from "../../stores/ui";
import { Address, Button, Dialog, HiddenHeading, IconButton, Section, Switch, useFocusAdded } from "../../widgets/widgets";

// The databases' strings carry their superuser's login, its password shown hidden and copied
// whole; until the core has answered the login, the superuser alone.
const DATABASE_USERS: Partial<Record<ServiceKind, string>> = { postgres: "postgres", mysql: "root" };
const CONNECTIONS: Partial<Record<ServiceKind, { label: string; url: (port: number, login: DatabaseLogin | undefined, hidden: boolean) => string }>> = {
  postgres: { label: "PostgreSQL", url: (p, login, hidden) => databaseUrl("postgres", p, login ?? { user: "postgres" }, hidden) },
  mysql: { label: "MySQL", url: (p, login, hidden) => databaseUrl("mysql", p, login ?? { user: "root" }, hidden) },
  redis: { label: "Redis", url: (p) => `redis://127.0.0.1:${p}` },
  mongodb: { label: "MongoDB", url: (p) => `mongodb://127.0.0.1:${p}` },
};

// What the core answered of a database service's login: the login (without a password until the
// service's first start makes one), or why it couldn't be read. None until it answers.
type LoginAnswer = { login: DatabaseLogin } | { error: string };

// The superuser logins of the environment's database services, asked again whenever a service
// changes state (a first start is when a service gets its password).
function useDatabaseLogins(env: Environment): Record<string, LoginAnswer> {
  const states = appStore((s) => s.states);
  const databases = env.services.filter((s) => DATABASE_USERS[s.kind] && s.port != null);
  const key = databases.map((s) => `${s.id}:${s.port}:${states[s.id]?.status ?? ""}`).join(",");
  const [logins, setLogins] = useState<Record<string, LoginAnswer>>({});
  useEffect(() => {
    let live = true;
    void Promise.all(
      databases.map((s) =>
        api.services.databaseLogin(env.id, s.id).then(
          (login): [string, LoginAnswer] => [s.id, { login }],
          (e): [string, LoginAnswer] => [s.id, { error: errorText(e) }],
        ),
      ),
    ).then((found) => {
      if (live) setLogins(Object.fromEntries(found));
    });
    return () => {
      live = false;
    };
  }, [env.id, key]);
  return logins;
}

// A MariaDB or PostgreSQL service gets its superuser's password at its first start.
const PASSWORD_AT_FIRST_START = "The password is made at the service's first start. Start it once to copy the whole string.";
const COPY_WAITS = "Copy waits for the password, made at the service's first start";

// What the discard dialog names while typed variables aren't saved.
export const VARIABLES_LABEL = "Environment variables";

async function copyOrSay(text: string) {
  try {
    await navigator.clipboard.writeText(text);
    toast.success("Copied to clipboard");
  } catch (e) {
    toast.error(`Copy failed: ${errorText(e)}`);
  }
}

export function EnvironmentTab({ env }: { env: Environment }) {
  const mail = appStore((s) => s.mail);
  const logins = useDatabaseLogins(env);
  const [rows, setRows] = useState<VarRow[]>(() => varRows(env.envVars ?? {}));
  const [saving, setSaving] = useState(false);
  // Names are checked once the user tried to save, and from then on as they change.
  const [submitted, setSubmitted] = useState(false);
  const varsKey = JSON.stringify(env.envVars ?? {});
  useEffect(() => {
    setRows(varRows(env.envVars ?? {}));
    setSubmitted(false);
  }, [env.id, varsKey]);
  const changed = varsChanged(rows, env.envVars ?? {});
  // Leaving the tab or the page with unsaved variables asks first, as the editors do.
  useEffect(() => {
    if (!changed) return;
    dirtyGuard.getState().setDirty(VARIABLES_LABEL);
    return () => dirtyGuard.getState().setDirty(null);
  }, [changed]);
  const setRow = (i: number, patch: Partial<VarRow>) => setRows(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  const newRow = useFocusAdded();
  const addRow = () => {
    newRow.added(rows.length);
    setRows([...rows, { key: "", value: "" }]);
  };

  const save = async () => {
    setSubmitted(true);
    if (!varsValid(rows)) return;
    setSaving(true);
    try {
      await api.envs.update(env.id, { envVars: varsOf(rows) });
      await appStore.getState().refreshEnvs();
      toast.success("Environment variables saved");
    } catch (e) {
      toast.error(errorText(e));
    }
    setSaving(false);
  };

  // A database's string is whole once its login has its password: before the service's first
  // start there is none yet, and Copy waits for it.
  const connections = env.services.flatMap((s) => {
    const c = CONNECTIONS[s.kind];
    if (!c || s.port == null) return [];
    const answer = logins[s.id];
    const login = answer && "login" in answer ? answer.login : undefined;
    const needsLogin = DATABASE_USERS[s.kind] !== undefined;
    const note = !needsLogin || login?.password !== undefined ? null : answer && "error" in answer ? `Couldn't read its password: ${answer.error}` : answer ? PASSWORD_AT_FIRST_START : null;
    const ready = !needsLogin || login?.password !== undefined;
    return [{ id: s.id, name: s.name, label: c.label, shown: c.url(s.port, login, true), url: c.url(s.port, login, false), note, ready }];
  });
  if (mail?.installed) {
    const smtp = `smtp://${mail.smtpHost || "127.0.0.1"}:${mail.smtpPort}`;
    connections.push({ id: "mail", name: "Mail", label: "SMTP", shown: smtp, url: smtp, note: null, ready: true });
  }

  return (
    <div className="page-body env-vars">
      <Section
        label="Environment variables"
        action={
          <Button size="sm" variant="primary" loading={saving} disabled={!changed} onClick={() => void save()}>
            Save
          </Button>
        }
      >
        <table className="services-table vars-table">
          <thead>
            <tr>
              <th>Key</th>
              <th>Value</th>
              <HiddenHeading>Actions</HiddenHeading>
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 && (
              <tr>
                <td colSpan={3} className="muted">
                  No variables defined.
                </td>
              </tr>
            )}
            {rows.map((r, i) => {
              const problem = submitted ? varNameProblem(r.key) : null;
              return (
                <tr key={i}>
                  <td className={problem ? "has-error" : undefined}>
                    <input
                      ref={newRow.firstField(i)}
                      className="input mono"
                      aria-label="Key"
                      placeholder="KEY"
                      spellCheck={false}
                      value={r.key}
                      aria-invalid={problem ? true : undefined}
                      onChange={(e) => setRow(i, { key: e.target.value })}
                    />
                    {problem && <div className="field-error">{problem}</div>}
                  </td>
                  <td>
                    <input className="input mono" aria-label="Value" placeholder="value" spellCheck={false} value={r.value} onChange={(e) => setRow(i, { value: e.target.value })} />
                  </td>
                  <td>
                    <IconButton className="hover-show" label="Remove variable" icon={<X size={13} />} onClick={() => setRows(rows.filter((_, j) => j !== i))} />
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        <div className="under-table">
          <Button size="sm" icon={<Plus size={13} />} onClick={addRow}>
            Add variable
          </Button>
          <p className="muted small">Injected into every service in this environment. Restart services to apply changes.</p>
        </div>
      </Section>
      {connections.length > 0 && (
        <Section label="Connection strings">
          <table className="services-table">
            <tbody>
              {connections.map((c) => (
                <tr key={c.id}>
                  <td>{c.name}</td>
                  <td className="muted">{c.label}</td>
                  <td>
                    <div className="mono selectable">{c.shown}</div>
                    {c.note && <div className="muted small wraps">{c.note}</div>}
                  </td>
                  <td className="actions-cell">
                    <Button size="sm" icon={<Copy size={13} />} disabled={!c.ready} title={c.ready ? undefined : COPY_WAITS} onClick={() => void copyOrSay(c.url)}>
                      Copy
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {mail?.installed && <p className="muted small">Injected as MAIL_HOST / MAIL_PORT. Set them in variables above to override.</p>}
        </Section>
      )}
    </div>
  );
}

function Row({ label, description, children }: { label: string; description?: string; children: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-label">
        <span>{label}</span>
        {description && <span className="muted small">{description}</span>}
      </div>
      <div className="settings-controls">{children}</div>
    </div>
  );
}

const upperFirst = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

function Secret({ label, value }: { label: string; value: string }) {
  const [shown, setShown] = useState(false);
  return (
    <>
      <span className={shown ? "mono selectable" : "mono"}>{shown ? value : hiddenText(value)}</span>
      <IconButton label={`${shown ? "Hide" : "Show"} ${label}`} icon={shown ? <EyeOff size={13} /> : <Eye size={13} />} onClick={() => setShown(!shown)} />
      <IconButton label={`Copy ${label}`} icon={<Copy size={13} />} onClick={() => void copyToClipboard(value, `${upperFirst(label)} copied`)} />
    </>
  );
}

function CopyValue({ label, value }: { label: string; value: string }) {
  return (
    <>
      <span className="mono selectable">{value}</span>
      <IconButton label={`Copy ${label}`} icon={<Copy size={13} />} onClick={() => void copyToClipboard(value, `${upperFirst(label)} copied`)} />
    </>
  );
}

export function SettingsTab({ env }: { env: Environment }) {
  const system = appStore((s) => s.system);
  const settings = appStore((s) => s.settings);
  const [name, setName] = useState(env.name);
  const [renaming, setRenaming] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [deleteFiles, setDeleteFiles] = useState(false);
  const [deleting, setDeleting] = useState(false);
  useEffect(() => setName(env.name), [env.id, env.name]);
  const canRename = name.trim() !== "" && name.trim() !== env.name;
  const bp = env.blueprint;

  const rename = async () => {
    if (!canRename) return;
    setRenaming(true);
    try {
      await api.envs.update(env.id, { name: name.trim() });
      await appStore.getState().refreshEnvs();
      toast.success("Environment renamed");
    } catch (e) {
      toast.error(errorText(e));
    }
    setRenaming(false);
  };

  const closeDelete = () => {
    if (deleting) return;
    setDeleteOpen(false);
    setDeleteFiles(false);
  };
  const remove = async () => {
    setDeleting(true);
    try {
      await api.envs.remove(env.id, { deleteFiles });
    } catch (e) {
      toast.error(`Could not delete environment: ${errorText(e)}`);
      setDeleting(false);
      return;
    }
    await appStore.getState().refreshEnvs().catch(() => {});
    setDeleting(false);
    navigate("/");
  };
  const open = (url: string, what: string) => openOrOfferCopy(() => openAddress(url), { kind: "address", text: url }, (e) => openFailureText(what, e));

  return (
    <div className="page-body settings-page">
      <Section label="General">
        <div className="settings-list">
          <Row label="Name" description="Shown in the sidebar and page header.">
            <form
              className="inline-form"
              onSubmit={(e) => {
                e.preventDefault();
                void rename();
              }}
            >
              <input className="input" aria-label="Name" value={name} onChange={(e) => setName(e.target.value)} />
              <Button size="sm" type="submit" loading={renaming} disabled={!canRename}>
                Save
              </Button>
            </form>
          </Row>
          <Row label="Project folder" description="Services run with this folder as their working directory.">
            <span className="mono ellipsis selectable" title={env.path}>
              {env.path}
            </span>
            <Button size="sm" onClick={() => void openOrOfferCopy(() => api.envs.openFolder(env.id), { kind: "path", text: env.path })}>
              Open folder
            </Button>
          </Row>
          <Row label="Domain" description="Routed through the local proxy to the domain target service.">
            <Address url={envUrl(env.domain, proxyTarget(system, settings))} full />
          </Row>
          <Row label="Created">
            <span>{new Date(env.createdAt).toLocaleString()}</span>
          </Row>
        </div>
      </Section>
      {bp && (
        <Section label="Site">
          <div className="settings-list">
            <Row label="App">
              <span>
                {BLUEPRINT_LABELS[bp.id as keyof typeof BLUEPRINT_LABELS] ?? bp.id} {bp.version}
              </span>
            </Row>
            <Row label="Site URL">
              <span className="mono">{stripScheme(bp.siteUrl)}</span>
              <Button size="sm" onClick={() => void open(bp.siteUrl, "site")}>
                Open site
              </Button>
            </Row>
            {bp.adminUrl && (
              <Row label="Admin URL">
                <span className="mono">{stripScheme(bp.adminUrl)}</span>
                <Button size="sm" onClick={() => void open(bp.adminUrl!, "admin")}>
                  Open admin
                </Button>
              </Row>
            )}
            {bp.adminUser && (
              <Row label="Admin user">
                <CopyValue label="admin user" value={bp.adminUser} />
              </Row>
            )}
            {bp.adminPassword && (
              <Row label="Admin password">
                <Secret label="admin password" value={bp.adminPassword} />
              </Row>
            )}
            <Row label="Database">
              <CopyValue label="database name" value={bp.dbName} />
            </Row>
            <Row label="Database user">
              <CopyValue label="database user" value={bp.dbUser} />
            </Row>
            <Row label="Database password">
              <Secret label="database password" value={bp.dbPassword} />
            </Row>
          </div>
          <p className="muted small">Credentials are for local development and stay on this machine.</p>
        </Section>
      )}
      <Section label="Danger zone">
        <div className="settings-list">
          <Row label="Delete environment" description="Stops all services and removes the environment and its service data.">
            <Button variant="danger" size="sm" onClick={() => setDeleteOpen(true)}>
              Delete environment
            </Button>
          </Row>
        </div>
      </Section>
      <Dialog
        open={deleteOpen}
        onClose={closeDelete}
        title={`Delete ${env.name}?`}
        footer={
          <>
            <Button disabled={deleting} onClick={closeDelete}>
              Cancel
            </Button>
            <Button variant="danger" loading={deleting} onClick={() => void remove()}>
              Delete environment
            </Button>
          </>
        }
      >
        <p>This stops all services and removes the environment and its service data. This can't be undone.</p>
        <Switch checked={deleteFiles} label="Also delete project files" name="Also delete project files" onChange={setDeleteFiles} />
        <span className="mono dim small">{env.path}</span>
      </Dialog>
    </div>
  );
}
