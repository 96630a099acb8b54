// The rules behind the packages, settings, first-run and new-environment screens.
import { describe, expect, it } from "vitest";
import type { CatalogEntry, EnvTemplate, InstalledPackage, ServiceKind } from "../api/types";
import { customInput, localInput, validateFolderForm, validateUrlForm, type UrlForm } from "./addPackage";
import { firstRunRows, idleText, initialSelection, introText, primaryButton, type FirstRunInput } from "./firstRun";
import { buildProducts, installedCount, naturalCompare, productLine, progressView, selectedProduct, SOURCE_LABELS, visibleProducts } from "./packages";
import { defaultBinPath, platformTexts, programName, shellHint } from "./platform";
import { httpsAddress, httpsPortCheck, PORT_RANGE_ERROR, proxyPortCheck, servicePortCheck, WORKER_PORTS_ERROR } from "./ports";
import { createInput, defaultPackage, managedPath, roleLine, slugOf, stackStepPasses, templateRows, toggleAddon } from "./wizard";

const entry = (id: string, kind: ServiceKind, version: string, extra: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id,
  kind,
  name: extra.name ?? kind,
  version,
  description: "",
  binPath: "",
  source: "builtin",
  isServer: true,
  ...extra,
});
const inst = (...ids: string[]): InstalledPackage[] => ids.map((catalogId) => ({ catalogId, version: "", dir: `/p/${catalogId}`, installedAt: "" }));

describe("natural version order", () => {
  it.each([
    ["8.10.1", "8.9.4", 1],
    ["8.3", "8.3.0", -1],
    ["22.11.0", "22.2.0", 1],
    ["1.2.3-RC1", "1.2.3-rc1", 0],
    ["10.11", "10.6.2", 1],
    ["2.0b", "2.0a", 1],
  ])("%s against %s is %i", (a, b, want) => {
    expect(Math.sign(naturalCompare(a, b)) || 0).toBe(want);
    expect(Math.sign(naturalCompare(b, a)) || 0).toBe(-want || 0);
  });
});

describe("products of the catalogue", () => {
  const catalog = [
    entry("php-8.2", "php", "8.2.27"),
    entry("tool-b", "custom", "2", { name: "Tool", source: "url" }),
    entry("php-8.10", "php", "8.10.1"),
    entry("mailpit-1", "mailpit", "1.21"),
    entry("tool-a", "custom", "1", { name: "tool", source: "url" }),
    entry("maria-11", "mysql", "11.4.3"),
    entry("php-8.9", "php", "8.9.4"),
    entry("nginx-1", "nginx", "1.27"),
  ];
  const products = buildProducts(catalog);

  it("groups by kind, custom entries by name in any case, categories in their order", () => {
    expect(products.map((p) => [p.key, p.name, p.category])).toEqual([
      ["php", "PHP", "Languages"],
      ["mysql", "MariaDB", "Databases"],
      ["nginx", "Nginx", "Web servers"],
      ["mailpit", "Mailpit", "Tools"],
      ["custom:tool", "Tool", "Other"],
    ]);
    expect(products[0].versions.map((v) => v.version)).toEqual(["8.10.1", "8.9.4", "8.2.27"]);
    expect(products[4].versions.map((v) => v.id)).toEqual(["tool-b", "tool-a"]);
  });

  it.each([
    ["", "all", ["php", "mysql", "nginx", "mailpit", "custom:tool"]],
    ["8.9", "all", ["php"]],
    ["  DATA ", "all", ["mysql"]],
    ["web", "all", ["nginx"]],
    ["", "installed", ["mysql"]],
    ["php", "installed", []],
  ] as const)("search %j under %s shows %j", (search, filter, keys) => {
    expect(visibleProducts(products, search, filter, inst("maria-11")).map((p) => p.key)).toEqual(keys);
  });

  it.each([
    ["the installed versions", [entry("php-8.3", "php", "8.3.1"), entry("php-8.2", "php", "8.2.1")], ["php-8.2"], "8.2.1"],
    ["how many there are", [entry("php-8.3", "php", "8.3.1"), entry("php-8.2-system", "php", "8.2.36", { source: "system", binPath: "bin/php" })], [], "2 available"],
    ["a lacking build counts for none", [entry("pg-16", "postgres", "16.4"), entry("postgres-system", "postgres", "", { source: "system" })], [], "1 available"],
    ["nothing but a lacking build", [entry("redis-system", "redis", "", { source: "system" })], [], "Not on this system"],
    [
      "two builds of one version by where each comes from",
      [entry("python-3.11-system", "python", "3.11.2", { source: "system" }), entry("python-3.11.2", "python", "3.11.2", { source: "local" }), entry("python-3.12", "python", "3.12.1")],
      ["python-3.11-system", "python-3.11.2", "python-3.12"],
      "3.12.1 · 3.11.2 (this system) · 3.11.2 (local folder)",
    ],
    ["one build of a version alone by its version", [entry("python-3.11-system", "python", "3.11.2", { source: "system" }), entry("python-3.11.2", "python", "3.11.2", { source: "local" })], ["python-3.11.2"], "3.11.2"],
  ] as const)("the product list names %s", (_what, catalog, installed, line) => {
    expect(productLine(buildProducts([...catalog])[0], inst(...installed))).toBe(line);
  });

  // The header and the Installed tab count the same packages.
  it.each([
    ["nothing installed", [], 0],
    ["one package", ["maria-11"], 1],
    ["two versions of one package are one package", ["php-8.2", "php-8.9"], 1],
    ["two packages", ["php-8.2", "nginx-1"], 2],
    ["a row whose entry left the catalogue is not counted", ["maria-11", "gone-1"], 1],
  ] as const)("installed count: %s", (_what, ids, n) => {
    expect(installedCount(products, inst(...ids))).toBe(n);
    expect(visibleProducts(products, "", "installed", inst(...ids)).length).toBe(n);
  });

  it("labels the system's entries by where they come from", () => {
    expect(SOURCE_LABELS.system).toBe("This system");
  });

  it("selects the addressed product while it is visible, else the first", () => {
    const visible = visibleProducts(products, "8", "all", []);
    expect(selectedProduct(visible, "php")?.key).toBe("php");
    expect(selectedProduct(visible, "nginx")?.key).toBe(visible[0].key);
    expect(selectedProduct([], "php")).toBeUndefined();
  });
});

describe("an install's status cell", () => {
  it.each([
    [undefined, 0, "…", "Downloading"],
    [{ phase: "downloading", received: 0, total: 0 }, 0, "0 KB", "Downloading"],
    [{ phase: "downloading", received: 524288, total: null }, 0, "512 KB", "Downloading"],
    [{ phase: "downloading", received: 1468006, total: 0 }, 0, "1.4 MB", "Downloading"],
    [{ phase: "downloading", received: 250, total: 1000 }, 25, "25%", "Downloading"],
    [{ phase: "extracting", received: 0, total: 0 }, 100, "100%", "Extracting"],
    [{ phase: "done", received: 0, total: 0 }, 100, "0 KB", "Finishing"],
  ] as const)("%j reads %i / %s / %s", (p, value, figure, word) => {
    const v = progressView(p ? { catalogId: "x", ...p } : undefined);
    expect([Math.round(v.value), v.figure, v.word]).toEqual([value, figure, word]);
  });
});

describe("settings port checks", () => {
  it.each([
    ["8081", 8080, true, true],
    ["8080", 8080, true, false],
    ["80", 8080, false, false],
    ["1023", 8080, false, false],
    ["1024", 8080, true, true],
    ["65536", 8080, false, false],
    ["80.5", 8080, false, false],
    ["  ", 8080, false, false],
    [" 9000 ", 8080, true, true],
  ])("proxy port %j (saved %i): valid %s, saveable %s", (text, saved, valid, canSave) => {
    expect(proxyPortCheck(text, saved)).toEqual({ valid, canSave });
  });

  it.each([
    ["8080", "clash", false],
    ["8443", "ok", false],
    ["443", "ok", true],
    ["0", "range", false],
    ["", "range", false],
    ["70000", "range", false],
  ] as const)("HTTPS port %j against proxy 8080 is %s", (text, state, canSave) => {
    expect(httpsPortCheck(text, 8443, 8080)).toEqual({ state, canSave });
  });

  // A service's port in its Edit dialog, against the current 9000; FastCGI workers take the
  // ports after it, which must all be ports.
  it.each([
    ["a new port", "9100", 1, { port: 9100, changed: true, error: null }],
    ["the current port", " 9000 ", 4, { port: 9000, changed: false, error: null }],
    ["the last port alone", "65535", 1, { port: 65535, changed: true, error: null }],
    ["four workers ending on the last port", "65532", 4, { port: 65532, changed: true, error: null }],
    ["four workers from three below the last", "65533", 4, { port: 9000, changed: false, error: WORKER_PORTS_ERROR }],
    ["two workers from the last port", "65535", 2, { port: 9000, changed: false, error: WORKER_PORTS_ERROR }],
    ["sixteen workers ending on the last port", "65520", 16, { port: 65520, changed: true, error: null }],
    ["sixteen workers one past it", "65521", 16, { port: 9000, changed: false, error: WORKER_PORTS_ERROR }],
    ["a port past the range, whatever the workers", "65536", 4, { port: 9000, changed: false, error: PORT_RANGE_ERROR }],
    ["no port", "", 4, { port: 9000, changed: false, error: PORT_RANGE_ERROR }],
  ])("service port: %s (%j, %i ports)", (_, text, workers, answer) => {
    expect(servicePortCheck(text, 9000, workers)).toEqual(answer);
  });

  it("leaves port 443 out of the address", () => {
    expect(httpsAddress("<slug>.localhost", "443")).toBe("https://<slug>.localhost");
    expect(httpsAddress("<slug>.localhost", 8443)).toBe("https://<slug>.localhost:8443");
  });

  it("words the certificate store by platform, Windows when unknown", () => {
    expect(platformTexts("win32").certStore).toBe("your Windows user certificates");
    expect(platformTexts("linux").releaseBuild).not.toMatch(/Windows/);
    expect(platformTexts(undefined).vcRuntime).toBe(true);
    expect(platformTexts("linux").vcRuntime).toBe(false);
  });

  it.each([
    ["win32", "php", "php.exe"],
    [undefined, "mysql", "bin/mariadbd.exe"],
    ["linux", "php", "php"],
    ["linux", "mysql", "bin/mariadbd"],
    ["darwin", "apache", "bin/httpd"],
    ["linux", "phpmyadmin", "index.php"],
    ["linux", "custom", ""],
  ] as const)("on %s a %s package's program is %j", (platform, kind, file) => {
    expect(defaultBinPath(kind, platform)).toBe(file);
  });

  it.each([
    ["linux", "PHP.EXE", "PHP"],
    ["linux", "bin/.exe", "bin/.exe"],
    ["linux", "tool.exe.sh", "tool.exe.sh"],
    ["win32", "php.exe", "php.exe"],
  ] as const)("on %s %j is spelt %j", (platform, name, file) => {
    expect(programName(name, platform)).toBe(file);
  });

  it("offers official releases only of the kinds with builds for the platform", () => {
    expect(platformTexts("win32").releaseKinds).toContain("php");
    expect(platformTexts("linux").releaseKinds).toEqual(["phpmyadmin", "mailpit"]);
  });
});

describe("the terminal shell's line", () => {
  const shells = (available: Record<string, boolean>, labels: [string, string, string]) =>
    (["gitbash", "powershell", "cmd"] as const).map((id, i) => ({ id, label: labels[i], available: available[id] ?? false, path: null }));
  const WIN = ["Git Bash", "PowerShell", "Command Prompt"] as [string, string, string];
  const LINUX = ["Bash", "PowerShell", "Shell"] as [string, string, string];
  it.each([
    ["Windows with Git Bash", shells({ gitbash: true, powershell: true, cmd: true }, WIN), "win32", "Automatic uses Git Bash, which is installed. New terminals pick up a change."],
    ["Windows without Git Bash", shells({ powershell: true, cmd: true }, WIN), "win32", "Git Bash is not installed, so Automatic uses PowerShell. New terminals pick up a change."],
    ["Windows with the Command Prompt alone", shells({ cmd: true }, WIN), "win32", "Git Bash is not installed, so Automatic uses Command Prompt. New terminals pick up a change."],
    ["Windows before the list came", [], "win32", "Git Bash is not installed, so Automatic uses PowerShell. New terminals pick up a change."],
    ["Linux with Bash", shells({ gitbash: true, cmd: true }, LINUX), "linux", "Automatic uses Bash, which is installed. New terminals pick up a change."],
    ["Linux without Bash", shells({ cmd: true }, LINUX), "linux", "Bash is not installed, so Automatic uses Shell. New terminals pick up a change."],
    ["Linux before the list came", [], "linux", "Bash is not installed, so Automatic uses Shell. New terminals pick up a change."],
  ] as const)("%s", (_what, list, platform, line) => {
    expect(shellHint([...list], platform)).toBe(line);
  });
});

describe("add-package forms", () => {
  const form = (f: Partial<UrlForm>): UrlForm => ({ kind: "php", name: "PHP", version: "7.4.33", url: "https://x.test/php.zip", exe: "php.exe", port: "", ...f });
  it.each([
    [{}, {}],
    [{ url: "https://x.test/php.zip?sig=1#a" }, {}],
    [{ url: "HTTPS://X.TEST/A.TAR.GZ" }, {}],
    [{ url: "HTTP://x.test/php.zip" }, { url: "URL must start with https://" }],
    [{ url: "ftp://x.test/php.zip" }, { url: "URL must start with https://" }],
    [{ url: "https://x.test/php.7z" }, { url: "URL must point to a .zip, .tar.gz or .tgz file" }],
    [{ url: " " }, { url: "Enter a download URL" }],
    [{ name: " ", version: "", exe: "" }, { name: "Enter a name", version: "Enter a version", exe: "Enter the executable file name" }],
    [{ kind: "postgres", port: "0" }, { port: "Port must be a number from 1 to 65535" }],
    [{ kind: "postgres", port: "70000" }, { port: "Port must be a number from 1 to 65535" }],
    [{ kind: "custom", port: "80.5" }, { port: "Port must be a number from 1 to 65535" }],
    [{ kind: "php", port: "abc" }, {}],
  ] as const)("%j gives %j", (f, errors) => {
    expect(validateUrlForm(form(f))).toEqual(errors);
  });

  it("sends a port only for a kind with one and a filled field", () => {
    expect(customInput(form({ kind: "postgres", port: " 5433 " })).defaultPort).toBe(5433);
    expect("defaultPort" in customInput(form({ kind: "postgres", port: "" }))).toBe(false);
    expect("defaultPort" in customInput(form({ kind: "php", port: "9000" }))).toBe(false);
  });

  it("asks a folder, and an executable only of a custom package", () => {
    expect(validateFolderForm({ kind: "php", dir: null, version: "", exe: "" })).toEqual({ dir: "Choose the folder that contains the package" });
    expect(validateFolderForm({ kind: "custom", dir: "/x", version: "", exe: " " })).toEqual({ exe: "Enter the executable for a custom package" });
    expect(localInput({ kind: "php", dir: "/opt/php", version: " ", exe: "" })).toEqual({ kind: "php", dir: "/opt/php" });
  });

  it.each([
    ["  ", { dir: "Choose the folder that contains the package" }, ""],
    [" /usr/lib/php ", {}, "/usr/lib/php"],
    ["C:\\php", {}, "C:\\php"],
  ])("a typed folder %j: errors %j, sent as %j", (dir, errors, sent) => {
    const f = { kind: "php" as const, dir, version: "", exe: "" };
    expect(validateFolderForm(f)).toEqual(errors);
    expect(localInput(f).dir).toBe(sent);
  });
});

describe("first-run choices", () => {
  const catalog = [
    entry("node-22", "node", "22.11.0"),
    entry("node-20", "node", "20.18.0"),
    entry("php-8.3", "php", "8.3.14"),
    entry("maria-11", "mysql", "11.4.3"),
    entry("nginx-1", "nginx", "1.27"),
    entry("pma-5", "phpmyadmin", "5.2.1"),
    entry("mailpit-1", "mailpit", "1.21"),
    entry("redis-7", "redis", "7.4"),
    entry("custom-x", "custom", "1", { name: "X" }),
  ];
  const base = (over: Partial<FirstRunInput> = {}): FirstRunInput => ({
    catalog,
    installed: [],
    selected: new Set(["php", "mysql", "nginx", "phpmyadmin", "mailpit"] as ServiceKind[]),
    chosen: {},
    results: {},
    started: false,
    installing: false,
    ...over,
  });
  const run = (i: FirstRunInput) => {
    const rows = firstRunRows(i);
    return { toInstall: rows.filter((r) => r.toInstall).map((r) => r.entry.id), button: primaryButton(i, rows).label };
  };

  it.each([
    ["the defaults", {}, ["php-8.3", "maria-11", "nginx-1", "mailpit-1", "pma-5"], "Install 5 packages"],
    ["PHP turned off while phpMyAdmin is on", { selected: new Set<ServiceKind>(["php", "phpmyadmin"]) }, ["php-8.3", "pma-5"], "Install 2 packages"],
    ["phpMyAdmin off lets PHP follow its switch", { selected: new Set<ServiceKind>(["mailpit"]) }, ["mailpit-1"], "Install 1 package"],
    ["everything present", { selected: new Set<ServiceKind>(["redis"]), installed: inst("redis-7") }, [], "Open Quarvo"],
    ["the older Node picked", { selected: new Set<ServiceKind>(["node"]), chosen: { node: "node-20" } }, ["node-20"], "Install 1 package"],
    ["a pass running, one done", { selected: new Set<ServiceKind>(["node", "redis"]), started: true, installing: true, results: { "node-22": { status: "done" } } }, ["node-22", "redis-7"], "Installing 2 of 2"],
    ["a pass over, one failed", { selected: new Set<ServiceKind>(["node", "redis"]), started: true, results: { "node-22": { status: "done" }, "redis-7": { status: "error" } } }, ["node-22", "redis-7"], "Retry 1 failed"],
    ["a pass over, all done", { selected: new Set<ServiceKind>(["redis"]), started: true, installed: inst("redis-7"), results: { "redis-7": { status: "done" } } }, [], "Open Quarvo"],
  ] as const)("%s", (_what, over, toInstall, button) => {
    expect(run(base(over as Partial<FirstRunInput>))).toEqual({ toInstall, button });
  });

  it("counts down as finished products leave the list", () => {
    const selected = new Set<ServiceKind>(["node", "redis", "mailpit"]);
    const labels = [[], ["node-22"], ["node-22", "redis-7"]].map((done) => run(base({ selected, started: true, installing: true, installed: inst(...done) })).button);
    expect(labels).toEqual(["Installing 1 of 3", "Installing 1 of 2", "Installing 1 of 1"]);
  });

  it("leaves custom products out", () => {
    expect(firstRunRows(base()).some((r) => r.product.kind === "custom")).toBe(false);
  });

  it("without system builds starts on the usual set and speaks of Quarvo's own copies", () => {
    expect([...initialSelection(catalog)].sort()).toEqual(["mailpit", "mysql", "nginx", "php", "phpmyadmin"]);
    expect(introText(catalog)).toBe(
      "Each project runs on its own copy of these tools, kept in Quarvo's data folder. Nothing is installed on your system. You can add or remove packages any time from Packages.",
    );
  });
});

describe("first-run choices on the system's own builds", () => {
  const sys = (id: string, kind: ServiceKind, version: string) => entry(id, kind, version, { source: "system", binPath: `/usr/bin/${kind}`, description: `${kind} ${version} from the system, /usr/bin/${kind}` });
  const lacking = (id: string, kind: ServiceKind, how: string) => entry(id, kind, "", { source: "system", description: `Not on this system: ${how}` });
  const catalog = [
    entry("node-22", "node", "22.11.0"),
    sys("node-system", "node", "18.19.0"),
    sys("php-8.2-system", "php", "8.2.36"),
    lacking("mariadb-system", "mysql", "sudo apt install mariadb-server"),
    sys("nginx-system", "nginx", "1.22.1"),
    sys("postgres-15-system", "postgres", "15.10"),
    lacking("redis-system", "redis", "sudo apt install redis-server"),
    entry("pma-5", "phpmyadmin", "5.2.1"),
    entry("mailpit-1", "mailpit", "1.21"),
  ];
  const base = (over: Partial<FirstRunInput> = {}): FirstRunInput => ({
    catalog, installed: [], selected: initialSelection(catalog), chosen: {}, results: {}, started: false, installing: false, ...over,
  });
  const byKind = (i: FirstRunInput) => Object.fromEntries(firstRunRows(i).map((r) => [r.product.kind, { entry: r.entry.id, toInstall: r.toInstall, missing: r.missing }]));

  it("selects every product with a system build besides the usual ones, and none the system lacks", () => {
    expect([...initialSelection(catalog)].sort()).toEqual(["mailpit", "nginx", "node", "php", "phpmyadmin", "postgres"]);
  });

  it.each([
    ["the system's build to begin with, a download where there is none", {}, {
      node: { entry: "node-system", toInstall: true, missing: null },
      php: { entry: "php-8.2-system", toInstall: true, missing: null },
      mysql: { entry: "mariadb-system", toInstall: false, missing: "Not on this system: sudo apt install mariadb-server" },
      redis: { entry: "redis-system", toInstall: false, missing: "Not on this system: sudo apt install redis-server" },
      phpmyadmin: { entry: "pma-5", toInstall: true, missing: null },
    }],
    ["the download once picked", { chosen: { node: "node-22" } }, { node: { entry: "node-22", toInstall: true, missing: null } }],
    ["a lacking build can't be picked, nor switched on", { chosen: { mysql: "mariadb-system" }, selected: new Set<ServiceKind>(["mysql", "redis"]) }, {
      mysql: { entry: "mariadb-system", toInstall: false, missing: "Not on this system: sudo apt install mariadb-server" },
      node: { entry: "node-system", toInstall: false, missing: null },
    }],
  ] as const)("%s", (_what, over, want) => {
    expect(byKind(base(over as Partial<FirstRunInput>))).toMatchObject(want);
  });

  // Each row says where its package comes from: the system's own program, or a download.
  it.each([
    ["node", {}, "node 18.19.0 from the system, /usr/bin/node"],
    ["node", { chosen: { node: "node-22" } }, "Download · JavaScript runtime with npm. Runs your app or dev server, on its own or behind Nginx or Apache."],
    ["php", {}, "Needed by phpMyAdmin · php 8.2.36 from the system, /usr/bin/php"],
    ["php", { selected: new Set<ServiceKind>(["php"]) }, "php 8.2.36 from the system, /usr/bin/php"],
    ["phpmyadmin", {}, "Download · Shared database browser. Lists every project's MariaDB and logs you in."],
    ["mailpit", {}, "Download · Shared inbox that catches mail sent by every project."],
    ["mysql", {}, "Not on this system: sudo apt install mariadb-server"],
  ] as const)("the %s row reads where it comes from (%j)", (kind, over, text) => {
    const row = firstRunRows(base(over as Partial<FirstRunInput>)).find((r) => r.product.kind === kind)!;
    expect(idleText(row)).toBe(text);
  });

  it("counts what it installs, and speaks of the system's own servers", () => {
    expect(primaryButton(base(), firstRunRows(base())).label).toBe("Install 6 packages");
    expect(introText(catalog)).toBe(
      "Quarvo uses this system's own servers and languages where it has them, without changing anything on the system, and downloads the rest into its data folder. You can add or remove packages any time from Packages.",
    );
  });
});

describe("the new-environment stack flow", () => {
  it.each([
    ["My Shop", "my-shop"],
    ["  --Café  Déjà-vu!! ", "caf-d-j-vu"],
    ["@@@", ""],
    ["Blog 2", "blog-2"],
  ])("%j has the slug %j", (name, slug) => expect(slugOf(name)).toBe(slug));

  it.each([
    ["C:\\Users\\me\\Quarvo", "shop", "C:\\Users\\me\\Quarvo\\projects\\shop"],
    ["/home/me/.local/share/quarvo", "", "/home/me/.local/share/quarvo/projects/<name>"],
    [null, "shop", null],
  ])("managed folder of %j and %j", (root, slug, want) => expect(managedPath(root, slug)).toBe(want));

  it.each([
    [0, { name: "@@", templateId: "php" }, false],
    [0, { name: "a", templateId: "" }, false],
    [0, { name: "a", templateId: "php" }, true],
    [1, { name: "", templateId: "" }, true],
    [2, { name: "a", templateId: "php", folderMode: "custom", customFolder: null }, false],
    [2, { name: "a", templateId: "php", folderMode: "custom", customFolder: "/x" }, true],
    [2, { name: "a", templateId: "php" }, true],
  ] as const)("step %i with %j passes: %s", (step, s, want) => {
    expect(stackStepPasses(step, { folderMode: "managed", customFolder: null, ...s })).toBe(want);
  });

  const catalog = [entry("php-8.2", "php", "8.2.1"), entry("php-8.3", "php", "8.3.1"), entry("nginx-1", "nginx", "1.27"), entry("pg-16", "postgres", "16.4")];
  it.each([
    ["the slot's own entry", "php-8.2", [], "php-8.2"],
    ["an installed one when the slot's isn't offered", "php-7", ["php-8.3"], "php-8.3"],
    ["else the last option", null, [], "php-8.3"],
  ] as const)("a row's package is %s", (_w, preferred, installed, want) => {
    expect(defaultPackage(catalog, inst(...installed), "php", preferred)).toBe(want);
  });
  it("tools and kinds without entries have no option", () => {
    expect(defaultPackage(catalog, [], "phpmyadmin", "pma-5")).toBe("pma-5");
    expect(defaultPackage(catalog, [], "redis")).toBe("");
  });

  const tpl: EnvTemplate = {
    id: "php-nginx",
    name: "PHP + Nginx",
    description: "",
    icon: "Server",
    services: [
      { kind: "nginx", name: "web", web: { docRoot: "public", upstream: "php" } },
      { kind: "php", name: "php", catalogId: "php-8.2", php: { mode: "fastcgi", workers: 4 } },
    ],
  };
  it.each([
    [{ kind: "nginx", name: "web", web: { docRoot: "public", upstream: "php" } }, [], "Nginx → PHP · public/"],
    [{ kind: "apache", name: "web", web: { upstream: "proxy" } }, [{ kind: "node", name: "app-srv" }], "Apache → app-srv"],
    [{ kind: "nginx", name: "web" }, [], "Nginx · static files"],
    [{ kind: "php", name: "php", php: { mode: "fastcgi", workers: 4 } }, [], "PHP · FastCGI workers (4)"],
    [{ kind: "php", name: "php" }, [], "PHP · dev server (php -S)"],
    [{ kind: "node", name: "app" }, [{ kind: "nginx", name: "web", web: { upstream: "proxy" } }], "App server behind Nginx"],
    [{ kind: "node", name: "app" }, [], null],
  ] as const)("role line of %j", (slot, others, want) => {
    expect(roleLine(slot as never, [slot as never, ...(others as unknown as never[])])).toBe(want);
  });

  it("creates from the enabled rows, trimmed name and last-wins variables", () => {
    let rows = templateRows(tpl, catalog, []);
    rows = toggleAddon(rows, "postgres", catalog, []);
    rows = toggleAddon(rows, "redis", catalog, []);
    rows = rows.map((r) => (r.key === "t0" ? { ...r, enabled: false } : r));
    const input = createInput(
      { name: "  Shop ", templateId: "php-nginx", folderMode: "managed", customFolder: "/ignored" },
      rows,
      [
        { key: " A ", value: "1" },
        { key: "  ", value: "x" },
        { key: "A", value: "2 " },
      ],
    );
    expect(input).toEqual({
      name: "Shop",
      template: "php-nginx",
      services: [
        { catalogId: "php-8.2", name: "php", autoStart: false },
        { catalogId: "pg-16", name: "postgres", autoStart: false },
      ],
      envVars: { A: "2 " },
    });
    expect(createInput({ name: "x", templateId: "t", folderMode: "custom", customFolder: "/srv/x" }, [], []).path).toBe("/srv/x");
    expect(toggleAddon(toggleAddon(rows, "mongodb", catalog, []), "mongodb", catalog, [])).toEqual(rows);
  });
});
