import { describe, expect, it } from "vitest";
import type { BlueprintRun, CatalogEntry, ServiceState, SystemInfo, Settings } from "../api/types";
import { environment, service, SETTINGS, status, SYSTEM } from "../test/fakeCore";
import { activeRuns, blueprintSummary, compareVersions, countsText, envState, envUrl, errorText, openFailureText, phpPackagesFor, proxyTarget, serviceCounts, stepProgress, stripScheme } from "./rules";

describe("envState", () => {
  const withStates = (...states: (ServiceState | undefined)[]) => {
    const services = states.map((_, i) => service("e", `s${i}`, `svc${i}`, 8000 + i));
    const env = environment("e", "Env", services);
    const map = Object.fromEntries(states.flatMap((s, i) => (s ? [[`s${i}`, status("e", `s${i}`, s)]] : [])));
    return envState(env, map);
  };
  it.each([
    [[], "stopped"],
    [["running"], "running"],
    [["running", "running"], "running"],
    [["running", "stopped"], "partial"],
    [["starting"], "partial"],
    [["stopping"], "stopped"],
    [["stopping", "running"], "partial"],
    [["error", "running"], "error"],
    [["stopped", "error"], "error"],
    [["running", undefined], "partial"],
    [[undefined, undefined], "stopped"],
  ] as [(ServiceState | undefined)[], string][])("%j gives %s", (states, expected) => {
    expect(withStates(...states)).toBe(expected);
  });
});

describe("serviceCounts and countsText", () => {
  // Two environments: their services' statuses by name, missing ones stopped.
  const count = (a: (ServiceState | undefined)[], b: (ServiceState | undefined)[], extra: Record<string, ServiceState> = {}) => {
    const envs = [a, b].map((states, e) => environment(`e${e}`, `Env ${e}`, states.map((_, i) => service(`e${e}`, `e${e}s${i}`, `svc${i}`, 8000 + i))));
    const map: Record<string, ReturnType<typeof status>> = {};
    [a, b].forEach((states, e) => states.forEach((s, i) => s && (map[`e${e}s${i}`] = status(`e${e}`, `e${e}s${i}`, s))));
    for (const [id, s] of Object.entries(extra)) map[id] = status("gone", id, s);
    const counts = serviceCounts(envs, map);
    const text = countsText(counts);
    return [counts, [text.running, text.failed]];
  };
  it.each([
    ["nothing", [], [], {}, { running: 0, failed: 0, total: 0 }, ["0 of 0 services running", null]],
    ["one running service", ["running"], [], {}, { running: 1, failed: 0, total: 1 }, ["1 of 1 service running", null]],
    ["every service of an environment failed", ["error", "error", "error"], [], {}, { running: 0, failed: 3, total: 3 }, ["0 of 3 services running", "3 failed"]],
    ["across environments, starting and stopping count as neither", ["running", "starting"], ["stopping", "error", undefined], {}, { running: 1, failed: 1, total: 5 }, ["1 of 5 services running", "1 failed"]],
    ["statuses of services that are gone count nowhere", ["stopped"], [], { old: "running", older: "error" }, { running: 0, failed: 0, total: 1 }, ["0 of 1 service running", null]],
  ] as [string, (ServiceState | undefined)[], (ServiceState | undefined)[], Record<string, ServiceState>, object, (string | null)[]][])(
    "%s",
    (_, a, b, extra, counts, text) => {
      expect(count(a, b, extra)).toEqual([counts, text]);
    },
  );
});

describe("proxyTarget and envUrl", () => {
  const sys = (p: Partial<SystemInfo>) => ({ ...SYSTEM, ...p });
  const set = (p: Partial<Settings>) => ({ ...SETTINGS, ...p });
  it.each([
    ["http through the bound proxy port", sys({ proxyPort: 8081 }), set({}), "http://shop.localhost:8081"],
    ["https when the listener runs and is enabled", sys({ httpsRunning: true, httpsPort: 8444 }), set({ httpsEnabled: true }), "https://shop.localhost:8444"],
    ["http when https runs but the setting is off", sys({ httpsRunning: true }), set({ httpsEnabled: false }), "http://shop.localhost:8080"],
    ["https on 443 has no port", sys({ httpsRunning: true, httpsPort: 443 }), set({ httpsEnabled: true }), "https://shop.localhost"],
    ["http on 80 has no port", sys({ proxyPort: 80 }), set({}), "http://shop.localhost"],
    ["https with settings not loaded yet counts as enabled", sys({ httpsRunning: true, httpsPort: 9443 }), null, "https://shop.localhost:9443"],
    ["the setting's port before the system is known", null, set({ proxyPort: 9090 }), "http://shop.localhost:9090"],
    ["8080 when nothing is known", null, null, "http://shop.localhost:8080"],
  ] as [string, SystemInfo | null, Settings | null, string][])("%s", (_, system, settings, url) => {
    expect(envUrl("shop.localhost", proxyTarget(system, settings))).toBe(url);
  });

  it("strips the scheme for display", () => {
    expect(stripScheme("https://a.localhost:8443")).toBe("a.localhost:8443");
    expect(stripScheme("http://a.localhost")).toBe("a.localhost");
    expect(stripScheme("a.localhost")).toBe("a.localhost");
  });
});

describe("compareVersions", () => {
  it.each([
    ["8.3.12", "8.3.9", 1],
    ["8.3", "8.3.0", 0],
    ["10.0", "9.9.9", 1],
    ["1.2.3-2", "1.2.3-10", -1],
    ["v2", "1", -1], // "v2" does not start with digits: it reads as 0
    ["2.0b", "2.0", 0],
    ["", "0", 0],
    ["11.4.3", "11.4.3", 0],
  ])("%s against %s is %i", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
    expect(Math.sign(compareVersions(b, a))).toBe(-sign || 0);
  });
});

describe("errorText", () => {
  it.each([
    [new Error("boom"), undefined, "boom"],
    ["Environment not found: x", undefined, "Environment not found: x"],
    [{ code: 1 }, undefined, "Unknown error"],
    [null, "Install failed", "Install failed"],
  ])("%j gives its text", (err, fallback, text) => {
    expect(errorText(err, fallback)).toBe(text);
  });
});

describe("openFailureText", () => {
  const OPENER = "Couldn't open /home/me/projects/shop/.quarvo/nginx/site.conf: No application is registered as handling this file";
  it.each([
    ["the opener's own sentence, as it is", OPENER, OPENER],
    ["the opener's sentence as an Error", new Error(OPENER), OPENER],
    ["another failure, as the open's", "Environment not found: e1", "Couldn't open site.conf: Environment not found: e1"],
    ["a sentence that only mentions opening", "Cannot open the log: denied", "Couldn't open site.conf: Cannot open the log: denied"],
    ["no text at all", { code: 1 }, "Couldn't open site.conf: Unknown error"],
  ])("%s", (_, err, text) => expect(openFailureText("site.conf", err)).toBe(text));
});

describe("packages for a blueprint", () => {
  const php = (version: string) => ({ id: `php-${version}`, kind: "php", version }) as CatalogEntry;
  const catalog = [php("8.1.30"), php("8.3.12"), php("7.4.33"), php("8.4.1"), php("8.2.24"), { ...php("9.0"), kind: "node" } as CatalogEntry];
  it("keeps the PHP versions in range, newest first", () => {
    expect(phpPackagesFor(catalog, { phpMin: "8.1", phpMax: "8.4" }).map((e) => e.version)).toEqual(["8.3.12", "8.2.24", "8.1.30"]);
    expect(phpPackagesFor(catalog, { phpMin: "8.2", phpMax: null }).map((e) => e.version)).toEqual(["8.4.1", "8.3.12", "8.2.24"]);
  });
  it("sums a blueprint up in one line", () => {
    expect(blueprintSummary({ phpMin: "8.1", databases: ["mysql", "postgres"] })).toBe("Nginx/Apache · PHP 8.1+ · MariaDB/PostgreSQL");
  });
});

describe("runs", () => {
  const run = (id: string, status: BlueprintRun["status"], startedAt: string, steps: BlueprintRun["steps"] = []): BlueprintRun => ({
    id, blueprint: "wordpress", name: id, status, startedAt, steps,
  });
  const step = (label: string, s: BlueprintRun["steps"][number]["status"]) => ({ id: label, label, status: s });

  it.each([
    ["the running step", [step("a", "done"), step("b", "running"), step("c", "pending")], 2, "b"],
    ["the failed step", [step("a", "done"), step("b", "failed"), step("c", "pending")], 2, "b"],
    ["the first pending step", [step("a", "done"), step("b", "skipped"), step("c", "pending")], 3, "c"],
    ["the last step when all are done", [step("a", "done"), step("b", "done")], 2, "b"],
  ] as const)("step progress shows %s", (_, steps, n, label) => {
    const p = stepProgress({ steps: [...steps] });
    expect([p.n, p.total, p.step?.label]).toEqual([n, steps.length, label]);
  });

  it("lists running and undismissed failed runs, newest first", () => {
    const runs = {
      a: run("a", "running", "2025-01-01T10:00:00.000Z"),
      b: run("b", "failed", "2025-01-01T11:00:00.000Z"),
      c: run("c", "failed", "2025-01-01T12:00:00.000Z"),
      d: run("d", "succeeded", "2025-01-01T13:00:00.000Z"),
    };
    expect(activeRuns(runs, { c: true }).map((r) => r.id)).toEqual(["b", "a"]);
  });
});
