import { describe, expect, it } from "vitest";
import type { BlueprintDef, CatalogEntry, InstalledPackage } from "../api/types";
import {
  adminEmailOf,
  blueprintInput,
  blueprintOptions,
  blueprintStepPasses,
  missingNote,
  newForm,
  optionLabel,
  rangeText,
  toDownload,
  type BlueprintState,
} from "./blueprintWizard";

const entry = (id: string, kind: CatalogEntry["kind"], version: string, name: string = kind, source: CatalogEntry["source"] = "builtin"): CatalogEntry => ({
  id, kind, name, version, description: "", binPath: source === "system" ? "/usr/bin/x" : "", source, isServer: true,
});
// A build the system lacks: nothing to run, and how to get it.
const lacking = (id: string, kind: CatalogEntry["kind"], how: string): CatalogEntry => ({ ...entry(id, kind, "", kind, "system"), binPath: "", description: `Not on this system: ${how}` });
const inst = (...ids: string[]): InstalledPackage[] => ids.map((catalogId) => ({ catalogId, version: "x", dir: "/p", installedAt: "" }));
const WP: BlueprintDef = { id: "wordpress", name: "WordPress", phpMin: "7.4", phpMax: null, databases: ["mysql"], needsAdmin: true, versions: [{ value: "latest", label: "Latest (6.7.1)" }, { value: "6.6.2", label: "6.6.2" }] };
const LARAVEL: BlueprintDef = { id: "laravel", name: "Laravel", phpMin: "8.2", phpMax: null, databases: ["mysql", "postgres"], needsAdmin: false, versions: [{ value: "12.x", label: "12.x" }] };
const CATALOG = [
  entry("php-7.3", "php", "7.3.33", "PHP"),
  entry("php-8.2", "php", "8.2.27", "PHP"),
  entry("php-8.4", "php", "8.4.1", "PHP"),
  entry("php-8.3", "php", "8.3.14", "PHP"),
  entry("nginx-1", "nginx", "1.27.3", "Nginx"),
  entry("apache-2", "apache", "2.4.62", "Apache"),
  entry("mariadb-11", "mysql", "11.4.4", "MariaDB"),
  entry("postgres-16", "postgres", "16.6", "PostgreSQL"),
];

describe("blueprint flow rules", () => {
  it.each([
    ["newest first from the blueprint's minimum", WP, ["php-8.4", "php-8.3", "php-8.2"]],
    ["below a maximum", { ...WP, phpMin: "8.2", phpMax: "8.4" }, ["php-8.3", "php-8.2"]],
    ["none when none fits", { ...WP, phpMin: "9.0" }, []],
  ])("PHP options: %s", (_, bp, ids) => {
    expect(blueprintOptions(CATALOG, bp, "php").map((e) => e.id)).toEqual(ids);
  });

  it.each([
    ["the first installed option and the first offer", WP, CATALOG, inst("php-8.2", "mariadb-11"), { version: "latest", phpId: "php-8.2", webKind: "nginx", webId: "nginx-1", dbKind: "mysql", dbId: "mariadb-11" }],
    ["Apache when no Nginx is listed", WP, CATALOG.filter((e) => e.kind !== "nginx"), [], { version: "latest", phpId: "php-8.4", webKind: "apache", webId: "apache-2", dbKind: "mysql", dbId: "mariadb-11" }],
    ["\"latest\" and empty choices without offers or entries", { ...LARAVEL, versions: [], databases: [] }, [], [], { version: "latest", phpId: "", webKind: "nginx", webId: "", dbKind: "mysql", dbId: "" }],
  ] as const)("a new form takes %s", (_, bp, catalog, installed, expected) => {
    const f = newForm(bp as BlueprintDef, [...catalog], [...installed], "generated-password-20");
    expect(f).toMatchObject({ ...expected, id: bp.id, siteTitle: null, adminUser: "admin", adminEmail: null, adminPassword: "generated-password-20" });
  });

  it("labels options that will be downloaded, and the PHP range", () => {
    expect(optionLabel(CATALOG[1], inst("php-8.2"))).toBe("PHP 8.2.27");
    expect(optionLabel(CATALOG[1], [])).toBe("PHP 8.2.27 — not installed, installs automatically");
    expect(rangeText(WP)).toBe("PHP 7.4 or newer");
    expect(rangeText({ phpMin: "8.1", phpMax: "8.4" })).toBe("PHP 8.1 up to 8.4");
  });

  it("names what setup downloads first, PHP, web server, database", () => {
    const f = { ...newForm(WP, CATALOG, [], "p"), phpId: "php-8.3", webId: "nginx-1", dbId: "mariadb-11" };
    expect(toDownload(f, CATALOG, inst("nginx-1"))).toEqual(["PHP 8.3.14", "MariaDB 11.4.4"]);
    expect(toDownload({ ...f, phpId: "gone" }, CATALOG, inst("nginx-1", "mariadb-11"))).toEqual([]);
  });

  const state = (p: Partial<BlueprintState> = {}, form: Partial<BlueprintState["form"]> = {}): BlueprintState => ({
    name: "My Blog",
    folderMode: "managed",
    customFolder: null,
    ...p,
    form: { ...newForm(WP, CATALOG, inst("php-8.2", "nginx-1", "mariadb-11"), "Abcdefgh12345678!x9z"), ...form },
  });

  it.each([
    ["Blueprint", 0, state(), true],
    ["Blueprint without a slug", 0, state({ name: "@@" }), false],
    ["Server", 1, state(), true],
    ["Server without a database entry", 1, state({}, { dbId: "" }), false],
    ["Server with the custom folder not chosen", 1, state({ folderMode: "custom" }), false],
    ["Site", 2, state(), true],
    ["Site with a cleared title", 2, state({}, { siteTitle: "" }), false],
    ["Site with a blank username", 2, state({}, { adminUser: "  " }), false],
    ["Site with two @ in the e-mail", 2, state({}, { adminEmail: "a@b@c" }), false],
    ["Site with a space in the e-mail", 2, state({}, { adminEmail: "a b@c" }), false],
    ["Site with a 7-character password", 2, state({}, { adminPassword: "1234567" }), false],
    ["Site with an 8-character password", 2, state({}, { adminPassword: "12345678" }), true],
    ["Site whose name has no slug (the e-mail falls back to site)", 2, state({ name: " ! " }), true],
  ])("the %s step passes: %s", (_, step, s, passes) => {
    expect(blueprintStepPasses(step, s, WP)).toBe(passes);
  });

  it("the admin e-mail follows the slug until typed", () => {
    expect(adminEmailOf(state())).toBe("admin@my-blog.localhost");
    expect(adminEmailOf(state({ name: "" }))).toBe("admin@site.localhost");
    expect(adminEmailOf(state({}, { adminEmail: "me@example.test" }))).toBe("me@example.test");
  });

  it("asks for an admin account only of a blueprint that has one, and a folder only when chosen", () => {
    const wp = blueprintInput(state({ name: " My Blog ", folderMode: "custom", customFolder: "/srv/blog" }, { adminUser: " boss " }), WP);
    expect(wp).toEqual({
      blueprint: "wordpress", name: "My Blog", path: "/srv/blog", version: "latest", phpCatalogId: "php-8.2", webCatalogId: "nginx-1", dbCatalogId: "mariadb-11",
      siteTitle: "My Blog", adminUser: "boss", adminEmail: "admin@my-blog.localhost", adminPassword: "Abcdefgh12345678!x9z",
    });
    const laravel = blueprintInput(state({ customFolder: "/srv/old" }, { id: "laravel", version: "12.x" }), LARAVEL);
    expect(Object.keys(laravel)).toEqual(["blueprint", "name", "version", "phpCatalogId", "webCatalogId", "dbCatalogId"]);
    expect(blueprintStepPasses(2, state({}, { adminPassword: "" }), LARAVEL)).toBe(true);
  });
});

// A Linux catalogue: the system's own builds, a download beside one, and kinds the system lacks.
describe("blueprint flow on the system's own builds", () => {
  const LINUX = [
    entry("php-8.2-system", "php", "8.2.36", "PHP", "system"),
    entry("php-8.4", "php", "8.4.1", "PHP", "url"),
    lacking("nginx-system", "nginx", "sudo apt install nginx"),
    entry("apache-system", "apache", "2.4.62", "Apache", "system"),
    lacking("mariadb-system", "mysql", "sudo apt install mariadb-server"),
    entry("postgres-15-system", "postgres", "15.10", "PostgreSQL", "system"),
  ];

  it.each([
    ["PHP: installed first, then newest", "php", inst("php-8.2-system"), ["php-8.2-system", "php-8.4"]],
    ["PHP: newest first", "php", [], ["php-8.4", "php-8.2-system"]],
    ["a lacking web server is no option", "nginx", [], []],
    ["nor a lacking database", "mysql", [], []],
  ] as const)("options: %s", (_, kind, installed, want) => {
    expect(blueprintOptions(LINUX, LARAVEL, kind, [...installed]).map((e) => e.id)).toEqual(want);
  });

  it.each([
    ["the system's builds, Apache and PostgreSQL where Nginx and MariaDB are lacking", [], { phpId: "php-8.2-system", webKind: "apache", webId: "apache-system", dbKind: "postgres", dbId: "postgres-15-system" }],
    ["an installed download before the system's", inst("php-8.4"), { phpId: "php-8.4", webKind: "apache", dbKind: "postgres" }],
  ] as const)("a new form takes %s", (_, installed, want) => {
    expect(newForm(LARAVEL, LINUX, [...installed], "p")).toMatchObject(want);
  });

  it("a WordPress whose only database is lacking gets none, and says how to get it", () => {
    const f = newForm(WP, LINUX, [], "p");
    expect([f.dbKind, f.dbId]).toEqual(["mysql", ""]);
    expect(missingNote(LINUX, "mysql")).toBe("Not on this system: sudo apt install mariadb-server");
    expect(missingNote(LINUX, "php")).toBeNull();
    expect(missingNote(LINUX, "redis")).toBeNull();
  });

  it("names the system's builds as such, and downloads only what isn't the system's", () => {
    expect(optionLabel(LINUX[0], [])).toBe("PHP 8.2.36 (this system) — not installed, installs automatically");
    const f = { ...newForm(LARAVEL, LINUX, [], "p"), phpId: "php-8.4" };
    expect(toDownload(f, LINUX, [])).toEqual(["PHP 8.4.1"]);
  });
});
