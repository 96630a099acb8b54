// Which of the catalogue's packages a service of a kind is given, and the order the package
// lists show them in. The catalogue holds this platform's entries only: built-in downloads, the
// user's own and, where the system has servers and languages of its own, one entry per build of
// the system's (source "system"), used in place. A kind the system lacks is listed as a system
// entry with nothing to run (an empty binPath) whose description says how to get it; it is never
// picked while the kind has another entry.

import type { CatalogEntry, InstalledPackage, ServiceConfig, ServiceKind } from "../api/types";
import { compareVersions, isInstalled } from "./rules";

type Sourced = Pick<CatalogEntry, "source" | "binPath">;

export const lacksSystemBuild = (e: Sourced) => e.source === "system" && e.binPath === "";
export const isSystemBuild = (e: Sourced) => e.source === "system" && e.binPath !== "";
export const hasSystemBuilds = (catalog: readonly Sourced[]) => catalog.some(isSystemBuild);

// What an entry is called in a package list; a system build says so, as a download of the
// same version may sit beside it.
export const entryLabel = (e: Pick<CatalogEntry, "name" | "version" | "source" | "binPath">) =>
  `${e.name} ${e.version}${isSystemBuild(e) ? " (this system)" : ""}`;

const newestFirst = (a: CatalogEntry, b: CatalogEntry) => compareVersions(b.version, a.version);
const newest = (entries: CatalogEntry[]) => [...entries].sort(newestFirst)[0];

// Installed first, then the system's own builds (installed at once), then the downloads, and a
// build the system lacks last; entries of one rank keep their order.
function rank(e: CatalogEntry, installed: InstalledPackage[]): number {
  if (isInstalled(installed, e.id)) return 0;
  if (isSystemBuild(e)) return 1;
  return lacksSystemBuild(e) ? 3 : 2;
}

// Where the catalogue has none of the system's own builds (the Windows catalogue) the lists and
// defaults keep the catalogue's order and the first installed entry, as they always did there.
const ofThisSystem = (entries: readonly Sourced[]) => entries.some((e) => e.source === "system");

export function installedFirst(entries: CatalogEntry[], installed: InstalledPackage[]): CatalogEntry[] {
  if (!ofThisSystem(entries)) return entries;
  return entries
    .map((e, i) => ({ e, i, r: rank(e, installed) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.e);
}

// The options of a package select for one kind: what can run, installed first, each rank newest
// first. A build the system lacks is no option: where it is all the kind has, the list is empty
// and `howToGet` says what to do instead.
export function selectOptions(entries: CatalogEntry[], installed: InstalledPackage[]): CatalogEntry[] {
  if (!ofThisSystem(entries)) return entries;
  return installedFirst([...entries].sort(newestFirst), installed).filter((e) => !lacksSystemBuild(e));
}

export const howToGet = (entries: CatalogEntry[]): string | null => entries.find(lacksSystemBuild)?.description ?? null;

// The package the core runs a service of the kind on when the one it names isn't offered: the
// newest installed one, else the newest build the system has, else the kind's first entry.
export function preferredPackage(catalog: CatalogEntry[], installed: InstalledPackage[], kind: ServiceKind): CatalogEntry | undefined {
  const ofKind = catalog.filter((e) => e.kind === kind);
  return newest(ofKind.filter((e) => isInstalled(installed, e.id))) ?? newest(ofKind.filter(isSystemBuild)) ?? ofKind[0];
}

// The default of a package choice among `options` (one kind's entries): the wanted entry when it
// can run, else the newest installed one, else the newest system build, else the last of the
// other entries; a build the system lacks only when the kind has nothing else.
export function pickPackage(options: CatalogEntry[], installed: InstalledPackage[], wanted?: string | null): CatalogEntry | undefined {
  const own = options.find((o) => o.id === wanted);
  if (own && !lacksSystemBuild(own)) return own;
  if (!ofThisSystem(options)) return options.find((o) => isInstalled(installed, o.id)) ?? options[options.length - 1];
  const runnable = options.filter((o) => !lacksSystemBuild(o));
  return newest(runnable.filter((o) => isInstalled(installed, o.id))) ?? newest(runnable.filter(isSystemBuild)) ?? runnable[runnable.length - 1] ?? options[0];
}

// Whether a package is another platform's that this one doesn't offer: one of the ids the core
// lists as other platforms' (`SystemInfo.otherPlatformIds`), or a system build's id
// ("<series>-system", of the machine that found it) that this catalogue doesn't list. An id that
// no catalogue lists is only a package that isn't installed.
export function offeredElsewhere(catalogId: string, catalog: readonly Pick<CatalogEntry, "id">[], otherPlatformIds: readonly string[] = []): boolean {
  if (catalog.some((e) => e.id === catalogId)) return false;
  return catalogId.endsWith("-system") || otherPlatformIds.includes(catalogId);
}

// A service whose package is another platform's (its environment was made there), and the
// package to move it to: the core's choice, none for a custom service (its package is its own)
// or a kind the catalogue has nothing of.
export interface Unoffered {
  target: CatalogEntry | null;
}

export function unoffered(s: Pick<ServiceConfig, "catalogId" | "kind">, catalog: CatalogEntry[], installed: InstalledPackage[], otherPlatformIds: readonly string[] = []): Unoffered | null {
  if (!offeredElsewhere(s.catalogId, catalog, otherPlatformIds)) return null;
  return { target: s.kind === "custom" ? null : (preferredPackage(catalog, installed, s.kind) ?? null) };
}
