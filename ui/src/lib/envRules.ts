// The environment page's views of services and variables: settings with their defaults filled
// in, what a row shows, and how the forms turn typed text into what the core takes.

import type { Environment, PhpSettings, ServiceConfig, ServiceKind, ServiceStatus, WebSettings } from "../api/types";
import { isWebServer, PHP_EXTENSIONS } from "./kinds";

export const PHP_INI_DEFAULTS: Record<string, string> = {
  memory_limit: "256M",
  upload_max_filesize: "64M",
  post_max_size: "64M",
  max_execution_time: "60",
  display_errors: "On",
};

export function effectiveWebSettings(s: Pick<ServiceConfig, "web">): WebSettings {
  return {
    docRoot: s.web?.docRoot ?? "",
    upstream: s.web?.upstream ?? "static",
    upstreamServiceId: s.web?.upstreamServiceId ?? null,
  };
}

export function effectivePhpSettings(s: Pick<ServiceConfig, "php">): PhpSettings {
  return {
    mode: s.php?.mode ?? "builtin",
    workers: s.php?.workers ?? 4,
    extensions: s.php?.extensions ? [...s.php.extensions] : [...PHP_EXTENSIONS],
    ini: { ...PHP_INI_DEFAULTS, ...(s.php?.ini ?? {}) },
  };
}

const PAGE_KINDS: ServiceKind[] = ["nginx", "apache", "node", "python", "caddy", "custom"];

export function servesPages(s: Pick<ServiceConfig, "kind" | "php">): boolean {
  if (s.kind === "php") return effectivePhpSettings(s).mode === "builtin";
  return PAGE_KINDS.includes(s.kind);
}

// The service the environment's domain leads to through the proxy: the one it names, when it is
// there and has a port. Without one the domain has no web service to show (an environment of
// databases and caches only), and nothing offers it in the browser.
export function webService(env: Pick<Environment, "services" | "proxyServiceId">): ServiceConfig | null {
  if (!env.proxyServiceId) return null;
  return env.services.find((s) => s.id === env.proxyServiceId && s.port != null) ?? null;
}

export function browserAddress(s: Pick<ServiceConfig, "kind" | "php" | "port">): string | null {
  return s.port != null && servesPages(s) ? `http://127.0.0.1:${s.port}` : null;
}

export function commandLine(s: Pick<ServiceConfig, "command" | "args">): string | null {
  if (!s.command) return null;
  return [s.command, ...(s.args ?? [])].join(" ");
}

// What a port cell says of FastCGI workers on local sockets, which hold no port.
export const SOCKETS_TITLE = "The workers listen on local sockets that only you can reach, not on a port";

// A service's port as its row and tile show it: "socket" for workers on local sockets.
export const portText = (port: number | null | undefined, sockets: boolean) => (sockets ? "socket" : port == null ? "—" : `:${port}`);

// Whether the service's FastCGI workers listen on local sockets (where the core says its
// platform puts them there) rather than on the service's ports.
export function listensOnSockets(s: Pick<ServiceConfig, "kind" | "php">, localSockets: boolean | undefined): boolean {
  return localSockets === true && s.kind === "php" && effectivePhpSettings(s).mode === "fastcgi";
}

export function workerRange(port: number, workers: number): string {
  return workers === 1 ? `:${port}` : `:${port}–${port + workers - 1}`;
}

// The ports a service listens on: its port, and for FastCGI PHP workers the run from it.
export function servicePorts(s: Pick<ServiceConfig, "kind" | "php" | "port">, port = s.port): number[] {
  if (port == null) return [];
  const php = effectivePhpSettings(s);
  const n = s.kind === "php" && php.mode === "fastcgi" ? php.workers : 1;
  return Array.from({ length: n }, (_, i) => port + i);
}

// Another service of the environment that listens on one of these ports, or none.
export function portHolder(env: Pick<Environment, "services">, self: string, ports: number[]): ServiceConfig | undefined {
  return env.services.find((o) => o.id !== self && servicePorts(o).some((p) => ports.includes(p)));
}

// Where the core starts looking for a new service's port: it takes the first free one from there
// (FastCGI workers a run of them from 9000, a web server without a default port from 8000, any
// other service without one from 3000).
export function portSearchStart(kind: ServiceKind, defaultPort: number | undefined, fastcgi = false): number {
  if (kind === "php" && fastcgi) return 9000;
  if (defaultPort) return defaultPort;
  return isWebServer(kind) ? 8000 : 3000;
}

export const portSearchText = (start: number) => `from :${start}`;
export const portSearchTitle = (start: number) => `Gets the first free port from ${start}; change it later in Edit service`;

export const CONFIG_PATHS: Partial<Record<ServiceKind, string>> = {
  nginx: ".quarvo/nginx/site.conf",
  apache: ".quarvo/apache/site.conf",
  php: ".quarvo/php/overrides.ini",
};

export const hasConfig = (kind: ServiceKind) => kind === "php" || isWebServer(kind);

export const isActive = (st: ServiceStatus | undefined) => st?.status === "running" || st?.status === "starting";

// Typed worker counts: rounded, 1 to 16; anything that isn't a number counts as 1.
export function clampWorkers(text: string | number): number {
  const n = typeof text === "number" ? text : text.trim() === "" ? NaN : Number(text);
  if (!Number.isFinite(n)) return 1;
  return Math.min(16, Math.max(1, Math.round(n)));
}

export function normaliseDocRoot(text: string): string {
  return text.trim().replace(/\\/g, "/").replace(/^\/+|\/+$/g, "");
}

export function docRootText(docRoot: string): string {
  const t = docRoot.replace(/[/\\]+$/, "");
  return t === "" ? "./" : `${t}/`;
}

export interface UpstreamText {
  text: string;
  warn: boolean;
}

export function upstreamText(env: Environment, s: ServiceConfig): UpstreamText {
  const web = effectiveWebSettings(s);
  if (web.upstream === "static") return { text: "static", warn: false };
  const target = env.services.find((o) => o.id === web.upstreamServiceId);
  if (target) return { text: `→ ${target.name}`, warn: false };
  return { text: web.upstream === "php" ? "→ no PHP service linked" : "→ no app service linked", warn: true };
}

export function upstreamCandidates(env: Environment, self: string, upstream: WebSettings["upstream"]): ServiceConfig[] {
  if (upstream === "php") return env.services.filter((s) => s.kind === "php");
  if (upstream === "proxy") return env.services.filter((s) => s.id !== self && (s.kind === "node" || s.kind === "python" || s.kind === "custom"));
  return [];
}

// The chosen upstream service after the upstream changes: kept when still a candidate, else
// the first candidate, else none.
export function pickUpstream(candidates: ServiceConfig[], chosen: string | null): string | null {
  if (chosen && candidates.some((c) => c.id === chosen)) return chosen;
  return candidates[0]?.id ?? null;
}

export function splitWords(text: string): string[] {
  return text.split(/\s+/).filter((w) => w !== "");
}

export interface VarRow {
  key: string;
  value: string;
}

export function varRows(vars: Record<string, string>): VarRow[] {
  return Object.entries(vars).map(([key, value]) => ({ key, value }));
}

// What a save sends: blank keys left out, keys trimmed, values as typed, a later row winning.
export function varsOf(rows: VarRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const r of rows) {
    const key = r.key.trim();
    if (key === "") continue;
    delete out[key];
    out[key] = r.value;
  }
  return out;
}

// A variable's name, as saved (trimmed): refused only for what a process environment can't
// hold, with the core's own sentences: nothing, "=", NUL or a line break. Answers the sentence,
// or null; a blank name is no problem (its row is left out).
export function varNameProblem(key: string): string | null {
  const name = key.trim();
  if (name === "") return null;
  if (name.includes("\0")) return "A variable name can't hold a NUL character.";
  if (/[\r\n]/.test(name)) return "A variable name can't hold a line break.";
  if (name.includes("=")) return `${name} can't be a variable name: a name can't hold "=".`;
  return null;
}

export const varsValid = (rows: VarRow[]) => rows.every((r) => varNameProblem(r.key) === null);

export function varsChanged(rows: VarRow[], vars: Record<string, string>): boolean {
  const next = varsOf(rows);
  const a = Object.keys(next);
  if (a.length !== Object.keys(vars).length) return true;
  return a.some((k) => !Object.prototype.hasOwnProperty.call(vars, k) || vars[k] !== next[k]);
}

// A hidden secret: as many bullets as it is long, 8 at least and 16 at most.
export const hiddenText = (value: string) => "•".repeat(Math.min(16, Math.max(8, value.length)));

// A database's connection string with its superuser's login: the password in it hidden (for the
// page) or whole (for the clipboard); without a password (the service hasn't started since it
// was added) the user alone.
export function databaseUrl(kind: "mysql" | "postgres", port: number, login: { user: string; password?: string }, hidden: boolean): string {
  const secret = login.password === undefined ? "" : `:${hidden ? hiddenText(login.password) : login.password}`;
  const who = `${login.user}${secret}`;
  return kind === "mysql" ? `mysql://${who}@127.0.0.1:${port}` : `postgres://${who}@127.0.0.1:${port}/postgres`;
}

// Whether a log line reads as an error. The supervisor's own launch lines ("$ {command}", after a
// worker's "[worker n] " prefix) never do, whatever their paths say. Elsewhere an error word counts
// as a word of the message only: not inside a path or a file name ("/var/log/nginx/error.log",
// "php_errors.log"); so do nginx's levels above "error" as its tags ("[emerg]", "[alert]",
// "[crit]"); EADDRINUSE counts anywhere.
const LAUNCH_LINE = /^(\[worker \d+\] )?\$ /;
const ERROR_WORD = /(?:^|[^\w./\\-])(?:error|fatal|panic|exception|failed|refused)(?![\w/\\-]|\.\w)/i;
export function isAlarmLine(line: { stream: string; text: string }): boolean {
  if (line.stream === "system" && LAUNCH_LINE.test(line.text)) return false;
  return /EADDRINUSE|\[(?:emerg|alert|crit)\]/i.test(line.text) || ERROR_WORD.test(line.text);
}

export interface Stamped {
  ts: number;
}

// Lines of several services in time order; equal times keep their order.
export function mergeByTime<T extends Stamped>(lists: T[][]): T[] {
  return lists
    .flat()
    .map((l, i) => ({ l, i }))
    .sort((a, b) => a.l.ts - b.l.ts || a.i - b.i)
    .map((x) => x.l);
}

// Services whose data folder holds the user's data (databases): removing one asks first.
export const keepsData = (kind: ServiceKind) => kind === "mysql" || kind === "postgres" || kind === "mongodb" || kind === "redis";
