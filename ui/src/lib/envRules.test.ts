import { describe, expect, it } from "vitest";
import type { ServiceConfig } from "../api/types";
import {
  clampWorkers,
  docRootText,
  effectivePhpSettings,
  databaseUrl,
  hiddenText,
  isAlarmLine,
  mergeByTime,
  normaliseDocRoot,
  pickUpstream,
  servesPages,
  upstreamCandidates,
  varNameProblem,
  varsChanged,
  varsOf,
  varsValid,
  workerRange,
} from "./envRules";
import { environment, service } from "../test/fakeCore";

describe("variable rows", () => {
  it.each([
    { what: "a later row wins", rows: [["A", "1"], ["A", "2"]], vars: { A: "2" } },
    { what: "blank keys are left out", rows: [["", "x"], ["  ", "y"], ["B", "1"]], vars: { B: "1" } },
    { what: "keys are trimmed, values kept", rows: [["  KEY  ", "  spaced  "]], vars: { KEY: "  spaced  " } },
    { what: "no rows", rows: [], vars: {} },
  ])("$what", ({ rows, vars }) => {
    expect(varsOf(rows.map(([key, value]) => ({ key, value })))).toEqual(vars);
  });

  it.each([
    { what: "same keys and values", rows: [["A", "1"]], vars: { A: "1" }, changed: false },
    { what: "an added blank row", rows: [["A", "1"], ["", ""]], vars: { A: "1" }, changed: false },
    { what: "a duplicate with the same last value", rows: [["A", "0"], ["A", "1"]], vars: { A: "1" }, changed: false },
    { what: "a changed value", rows: [["A", "2"]], vars: { A: "1" }, changed: true },
    { what: "a renamed key", rows: [["B", "1"]], vars: { A: "1" }, changed: true },
    { what: "a removed row", rows: [], vars: { A: "1" }, changed: true },
    { what: "a value that gained a blank", rows: [["A", "1 "]], vars: { A: "1" }, changed: true },
  ])("changed when $what: $changed", ({ rows, vars, changed }) => {
    expect(varsChanged(rows.map(([key, value]) => ({ key, value })), vars)).toBe(changed);
  });

  // The core's sentences (src/store/variable_names.cpp), word for word.
  const EQUALS = `can't be a variable name: a name can't hold "=".`;
  it.each([
    ["a plain name", "DATABASE_URL", null],
    ["lower case and digits after the first", "app_env2", null],
    ["a leading underscore", "_PRIVATE", null],
    ["a dash", "my-var", null],
    ["a dot", "app.key", null],
    ["a leading digit", "1ST", null],
    ["a space inside", "BAD KEY", null],
    ["a letter outside ASCII", "NAMÉ", null],
    ["blanks around a name (trimmed, as saved)", "  KEY  ", null],
    ["a line break at an end (trimmed, as saved)", "KEY\n", null],
    ["a blank name (its row is left out)", "   ", null],
    ["an equals sign", "a=b", `a=b ${EQUALS}`],
    ["an equals sign alone", "=", `= ${EQUALS}`],
    ["a line break inside", "A\nB", "A variable name can't hold a line break."],
    ["a carriage return inside", "A\rB", "A variable name can't hold a line break."],
    ["a NUL inside", "A\0B", "A variable name can't hold a NUL character."],
  ])("a variable name: %s", (_, key, problem) => {
    expect(varNameProblem(key)).toBe(problem);
    expect(varsValid([{ key: "OK", value: "" }, { key, value: "x" }])).toBe(problem === null);
  });
});

describe("service views", () => {
  it.each([
    ["0", 1], ["40", 16], ["abc", 1], ["", 1], ["3.6", 4], ["-2", 1], ["16", 16],
  ])("worker text %j is %i", (text, n) => expect(clampWorkers(text)).toBe(n));

  it.each([
    [9000, 1, ":9000"],
    [9000, 4, ":9000–9003"],
  ])("port %i with %i workers: %s", (p, n, range) => expect(workerRange(p, n)).toBe(range));

  it.each([
    [" \\web\\public\\ ", "web/public"],
    ["/public/", "public"],
    ["", ""],
  ])("doc root %j is saved as %j", (typed, saved) => expect(normaliseDocRoot(typed)).toBe(saved));

  it.each([["public//", "public/"], ["", "./"], ["web\\", "web/"]])("doc root %j shows %j", (d, shown) => expect(docRootText(d)).toBe(shown));

  it.each([
    ["nginx", undefined, true],
    ["python", undefined, true],
    ["php", undefined, true],
    ["php", "fastcgi", false],
    ["mysql", undefined, false],
    ["redis", undefined, false],
  ] as const)("%s (%s) serves pages: %s", (kind, mode, serves) => {
    const s = { ...service("e", "s", "x", 1, kind), ...(mode ? { php: { ...effectivePhpSettings({}), mode } } : {}) };
    expect(servesPages(s)).toBe(serves);
  });

  it("PHP settings fill in the defaults and overlay the service's own ini", () => {
    const eff = effectivePhpSettings({ php: { mode: "fastcgi", workers: 2, extensions: ["gd"], ini: { memory_limit: "1G" } } });
    expect(eff).toMatchObject({ mode: "fastcgi", workers: 2, extensions: ["gd"] });
    expect(eff.ini).toMatchObject({ memory_limit: "1G", display_errors: "On" });
    expect(effectivePhpSettings({}).extensions).toHaveLength(12);
  });

  it("switching the upstream keeps a candidate, else takes the first of the new kind", () => {
    const svcs: ServiceConfig[] = [
      service("e", "web", "web", 80, "nginx"),
      service("e", "php", "php", null, "php"),
      service("e", "app", "app", 3000, "node"),
      service("e", "py", "py", 8000, "python"),
    ];
    const env = environment("e", "E", svcs);
    const php = upstreamCandidates(env, "web", "php");
    expect(php.map((s) => s.id)).toEqual(["php"]);
    const proxy = upstreamCandidates(env, "web", "proxy");
    expect(proxy.map((s) => s.id)).toEqual(["app", "py"]);
    expect(pickUpstream(proxy, "php")).toBe("app");
    expect(pickUpstream(proxy, "py")).toBe("py");
    expect(pickUpstream(upstreamCandidates(env, "web", "static"), "php")).toBeNull();
  });
});

describe("log lines", () => {
  it("merge by time, equal times keeping their order", () => {
    const a = [{ ts: 1, t: "a1" }, { ts: 5, t: "a5" }];
    const b = [{ ts: 1, t: "b1" }, { ts: 3, t: "b3" }];
    expect(mergeByTime([a, b]).map((l) => l.t)).toEqual(["a1", "b1", "b3", "a5"]);
  });

  it.each([
    ["stderr", "listen() failed EADDRINUSE", true],
    ["stdout", "Error: listen EADDRINUSE: address already in use :::3000", true],
    ["system", "eaddrinuse on 127.0.0.1:80", true],
    ["stderr", "PHP Fatal error: x", true],
    ["stderr", "2025/01/02 10:00:00 [error] 12#0: *1 connect() failed (111: Connection refused)", true],
    ["stdout", "Connection REFUSED", true],
    ["stderr", "nginx: [emerg] unknown directive \"bogus\" in /p/.quarvo/nginx/site.conf:1", true],
    ["stderr", "2025/01/02 10:00:00 [alert] 12#0: worker process 13 exited on signal 9", true],
    ["stdout", "an alert was sent to the on-call", false],
    ["system", "Exited with code 1 — restarting", false],
    ["system", "Restart failed: php-cgi: No such file or directory", true],
    ["stderr", "ready for connections", false],
    // A path or a file name that holds an error word is no error.
    ["system", "$ /opt/nginx/nginx -p /p/.quarvo -e /data/logs/error.log -g daemon off;", false],
    ["system", "[worker 2] $ php-cgi -b 127.0.0.1:9002 -c /data/failed-builds/php.ini", false],
    ["stderr", "2025/01/02 10:00:00 [notice] 1#0: start worker processes, logs in /var/log/nginx/error.log", false],
    ["stdout", "logging to C:\\logs\\php_errors.log and /srv/exceptions/today", false],
    ["stderr", "errors.log rotated", false],
  ])("a %s line %j is red: %s", (stream, text, red) => expect(isAlarmLine({ stream, text })).toBe(red));

  it.each([["abc", 8], ["a".repeat(12), 12], ["a".repeat(40), 16]])("secret %j hides as %i bullets", (v, n) =>
    expect(hiddenText(v)).toBe("•".repeat(n)),
  );
});

describe("databaseUrl", () => {
  const login = { user: "root", password: "0123456789abcdef0123456789abcdef" };
  it.each([
    ["mysql", false, "mysql://root:0123456789abcdef0123456789abcdef@127.0.0.1:3307"],
    ["mysql", true, `mysql://root:${"•".repeat(16)}@127.0.0.1:3307`],
    ["postgres", false, "postgres://root:0123456789abcdef0123456789abcdef@127.0.0.1:3307/postgres"],
    ["postgres", true, `postgres://root:${"•".repeat(16)}@127.0.0.1:3307/postgres`],
  ] as const)("%s hidden %s", (kind, hidden, url) => expect(databaseUrl(kind, 3307, login, hidden)).toBe(url));
  it("names the user alone while there is no password", () => {
    expect(databaseUrl("postgres", 5432, { user: "postgres" }, true)).toBe("postgres://postgres@127.0.0.1:5432/postgres");
    expect(databaseUrl("mysql", 3306, { user: "root" }, false)).toBe("mysql://root@127.0.0.1:3306");
  });
});
