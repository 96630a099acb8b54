// What the first-run screen derives from the catalogue, the installed list and the user's
// choices: which products are to install, which entry each installs, and the primary button.

import type { CatalogEntry, InstalledPackage, ServiceKind } from "../api/types";
import { hasSystemBuilds, isSystemBuild, lacksSystemBuild } from "./packageChoice";
import { buildProducts, hasInstalled, KIND_INFO, type PackageProduct } from "./packages";

export const DEFAULT_KINDS: readonly ServiceKind[] = ["php", "mysql", "nginx", "phpmyadmin", "mailpit"];

export interface RunResult {
  status: "installing" | "done" | "error";
  error?: string;
}

export interface FirstRunInput {
  catalog: CatalogEntry[];
  installed: InstalledPackage[];
  selected: ReadonlySet<ServiceKind>;
  chosen: Record<string, string>;
  results: Record<string, RunResult>;
  started: boolean;
  installing: boolean;
}

export interface FirstRunRow {
  product: PackageProduct;
  present: boolean;
  locked: boolean;
  toInstall: boolean;
  entry: CatalogEntry;
  choices: CatalogEntry[]; // the versions the row offers: all but a build the system lacks
  missing: string | null; // how to get a product whose only entry is a build the system lacks
}

// A product's version to begin with: the system's own build where there is one (nothing to
// download), else the newest.
const firstChoice = (choices: CatalogEntry[]) => choices.find(isSystemBuild) ?? choices[0];

// What starts selected: the usual set and, where the catalogue has the system's own builds,
// every product that has one; never a product the system lacks and that has nothing else.
export function initialSelection(catalog: CatalogEntry[]): Set<ServiceKind> {
  const selected = new Set<ServiceKind>(DEFAULT_KINDS);
  for (const e of catalog) if (isSystemBuild(e) && e.kind !== "custom") selected.add(e.kind);
  for (const p of buildProducts(catalog)) if (p.versions.every(lacksSystemBuild)) selected.delete(p.kind);
  return selected;
}

export function firstRunRows(i: FirstRunInput): FirstRunRow[] {
  const products = buildProducts(i.catalog).filter((p) => p.kind !== "custom");
  const hasPhp = products.some((p) => p.kind === "php" && p.versions.some((v) => !lacksSystemBuild(v)));
  return products.map((product) => {
    const present = hasInstalled(product, i.installed);
    const choices = product.versions.filter((v) => !lacksSystemBuild(v));
    const missing = choices.length === 0 ? (product.versions[0]?.description ?? null) : null;
    const locked = product.kind === "php" && hasPhp && i.selected.has("phpmyadmin");
    const entry = choices.find((v) => v.id === i.chosen[product.key]) ?? firstChoice(choices) ?? product.versions[0];
    const toInstall = !present && missing === null && (i.selected.has(product.kind) || locked);
    return { product, present, locked, toInstall, entry, choices, missing };
  });
}

// A row's line before anything is installed: where the package comes from. A system build names
// the system's program; anything else is a download. PHP, which phpMyAdmin can't do without,
// says so first.
export function idleText(row: Pick<FirstRunRow, "entry" | "locked" | "missing" | "product">): string {
  if (row.missing) return row.missing;
  const from = isSystemBuild(row.entry) ? row.entry.description : `Download · ${KIND_INFO[row.product.kind].description}`;
  return row.locked ? `Needed by phpMyAdmin · ${isSystemBuild(row.entry) ? row.entry.description : "Download"}` : from;
}

// The line above the list: where the catalogue has the system's own builds, Quarvo uses them and
// downloads only the rest.
export function introText(catalog: CatalogEntry[]): string {
  const more = "You can add or remove packages any time from Packages.";
  if (hasSystemBuilds(catalog))
    return `Quarvo uses this system's own servers and languages where it has them, without changing anything on the system, and downloads the rest into its data folder. ${more}`;
  return `Each project runs on its own copy of these tools, kept in Quarvo's data folder. Nothing is installed on your system. ${more}`;
}

export function primaryButton(i: FirstRunInput, rows: FirstRunRow[]): { label: string; action: "none" | "retry" | "finish" | "install" } {
  const list = rows.filter((r) => r.toInstall);
  const failed = list.filter((r) => i.results[r.entry.id]?.status === "error");
  const done = list.filter((r) => i.results[r.entry.id]?.status === "done").length;
  const finished = i.started && !i.installing;
  if (i.installing) return { label: `Installing ${Math.min(done + 1, list.length)} of ${list.length}`, action: "none" };
  if (finished && failed.length > 0) return { label: `Retry ${failed.length} failed`, action: "retry" };
  if (finished || list.length === 0) return { label: "Open Quarvo", action: "finish" };
  return { label: `Install ${list.length} ${list.length === 1 ? "package" : "packages"}`, action: "install" };
}
