// What the set-up run view shows of a run, as pure rules: the dialog's title, the failure box's
// heading, the run an environment's banner follows, the window of log lines drawn, which step
// details read as a path or version, and how many bullets hide a secret.

import type { BlueprintLogLine, BlueprintMeta, BlueprintRun } from "../api/types";
import { BLUEPRINT_LABELS } from "./kinds";

// Lines the log panel draws, however many the store keeps: long installs with chatty tools stay
// responsive.
export const LOG_WINDOW = 300;

export const blueprintLabel = (run: Pick<BlueprintRun, "blueprint">): string => BLUEPRINT_LABELS[run.blueprint] ?? run.blueprint;

export function logWindow(lines: BlueprintLogLine[] | undefined): BlueprintLogLine[] {
  const all = lines ?? [];
  return all.length > LOG_WINDOW ? all.slice(all.length - LOG_WINDOW) : all;
}

export function runTitle(run: BlueprintRun | undefined): string {
  if (!run) return "Setting up";
  if (run.status === "succeeded") return `${run.name} is ready`;
  if (run.status === "failed") return `${blueprintLabel(run)} setup of ${run.name} failed`;
  return `Setting up ${run.name} (${blueprintLabel(run)})`;
}

// "Setup stopped at "{label}"." naming the first failed step, or "Setup stopped." without one.
export function failureHeading(run: Pick<BlueprintRun, "steps">): string {
  const failed = run.steps.find((s) => s.status === "failed");
  return failed ? `Setup stopped at "${failed.label}".` : "Setup stopped.";
}

export const failureText = (run: Pick<BlueprintRun, "error">): string => run.error || "Unknown error. Check the log below.";

// A step detail such as "/srv/site/public", "8.3.12", "v2.11.0" or "wp-cli.phar" is set in the
// monospaced font; a sentence is not.
export function looksLikeCode(detail: string): boolean {
  return /[/\\]/.test(detail) || /^v?\d+(\.\d+)+/.test(detail) || !/\s/.test(detail);
}

// As many bullets as the secret has characters, at least 8 and at most 16, so that the shown
// length says little about the secret.
export const bulletCount = (value: string): number => Math.min(16, Math.max(8, [...value].length));

// The newest run of the environment that is running or failed, dismissed or not.
export function bannerRun(runs: Record<string, BlueprintRun>, envId: string): BlueprintRun | undefined {
  let best: BlueprintRun | undefined;
  for (const r of Object.values(runs)) {
    if (r.envId !== envId || (r.status !== "running" && r.status !== "failed")) continue;
    if (!best || r.startedAt > best.startedAt) best = r;
  }
  return best;
}

export type ResultRow =
  | { kind: "address"; title: string; label: string; value: string }
  | { kind: "value"; title: string; label: string; value: string }
  | { kind: "masked"; title: string; label: string; value: string };

// The result card's rows, in order; the optional ones only when the run recorded them.
export function resultRows(r: BlueprintMeta): ResultRow[] {
  const rows: (ResultRow | null)[] = [
    { kind: "address", title: "Site URL", label: "site", value: r.siteUrl },
    r.adminUrl ? { kind: "address", title: "Admin URL", label: "admin", value: r.adminUrl } : null,
    r.adminUser ? { kind: "value", title: "Admin user", label: "admin user", value: r.adminUser } : null,
    r.adminPassword ? { kind: "masked", title: "Admin password", label: "admin password", value: r.adminPassword } : null,
    { kind: "value", title: "Database", label: "database name", value: r.dbName },
    { kind: "value", title: "Database user", label: "database user", value: r.dbUser },
    { kind: "masked", title: "Database password", label: "database password", value: r.dbPassword },
  ];
  return rows.filter((x): x is ResultRow => x !== null);
}

export const capitalised = (s: string): string => (s ? s[0].toUpperCase() + s.slice(1) : s);
