// The PHP settings table: common php.ini keys by group with their effective values and where
// each comes from. It edits the text of overrides.ini, never the file itself.

import { useMemo, useState } from "react";
import { Undo2 } from "lucide-react";
import type { PhpIniRow } from "../../api/types";
import { parseIni, removeIniKey, setIniKey } from "../../lib/ini";
import { Badge, IconButton, Section, Spinner, Switch } from "../../widgets/widgets";
import type { PhpValues } from "./phpValues";

export const PHP_GROUPS: [string, string[]][] = [
  ["Resources", ["memory_limit", "max_execution_time", "max_input_time", "max_input_vars"]],
  ["Uploads", ["file_uploads", "upload_max_filesize", "post_max_size", "max_file_uploads"]],
  ["Errors", ["display_errors", "display_startup_errors", "error_reporting", "log_errors"]],
  ["Sessions", ["session.gc_maxlifetime", "session.cookie_lifetime", "session.cookie_secure", "session.cookie_httponly", "session.cookie_samesite"]],
  ["Date & locale", ["date.timezone", "default_charset", "intl.default_locale"]],
  ["OPcache", ["opcache.enable", "opcache.memory_consumption", "opcache.validate_timestamps", "opcache.revalidate_freq"]],
  ["Other", ["short_open_tag", "allow_url_fopen", "expose_php"]],
];

const SWITCHES = new Set([
  "display_errors", "file_uploads", "log_errors", "short_open_tag", "allow_url_fopen", "opcache.enable",
  "session.cookie_secure", "session.cookie_httponly", "expose_php", "display_startup_errors", "opcache.validate_timestamps",
]);

const SOURCE_LABELS = { overrides: "override", quarvo: "quarvo", php: "php default" } as const;

export const isOn = (v: string) => ["on", "1", "true", "yes"].includes(v.trim().toLowerCase());

export interface ShownRow {
  key: string;
  value: string;
  source: PhpIniRow["source"];
}

// What a key's row shows: the edited text first, then what the saved file would fall back to,
// then the effective value.
export function rowOf(key: string, edited: Map<string, string>, effective: Map<string, PhpIniRow>): ShownRow {
  if (edited.has(key)) return { key, value: edited.get(key)!, source: "overrides" };
  const row = effective.get(key);
  if (row && row.source === "overrides") return { key, value: row.quarvoValue, source: row.quarvoValue === row.phpDefault ? "php" : "quarvo" };
  if (row) return { key, value: row.value, source: row.source };
  return { key, value: "", source: "php" };
}

function SettingRow({ row, set, onText, text }: { row: ShownRow; set: boolean; onText: (t: string) => void; text: string }) {
  const write = (v: string) => onText(setIniKey(text, row.key, v));
  return (
    <div className="php-row" data-key={row.key} data-source={row.source}>
      <span className={set ? "mono php-key bright" : "mono php-key muted"}>{row.key}</span>
      <span className="php-control">
        {SWITCHES.has(row.key) ? (
          <Switch checked={isOn(row.value)} name={row.key} label={isOn(row.value) ? "On" : "Off"} onChange={(on) => write(on ? "On" : "Off")} />
        ) : (
          <input className="input mono" aria-label={row.key} placeholder="no value" spellCheck={false} value={row.value} onChange={(e) => write(e.target.value)} />
        )}
      </span>
      <Badge tone={row.source === "overrides" ? "info" : "neutral"}>{SOURCE_LABELS[row.source]}</Badge>
      {row.source === "overrides" ? (
        <IconButton className="hover-show" label="Reset to inherited value" icon={<Undo2 size={13} />} onClick={() => onText(removeIniKey(text, row.key))} />
      ) : (
        <span className="icon-space" />
      )}
    </div>
  );
}

export function PhpSettingsTable({ text, values, onText }: { text: string; values: PhpValues; onText: (t: string) => void }) {
  const [query, setQuery] = useState("");
  const edited = useMemo(() => parseIni(text), [text]);
  const effective = useMemo(() => new Map((values.rows ?? []).map((r) => [r.key, r])), [values.rows]);
  const q = query.trim().toLowerCase();
  const matching = useMemo(() => {
    if (q === "") return [];
    const keys = new Set([...effective.keys(), ...edited.keys(), ...PHP_GROUPS.flatMap(([, k]) => k)]);
    return [...keys].filter((k) => k.toLowerCase().includes(q)).sort();
  }, [q, effective, edited]);
  const row = (key: string) => <SettingRow key={key} row={rowOf(key, edited, effective)} set={edited.has(key)} text={text} onText={onText} />;

  return (
    <div className="php-settings">
      <div className="php-search">
        <input
          className="input"
          placeholder="Search PHP settings"
          aria-label="Search PHP settings"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => e.key === "Escape" && setQuery("")}
        />
        {values.loading ? (
          <span className="muted small">
            <Spinner size={12} /> Reading effective values
          </span>
        ) : values.error ? (
          <span className="err small">Couldn't read effective values: {values.error}</span>
        ) : null}
      </div>
      {q === "" ? (
        PHP_GROUPS.map(([group, keys]) => (
          <Section key={group} label={group}>
            {keys.map(row)}
          </Section>
        ))
      ) : matching.length === 0 ? (
        <p className="muted">No PHP setting matches “{query.trim()}”.</p>
      ) : (
        <Section label={`${matching.length} matching`}>{matching.map(row)}</Section>
      )}
    </div>
  );
}
