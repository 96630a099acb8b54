// The PHP extensions manager: which loadable extensions of the installed PHP build one PHP
// service enables. The chosen set is saved into the service's PHP settings; a running PHP
// picks it up at its next start, which the manager offers.

import { useEffect, useMemo, useState } from "react";
import { api } from "../../api/client";
import type { Environment, ServiceConfig } from "../../api/types";
import { effectivePhpSettings, isActive } from "../../lib/envRules";
import { PHP_EXTENSIONS } from "../../lib/kinds";
import { errorText, isInstalled } from "../../lib/rules";
import { appStore } from "../../stores/app";
import { toast } from "../../stores/toast";
import { dirtyGuard } from "../../stores/ui";
import { Badge, Button, EmptyState, Spinner, StatusDot } from "../../widgets/widgets";

export const EXTENSION_DESCRIPTIONS: Record<string, string> = {
  bz2: "Read and write bzip2 compressed files",
  curl: "HTTP and other requests to remote servers (cURL)",
  dba: "Database abstraction for key-value files",
  enchant: "Spell checking",
  exif: "Read image metadata (EXIF)",
  ffi: "Call C libraries from PHP",
  fileinfo: "Detect file types by content (MIME)",
  ftp: "FTP client",
  gd: "Create and edit images (JPEG, PNG, WebP)",
  gettext: "Translations with gettext",
  gmp: "Arbitrary-size integer maths",
  imap: "IMAP, POP3 and NNTP mailboxes",
  intl: "Internationalisation: locales, number and date formats",
  ldap: "Talk to LDAP directories",
  mbstring: "Multibyte (UTF-8) string functions",
  mysqli: "MySQL / MariaDB (improved interface)",
  oci8_12c: "Oracle database",
  odbc: "ODBC database access",
  opcache: "Caches compiled scripts for speed (a Zend extension)",
  openssl: "TLS, encryption and certificates",
  pdo_firebird: "PDO driver for Firebird",
  pdo_mysql: "PDO driver for MySQL / MariaDB",
  pdo_oci: "PDO driver for Oracle",
  pdo_odbc: "PDO driver for ODBC",
  pdo_pgsql: "PDO driver for PostgreSQL",
  pdo_sqlite: "PDO driver for SQLite",
  pgsql: "PostgreSQL (native interface)",
  shmop: "Shared memory blocks",
  snmp: "SNMP network management",
  soap: "SOAP web services client and server",
  sockets: "Low-level network sockets",
  sodium: "Modern cryptography (libsodium)",
  sqlite3: "SQLite databases",
  tidy: "Clean up and repair HTML",
  xdebug: "Step debugger and profiler (a Zend extension)",
  xsl: "XSLT transformations",
  zip: "Create and read ZIP archives",
};

const ZEND = new Set(["opcache", "xdebug"]);
type Load = { state: "loading" } | { state: "ready" } | { state: "error"; error: string };
type Filter = "all" | "on" | "off";

const savedSet = (s: ServiceConfig) =>
  [...new Set(effectivePhpSettings(s).extensions.map((e) => e.trim().toLowerCase()).filter((e) => e !== ""))].sort();
const sameSet = (a: Set<string>, b: string[]) => a.size === b.length && b.every((x) => a.has(x));

// The names a filter and search show, in order.
export function shownNames(listed: string[], chosen: Set<string>, filter: Filter, search: string): string[] {
  const q = search.trim().toLowerCase();
  return listed
    .filter((n) => (filter === "on" ? chosen.has(n) : filter === "off" ? !chosen.has(n) : true))
    .filter((n) => q === "" || n.includes(q) || (EXTENSION_DESCRIPTIONS[n] ?? "").toLowerCase().includes(q));
}

export function ExtensionsManager({ env, service }: { env: Environment; service: ServiceConfig }) {
  const installed = appStore((s) => isInstalled(s.installed, service.catalogId));
  const entry = appStore((s) => s.catalog.find((e) => e.id === service.catalogId));
  const status = appStore((s) => s.states[service.id]);
  const blueprints = appStore((s) => s.blueprints);
  const saved = savedSet(service);
  const savedKey = saved.join(",");
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(saved));
  const [available, setAvailable] = useState<string[]>([]);
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<Filter>("all");
  const [saving, setSaving] = useState(false);
  const [restartPending, setRestartPending] = useState(false);
  const active = isActive(status);

  useEffect(() => setChosen(new Set(savedKey === "" ? [] : savedKey.split(","))), [savedKey]);
  useEffect(() => {
    if (!installed) return;
    let current = true;
    setLoad({ state: "loading" });
    api.packages
      .phpExtensions(service.catalogId)
      .then((names) => {
        if (!current) return;
        setAvailable(names.map((n) => n.toLowerCase()));
        setLoad({ state: "ready" });
      })
      .catch((e) => current && setLoad({ state: "error", error: errorText(e) }));
    return () => {
      current = false;
    };
  }, [service.catalogId, installed]);

  const dirty = !sameSet(chosen, saved);
  useEffect(() => {
    dirtyGuard.getState().setDirty(dirty ? "PHP extensions" : null);
  }, [dirty]);
  useEffect(() => () => dirtyGuard.getState().setDirty(null), []);

  const availableSet = useMemo(() => new Set(available), [available]);
  const listed = useMemo(() => [...new Set([...available, ...chosen])].sort(), [available, chosen]);
  const shown = shownNames(listed, chosen, filter, search);
  const on = listed.filter((n) => chosen.has(n)).length;
  const def = definition(blueprints, env.blueprint?.id);
  const needed = new Set((def?.extensions ?? []).map((e) => e.toLowerCase()));
  const missingNeeded = [...needed].filter((n) => availableSet.has(n) && !chosen.has(n)).sort();

  if (!installed) {
    return (
      <div className="ext-manager">
        <EmptyState
          title="Install this PHP version first"
          description={`${entry ? `${entry.name} ${entry.version}` : "This PHP package"} is not downloaded yet, so its extensions can't be listed. Install it from the Packages page.`}
        />
      </div>
    );
  }

  const toggle = (n: string) => {
    const next = new Set(chosen);
    if (next.has(n)) next.delete(n);
    else next.add(n);
    setChosen(next);
  };
  const save = async (restart: boolean) => {
    setSaving(true);
    try {
      await api.envs.updateService(env.id, service.id, { php: { ...effectivePhpSettings(service), extensions: [...chosen].sort() } });
      await appStore.getState().refreshEnvs();
      if (restart && active) {
        await api.services.restart(env.id, service.id);
        setRestartPending(false);
        toast.success("Extensions saved and PHP restarted");
      } else {
        setRestartPending(active);
        toast.success(active ? "Extensions saved. Restart PHP to apply them" : "Extensions saved");
      }
    } catch (e) {
      toast.error(errorText(e));
    }
    setSaving(false);
  };
  const restartNow = async () => {
    setSaving(true);
    try {
      await api.services.restart(env.id, service.id);
      setRestartPending(false);
    } catch (e) {
      toast.error(errorText(e));
    }
    setSaving(false);
  };
  const bpName = def?.name || "This environment";
  const counts: Record<Filter, number> = { all: listed.length, on, off: listed.length - on };

  return (
    <div className="ext-manager">
      <div className="ext-head">
        <div>
          <h2>PHP extensions</h2>
          <div className="muted">
            {service.name} · {entry ? `PHP ${entry.version}` : service.catalogId}
          </div>
          <p className="muted small">Chosen per environment. Extensions built into PHP itself (json, pcre, standard…) are always on and not listed.</p>
        </div>
        <span className="ext-state">
          <StatusDot state={status?.status ?? "stopped"} />
          {active ? "PHP is running" : "PHP is stopped"}
        </span>
      </div>
      <div className="ext-toolbar">
        <input className="input" placeholder="Search extensions" aria-label="Search extensions" value={search} onChange={(e) => setSearch(e.target.value)} />
        <div className="tabs segmented" role="radiogroup" aria-label="Filter">
          {(["all", "on", "off"] as const).map((f) => (
            <button key={f} type="button" role="radio" aria-checked={filter === f} className={filter === f ? "tab active" : "tab"} onClick={() => setFilter(f)}>
              {f === "all" ? "All" : f === "on" ? "Enabled" : "Disabled"} <span className="tab-count">{counts[f]}</span>
            </button>
          ))}
        </div>
        <Button size="sm" disabled={shown.length === 0} onClick={() => setChosen(new Set([...chosen, ...shown]))}>
          Enable shown
        </Button>
        <Button size="sm" disabled={shown.length === 0} onClick={() => setChosen(new Set([...chosen].filter((n) => !shown.includes(n))))}>
          Disable shown
        </Button>
        <Button size="sm" title="The extensions a new environment starts with" onClick={() => setChosen(new Set(PHP_EXTENSIONS.filter((n) => availableSet.has(n))))}>
          Defaults
        </Button>
      </div>
      <div className="ext-list">
        {load.state === "loading" ? (
          <p className="muted">
            <Spinner size={12} /> Reading the extensions of this PHP build…
          </p>
        ) : load.state === "error" ? (
          <p className="err selectable">Couldn't read the extensions: {load.error}</p>
        ) : shown.length === 0 ? (
          <p className="muted">{listed.length === 0 ? "This PHP build ships no loadable extensions." : "No extension matches."}</p>
        ) : (
          shown.map((n) => {
            const isChosen = chosen.has(n);
            const change = isChosen !== saved.includes(n);
            return (
              <label key={n} className="ext-row" data-ext={n}>
                <input type="checkbox" checked={isChosen} onChange={() => toggle(n)} />
                <span className="mono ext-name">{n}</span>
                <span className="muted ext-desc">{availableSet.has(n) ? EXTENSION_DESCRIPTIONS[n] ?? "" : "Not in this PHP build, so it is skipped when PHP starts"}</span>
                <span className="ext-badges">
                  {needed.has(n) && (
                    <span title={def?.name ? `${def.name} needs this extension` : "The blueprint needs this extension"}>
                      <Badge tone="info">needed</Badge>
                    </span>
                  )}
                  {ZEND.has(n) && (
                    <span title="Loaded as a Zend extension">
                      <Badge>zend</Badge>
                    </span>
                  )}
                  {PHP_EXTENSIONS.includes(n) && (
                    <span title="Part of the default set">
                      <Badge>default</Badge>
                    </span>
                  )}
                  {!availableSet.has(n) && <Badge tone="warn">missing</Badge>}
                  {change && <Badge tone="brand">{isChosen ? "will enable" : "will disable"}</Badge>}
                </span>
              </label>
            );
          })
        )}
      </div>
      {missingNeeded.length > 0 && (
        <div className="warn-box">
          {bpName} needs {missingNeeded.join(", ")}. It may not work without {missingNeeded.length === 1 ? "it" : "them"}.
        </div>
      )}
      <div className="ext-footer">
        <span className="muted">
          {on} of {listed.length} enabled
          {dirty ? <span> · unsaved changes</span> : active && restartPending ? <span className="warn-text"> · restart PHP to apply the saved change</span> : null}
        </span>
        <span className="fill" />
        <Button size="sm" disabled={!dirty || saving} onClick={() => setChosen(new Set(saved))}>
          Discard
        </Button>
        {active ? (
          <>
            <Button size="sm" loading={saving} disabled={!dirty} onClick={() => void save(false)}>
              Save
            </Button>
            {dirty ? (
              <Button size="sm" variant="primary" loading={saving} onClick={() => void save(true)}>
                Save and restart
              </Button>
            ) : (
              <Button size="sm" variant="primary" loading={saving} disabled={!restartPending} onClick={() => void restartNow()}>
                Restart PHP
              </Button>
            )}
          </>
        ) : (
          <Button size="sm" variant="primary" loading={saving} disabled={!dirty} onClick={() => void save(false)}>
            Save
          </Button>
        )}
      </div>
    </div>
  );
}

function definition(blueprints: { id: string; name: string; extensions?: unknown }[], id: string | undefined) {
  if (!id) return undefined;
  const d = blueprints.find((b) => b.id === id);
  if (!d) return undefined;
  const exts = Array.isArray(d.extensions) ? (d.extensions as unknown[]).filter((e): e is string => typeof e === "string") : [];
  return { name: d.name, extensions: exts };
}
