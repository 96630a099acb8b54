// Which package a service is given on the platform the catalogue is for, and the order the
// package lists show. Two catalogues: Windows' downloads, and a Linux one with the system's own
// builds beside the downloads and kinds the system lacks.
import { describe, expect, it } from "vitest";
import type { CatalogEntry, InstalledPackage, ServiceKind } from "../api/types";
import { entryLabel, howToGet, installedFirst, lacksSystemBuild, pickPackage, preferredPackage, selectOptions, unoffered } from "./packageChoice";
import { defaultPackage } from "./wizard";

const entry = (id: string, kind: ServiceKind, version: string, extra: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id,
  kind,
  name: extra.name ?? kind,
  version,
  description: "",
  binPath: "bin",
  source: "builtin",
  isServer: true,
  ...extra,
});
const system = (id: string, kind: ServiceKind, version: string, name: string = kind) =>
  entry(id, kind, version, { name, source: "system", description: `${name} ${version} from the system, /usr/bin/${kind}` });
const lacking = (id: string, kind: ServiceKind, how: string) => entry(id, kind, "", { source: "system", binPath: "", description: `Not on this system: ${how}` });
const inst = (...ids: string[]): InstalledPackage[] => ids.map((catalogId) => ({ catalogId, version: "", dir: `/p/${catalogId}`, installedAt: "" }));
const ids = (list: (CatalogEntry | undefined)[]) => list.map((e) => e?.id);

const WINDOWS = [entry("php-8.3", "php", "8.3.12"), entry("php-8.2", "php", "8.2.24"), entry("redis-5", "redis", "5.0.14"), entry("nginx-1.30", "nginx", "1.30.0")];
const LINUX = [
  entry("node-22", "node", "22.11.0"),
  entry("node-20", "node", "20.18.0"),
  entry("node-18", "node", "18.20.4"),
  system("node-system", "node", "18.19.0"),
  system("php-8.2-system", "php", "8.2.36", "PHP"),
  system("php-8.3-system", "php", "8.3.6", "PHP"),
  lacking("redis-system", "redis", "sudo apt install redis-server"),
  lacking("mongodb-system", "mongodb", "download MongoDB's own Linux build"),
  entry("pg-custom", "postgres", "16.4", { source: "local" }),
  lacking("postgres-15-system", "postgres", "sudo apt install postgresql"),
];
const ofKind = (catalog: CatalogEntry[], kind: ServiceKind) => catalog.filter((e) => e.kind === kind);

describe("system entries", () => {
  it.each([
    [system("php-8.2-system", "php", "8.2.36", "PHP"), false, "PHP 8.2.36 (this system)"],
    [lacking("redis-system", "redis", "sudo apt install redis-server"), true, "redis "],
    [entry("php-8.3", "php", "8.3.12", { name: "PHP", binPath: "" }), false, "PHP 8.3.12"],
    [entry("tool", "custom", "1", { name: "Tool", source: "local" }), false, "Tool 1"],
  ])("%j: lacking %s, listed as %j", (e, lacks, label) => {
    expect([lacksSystemBuild(e), entryLabel(e)]).toEqual([lacks, label]);
  });
});

describe("package lists", () => {
  it.each([
    ["Windows: the catalogue's order", WINDOWS, "php", [], ["php-8.3", "php-8.2"]],
    ["Windows: the catalogue's order, installed or not", WINDOWS, "php", ["php-8.2"], ["php-8.3", "php-8.2"]],
    ["the system's builds before the downloads", LINUX, "node", [], ["node-system", "node-22", "node-20", "node-18"]],
    ["installed before the system's", LINUX, "node", ["node-18"], ["node-18", "node-system", "node-22", "node-20"]],
    ["two system builds newest first", LINUX, "php", [], ["php-8.3-system", "php-8.2-system"]],
    ["a lacking build is no option", LINUX, "postgres", [], ["pg-custom"]],
    ["nothing when all the kind has is lacking", LINUX, "redis", [], []],
  ] as const)("%s", (_what, catalog, kind, installed, want) => {
    expect(ids(selectOptions(ofKind(catalog, kind), inst(...installed)))).toEqual(want);
  });

  it("says how to get a kind the system lacks, and nothing for one it has", () => {
    expect(howToGet(ofKind(LINUX, "redis"))).toBe("Not on this system: sudo apt install redis-server");
    expect(howToGet(ofKind(LINUX, "php"))).toBeNull();
  });

  it("Add service lists installed, then the system's, then downloads, then lacking, each rank in catalogue order", () => {
    expect(ids(installedFirst(LINUX, inst("pg-custom", "node-20")))).toEqual([
      "node-20", "pg-custom",
      "node-system", "php-8.2-system", "php-8.3-system",
      "node-22", "node-18",
      "redis-system", "mongodb-system", "postgres-15-system",
    ]);
  });
});

describe("a service's package", () => {
  // The core's choice for a service whose package isn't offered here.
  it.each([
    ["the newest installed", LINUX, "node", ["node-20", "node-22"], "node-22"],
    ["an installed download before the system's", LINUX, "node", ["node-18"], "node-18"],
    ["else the newest system build", LINUX, "php", [], "php-8.3-system"],
    ["else the first entry", WINDOWS, "php", [], "php-8.3"],
    ["the first entry even when the system lacks it", LINUX, "redis", [], "redis-system"],
    ["none of a kind the catalogue hasn't", WINDOWS, "mysql", [], undefined],
  ] as const)("preferred: %s", (_what, catalog, kind, installed, want) => {
    expect(preferredPackage(catalog, inst(...installed), kind)?.id).toBe(want);
  });

  // A template's slot, an add-on, a wizard row.
  it.each([
    ["the slot's own entry", WINDOWS, "php", "php-8.3", [], "php-8.3"],
    ["Windows without an own one: the last option", WINDOWS, "php", null, [], "php-8.2"],
    ["the newest installed when the slot's isn't offered", WINDOWS, "php", "php-7.4", ["php-8.2", "php-8.3"], "php-8.3"],
    ["the system's newest build before any download", LINUX, "node", null, [], "node-system"],
    ["an installed download before the system's", LINUX, "node", "node-24", ["node-20"], "node-20"],
    ["a Windows id on Linux: the system's", LINUX, "php", "php-8.3", [], "php-8.3-system"],
    ["never the lacking build while another is there", LINUX, "postgres", "postgres-15-system", [], "pg-custom"],
    ["the lacking build when it is all there is", LINUX, "redis", "redis-5", [], "redis-system"],
    ["nothing of a kind the catalogue hasn't, whatever the slot names", WINDOWS, "mysql", "mariadb-11", [], ""],
  ] as const)("default: %s", (_what, catalog, kind, slot, installed, want) => {
    expect(defaultPackage(catalog, inst(...installed), kind, slot)).toBe(want);
  });

  it("a tool keeps what its slot names; a list without options picks nothing", () => {
    expect(defaultPackage(LINUX, [], "phpmyadmin", "pma-5")).toBe("pma-5");
    expect(pickPackage([], [], "php-8.3")).toBeUndefined();
  });

  // The ids the core names as other platforms' (here the Windows catalogue's).
  const ELSEWHERE = ["php-8.3", "node-20-win", "redis-5", "mariadb-11", "tool-1"];
  it.each([
    ["an offered package", { kind: "php", catalogId: "php-8.2-system" }, [], null],
    ["a Windows package", { kind: "php", catalogId: "php-8.3" }, [], { target: "php-8.3-system" }],
    ["a Windows package, with a download installed", { kind: "node", catalogId: "node-20-win" }, ["node-22"], { target: "node-22" }],
    ["a kind the system lacks", { kind: "redis", catalogId: "redis-5" }, [], { target: "redis-system" }],
    ["a kind the catalogue hasn't", { kind: "mysql", catalogId: "mariadb-11" }, [], { target: null }],
    ["a custom package of another platform's", { kind: "custom", catalogId: "tool-1" }, [], { target: null }],
    ["a system build this system hasn't", { kind: "php", catalogId: "php-8.1-system" }, [], { target: "php-8.3-system" }],
    ["a package no catalogue lists: only not installed", { kind: "php", catalogId: "php-7.4" }, [], null],
    ["a custom package that is gone: only not installed", { kind: "custom", catalogId: "tool-2" }, [], null],
  ] as const)("unoffered: %s", (_what, s, installed, want) => {
    const got = unoffered(s, LINUX, inst(...installed), ELSEWHERE);
    expect(got && { target: got.target?.id ?? null }).toEqual(want);
  });

  it("on the product's own catalogue only a system build's id is another platform's", () => {
    expect(unoffered({ kind: "php", catalogId: "php-7.4" }, WINDOWS, [], [])).toBeNull();
    expect(unoffered({ kind: "php", catalogId: "php-8.2-system" }, WINDOWS, [], [])?.target?.id).toBe("php-8.3");
  });
});
