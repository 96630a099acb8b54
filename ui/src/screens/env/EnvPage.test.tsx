// The environment page against a fake core: what each tab sends and shows.
import { act, fireEvent, screen, within } from "@testing-library/react";
import { EditorView } from "@codemirror/view";
import { describe, expect, it, vi } from "vitest";
import type { CatalogEntry, Environment, ServiceConfig } from "../../api/types";
import { environment, service, SYSTEM, type FakeCore } from "../../test/fakeCore";
import { flush, mountApp } from "../../test/mount";

// jsdom lays nothing out; the code editor measures text ranges all the same.
if (!Range.prototype.getClientRects) {
  Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
}

const entry = (id: string, kind: CatalogEntry["kind"], version: string, extra: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id, kind, name: extra.name ?? kind, version, description: "", binPath: "", source: "builtin", isServer: true, ...extra,
});
const CATALOG = [
  entry("php-8.2", "php", "8.2.27", { name: "PHP" }),
  entry("nginx-1.30", "nginx", "1.30.0", { name: "Nginx" }),
  entry("mariadb-11", "mysql", "11.4.2", { name: "MariaDB" }),
  entry("redis-5", "redis", "5.0.14", { name: "Redis", defaultPort: 6379 }),
  entry("node-22", "node", "22.1.0", { name: "Node.js", isServer: false }),
  entry("mailpit-1", "mailpit", "1.20.0", { name: "Mailpit" }),
];
const INSTALLED = ["php-8.2", "nginx-1.30", "mariadb-11"].map((catalogId) => ({ catalogId, version: "x", dir: "/p", installedAt: "" }));

function shop(): Environment {
  const php: ServiceConfig = { ...service("e1", "php", "php", 9000, "php"), catalogId: "php-8.2", php: { mode: "fastcgi", workers: 4, extensions: ["gd", "intl"], ini: {} } };
  const web: ServiceConfig = { ...service("e1", "web", "web", 8081, "nginx"), catalogId: "nginx-1.30", web: { docRoot: "public", upstream: "php", upstreamServiceId: "php" } };
  const db: ServiceConfig = { ...service("e1", "db", "db", 3307, "mysql"), catalogId: "mariadb-11" };
  return { ...environment("e1", "Shop", [web, php, db]), proxyServiceId: "web" };
}

async function open(hash: string, setup: (c: FakeCore) => void = () => {}, env: Environment = shop()) {
  const app = await mountApp((c) => {
    c.answer("packages_catalog", CATALOG);
    c.answer("packages_installed", INSTALLED);
    c.answer("envs_list", [env]);
    setup(c);
  });
  window.location.hash = hash;
  await act(() => new Promise((r) => setTimeout(r, 0)));
  await flush();
  return app;
}
const row = (id: string) => document.querySelector(`tr[data-service-id="${id}"]`) as HTMLElement;
const dialog = () => screen.getByRole("dialog");
// The code editor is loaded on first use, which on a busy machine takes what it takes: the wait
// ends short of the case's own limit (two minutes), with what the page shows instead.
async function codeEditor(): Promise<EditorView> {
  const end = Date.now() + 100_000;
  while (Date.now() < end) {
    const el = document.querySelector(".cm-editor");
    if (el) return EditorView.findFromDOM(el as HTMLElement)!;
    await act(() => new Promise((r) => setTimeout(r, 20)));
  }
  throw new Error(`no code editor; the page shows: ${document.body.textContent?.slice(0, 2000)}`);
}

describe("environment page frame and services", () => {
  it("an unknown id or a deleted environment shows the not-found state; an unknown tab opens Services", async () => {
    const { core, emit } = await open("#/env/nope");
    expect(screen.getAllByText("Environment not found")).toHaveLength(2);
    window.location.hash = "#/env/e1?tab=bogus";
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(screen.getByRole("tab", { name: /Services/ }).getAttribute("aria-selected")).toBe("true");
    core.answer("envs_list", []);
    emit("ev:envsChanged", {});
    await flush();
    expect(screen.getByRole("link", { name: "All environments" })).toBeTruthy();
  });

  it("an environment without a web service shows its address but offers no browser link", async () => {
    const db: ServiceConfig = { ...service("e2", "db", "db", 3307, "mysql"), catalogId: "mariadb-11" };
    const data = { ...environment("e2", "Data box", [db]), proxyServiceId: null };
    const { core } = await open("#/env/e2", () => {}, data);
    const header = document.querySelector(".page-header") as HTMLElement;
    expect(within(header).queryByRole("button", { name: "Open in browser" })).toBeNull();
    expect(within(header).queryByTitle("Open in browser")).toBeNull();
    expect(within(header).getByTitle("No web service: nothing in this environment answers web requests").textContent).toBe("data-box.localhost:8080");
    fireEvent.contextMenu(header, { clientX: 10, clientY: 10 });
    expect(screen.getByRole("menuitem", { name: "Open in browser" }).getAttribute("aria-disabled")).toBe("true");
    expect(core.callsOf("envs_open_browser")).toEqual([]);
  });

  it("rows show their package, port and details; the domain badge follows a reload", async () => {
    const { core, emit } = await open("#/env/e1");
    expect(row("web").textContent).toMatch(/web.*domain.*Nginx.*1\.30\.0.*:8081.*→ php.*public\//);
    // A "mysql" service names its package's server.
    expect(row("db").textContent).toMatch(/^db\s*MariaDB 11\.4\.2/);
    expect(row("php").textContent).toContain("FastCGI · 4 workers · :9000–9003");
    expect(within(row("db")).queryByText("domain")).toBeNull();
    core.answer("envs_list", [{ ...shop(), proxyServiceId: "db" }]);
    emit("ev:envsChanged", {});
    await flush();
    expect(within(row("web")).queryByText("domain")).toBeNull();
    expect(within(row("db")).getByText("domain")).toBeTruthy();
  });

  it("a service being installed shows its percentage, and none while the size is unknown", async () => {
    const env = { ...shop(), services: [{ ...service("e1", "r", "cache", 6390, "redis"), catalogId: "redis-5" }] };
    const { emit } = await open("#/env/e1", () => {}, env);
    expect(row("r").textContent).toContain("Package not installed");
    emit("ev:installProgress", { catalogId: "redis-5", phase: "downloading", received: 42, total: 100 });
    expect(row("r").textContent).toContain("Installing package 42%");
    emit("ev:installProgress", { catalogId: "redis-5", phase: "downloading", received: 42, total: 0 });
    expect(row("r").textContent).toMatch(/Installing package(?! \d)/);
  });

  it("removing a database asks with its sentence first; other services go at once", async () => {
    const { core } = await open("#/env/e1", (c) => c.answer("envs_remove_service", shop()));
    fireEvent.click(within(row("db")).getByRole("button", { name: "Remove" }));
    expect(dialog().textContent).toContain("Remove db? Its data folder is deleted.");
    expect(core.callsOf("envs_remove_service")).toEqual([]);
    fireEvent.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    expect(core.callsOf("envs_remove_service")).toEqual([]);
    fireEvent.click(within(row("db")).getByRole("button", { name: "Remove" }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Remove" }));
    await flush();
    expect(core.callsOf("envs_remove_service")).toEqual([{ envId: "e1", serviceId: "db" }]);
    fireEvent.click(within(row("web")).getByRole("button", { name: "Remove" }));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(core.callsOf("envs_remove_service")).toEqual([{ envId: "e1", serviceId: "db" }, { envId: "e1", serviceId: "web" }]);
  });

  it("Start all becomes Stop all once a service runs; a status error shows under its row as text", async () => {
    const { core, emit } = await open("#/env/e1", (c) => c.answer("services_start_all", null));
    fireEvent.click(screen.getByRole("button", { name: "Start all" }));
    await flush();
    expect(core.callsOf("services_start_all")).toEqual([{ envId: "e1" }]);
    emit("ev:serviceStatus", { envId: "e1", serviceId: "db", status: "error", error: "<b>bind</b> failed" });
    emit("ev:serviceStatus", { envId: "e1", serviceId: "php", status: "running" });
    expect(screen.getByRole("button", { name: "Stop all" })).toBeTruthy();
    expect(screen.getByText("<b>bind</b> failed")).toBeTruthy();
    expect(document.querySelector(".service-error b")).toBeNull();
  });

  it("the Add dialog sends the chosen package, the name and the command split into words", async () => {
    const { core } = await open("#/env/e1", (c) => c.answer("envs_add_service", shop()));
    fireEvent.click(screen.getAllByRole("button", { name: "Add service" })[0]);
    expect(within(dialog()).queryByText("Mailpit")).toBeNull();
    fireEvent.click(within(dialog()).getByRole("option", { name: /Node\.js/ }));
    expect((within(dialog()).getByLabelText("Name") as HTMLInputElement).value).toBe("node");
    expect(dialog().textContent).toContain("Package not installed. Install it from Packages to run this service.");
    // Where the port the core gives it comes from: the first free one from the package's default.
    expect(dialog().querySelector(".port-line")!.textContent).toMatch(/^from :3000/);
    fireEvent.click(within(dialog()).getByRole("option", { name: /Redis/ }));
    expect(dialog().querySelector(".port-line")!.textContent).toMatch(/^from :6379/);
    fireEvent.click(within(dialog()).getByRole("option", { name: /Node\.js/ }));
    fireEvent.change(within(dialog()).getByLabelText("Command (optional)"), { target: { value: "  npm   run dev " } });
    fireEvent.change(within(dialog()).getByLabelText("Name"), { target: { value: " app " } });
    fireEvent.click(within(dialog()).getByRole("button", { name: "Add service" }));
    await flush();
    expect(core.callsOf("envs_add_service")).toEqual([{ envId: "e1", input: { catalogId: "node-22", name: "app", command: "npm", args: ["run", "dev"] } }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "Add service" })[0]);
    fireEvent.click(within(dialog()).getByRole("option", { name: /Nginx/ }));
    expect(dialog().textContent).toContain("This environment already has Nginx.");
  });

  it.each([
    ["0", 1],
    ["40", 16],
    ["abc", 1],
  ])("the Edit dialog saves a FastCGI PHP with workers %j as %i and without command fields", async (typed, workers) => {
    const env = shop();
    env.services[1] = { ...env.services[1], php: undefined, command: "php", args: ["-S"] };
    const { core } = await open("#/env/e1", (c) => c.answer("envs_update_service", env), env);
    fireEvent.click(within(row("php")).getByRole("button", { name: "Edit" }));
    expect(within(dialog()).getByLabelText("Command")).toBeTruthy();
    fireEvent.click(within(dialog()).getByRole("radio", { name: "FastCGI workers" }));
    expect(within(dialog()).queryByLabelText("Command")).toBeNull();
    fireEvent.change(within(dialog()).getByLabelText("Workers"), { target: { value: typed } });
    fireEvent.click(within(dialog()).getByRole("button", { name: "Save" }));
    await flush();
    const [sent] = core.callsOf("envs_update_service") as { patch: Record<string, unknown> }[];
    expect(Object.keys(sent.patch).sort()).toEqual(["name", "php"]);
    expect(sent.patch.php).toMatchObject({ mode: "fastcgi", workers });
  });
});

describe("the Edit dialog's port", () => {
  const edit = async (name: string, env = shop()) => {
    const app = await open("#/env/e1", (c) => c.answer("envs_update_service", env), env);
    fireEvent.click(within(row(name)).getByRole("button", { name: "Edit" }));
    return { ...app, port: () => within(dialog()).getByLabelText("Port") as HTMLInputElement };
  };
  const save = () => fireEvent.click(within(dialog()).getByRole("button", { name: "Save" }));

  it.each([
    ["a new port", "13307", { port: 13307 }],
    ["the same port", "3307", {}],
    ["the same port with blanks", " 3307 ", {}],
  ])("sends %s only when it differs", async (_, typed, sent) => {
    const { core, port } = await edit("db");
    expect(port().value).toBe("3307");
    fireEvent.change(port(), { target: { value: typed } });
    save();
    await flush();
    expect(core.callsOf("envs_update_service")).toEqual([{ envId: "e1", serviceId: "db", patch: { name: "db", command: "", args: [], ...sent } }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each(["0", "65536", "80.5", "abc", ""])("refuses %j with a sentence, saves nothing and stays open", async (typed) => {
    const { core, port } = await edit("db");
    fireEvent.change(port(), { target: { value: typed } });
    expect(within(dialog()).queryByText("Port must be a number from 1 to 65535")).toBeNull(); // not before a save was tried
    save();
    await flush();
    expect(core.callsOf("envs_update_service")).toEqual([]);
    expect(within(dialog()).getByText("Port must be a number from 1 to 65535")).toBeTruthy();
    fireEvent.change(port(), { target: { value: "3400" } });
    expect(within(dialog()).queryByText("Port must be a number from 1 to 65535")).toBeNull();
  });

  it("for FastCGI workers is the first of their run, which the hints follow; another service on it is named", async () => {
    const { core, port } = await edit("php");
    expect(dialog().textContent).toContain("The first worker's port: the workers listen on :9000–9003.");
    expect(dialog().textContent).toContain("Ports :9000–9003");
    fireEvent.change(port(), { target: { value: "9100" } });
    expect(dialog().textContent).toContain("the workers listen on :9100–9103.");
    expect(dialog().textContent).toContain("Ports :9100–9103");
    // The web server's port inside the new run: a warning, not a refusal.
    fireEvent.change(port(), { target: { value: "8080" } });
    expect(dialog().textContent).toContain("web listens on :8081 too: only one of them can run at a time.");
    save();
    await flush();
    expect((core.callsOf("envs_update_service")[0].patch as { port: number }).port).toBe(8080);
  });

  it("refuses a FastCGI port whose workers would pass 65535, as the launcher would, and takes it with fewer workers", async () => {
    const refusal = "PHP worker ports exceed 65535 — choose a lower port";
    const { core, port } = await edit("php");
    fireEvent.change(port(), { target: { value: "65533" } });
    save();
    await flush();
    expect(core.callsOf("envs_update_service")).toEqual([]);
    expect(within(dialog()).getByText(refusal)).toBeTruthy();
    fireEvent.change(within(dialog()).getByLabelText("Workers"), { target: { value: "3" } });
    expect(within(dialog()).queryByText(refusal)).toBeNull();
    save();
    await flush();
    expect(core.callsOf("envs_update_service")[0].patch).toMatchObject({ port: 65533, php: { mode: "fastcgi", workers: 3 } });
  });
});

describe("logs and process details", () => {
  it("the Logs tab merges the services' lines by time and Clear empties each in the core", async () => {
    const lines: Record<string, unknown[]> = {
      web: [{ serviceId: "web", envId: "e1", ts: 1000, stream: "stdout", text: "web first" }, { serviceId: "web", envId: "e1", ts: 3000, stream: "stderr", text: "bind() failed EADDRINUSE" }],
      php: [{ serviceId: "php", envId: "e1", ts: 2000, stream: "system", text: "<i>php</i> started" }],
      db: [],
    };
    const { core, emit } = await open("#/env/e1?tab=logs", (c) => {
      c.answer("services_logs", (a: { serviceId: string }) => lines[a.serviceId] ?? []);
      c.answer("services_clear_logs", null);
    });
    await flush();
    const shown = () => Array.from(document.querySelectorAll(".log-line")).map((l) => l.querySelector(".log-text")!.textContent);
    expect(shown()).toEqual(["web first", "<i>php</i> started", "bind() failed EADDRINUSE"]);
    expect(document.querySelectorAll(".log-line.alarm")).toHaveLength(1);
    emit("ev:serviceLog", { serviceId: "db", envId: "e1", ts: 2500, stream: "stdout", text: "db ready" });
    expect(shown()).toEqual(["web first", "<i>php</i> started", "db ready", "bind() failed EADDRINUSE"]);
    fireEvent.click(screen.getByRole("tab", { name: /php$/ }));
    expect(shown()).toEqual(["<i>php</i> started"]);
    fireEvent.click(screen.getByRole("tab", { name: /All$/ }));
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    await flush();
    expect(core.callsOf("services_clear_logs").map((a) => a.serviceId).sort()).toEqual(["db", "php", "web"]);
    expect(screen.getByText("No output yet. Start a service to see its logs here.")).toBeTruthy();
  });

  it("the Logs tab keeps following its end when it is resized, until Auto-scroll is off", async () => {
    const observed: ResizeObserverCallback[] = [];
    const saved = globalThis.ResizeObserver;
    globalThis.ResizeObserver = class {
      constructor(cb: ResizeObserverCallback) {
        observed.push(cb);
      }
      observe() {}
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
    try {
      await open("#/env/e1?tab=logs", (c) => c.answer("services_logs", []));
      const list = screen.getByTestId("log-lines");
      Object.defineProperty(list, "scrollHeight", { configurable: true, value: 900 });
      const resized = () => act(() => observed.at(-1)!([], {} as ResizeObserver));
      list.scrollTop = 100;
      resized();
      expect(list.scrollTop).toBe(900);
      fireEvent.click(screen.getByRole("switch", { name: "Auto-scroll" }));
      const count = observed.length;
      list.scrollTop = 100;
      if (observed.length > count) resized();
      expect(list.scrollTop).toBe(100);
    } finally {
      globalThis.ResizeObserver = saved;
    }
  });

  it("process details list FastCGI workers with their kill buttons, and dashes while stopped", async () => {
    const proc = (pid: number, worker: number | null, root = true) => ({ pid, name: "php-cgi", root, worker, memoryBytes: 1536, cpuPercent: 7.24, ports: worker === null ? [] : [9000 + worker] });
    let inspection: Record<string, unknown> = { status: "stopped", commands: [], processes: [], memoryBytes: 0, cpuPercent: 0, listeningPorts: [], recentRestarts: 0, readyPorts: [], dataDir: "/d/php" };
    const { core, emit } = await open("#/env/e1", (c) => {
      c.answer("services_inspect", () => inspection);
      c.answer("services_logs", []);
      c.answer("services_kill_process", () => Promise.reject("That process doesn't belong to this service (it may have just exited)."));
    });
    fireEvent.click(within(row("php")).getByTitle("php: show process details"));
    await flush();
    expect(dialog().textContent).toContain("Not running. Start the service to see its processes.");
    expect(Array.from(dialog().querySelectorAll(".tile-value")).map((t) => t.textContent)).toEqual(["—", "—", "—", "—"]);
    inspection = { ...inspection, status: "running", processes: [0, 1, 2, 3].map((w) => proc(100 + w, w)), listeningPorts: [9000, 9001, 9002, 9003], memoryBytes: 150 * 1024 * 1024, cpuPercent: 12.6 };
    emit("ev:serviceStatus", { envId: "e1", serviceId: "php", status: "running", startedAt: new Date(Date.now() - 61_000).toISOString() });
    await flush();
    expect(Array.from(dialog().querySelectorAll(".worker-mark")).map((w) => w.textContent?.trim())).toEqual(["worker 1", "worker 2", "worker 3", "worker 4"]);
    expect(within(dialog()).getAllByRole("button", { name: "Kill this worker (it is restarted)" })).toHaveLength(4);
    expect(Array.from(dialog().querySelectorAll(".tile-value")).map((t) => t.textContent)).toEqual(["150 MB", "13%", "4", ":9000 :9001 :9002 :9003"]);
    expect(dialog().textContent).toMatch(/up 1m 0\ds/);
    fireEvent.click(within(dialog()).getAllByRole("button", { name: "Kill this worker (it is restarted)" })[1]);
    await flush();
    expect(core.callsOf("services_kill_process")).toEqual([{ envId: "e1", serviceId: "php", pid: 101 }]);
    expect(screen.getByText("That process doesn't belong to this service (it may have just exited).")).toBeTruthy();

    inspection = { ...inspection, processes: [proc(200, null)], listeningPorts: [], readyPorts: [5432] };
    emit("ev:serviceStatus", { envId: "e1", serviceId: "php", status: "running", startedAt: new Date().toISOString(), pid: 200 });
    await act(() => new Promise((r) => setTimeout(r, 2100)));
    await flush();
    expect(within(dialog()).getByRole("button", { name: "Kill process" })).toBeTruthy();
    expect(dialog().textContent).toContain("The service is running but isn't listening on any port (expected :5432).");
  });
});

describe("FastCGI workers on local sockets", () => {
  it("the row names sockets in place of the ports, and the details show each socket", async () => {
    const sockets = [0, 1, 2, 3].map((i) => `/run/user/1000/quarvo-abcdefghijkl/0123456789abcdef/php-${i}.sock`);
    const proc = (i: number) => ({ pid: 100 + i, name: "php-cgi", root: true, worker: i, memoryBytes: 1536, cpuPercent: 1, ports: [], sockets: [sockets[i]] });
    const inspection = {
      status: "running", commands: [], processes: [0, 1, 2, 3].map(proc), memoryBytes: 4096, cpuPercent: 1,
      listeningPorts: [], listeningSockets: sockets, recentRestarts: 0, readyPorts: [], readySockets: sockets, dataDir: "/d/php",
    };
    await open("#/env/e1", (c) => {
      c.answer("system_info", { ...SYSTEM, platform: "linux", localSockets: true });
      c.answer("services_inspect", () => inspection);
      c.answer("services_logs", []);
      c.answer("services_statuses", { php: { envId: "e1", serviceId: "php", status: "running", startedAt: new Date().toISOString(), pid: 100 } });
    });
    const cells = row("php").querySelectorAll("td");
    expect(cells[2].textContent).toBe("socket");
    expect(row("php").textContent).toContain("FastCGI · 4 workers · local sockets");
    expect(row("php").textContent).not.toContain(":9000");
    // The other rows keep their ports.
    expect(row("db").querySelectorAll("td")[2].textContent).toBe(":3307");
    fireEvent.contextMenu(row("php"));
    expect(screen.queryByText("Copy port (9000)")).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });

    fireEvent.click(within(row("php")).getByTitle("php: show process details"));
    await flush();
    const tiles = Array.from(dialog().querySelectorAll(".tile-value")).map((t) => t.textContent);
    expect(tiles[3]).toBe("php-0.sock php-1.sock php-2.sock php-3.sock");
    expect(dialog().textContent).not.toContain("isn't listening on any port");
    expect(Array.from(dialog().querySelectorAll(".socket-paths button")).map((b) => b.textContent)).toEqual(sockets);
  });

  it("a worker that listens nowhere is told with the socket it was to listen on", async () => {
    const socket = "/run/user/1000/quarvo-abcdefghijkl/0123456789abcdef/php-0.sock";
    const inspection = {
      status: "running", commands: [], processes: [{ pid: 100, name: "php-cgi", root: true, worker: 0, memoryBytes: 1, cpuPercent: 0, ports: [], sockets: [] }],
      memoryBytes: 1, cpuPercent: 0, listeningPorts: [], listeningSockets: [], recentRestarts: 0, readyPorts: [], readySockets: [socket], dataDir: "/d/php",
    };
    await open("#/env/e1", (c) => {
      c.answer("system_info", { ...SYSTEM, platform: "linux", localSockets: true });
      c.answer("services_inspect", () => inspection);
      c.answer("services_logs", []);
      c.answer("services_statuses", { php: { envId: "e1", serviceId: "php", status: "running", startedAt: new Date().toISOString(), pid: 100 } });
    });
    fireEvent.click(within(row("php")).getByTitle("php: show process details"));
    await flush();
    expect(dialog().textContent).toContain(`The service is running but isn't listening on any port (expected ${socket}).`);
  });
});

const NGINX = { kind: "nginx", label: "Nginx site", path: "/p/shop/.quarvo/nginx/site.conf", relativePath: ".quarvo/nginx/site.conf", language: "nginx", content: "server {\n}\n" };

describe("config tab", () => {
  it("a rejected save stores nothing; Save anyway stores it with errors and keeps the panel", async () => {
    const { core } = await open("#/env/e1?tab=config&service=web", (c) => {
      c.answer("envs_read_config", NGINX);
      c.answer("envs_write_config", (a: { force: boolean }) =>
        a.force
          ? { ok: false, saved: true, output: 'nginx: [emerg] unknown directive "bogus"', restartNeeded: false }
          : { ok: false, saved: false, output: 'nginx: [emerg] unknown directive "bogus"', restartNeeded: false },
      );
    });
    const view = await codeEditor();
    expect(view.state.doc.toString()).toBe("server {\n}\n");
    act(() => view.dispatch({ changes: { from: 0, insert: "bogus;\n" } }));
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect(core.callsOf("envs_write_config")).toEqual([{ envId: "e1", serviceId: "web", content: "bogus;\nserver {\n}\n", force: false }]);
    const panel = () => screen.getByTestId("check-panel");
    expect(panel().textContent).toContain("Nginx rejected this config. Nothing was saved.");
    expect(panel().textContent).toContain('unknown directive "bogus"');
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    fireEvent.click(within(panel()).getByRole("button", { name: "Save anyway" }));
    await flush();
    expect(core.callsOf("envs_write_config")[1]).toMatchObject({ force: true });
    expect(screen.getByText("Saved .quarvo/nginx/site.conf with errors")).toBeTruthy();
    expect(panel().textContent).toMatch(/Nginx rejected this config\.(?! Nothing)/);
    expect(screen.queryByText("Unsaved changes")).toBeNull();
    expect(within(panel()).queryByRole("button", { name: "Save anyway" })).toBeNull();
  });

  it.each([
    ["a passing test shows the tool's own lines", { ok: true, saved: false, output: "nginx: the configuration file syntax is ok\nnginx: configuration file test is successful\n", restartNeeded: false }, "nginx: the configuration file syntax is ok\nnginx: configuration file test is successful\n"],
    ["a passing test with nothing said shows no output", { ok: true, saved: false, output: " \n\t", restartNeeded: false }, null],
    ["a failing test shows the tool's lines", { ok: false, saved: false, output: 'nginx: [emerg] unknown directive "bogus"', restartNeeded: false }, 'nginx: [emerg] unknown directive "bogus"'],
  ])("the check panel: %s", async (_, answer, shown) => {
    await open("#/env/e1?tab=config&service=web", (c) => {
      c.answer("envs_read_config", NGINX);
      c.answer("envs_test_config", answer);
    });
    await codeEditor();
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await flush();
    const panel = screen.getByTestId("check-panel");
    expect(panel.textContent).toContain(answer.ok ? "Configuration is valid" : "Nginx rejected this config.");
    expect(panel.querySelector("pre.check-output")?.textContent ?? null).toBe(shown);
  });

  // Fix it puts the cursor where the server's message points, in the text it checked; from the
  // PHP settings table it opens the source first.
  it.each([
    {
      name: "Nginx names a line: the cursor goes to the directive it quotes",
      route: "web",
      file: { ...NGINX, content: "server {\n    listen 80;\n    bogus_directive on;\n}\n" },
      output: '[emerg] unknown directive "bogus_directive" in .quarvo/nginx/site.conf:3',
      cursor: { line: 3, column: 5 },
    },
    {
      name: "PHP from the settings table: the source opens at the line",
      route: "php",
      file: { ...NGINX, kind: "php", relativePath: ".quarvo/php/overrides.ini", language: "ini", content: "memory_limit = 1G\nfoo = = 1\n" },
      output: "PHP: syntax error, unexpected '=' in .quarvo/php/overrides.ini on line 2",
      cursor: { line: 2, column: 5 },
    },
    {
      name: "a message that names no line of the file: the editor is focused, the cursor stays",
      route: "web",
      file: { ...NGINX, content: "server {\n    listen 80;\n}\n" },
      output: "nginx -t failed",
      cursor: { line: 1, column: 1 },
    },
  ])("Fix it: $name", async ({ route, file, output, cursor }) => {
    await open(`#/env/e1?tab=config&service=${route}`, (c) => {
      c.answer("envs_read_config", file);
      c.answer("envs_php_ini", []);
      c.answer("envs_test_config", { ok: false, saved: false, output, restartNeeded: false });
    });
    if (route === "web") await codeEditor();
    else await flush();
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await flush();
    fireEvent.click(within(screen.getByTestId("check-panel")).getByRole("button", { name: "Fix it" }));
    const view = await codeEditor();
    await act(() => new Promise((r) => setTimeout(r, 50)));
    const head = view.state.selection.main.head;
    const line = view.state.doc.lineAt(head);
    expect({ line: line.number, column: head - line.from + 1 }).toEqual(cursor);
    expect(view.hasFocus).toBe(true);
  });

  it("switching files while dirty asks first; Keep editing stays", async () => {
    await open("#/env/e1?tab=config&service=web", (c) => {
      c.answer("envs_read_config", NGINX);
      c.answer("envs_php_ini", []);
    });
    const view = await codeEditor();
    act(() => view.dispatch({ changes: { from: 0, insert: "# x\n" } }));
    fireEvent.click(screen.getByRole("button", { name: /PHP settings/ }));
    expect(dialog().textContent).toContain("Discard changes to .quarvo/nginx/site.conf?");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Keep editing" }));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(window.location.hash).toBe("#/env/e1?tab=config&service=web");
    fireEvent.click(screen.getByRole("button", { name: /PHP settings/ }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Discard changes" }));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(window.location.hash).toBe("#/env/e1?tab=config&service=php");
  });

  it("the PHP table shows the three sources and writes into the edited text", async () => {
    const ini = (key: string, value: string, source: string, quarvoValue = value, phpDefault = "") => ({ key, value, quarvoValue, phpDefault, source, access: "all" });
    const { core } = await open("#/env/e1?tab=config&service=php", (c) => {
      c.answer("envs_read_config", { ...NGINX, kind: "php", relativePath: ".quarvo/php/overrides.ini", language: "ini", content: "upload_max_filesize = 10M\r\n" });
      c.answer("envs_php_ini", [
        ini("upload_max_filesize", "10M", "overrides", "64M", "2M"),
        ini("memory_limit", "256M", "quarvo", "256M", "128M"),
        ini("max_input_vars", "1000", "php", "1000", "1000"),
        ini("date.timezone", "UTC", "overrides", "", ""),
        // What php-cgi (the FastCGI workers) runs with, from the generated php.ini.
        ini("max_execution_time", "60", "quarvo", "60", "30"),
      ]);
      c.answer("envs_write_config", { ok: true, saved: true, output: "", restartNeeded: false });
    });
    const at = (key: string) => document.querySelector(`.php-row[data-key="${key}"]`) as HTMLElement;
    expect(at("upload_max_filesize").dataset.source).toBe("overrides");
    expect(at("memory_limit").dataset.source).toBe("quarvo");
    expect(at("max_input_vars").dataset.source).toBe("php");
    // Set in the saved file but not in the edited text: the value it falls back to.
    expect(at("date.timezone").dataset.source).toBe("php");
    expect(within(at("max_execution_time")).getByRole("textbox")).toHaveProperty("value", "60");
    expect(at("max_execution_time").querySelector(".badge")!.textContent).toBe("quarvo");
    fireEvent.change(within(at("memory_limit")).getByRole("textbox"), { target: { value: "512M" } });
    fireEvent.click(within(at("upload_max_filesize")).getByRole("button", { name: "Reset to inherited value" }));
    fireEvent.click(within(at("display_errors")).getByRole("switch"));
    expect(at("memory_limit").dataset.source).toBe("overrides");
    fireEvent.change(screen.getByLabelText("Search PHP settings"), { target: { value: "zzz" } });
    expect(screen.getByText("No PHP setting matches “zzz”.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect(core.callsOf("envs_write_config")[0].content).toBe("\r\n; Added by Quarvo\r\nmemory_limit = 512M\r\ndisplay_errors = On\r\n");
  });
});

describe("opening files and addresses", () => {
  // The system can't open what was asked: the opener's sentence, which names the target, is the
  // toast; any other failure is told as the failure to open what the button names.
  const SITE_CONF = "/home/me/projects/shop/.quarvo/nginx/site.conf";
  const cantOpen = (target: string) => `Couldn't open ${target}: No application is registered as handling this file`;
  const blueprint = { id: "wordpress", version: "6.7.1", siteUrl: "https://shop.localhost:8443", adminUrl: "https://shop.localhost:8443/wp-admin/", dbName: "shop", dbUser: "shop", dbPassword: "pw" };
  const editDialogOpen = () => {
    fireEvent.click(within(row("web")).getByRole("button", { name: "Edit" }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Open" }));
  };
  it.each([
    ["the Config tab's Open in editor", "#/env/e1?tab=config&service=web", () => fireEvent.click(screen.getByRole("button", { name: "Open in editor" })), cantOpen(SITE_CONF)],
    ["the Edit dialog's Open", "#/env/e1", editDialogOpen, cantOpen(SITE_CONF)],
    ["the Config tab's Open in editor, for the environment that is gone", "#/env/e1?tab=config&service=web", () => fireEvent.click(screen.getByRole("button", { name: "Open in editor" })), "Environment not found: e1"],
    ["the Settings tab's Open site", "#/env/e1?tab=settings", () => fireEvent.click(screen.getByRole("button", { name: "Open site" })), cantOpen(blueprint.siteUrl)],
    ["the Settings tab's Open admin", "#/env/e1?tab=settings", () => fireEvent.click(screen.getByRole("button", { name: "Open admin" })), cantOpen(blueprint.adminUrl)],
  ])("%s", async (_, hash, click, failure) => {
    const { stores } = await open(
      hash,
      (c) => {
        c.answer("envs_read_config", { ...NGINX, path: SITE_CONF });
        c.answer("envs_open_config", () => Promise.reject(failure));
        c.answer("shell:opener.openUrl", () => Promise.reject(failure));
      },
      { ...shop(), blueprint },
    );
    if (hash.includes("tab=config")) await codeEditor();
    click();
    await flush();
    const told = failure.startsWith("Couldn't open") ? failure : `Couldn't open .quarvo/nginx/site.conf: ${failure}`;
    expect(stores.toastStore.getState().toasts.map((t) => t.msg)).toEqual([told]);
  });
});

describe("the data folder in the process details", () => {
  it.each([
    ["shown in the file manager: no toast", () => null, []],
    ["a folder that isn't there yet: why", () => Promise.reject("Couldn't show /d/php in its folder: it doesn't exist."), ["The data folder does not exist yet. It is created when the service first starts."]],
    ["any other failure: the shell's sentence", () => Promise.reject("Couldn't show /d/php in its folder: No application knows how to open it."), ["Couldn't show /d/php in its folder: No application knows how to open it."]],
  ])("%s", async (_, reveal, toasts) => {
    const { core, stores } = await open("#/env/e1", (c) => {
      c.answer("services_inspect", { status: "stopped", commands: [], processes: [], memoryBytes: 0, cpuPercent: 0, listeningPorts: [], recentRestarts: 0, readyPorts: [], dataDir: "/d/php" });
      c.answer("services_logs", []);
      c.answer("shell:opener.revealItem", reveal);
    });
    fireEvent.click(within(row("php")).getByTitle("php: show process details"));
    await flush();
    fireEvent.click(within(dialog()).getByRole("button", { name: "Show in file explorer" }));
    await flush();
    expect(core.callsOf("shell:opener.revealItem")).toEqual([{ path: "/d/php" }]);
    expect(stores.toastStore.getState().toasts.map((t) => t.msg)).toEqual(toasts);
  });
});

describe("extensions, variables and settings", () => {
  it("lists the build's names lower-cased, a chosen missing one, and saves the sorted set", async () => {
    const env = shop();
    env.services[1] = { ...env.services[1], php: { mode: "fastcgi", workers: 4, extensions: ["intl", "xdebug"], ini: {} } };
    const { core } = await open("#/env/e1?tab=config&service=php%23ext", (c) => {
      c.answer("packages_php_extensions", ["INTL", "Sodium", "opcache", "gd"]);
      c.answer("envs_update_service", env);
      c.answer("envs_read_config", NGINX);
    }, env);
    const ext = (n: string) => document.querySelector(`.ext-row[data-ext="${n}"]`) as HTMLElement;
    expect(Array.from(document.querySelectorAll(".ext-row")).map((r) => (r as HTMLElement).dataset.ext)).toEqual(["gd", "intl", "opcache", "sodium", "xdebug"]);
    expect(ext("xdebug").textContent).toContain("Not in this PHP build, so it is skipped when PHP starts");
    expect(ext("xdebug").textContent).toContain("missing");
    fireEvent.click(within(ext("gd")).getByRole("checkbox"));
    expect(ext("gd").textContent).toContain("will enable");
    expect(screen.getByText(/· unsaved changes/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect((core.callsOf("envs_update_service")[0].patch as { php: { extensions: string[] } }).php.extensions).toEqual(["gd", "intl", "xdebug"]);
    expect(screen.getByText("Extensions saved")).toBeTruthy();
  });

  it("saves the variables as built from the rows, and only when they differ", async () => {
    const env = { ...shop(), envVars: { A: "1" } };
    const { core } = await open("#/env/e1?tab=env", (c) => c.answer("envs_update", env), env);
    const save = () => screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Add variable" }));
    expect(save().disabled).toBe(true);
    const keys = () => screen.getAllByLabelText("Key") as HTMLInputElement[];
    const values = () => screen.getAllByLabelText("Value") as HTMLInputElement[];
    // What the user types next goes into the new row's key.
    expect(document.activeElement).toBe(keys()[1]);
    fireEvent.click(screen.getByRole("button", { name: "Add variable" }));
    expect(document.activeElement).toBe(keys()[2]);
    fireEvent.click(screen.getAllByRole("button", { name: "Remove variable" })[2]);
    fireEvent.change(keys()[1], { target: { value: " A " } });
    fireEvent.change(values()[1], { target: { value: " 2 " } });
    expect(save().disabled).toBe(false);
    fireEvent.click(save());
    await flush();
    expect(core.callsOf("envs_update")).toEqual([{ envId: "e1", patch: { envVars: { A: " 2 " } } }]);
    expect(screen.getByText("Environment variables saved")).toBeTruthy();
    expect(screen.getByText("mysql://root@127.0.0.1:3307")).toBeTruthy();
  });

  it("shows a database's string with its superuser's password hidden and copies it whole", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const password = "0123456789abcdef0123456789abcdef";
    let started = false;
    const { core } = await open("#/env/e1?tab=env", (c) =>
      c.answer("services_database_login", () => (started ? { user: "root", password } : { user: "root" })),
    );
    // Not started since it was added: no password yet, which the row says, and Copy waits.
    const before = screen.getByText("mysql://root@127.0.0.1:3307").closest("tr") as HTMLElement;
    expect(within(before).getByText("The password is made at the service's first start. Start it once to copy the whole string.")).toBeTruthy();
    expect((within(before).getByRole("button", { name: "Copy" }) as HTMLButtonElement).disabled).toBe(true);
    expect(core.callsOf("services_database_login")).toEqual([{ envId: "e1", serviceId: "db" }]);
    // Its first start gives it one, which the string then carries.
    started = true;
    act(() => core.emit("ev:serviceStatus", { envId: "e1", serviceId: "db", status: "running" }));
    await flush();
    const shown = `mysql://root:${"•".repeat(16)}@127.0.0.1:3307`;
    const row = screen.getByText(shown).closest("tr") as HTMLElement;
    expect(document.body.textContent).not.toContain(password);
    expect(within(row).queryByText(/first start/)).toBeNull();
    fireEvent.click(within(row).getByRole("button", { name: "Copy" }));
    await flush();
    expect(writeText).toHaveBeenCalledWith(`mysql://root:${password}@127.0.0.1:3307`);
  });

  it("a database's login that can't be read is told under its string, and Copy waits", async () => {
    await open("#/env/e1?tab=env", (c) => c.answer("services_database_login", () => Promise.reject("Cannot read /d/data/e1/db/password: Permission denied (os error 13)")));
    const row = screen.getByText("mysql://root@127.0.0.1:3307").closest("tr") as HTMLElement;
    expect(within(row).getByText("Couldn't read its password: Cannot read /d/data/e1/db/password: Permission denied (os error 13)")).toBeTruthy();
    expect((within(row).getByRole("button", { name: "Copy" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("refuses a variable name an environment can't hold, with a sentence under it, and saves once it is mended", async () => {
    const { core } = await open("#/env/e1?tab=env", (c) => c.answer("envs_update", shop()));
    fireEvent.click(screen.getByRole("button", { name: "Add variable" }));
    const key = screen.getByLabelText("Key") as HTMLInputElement;
    fireEvent.change(key, { target: { value: "a=b" } });
    expect(screen.queryByText(/can't be a variable name/)).toBeNull(); // not before a save was tried
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect(core.callsOf("envs_update")).toEqual([]);
    expect(screen.getByText(`a=b can't be a variable name: a name can't hold "=".`)).toBeTruthy();
    expect(key.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(key, { target: { value: "==" } });
    expect(screen.getByText(`== can't be a variable name: a name can't hold "=".`)).toBeTruthy();
    // Names a process environment carries, though no shell takes them as its own.
    fireEvent.change(key, { target: { value: "my-var.1" } });
    expect(screen.queryByText(/variable name/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect(core.callsOf("envs_update")).toEqual([{ envId: "e1", patch: { envVars: { "my-var.1": "" } } }]);
  });

  it("typed variables hold the tab: switching asks to discard, Keep editing keeps them, Discard leaves", async () => {
    await open("#/env/e1?tab=env");
    fireEvent.click(screen.getByRole("button", { name: "Add variable" }));
    fireEvent.change(screen.getByLabelText("Key"), { target: { value: "API_KEY" } });
    const logsTab = () => screen.getAllByRole("tab").find((t) => t.textContent === "Logs")!;
    fireEvent.click(logsTab());
    expect(within(dialog()).getByRole("heading").textContent).toBe("Discard changes to Environment variables?");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Keep editing" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((screen.getByLabelText("Key") as HTMLInputElement).value).toBe("API_KEY");
    fireEvent.click(logsTab());
    fireEvent.click(within(dialog()).getByRole("button", { name: "Discard changes" }));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(window.location.hash).toBe("#/env/e1?tab=logs");
    expect(screen.queryByLabelText("Key")).toBeNull();
    // Back on the tab, the saved variables show and nothing guards any more.
    fireEvent.click(screen.getAllByRole("tab").find((t) => t.textContent?.startsWith("Environment"))!);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(screen.getByText("No variables defined.")).toBeTruthy();
    fireEvent.click(logsTab());
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("renames, and deletes with or without the project files, leaving the page", async () => {
    const { core } = await open("#/env/e1?tab=settings", (c) => {
      c.answer("envs_update", shop());
      c.answer("envs_remove", null);
    });
    const rename = within(document.querySelector(".inline-form") as HTMLElement).getByRole("button", { name: "Save" }) as HTMLButtonElement;
    const field = screen.getByLabelText("Name");
    fireEvent.change(field, { target: { value: "  Shop " } });
    expect(rename.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "Store" } });
    fireEvent.submit(field.closest("form")!);
    await flush();
    expect(core.callsOf("envs_update")).toEqual([{ envId: "e1", patch: { name: "Store" } }]);
    fireEvent.click(screen.getByRole("button", { name: "Delete environment" }));
    fireEvent.click(within(dialog()).getByRole("switch", { name: "Also delete project files" }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete environment" }));
    expect(within(dialog()).getByRole("switch").getAttribute("aria-checked")).toBe("false");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Delete environment" }));
    await flush();
    expect(core.callsOf("envs_remove")).toEqual([{ envId: "e1", deleteFiles: false }]);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(window.location.hash).toBe("#/");
  });
});
