// The new-environment dialog's blueprint flow as pure rules: the package choices for a blueprint,
// a fresh form, the names of its steps, the checks that let the user go on, and the request that
// starts the set-up run.

import type { BlueprintDef, BlueprintInput, CatalogEntry, InstalledPackage, ServiceKind } from "../api/types";
import { entryLabel, isSystemBuild, lacksSystemBuild } from "./packageChoice";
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

// What the run can be given for a part of the stack, newest first: a build the system lacks is
// none (the run couldn't install it), installed entries first.
export function blueprintOptions(catalog: CatalogEntry[], bp: BlueprintDef, kind: "php" | ServiceKind, installed: InstalledPackage[] = []): CatalogEntry[] {
  const all = kind === "php" ? phpPackagesFor(catalog, bp) : packagesOfKind(catalog, kind);
  if (!all.some((e) => e.source === "system")) return all;
  const runnable = all.filter((e) => !lacksSystemBuild(e));
  return [...runnable.filter((e) => isInstalled(installed, e.id)), ...runnable.filter((e) => !isInstalled(installed, e.id))];
}

// The first installed option, else the first of the system's builds, else the first option, else none.
export function defaultOption(options: CatalogEntry[], installed: InstalledPackage[]): string {
  return (options.find((o) => isInstalled(installed, o.id)) ?? options.find(isSystemBuild) ?? options[0])?.id ?? "";
}

export function optionLabel(e: CatalogEntry, installed: InstalledPackage[]): string {
  return `${entryLabel(e)}${isInstalled(installed, e.id) ? "" : " — not installed, installs automatically"}`;
}

// How to get a kind the system lacks, when that is all the catalogue has of it.
export function missingNote(catalog: CatalogEntry[], kind: ServiceKind): string | null {
  const ofKind = catalog.filter((e) => e.kind === kind);
  return ofKind.length > 0 && ofKind.every(lacksSystemBuild) ? ofKind[0].description : null;
}

const usable = (catalog: CatalogEntry[], kind: ServiceKind) => catalog.some((e) => e.kind === kind && !lacksSystemBuild(e));

export const rangeText = (bp: Pick<BlueprintDef, "phpMin" | "phpMax">): string =>
  bp.phpMax ? `PHP ${bp.phpMin} up to ${bp.phpMax}` : `PHP ${bp.phpMin} or newer`;

export function newForm(bp: BlueprintDef, catalog: CatalogEntry[], installed: InstalledPackage[], password: string): BlueprintForm {
  // The first kind with something that can run: Nginx unless only Apache has, and the
  // blueprint's first database unless only another one has.
  const webKind: WebKind = usable(catalog, "apache") && !usable(catalog, "nginx") ? "apache" : "nginx";
  const dbKind = bp.databases.find((k) => usable(catalog, k)) ?? bp.databases[0] ?? "mysql";
  return {
    id: bp.id,
    version: bp.versions?.[0]?.value ?? "latest",
    phpId: defaultOption(blueprintOptions(catalog, bp, "php", installed), installed),
    webKind,
    webId: defaultOption(blueprintOptions(catalog, bp, webKind, installed), installed),
    dbKind,
    dbId: defaultOption(blueprintOptions(catalog, bp, dbKind, installed), installed),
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
// web server, database; a system build isn't downloaded, its install only links to it.
export function toDownload(f: BlueprintForm, catalog: CatalogEntry[], installed: InstalledPackage[]): string[] {
  return [f.phpId, f.webId, f.dbId]
    .map((id) => catalog.find((e) => e.id === id))
    .filter((e): e is CatalogEntry => !!e && !isInstalled(installed, e.id) && e.source !== "system")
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
