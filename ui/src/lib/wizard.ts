// The stack flow of the new-environment dialog as pure rules: the slug and managed folder of a
// name, the services a template gives, each row's package, the checks that let the user go on,
// and the request that creates the environment.

import type { CatalogEntry, CreateEnvInput, EnvTemplate, InstalledPackage, ServiceKind, TemplateService } from "../api/types";
import { KIND_LABELS, TOOL_KINDS } from "./kinds";
import { pickPackage } from "./packageChoice";
import { isInstalled } from "./rules";

export function slugOf(name: string): string {
  return name.trim().toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-/, "").replace(/-$/, "");
}

export function managedPath(dataRoot: string | null | undefined, slug: string): string | null {
  if (!dataRoot) return null;
  const sep = dataRoot.includes("\\") ? "\\" : "/";
  const base = dataRoot.endsWith(sep) ? dataRoot.slice(0, -1) : dataRoot;
  return `${base}${sep}projects${sep}${slug || "<name>"}`;
}

export interface ServiceRow {
  key: string;
  kind: ServiceKind;
  name: string;
  catalogId: string;
  enabled: boolean;
  role: string | null;
  fastcgi?: boolean; // a PHP slot that runs as FastCGI workers
}

export interface VarRow {
  key: string;
  value: string;
}

export const packageOptions = (catalog: CatalogEntry[], kind: ServiceKind) =>
  TOOL_KINDS.includes(kind) ? [] : catalog.filter((e) => e.kind === kind);

// A row's package: one this platform offers (packageChoice's pickPackage), never an id the
// catalogue doesn't list. A tool has no row of its own, and keeps what its slot names.
export function defaultPackage(catalog: CatalogEntry[], installed: InstalledPackage[], kind: ServiceKind, preferred?: string | null): string {
  if (TOOL_KINDS.includes(kind)) return preferred ?? "";
  return pickPackage(packageOptions(catalog, kind), installed, preferred)?.id ?? "";
}

const isWeb = (k: ServiceKind) => k === "nginx" || k === "apache";
const isApp = (k: ServiceKind) => k === "node" || k === "python" || k === "custom";

export function roleLine(slot: TemplateService, slots: TemplateService[]): string | null {
  if (isWeb(slot.kind)) {
    const label = KIND_LABELS[slot.kind];
    const upstream = slot.web?.upstream ?? "static";
    const suffix = slot.web?.docRoot ? ` · ${slot.web.docRoot}/` : "";
    if (upstream === "php") return `${label} → PHP${suffix}`;
    if (upstream === "proxy") return `${label} → ${slots.find((s) => isApp(s.kind))?.name ?? "app"}${suffix}`;
    return `${label} · static files${suffix}`;
  }
  if (slot.kind === "php") {
    if (slot.php?.mode === "fastcgi") return `PHP · FastCGI workers${slot.php.workers ? ` (${slot.php.workers})` : ""}`;
    return "PHP · dev server (php -S)";
  }
  if (isApp(slot.kind)) {
    const web = slots.find((s) => isWeb(s.kind));
    if (web && slots.some((s) => isWeb(s.kind) && s.web?.upstream === "proxy")) return `App server behind ${KIND_LABELS[web.kind]}`;
  }
  return null;
}

export function templateRows(t: EnvTemplate, catalog: CatalogEntry[], installed: InstalledPackage[]): ServiceRow[] {
  return t.services.map((slot, i) => ({
    key: `t${i}`,
    kind: slot.kind,
    name: slot.name,
    catalogId: defaultPackage(catalog, installed, slot.kind, slot.catalogId),
    enabled: true,
    role: roleLine(slot, t.services),
    fastcgi: slot.kind === "php" && slot.php?.mode === "fastcgi",
  }));
}

export const ADDONS: { kind: ServiceKind; label: string; name: string }[] = [
  { kind: "postgres", label: "PostgreSQL", name: "postgres" },
  { kind: "mysql", label: "MySQL/MariaDB", name: "mysql" },
  { kind: "redis", label: "Redis", name: "redis" },
  { kind: "mongodb", label: "MongoDB", name: "mongodb" },
];

export function toggleAddon(rows: ServiceRow[], kind: ServiceKind, catalog: CatalogEntry[], installed: InstalledPackage[]): ServiceRow[] {
  const key = `addon-${kind}`;
  if (rows.some((r) => r.key === key)) return rows.filter((r) => r.key !== key);
  const addon = ADDONS.find((a) => a.kind === kind);
  return [...rows, { key, kind, name: addon?.name ?? kind, catalogId: defaultPackage(catalog, installed, kind), enabled: true, role: null }];
}

export const enabledServices = (rows: ServiceRow[]) => rows.filter((r) => r.enabled && r.catalogId);
export const missingServices = (rows: ServiceRow[], installed: InstalledPackage[]) =>
  enabledServices(rows).filter((r) => !isInstalled(installed, r.catalogId));

export interface StackState {
  name: string;
  templateId: string;
  folderMode: "managed" | "custom";
  customFolder: string | null;
}

const folderReady = (s: StackState) => s.folderMode === "managed" || !!s.customFolder;

// Whether "Next" (steps 0 and 1) or "Create environment" (step 2) may be pressed.
export function stackStepPasses(step: number, s: StackState): boolean {
  if (step === 0) return slugOf(s.name) !== "" && s.templateId !== "";
  if (step === 1) return true;
  return slugOf(s.name) !== "" && s.templateId !== "" && folderReady(s);
}

export function envVarsOf(rows: VarRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const r of rows) if (r.key.trim() !== "") out[r.key.trim()] = r.value;
  return out;
}

export function createInput(s: StackState, rows: ServiceRow[], vars: VarRow[]): CreateEnvInput {
  const input: CreateEnvInput = {
    name: s.name.trim(),
    template: s.templateId,
    services: enabledServices(rows).map((r) => ({ catalogId: r.catalogId, name: r.name, autoStart: false })),
    envVars: envVarsOf(vars),
  };
  if (s.folderMode === "custom" && s.customFolder) input.path = s.customFolder;
  return input;
}

export const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
