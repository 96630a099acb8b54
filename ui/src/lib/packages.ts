// The catalogue as the packages page and the first-run screen show it: one product per kind
// (custom entries per name), categories in a fixed order, versions newest first, and the views
// of an install in progress.

import type { CatalogEntry, Environment, InstalledPackage, InstallProgress, ServiceConfig, ServiceKind } from "../api/types";
import { KIND_LABELS, SERVICE_KINDS } from "./kinds";
import { lacksSystemBuild } from "./packageChoice";
import { isInstalled } from "./rules";

export const CATEGORIES = ["Languages", "Databases", "Cache", "Web servers", "Tools", "Other"] as const;
export type Category = (typeof CATEGORIES)[number];

export const KIND_INFO: Record<ServiceKind, { category: Category; description: string }> = {
  node: { category: "Languages", description: "JavaScript runtime with npm. Runs your app or dev server, on its own or behind Nginx or Apache." },
  php: { category: "Languages", description: "Runs as PHP's dev server or as FastCGI workers behind Nginx or Apache. Extensions and php.ini are set per project." },
  python: { category: "Languages", description: "Python interpreter. Runs http.server or your own command." },
  mysql: { category: "Databases", description: "MySQL-compatible database server. Each project gets its own server and data folder." },
  postgres: { category: "Databases", description: "Database server. Each project gets its own server and data folder." },
  redis: { category: "Cache", description: "In-memory cache and queue backend, one server per project." },
  mongodb: { category: "Databases", description: "Document database server. Each project gets its own server and data folder." },
  caddy: { category: "Web servers", description: "Static file server and reverse proxy." },
  nginx: { category: "Web servers", description: "Web server in front of PHP workers or your app, with a config file per project." },
  apache: { category: "Web servers", description: "Web server with .htaccess support, in front of PHP workers or your app. One config file per project." },
  phpmyadmin: { category: "Tools", description: "Shared database browser. Lists every project's MariaDB and logs you in." },
  mailpit: { category: "Tools", description: "Shared inbox that catches mail sent by every project." },
  custom: { category: "Other", description: "Added from a download link or a folder on disk." },
};

export const isKind = (k: string | null | undefined): k is ServiceKind => !!k && (SERVICE_KINDS as readonly string[]).includes(k);

// Natural order of version texts: case-insensitive, runs of digits compared as numbers.
export function naturalCompare(a: string, b: string): number {
  const split = (s: string) => s.toLowerCase().match(/\d+|\D+/g) ?? [];
  const pa = split(a);
  const pb = split(b);
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    const x = pa[i];
    const y = pb[i];
    const dx = /^\d/.test(x);
    const dy = /^\d/.test(y);
    if (dx && dy) {
      const d = Number(x) - Number(y);
      if (d !== 0) return d < 0 ? -1 : 1;
      continue;
    }
    if (x !== y) return x < y ? -1 : 1;
  }
  return pa.length === pb.length ? 0 : pa.length < pb.length ? -1 : 1;
}

export interface PackageProduct {
  key: string;
  kind: ServiceKind;
  category: Category;
  name: string;
  versions: CatalogEntry[];
}

export const productKey = (e: Pick<CatalogEntry, "kind" | "name">) => (e.kind === "custom" ? `custom:${e.name.toLowerCase()}` : e.kind);

export function buildProducts(catalog: CatalogEntry[]): PackageProduct[] {
  const byKey = new Map<string, PackageProduct>();
  for (const e of catalog) {
    const key = productKey(e);
    let p = byKey.get(key);
    if (!p) {
      p = { key, kind: e.kind, category: KIND_INFO[e.kind]?.category ?? "Other", name: e.kind === "custom" ? e.name : (KIND_LABELS[e.kind] ?? e.name), versions: [] };
      byKey.set(key, p);
    }
    p.versions.push(e);
  }
  const products = [...byKey.values()];
  for (const p of products) p.versions.sort((x, y) => naturalCompare(y.version, x.version));
  return products.sort((x, y) => CATEGORIES.indexOf(x.category) - CATEGORIES.indexOf(y.category) || x.name.localeCompare(y.name));
}

export const hasInstalled = (p: PackageProduct, installed: InstalledPackage[]) => p.versions.some((v) => isInstalled(installed, v.id));

// How many packages are installed: the products with an installed version, as the Installed
// tab lists them. A product with two versions installed is one package, and a row whose entry
// has left the catalogue is none the page shows.
export const installedCount = (products: PackageProduct[], installed: InstalledPackage[]) => products.filter((p) => hasInstalled(p, installed)).length;

export function matchesSearch(p: PackageProduct, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  return p.name.toLowerCase().includes(q) || p.category.toLowerCase().includes(q) || p.versions.some((v) => v.version.toLowerCase().includes(q));
}

export function visibleProducts(products: PackageProduct[], search: string, filter: "all" | "installed", installed: InstalledPackage[]) {
  return products.filter((p) => matchesSearch(p, search) && (filter === "all" || hasInstalled(p, installed)));
}

export function selectedProduct(visible: PackageProduct[], key: string | null): PackageProduct | undefined {
  return visible.find((p) => p.key === key) ?? visible[0];
}

export interface Usage {
  env: Environment;
  service: ServiceConfig;
}

export function usageMap(envs: Environment[]): Map<string, Usage[]> {
  const map = new Map<string, Usage[]>();
  for (const env of envs)
    for (const service of env.services) {
      const list = map.get(service.catalogId) ?? [];
      list.push({ env, service });
      map.set(service.catalogId, list);
    }
  return map;
}

export function formatSize(bytes: number): string {
  return bytes > 1048576 ? `${(bytes / 1024 / 1024).toFixed(1)} MB` : `${Math.round(bytes / 1024)} KB`;
}

export const isActive = (p: InstallProgress | undefined) => p?.phase === "downloading" || p?.phase === "extracting";

// The status cell of a version row while an install runs.
export function progressView(p: InstallProgress | undefined): { value: number; figure: string; word: string } {
  const word = p?.phase === "extracting" ? "Extracting" : p?.phase === "done" ? "Finishing" : "Downloading";
  const total = p?.total ?? 0;
  const full = p?.phase === "extracting" || p?.phase === "done";
  const value = full ? 100 : p && total > 0 ? (p.received / total) * 100 : 0;
  const figure = total > 0 || p?.phase === "extracting" ? `${Math.round(value)}%` : p ? formatSize(p.received) : "…";
  return { value, figure, word };
}

export const SOURCE_LABELS: Record<CatalogEntry["source"], string> = {
  builtin: "Built-in",
  release: "Official release",
  url: "Download link",
  local: "Local folder",
  system: "This system",
};

// The versions of a product that can be installed: all but a build the system lacks.
export const runnableVersions = (p: PackageProduct) => p.versions.filter((v) => !lacksSystemBuild(v));

// The product list's second line: the installed versions, else how many there are, else (all
// it has is a build the system lacks) that it isn't here. Two builds of one version (the
// system's and a folder's) are told apart by where each comes from.
export function productLine(p: PackageProduct, installed: InstalledPackage[]): string {
  const inst = p.versions.filter((v) => isInstalled(installed, v.id));
  const times = (version: string) => inst.filter((v) => v.version === version).length;
  if (inst.length > 0) return inst.map((v) => (times(v.version) > 1 ? `${v.version} (${SOURCE_LABELS[v.source].toLowerCase()})` : v.version)).join(" · ");
  const n = runnableVersions(p).length;
  return n > 0 ? `${n} available` : "Not on this system";
}

// A custom product shows the first two letters or digits of its name instead of a glyph.
export const monogram = (name: string) => (name.match(/[A-Za-z0-9]/g) ?? []).slice(0, 2).join("").toUpperCase();

export const needsVcRuntime = (error: string) => /vc/i.test(error);
