import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BlueprintLogLine, BlueprintRun, ServiceLogLine } from "../api/types";
import { environment, installFakeCore, service, settle, status, SYSTEM, type FakeCore } from "../test/fakeCore";
import { freshStores } from "../test/fresh";

let core: FakeCore;
let s: Awaited<ReturnType<typeof freshStores>>;

beforeEach(async () => {
  core = installFakeCore();
  s = await freshStores();
});
afterEach(() => vi.useRealTimers());

const line = (serviceId: string, n: number): ServiceLogLine => ({ serviceId, envId: "e", ts: n, stream: "stdout", text: `line ${n}`, seq: n });
const run = (id: string, p: Partial<BlueprintRun> = {}): BlueprintRun => ({
  id, blueprint: "laravel", name: "Site", status: "running", steps: [], startedAt: "2025-01-01T00:00:00.000Z", ...p,
});

describe("init", () => {
  it("loads the seven lists at once and then becomes ready", async () => {
    const env = environment("e1", "Shop", [service("e1", "s1", "web", 8000)]);
    core.answer("envs_list", [env]);
    core.answer("services_statuses", { s1: status("e1", "s1", "running") });
    await s.appStore.getState().init();
    const st = s.appStore.getState();
    expect(st.ready).toBe(true);
    expect(st.envs).toEqual([env]);
    expect(st.states.s1.status).toBe("running");
    expect(st.system?.version).toBe("0.1.2");
    const first = core.calls.slice(0, 7).map((c) => c.cmd).sort();
    expect(first).toEqual(["envs_list", "packages_catalog", "packages_installed", "services_statuses", "system_get_settings", "system_info", "templates_list"]);
    await settle();
    expect(core.calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(["blueprints_list", "blueprints_runs", "tools_phpmyadmin_status", "tools_mail_status", "system_https_status"]));
  });

  it("subscribes each event once however often it runs", async () => {
    await s.appStore.getState().init();
    await s.appStore.getState().init();
    expect([...core.listenCalls].sort()).toEqual([
      "ev:blueprintLog", "ev:blueprintRun", "ev:envsChanged", "ev:installProgress", "ev:serviceLog", "ev:serviceStatus",
    ]);
  });

  it("rejects and stays not ready when a first load fails", async () => {
    core.answer("services_statuses", () => Promise.reject("services_statuses isn't available in this build yet."));
    await expect(s.appStore.getState().init()).rejects.toBe("services_statuses isn't available in this build yet.");
    expect(s.appStore.getState().ready).toBe(false);
  });

  // The core's listeners come up beside the page's first load.
  it("follows a proxy that was not up yet at the first load until it runs, and then asks no more", async () => {
    vi.useFakeTimers();
    let up = false;
    core.answer("system_info", () => ({ ...SYSTEM, proxyRunning: up }));
    await s.appStore.getState().init();
    expect(s.appStore.getState().system?.proxyRunning).toBe(false);
    await vi.advanceTimersByTimeAsync(1_200);
    expect(s.appStore.getState().system?.proxyRunning).toBe(false);
    up = true;
    await vi.advanceTimersByTimeAsync(600);
    expect(s.appStore.getState().system?.proxyRunning).toBe(true);
    const asked = core.calls.filter((c) => c.cmd === "system_info").length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(core.calls.filter((c) => c.cmd === "system_info").length).toBe(asked);
  });

  it("stops asking after the start's time when the proxy stays off", async () => {
    vi.useFakeTimers();
    core.answer("system_info", () => ({ ...SYSTEM, proxyRunning: false }));
    await s.appStore.getState().init();
    await vi.advanceTimersByTimeAsync(16_000);
    const asked = core.calls.filter((c) => c.cmd === "system_info").length;
    expect(asked).toBeGreaterThan(10);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(core.calls.filter((c) => c.cmd === "system_info").length).toBe(asked);
    expect(s.appStore.getState().system?.proxyRunning).toBe(false);
  });

  it("is not held up by the lists it refreshes afterwards", async () => {
    core.answer("blueprints_list", () => Promise.reject("blueprints_list isn't available in this build yet."));
    core.answer("tools_mail_status", () => Promise.reject("tools_mail_status isn't available in this build yet."));
    await s.appStore.getState().init();
    await settle();
    expect(s.appStore.getState().ready).toBe(true);
    expect(s.appStore.getState().mail).toBeNull();
  });
});

describe("events", () => {
  beforeEach(async () => {
    await s.appStore.getState().init();
  });

  it("a status event replaces that service's record", () => {
    core.emit("ev:serviceStatus", status("e", "s1", "starting"));
    core.emit("ev:serviceStatus", status("e", "s2", "running"));
    core.emit("ev:serviceStatus", { ...status("e", "s1", "error"), error: "Port 8000 is in use" });
    expect(s.appStore.getState().states).toEqual({
      s1: { ...status("e", "s1", "error"), error: "Port 8000 is in use" },
      s2: status("e", "s2", "running"),
    });
  });

  it("keeps the newest 2000 log lines of each service", () => {
    for (let i = 1; i <= 2001; i++) core.emit("ev:serviceLog", line("s1", i));
    core.emit("ev:serviceLog", line("s2", 1));
    const logs = s.appStore.getState().logs;
    expect(logs.s1).toHaveLength(2000);
    expect(logs.s1[0].ts).toBe(2);
    expect(logs.s1[1999].ts).toBe(2001);
    expect(logs.s2).toHaveLength(1);
  });

  it("keeps the newest 2000 log lines of each run", () => {
    for (let i = 1; i <= 2500; i++) core.emit("ev:blueprintLog", { runId: "r", ts: i, stream: "system", text: "x", seq: i } satisfies BlueprintLogLine);
    const lines = s.appStore.getState().runLogs.r;
    expect([lines.length, lines[0].ts, lines[1999].ts]).toEqual([2000, 501, 2500]);
  });

  it("re-reads the environments on ev:envsChanged", async () => {
    core.answer("envs_list", [environment("e9", "New")]);
    core.emit("ev:envsChanged", null);
    await settle();
    expect(s.appStore.getState().envs.map((e) => e.id)).toEqual(["e9"]);
  });

  it.each([
    ["done", 1200],
    ["error", 6000],
  ] as const)("an install entry that ends in %s stays %i ms and refreshes the installed list once", async (phase, ms) => {
    vi.useFakeTimers();
    const before = core.callsOf("packages_installed").length;
    core.emit("ev:installProgress", { catalogId: "php-8.3", phase: "downloading", received: 10, total: 100 });
    expect(s.appStore.getState().installs["php-8.3"].phase).toBe("downloading");
    core.emit("ev:installProgress", { catalogId: "php-8.3", phase, received: 100, total: 100, ...(phase === "error" ? { error: "Download failed: x" } : {}) });
    expect(core.callsOf("packages_installed").length - before).toBe(1);
    vi.advanceTimersByTime(ms - 1);
    expect(s.appStore.getState().installs["php-8.3"]?.phase).toBe(phase);
    vi.advanceTimersByTime(1);
    expect(s.appStore.getState().installs["php-8.3"]).toBeUndefined();
  });

  it("the expiry of a finished install removes whatever entry is there by then", () => {
    vi.useFakeTimers();
    core.emit("ev:installProgress", { catalogId: "php-8.3", phase: "done", received: 1, total: 1 });
    vi.advanceTimersByTime(500);
    core.emit("ev:installProgress", { catalogId: "php-8.3", phase: "downloading", received: 0, total: null });
    vi.advanceTimersByTime(700);
    expect(s.appStore.getState().installs["php-8.3"]).toBeUndefined();
  });
});

describe("runs", () => {
  it.each([
    ["gets its environment for the first time", run("r", { envId: "e" }), run("r"), 1],
    ["is seen for the first time with an environment", run("r", { envId: "e" }), undefined, 1],
    ["just succeeded", run("r", { envId: "e", status: "succeeded" }), run("r", { envId: "e" }), 1],
    ["is still running with its known environment", run("r", { envId: "e" }), run("r", { envId: "e" }), 0],
    ["succeeded again", run("r", { envId: "e", status: "succeeded" }), run("r", { envId: "e", status: "succeeded" }), 0],
  ])("a run event re-reads the environments when the run %s", async (_, next, prev, reads) => {
    if (prev) s.appStore.setState({ runs: { r: prev } });
    s.appStore.getState().upsertRun(next);
    await settle();
    expect(s.appStore.getState().runs.r).toEqual(next);
    expect(core.callsOf("envs_list")).toHaveLength(reads);
  });

  it.each([
    ["no copy is stored", undefined, "none", "running", "running"],
    ["the failed copy it retried is stored", "failed", "same", "running", "running"],
    ["the retry's own failure came by event before its answer", "failed", "other", "running", "failed"],
    ["a create's failure came by event before its answer", "failed", "none", "running", "failed"],
    ["a newer copy already came by event", "succeeded", "other", "running", "succeeded"],
    ["the stored copy runs", "running", "same", "failed", "running"],
  ] as const)("seedRun's answer when %s: %s", (_, stored, basis, answered, kept) => {
    if (stored) s.appStore.setState({ runs: { r: run("r", { status: stored }) } });
    const sent = basis === "same" ? s.appStore.getState().runs.r : basis === "other" ? run("r", { status: "failed" }) : undefined;
    s.appStore.getState().seedRun(run("r", { status: answered }), sent);
    expect(s.appStore.getState().runs.r.status).toBe(kept);
  });

  // A view reads the log and follows its events. The core's log holds lines 1 to `logged` when
  // it answers (the newest `window` of them are answered); each line's event comes before the
  // read is sent, while it is on its way, or after its answer, in the order given.
  describe.each([
    ["a run's log", "ev:blueprintLog", "blueprints_logs", (seq: number) => ({ runId: "r", ts: 100 + Math.floor(seq / 3), stream: "stdout", text: `line ${seq}`, seq }), () => s.appStore.getState().loadRunLogs("r"), () => s.appStore.getState().runLogs.r],
    ["a service's log", "ev:serviceLog", "services_logs", (seq: number) => ({ serviceId: "s", envId: "e", ts: 100 + Math.floor(seq / 3), stream: "stdout", text: `line ${seq}`, seq }), () => s.appStore.getState().loadLogs("s"), () => s.appStore.getState().logs.s],
  ] as const)("%s read while its events arrive", (_, event, command, make, read, held) => {
    beforeEach(async () => {
      await s.appStore.getState().init();
    });
    it.each([
      ["every event before the read", 6, 6, [1, 2, 3, 4, 5, 6], [], []],
      ["every event after the answer, late copies of answered lines", 4, 4, [], [], [1, 2, 3, 4, 5, 6]],
      ["before, while and after, lines logged meanwhile too", 5, 5, [1, 2], [3, 4, 5, 6], [4, 5, 6, 7]],
      ["events out of their order", 4, 4, [2], [1, 5], [3, 4, 6]],
      ["lines with equal times, each once", 6, 6, [3, 4, 5], [6], [1, 2, 3, 7, 8]],
      ["the answer holds only the newest lines; older ones held stay", 6, 3, [1, 2, 3], [], [7]],
    ] as [string, number, number, number[], number[], number[]][])("%s", async (_, logged, window, before, during, after) => {
      for (const n of before) core.emit(event, make(n));
      let answer!: () => void;
      core.answer(command, () => new Promise((resolve) => (answer = () => resolve(Array.from({ length: window }, (_, i) => make(logged - window + 1 + i))))));
      const reading = read();
      for (const n of during) core.emit(event, make(n));
      answer();
      await reading;
      for (const n of after) core.emit(event, make(n));
      const all = [...new Set([...before, ...during, ...after, ...Array.from({ length: window }, (_, i) => logged - window + 1 + i)])].sort((a, b) => a - b);
      expect(held().map((l) => l.seq)).toEqual(all);
      expect(held().map((l) => l.text)).toEqual(all.map((n) => `line ${n}`));
    });
  });

  it("keeps runs it already knows when the list is fetched again", async () => {
    s.appStore.setState({ runs: { r: run("r", { status: "failed" }) } });
    core.answer("blueprints_runs", [run("r"), run("q")]);
    await s.appStore.getState().refreshBlueprints();
    expect(s.appStore.getState().runs.r.status).toBe("failed");
    expect(s.appStore.getState().runs.q).toBeDefined();
  });
});

describe("tool status", () => {
  const pma = { installed: true, running: false, url: "http://phpmyadmin.localhost:8080/", catalogId: "phpmyadmin-5.2", phpCatalogId: "php-8.3", error: null };

  it("leaves an equal phpMyAdmin record untouched and stores a changed one", async () => {
    core.answer("tools_phpmyadmin_status", () => ({ ...pma }));
    await s.appStore.getState().refreshPma();
    const first = s.appStore.getState().pma;
    await s.appStore.getState().refreshPma();
    expect(s.appStore.getState().pma).toBe(first);
    core.answer("tools_phpmyadmin_status", () => ({ ...pma, running: true }));
    await s.appStore.getState().refreshPma();
    expect(s.appStore.getState().pma?.running).toBe(true);
  });

  it("keeps the last mail status when a poll fails", async () => {
    await s.appStore.getState().refreshMail();
    const known = s.appStore.getState().mail;
    core.answer("tools_mail_status", () => Promise.reject("boom"));
    await s.appStore.getState().refreshMail();
    expect(s.appStore.getState().mail).toBe(known);
  });

  it("enabling HTTPS stores the answer and re-reads the system even when it fails", async () => {
    core.answer("system_enable_https", () => Promise.reject("Couldn't add the certificate to your trusted roots."));
    await expect(s.appStore.getState().enableHttps()).rejects.toBe("Couldn't add the certificate to your trusted roots.");
    expect(core.callsOf("system_info")).toHaveLength(1);
    core.answer("system_enable_https", { enabled: true, port: 8443, running: true, caInstalled: true });
    await expect(s.appStore.getState().enableHttps()).resolves.toMatchObject({ running: true });
    expect(s.appStore.getState().https?.running).toBe(true);
  });
});

describe("service logs", () => {
  it("loads the newest 2000 lines and clears them through the core", async () => {
    core.answer("services_logs", [line("s1", 1)]);
    core.answer("services_clear_logs", null);
    await s.appStore.getState().loadLogs("s1");
    expect(core.callsOf("services_logs")).toEqual([{ serviceId: "s1", limit: 2000 }]);
    expect(s.appStore.getState().logs.s1).toHaveLength(1);
    await s.appStore.getState().clearLogs("s1");
    expect(s.appStore.getState().logs.s1).toEqual([]);
  });
});
