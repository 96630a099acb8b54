// The new-environment dialog's blueprint flow as pure rules: the package choices for a blueprint,
// a fresh form, the names of its steps, the checks that let the user go on, and the request that
// starts the set-up run.

import type { BlueprintDef, BlueprintInput, CatalogEntry, InstalledPackage, ServiceKind } from "../api/types";
import { isInstalled, packagesOfKind, phpPackagesFor } from "./rules";
import { slugOf } from "./wizard";

export type WebKind = "nginx" | "apache";

export interface BlueprintForm {
  id: string;
  version: string;
  phpId: string;
  webKind: WebKind;
  webId: string;
  dbKind: ServiceKind;
  dbId: string;
  siteTitle: string | null; // null: follows the name
  adminUser: string;
  adminEmail: string | null; // null: follows the slug
  adminPassword: string;
}

export interface BlueprintState {
  name: string;
  form: BlueprintForm;
  folderMode: "managed" | "custom";
  customFolder: string | null;
}

export const MIN_PASSWORD = 8;

export function blueprintOptions(catalog: CatalogEntry[], bp: BlueprintDef, kind: "php" | ServiceKind): CatalogEntry[] {
  return kind === "php" ? phpPackagesFor(catalog, bp) : packagesOfKind(catalog, kind);
}

// The first installed option, else the first option, else none.
export function defaultOption(options: CatalogEntry[], installed: InstalledPackage[]): string {
  return (options.find((o) => isInstalled(installed, o.id)) ?? options[0])?.id ?? "";
}

export function optionLabel(e: CatalogEntry, installed: InstalledPackage[]): string {
  return `${e.name} ${e.version}${isInstalled(installed, e.id) ? "" : " — not installed, installs automatically"}`;
}

export const rangeText = (bp: Pick<BlueprintDef, "phpMin" | "phpMax">): string =>
  bp.phpMax ? `PHP ${bp.phpMin} up to ${bp.phpMax}` : `PHP ${bp.phpMin} or newer`;

export function newForm(bp: BlueprintDef, catalog: CatalogEntry[], installed: InstalledPackage[], password: string): BlueprintForm {
  const hasNginx = catalog.some((e) => e.kind === "nginx");
  const hasApache = catalog.some((e) => e.kind === "apache");
  const webKind: WebKind = hasApache && !hasNginx ? "apache" : "nginx";
  const dbKind = bp.databases[0] ?? "mysql";
  return {
    id: bp.id,
    version: bp.versions?.[0]?.value ?? "latest",
    phpId: defaultOption(blueprintOptions(catalog, bp, "php"), installed),
    webKind,
    webId: defaultOption(blueprintOptions(catalog, bp, webKind), installed),
    dbKind,
    dbId: defaultOption(blueprintOptions(catalog, bp, dbKind), installed),
    siteTitle: null,
    adminUser: "admin",
    adminEmail: null,
    adminPassword: password,
  };
}

export const siteTitleOf = (s: Pick<BlueprintState, "name" | "form">): string => s.form.siteTitle ?? s.name.trim();

export function adminEmailOf(s: Pick<BlueprintState, "name" | "form">): string {
  return s.form.adminEmail ?? `admin@${slugOf(s.name) || "site"}.localhost`;
}

export const stepNames = (bp: Pick<BlueprintDef, "needsAdmin"> | undefined): string[] =>
  ["Blueprint", "Server", bp?.needsAdmin ? "Site" : "Summary"];

export const emailOk = (email: string): boolean => /^[^@\s]+@[^@\s]+$/.test(email);

export function passwordError(password: string): string | null {
  return password.length > 0 && password.length < MIN_PASSWORD ? "Use at least 8 characters." : null;
}

// Whether the given step of the blueprint flow lets the user go on (or create, on the last).
export function blueprintStepPasses(step: number, s: BlueprintState, bp: Pick<BlueprintDef, "needsAdmin"> | undefined): boolean {
  const f = s.form;
  if (step === 0) return slugOf(s.name) !== "" && f.version !== "";
  if (step === 1) return f.phpId !== "" && f.webId !== "" && f.dbId !== "" && (s.folderMode === "managed" || !!s.customFolder);
  if (!bp?.needsAdmin) return true;
  return siteTitleOf(s) !== "" && f.adminUser.trim() !== "" && emailOk(adminEmailOf(s)) && f.adminPassword.length >= MIN_PASSWORD;
}

export const blueprintReady = (s: BlueprintState, bp: Pick<BlueprintDef, "needsAdmin"> | undefined): boolean =>
  [0, 1, 2].every((i) => blueprintStepPasses(i, s, bp));

// The chosen entries that are known but not installed, as "{name} {version}" in the order PHP,
// web server, database.
export function toDownload(f: BlueprintForm, catalog: CatalogEntry[], installed: InstalledPackage[]): string[] {
  return [f.phpId, f.webId, f.dbId]
    .map((id) => catalog.find((e) => e.id === id))
    .filter((e): e is CatalogEntry => !!e && !isInstalled(installed, e.id))
    .map((e) => `${e.name} ${e.version}`);
}

export function blueprintInput(s: BlueprintState, bp: Pick<BlueprintDef, "needsAdmin"> | undefined): BlueprintInput {
  const f = s.form;
  const input: BlueprintInput = {
    blueprint: f.id,
    name: s.name.trim(),
    version: f.version,
    phpCatalogId: f.phpId,
    webCatalogId: f.webId,
    dbCatalogId: f.dbId,
  };
  if (s.folderMode === "custom" && s.customFolder) input.path = s.customFolder;
  if (bp?.needsAdmin) {
    input.siteTitle = siteTitleOf(s);
    input.adminUser = f.adminUser.trim();
    input.adminEmail = adminEmailOf(s);
    input.adminPassword = f.adminPassword;
  }
  return input;
}
