// Pure rules over the core's records: an environment's overall state, its address through the
// local proxy, version order, error texts, and the views of packages and runs the screens share.

import type {
  BlueprintDef,
  BlueprintRun,
  BlueprintStep,
  CatalogEntry,
  Environment,
  EnvState,
  InstalledPackage,
  ServiceKind,
  ServiceStatus,
  Settings,
  SystemInfo,
} from "../api/types";
import { KIND_LABELS } from "./kinds";

export function envState(env: Environment, states: Record<string, ServiceStatus>): EnvState {
  if (env.services.length === 0) return "stopped";
  const each = env.services.map((s) => states[s.id]?.status ?? "stopped");
  if (each.includes("error")) return "error";
  if (!each.includes("running") && !each.includes("starting")) return "stopped";
  if (each.every((s) => s === "running")) return "running";
  return "partial";
}

export interface ServiceCounts {
  running: number;
  failed: number;
  total: number;
}

// What every count of services shows (the overview's header, the sidebar, the status bar): the
// services of the given environments by their statuses; a service without one is stopped, and a
// status left over from a service that is gone counts nowhere.
export function serviceCounts(envs: Pick<Environment, "services">[], states: Record<string, ServiceStatus>): ServiceCounts {
  const counts = { running: 0, failed: 0, total: 0 };
  for (const env of envs)
    for (const s of env.services) {
      counts.total++;
      const state = states[s.id]?.status;
      if (state === "running") counts.running++;
      else if (state === "error") counts.failed++;
    }
  return counts;
}

// "2 of 3 services running", and " · 1 failed" while any failed.
export function countsText(c: ServiceCounts): { running: string; failed: string | null } {
  return { running: `${c.running} of ${c.total} ${c.total === 1 ? "service" : "services"} running`, failed: c.failed > 0 ? `${c.failed} failed` : null };
}

export function isInstalled(installed: InstalledPackage[], catalogId: string): boolean {
  return installed.some((p) => p.catalogId === catalogId);
}

export interface ProxyTarget {
  https: boolean;
  port: number;
}

export function proxyTarget(system: SystemInfo | null, settings: Settings | null): ProxyTarget {
  const https = system?.httpsRunning === true && settings?.httpsEnabled !== false;
  if (https) return { https, port: system?.httpsPort ?? settings?.httpsPort ?? 8443 };
  return { https, port: system?.proxyPort ?? settings?.proxyPort ?? 8080 };
}

export function envUrl(domain: string, target: ProxyTarget): string {
  const defaultPort = target.https ? 443 : 80;
  const port = target.port === defaultPort ? "" : `:${target.port}`;
  return `${target.https ? "https" : "http"}://${domain}${port}`;
}

export function stripScheme(url: string): string {
  return url.replace(/^https?:\/\//, "");
}

// An address without its scheme, as its host and what follows the host (the port and the path):
// a line too narrow for both cuts the host and keeps the rest.
export function addressParts(url: string): { host: string; rest: string } {
  const text = stripScheme(url);
  const at = text.search(/:\d+(\/.*)?$|\/.*$/);
  return at < 0 ? { host: text, rest: "" } : { host: text.slice(0, at), rest: text.slice(at) };
}

export function errorText(err: unknown, fallback = "Unknown error"): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return fallback;
}

// The toast of a failed open. The opener's own failure (either shell's: "Couldn't open <target>:
// <why>") names what it couldn't open already and is told as it is; any other failure of the
// command (a tool that didn't start, an environment that is gone) is told as the failure to open
// `what`.
export function openFailureText(what: string, err: unknown): string {
  const text = errorText(err);
  return text.startsWith("Couldn't open ") ? text : `Couldn't open ${what}: ${text}`;
}

export function compareVersions(a: string, b: string): number {
  const pieces = (v: string) => v.split(/[.-]/).map((p) => (/^\d/.test(p) ? parseInt(p, 10) : 0));
  const pa = pieces(a);
  const pb = pieces(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

const newestFirst = (a: CatalogEntry, b: CatalogEntry) => compareVersions(b.version, a.version);

export function packagesOfKind(catalog: CatalogEntry[], kind: ServiceKind): CatalogEntry[] {
  return catalog.filter((e) => e.kind === kind).sort(newestFirst);
}

export function phpPackagesFor(catalog: CatalogEntry[], bp: Pick<BlueprintDef, "phpMin" | "phpMax">): CatalogEntry[] {
  return catalog
    .filter((e) => e.kind === "php")
    .filter((e) => compareVersions(e.version, bp.phpMin) >= 0)
    .filter((e) => !bp.phpMax || compareVersions(e.version, bp.phpMax) < 0)
    .sort(newestFirst);
}

export function blueprintSummary(bp: Pick<BlueprintDef, "phpMin" | "databases">): string {
  return `Nginx/Apache · PHP ${bp.phpMin}+ · ${bp.databases.map((k) => KIND_LABELS[k]).join("/")}`;
}

export interface StepProgress {
  n: number;
  total: number;
  step: BlueprintStep | undefined;
}

export function stepProgress(run: Pick<BlueprintRun, "steps">): StepProgress {
  const steps = run.steps;
  let i = steps.findIndex((s) => s.status === "running" || s.status === "failed");
  if (i < 0) i = steps.findIndex((s) => s.status === "pending");
  if (i < 0) i = steps.length - 1;
  return { n: i + 1, total: steps.length, step: steps[i] };
}

// Runs that the overview lists: running ones, and failed ones the user has not dismissed,
// newest first.
export function activeRuns(runs: Record<string, BlueprintRun>, dismissed: Record<string, true>): BlueprintRun[] {
  return Object.values(runs)
    .filter((r) => r.status === "running" || (r.status === "failed" && !dismissed[r.id]))
    .sort((a, b) => (a.startedAt < b.startedAt ? 1 : a.startedAt > b.startedAt ? -1 : 0));
}
