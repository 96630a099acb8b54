import { describe, expect, it } from "vitest";
import type { BlueprintLogLine, BlueprintRun, BlueprintStep } from "../api/types";
import { bannerRun, bulletCount, failureHeading, logWindow, looksLikeCode, resultRows, runTitle } from "./runView";
import { stepProgress } from "./rules";

const step = (id: string, status: BlueprintStep["status"], label = id): BlueprintStep => ({ id, label, status });
const run = (p: Partial<BlueprintRun> = {}): BlueprintRun => ({
  id: "r", blueprint: "wordpress", name: "Press", status: "running", steps: [], startedAt: "2025-01-01T00:00:00.000Z", ...p,
});

describe("run view rules", () => {
  it.each([
    ["not in the store yet", undefined, "Setting up"],
    ["running", run(), "Setting up Press (WordPress)"],
    ["failed", run({ status: "failed", blueprint: "drupal" }), "Drupal setup of Press failed"],
    ["succeeded", run({ status: "succeeded" }), "Press is ready"],
  ])("titles a run that is %s", (_, r, title) => {
    expect(runTitle(r)).toBe(title);
  });

  it.each([
    ["names the first failed step", [step("a", "done"), step("b", "failed", "Create the database"), step("c", "failed")], 'Setup stopped at "Create the database".'],
    ["has no step to name when none failed", [step("a", "done"), step("b", "pending")], "Setup stopped."],
  ])("the failure heading %s", (_, steps, heading) => {
    expect(failureHeading({ steps })).toBe(heading);
  });

  it.each([
    ["the first running step", [step("a", "done"), step("b", "running"), step("c", "pending")], 2, "b"],
    ["a failed step before a pending one", [step("a", "done"), step("b", "failed"), step("c", "pending")], 2, "b"],
    ["the first pending step between two runs", [step("a", "done"), step("b", "pending"), step("c", "pending")], 2, "b"],
    ["the last step when all are done but the run still runs", [step("a", "done"), step("b", "skipped"), step("c", "done")], 3, "c"],
  ])("step progress reads %s", (_, steps, n, id) => {
    const p = stepProgress({ steps });
    expect([p.n, p.total, p.step?.id]).toEqual([n, steps.length, id]);
  });

  it.each([
    ["/srv/sites/press/public", true],
    ["C:\\Quarvo\\projects\\press", true],
    ["8.3.12", true],
    ["v2.11.0", true],
    ["wp-cli.phar", true],
    ["8.3 and Nginx 1.27 ready", true],
    ["PHP 8.3, Nginx 1.27 ready", false],
    ["Database press created", false],
    ["v8 engine", false],
  ])("the detail %j is set as code: %s", (detail, code) => {
    expect(looksLikeCode(detail)).toBe(code);
  });

  it.each([
    ["x".repeat(30), 16],
    ["x".repeat(5), 8],
    ["x".repeat(12), 12],
    ["", 8],
  ])("a secret of %j length shows %i bullets", (value, n) => {
    expect(bulletCount(value)).toBe(n);
  });

  it("draws the last 300 of however many lines the store holds", () => {
    const lines: BlueprintLogLine[] = Array.from({ length: 2000 }, (_, i) => ({ runId: "r", ts: i, stream: "stdout", text: `line ${i}`, seq: i + 1 }));
    const shown = logWindow(lines);
    expect([shown.length, shown[0].text, shown[299].text]).toEqual([300, "line 1700", "line 1999"]);
    expect(logWindow(lines.slice(0, 12))).toHaveLength(12);
    expect(logWindow(undefined)).toEqual([]);
  });

  it("the banner follows the environment's newest running or failed run", () => {
    const runs = {
      old: run({ id: "old", envId: "e", status: "failed", startedAt: "2025-01-01T10:00:00.000Z" }),
      done: run({ id: "done", envId: "e", status: "succeeded", startedAt: "2025-01-01T12:00:00.000Z" }),
      mid: run({ id: "mid", envId: "e", status: "failed", startedAt: "2025-01-01T11:00:00.000Z" }),
      other: run({ id: "other", envId: "f", status: "running", startedAt: "2025-01-01T13:00:00.000Z" }),
      early: run({ id: "early", status: "running", startedAt: "2025-01-01T14:00:00.000Z" }),
    };
    expect(bannerRun(runs, "e")?.id).toBe("mid");
    expect(bannerRun(runs, "f")?.id).toBe("other");
    expect(bannerRun({ done: runs.done }, "e")).toBeUndefined();
  });

  it("the result card leaves out the admin rows a blueprint has none of", () => {
    const db = { dbName: "shop", dbUser: "shop", dbPassword: "pw-of-db" };
    const laravel = resultRows({ id: "laravel", version: "12.x", siteUrl: "http://shop.localhost:8080", ...db });
    expect(laravel.map((r) => `${r.kind}:${r.title}`)).toEqual(["address:Site URL", "value:Database", "value:Database user", "masked:Database password"]);
    const wp = resultRows({ id: "wordpress", version: "6.7.1", siteUrl: "http://p.localhost", adminUrl: "http://p.localhost/wp-admin/", adminUser: "admin", adminPassword: "secret-pw", ...db });
    expect(wp.map((r) => r.title)).toEqual(["Site URL", "Admin URL", "Admin user", "Admin password", "Database", "Database user", "Database password"]);
  });
});
