// What the first-run screen derives from the catalogue, the installed list and the user's
// choices: which products are to install, which entry each installs, and the primary button.

import type { CatalogEntry, InstalledPackage, ServiceKind } from "../api/types";
import { buildProducts, hasInstalled, type PackageProduct } from "./packages";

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
}

export function firstRunRows(i: FirstRunInput): FirstRunRow[] {
  const products = buildProducts(i.catalog).filter((p) => p.kind !== "custom");
  const hasPhp = products.some((p) => p.kind === "php");
  return products.map((product) => {
    const present = hasInstalled(product, i.installed);
    const locked = product.kind === "php" && hasPhp && i.selected.has("phpmyadmin");
    const entry = product.versions.find((v) => v.id === i.chosen[product.key]) ?? product.versions[0];
    return { product, present, locked, toInstall: !present && (i.selected.has(product.kind) || locked), entry };
  });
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
