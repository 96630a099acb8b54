// Start-up figures of the real window: when the window is mapped, when the overview with two
// environments is painted, and the proportional memory (PSS) of the whole program (the Quarvo
// process and every process it started: the web and network processes, their sandbox helpers)
// 10 s after start. With a peer binary (QUARVO_PEER_BINARY, e.g. another build of Quarvo) the
// same figures are taken for it and the ratios printed.
//
//   bench/startup            (wraps this script in a virtual display and a session bus)
//   QUARVO_BINARY=build/quarvo QUARVO_PEER_BINARY=/other/build/quarvo bench/startup
//
// Each figure is the median of RUNS runs (default 5).
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { Builder } from "../tests/e2e/node_modules/selenium-webdriver/index.js";

const RUNS = Number(process.env.RUNS ?? 5);
const SETTLE_MS = 10_000;
const binary = path.resolve(process.env.QUARVO_BINARY ?? "build/quarvo");
const peer = process.env.QUARVO_PEER_BINARY ? path.resolve(process.env.QUARVO_PEER_BINARY) : null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function freePort() {
  return new Promise((resolve) => {
    import("node:net").then(({ default: net }) => {
      const srv = net.createServer();
      srv.listen(0, "127.0.0.1", () => {
        const { port } = srv.address();
        srv.close(() => resolve(port));
      });
    });
  });
}

async function until(fn, what, ms = 30_000, every = 10) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(every);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A data root with two environments made by the core itself, and the first-run setup done.
async function seededHome(bin) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quarvo-bench-"));
  const env = { ...process.env, XDG_DATA_HOME: path.join(dir, "data"), XDG_CONFIG_HOME: path.join(dir, "config") };
  const core = spawn(bin, ["--ipc-stdio"], { env, stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: core.stdout });
  const answers = new Map();
  lines.on("line", (l) => {
    const m = JSON.parse(l);
    if (m.id !== undefined) answers.get(m.id)?.(m);
  });
  let id = 0;
  const call = (cmd, args) =>
    new Promise((resolve, reject) => {
      const n = ++id;
      answers.set(n, (m) => ("err" in m ? reject(new Error(m.err)) : resolve(m.ok)));
      core.stdin.write(JSON.stringify({ id: n, cmd, args }) + "\n");
    });
  await call("envs_create", { input: { name: "Shop", template: "python-http", services: [{ catalogId: "python-3.12", name: "web" }] } });
  await call("envs_create", { input: { name: "Blog", template: "blank", services: [] } });
  await call("system_set_settings", { patch: { setupDone: true } });
  core.stdin.end();
  await new Promise((r) => core.on("exit", r));
  return { dir, env };
}

function windowMapped() {
  try {
    const out = execFileSync("xwininfo", ["-name", "Quarvo"], { stdio: ["ignore", "pipe", "ignore"] }).toString();
    return /Map State: IsViewable/.test(out);
  } catch {
    return false;
  }
}

function descendants(root) {
  const parent = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parent.set(Number(d), ppid);
    } catch {
      // gone
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const [pid, pp] of parent) if (pp === tree[i]) tree.push(pid);
  return tree;
}

function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function rssKiB(pid) {
  try {
    const m = /^Rss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

const comm = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
};

async function stop(child) {
  if (child.exitCode !== null) return;
  child.kill("SIGTERM");
  const gone = new Promise((r) => child.on("exit", r));
  if ((await Promise.race([gone.then(() => true), sleep(3000).then(() => false)])) === false) child.kill("SIGKILL");
  await gone;
}

// One start with WebDriver attached: window mapped and overview painted, in ms after spawn.
// A build that does not mark its paint counts as painted once its page shows any text.
async function timedStart(bin, { fallback = false } = {}) {
  const home = await seededHome(bin);
  const inspector = await freePort();
  const t0 = Date.now();
  const log = path.join(home.dir, "stderr.log");
  const app = spawn(bin, ["--automation"], {
    env: { ...home.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` },
    stdio: ["ignore", "ignore", fs.openSync(log, "w")],
  });
  let mapped = null;
  const mapWatch = until(() => windowMapped(), "the window", 30_000, 5).then(() => (mapped = Date.now() - t0));
  const driverPort = await freePort();
  const driverProc = spawn("WebKitWebDriver", [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], { stdio: "ignore" });
  let driver;
  try {
    await mapWatch;
    driver = await until(async () => {
      try {
        return await new Builder().usingServer(`http://127.0.0.1:${driverPort}`).withCapabilities({ browserName: "Quarvo" }).build();
      } catch {
        return null;
      }
    }, "WebKitWebDriver", 30_000, 50);
    const painted = await until(
      () =>
        driver.executeScript(`const m = performance.getEntriesByName("quarvo:overview-painted")[0];
          if (m) return performance.timeOrigin + m.startTime;
          return arguments[0] && document.body && document.body.innerText.trim() ? performance.timeOrigin + performance.now() : null;`, fallback),
      "the overview",
    );
    return { mapped, painted: painted - t0 };
  } catch (e) {
    throw new Error(`${e.message}; Quarvo said:\n${fs.readFileSync(log, "utf8").split("\n").slice(-20).join("\n")}`);
  } finally {
    try {
      await driver?.quit();
    } catch {
      // the window may be gone
    }
    driverProc.kill();
    await stop(app);
    fs.rmSync(home.dir, { recursive: true, force: true });
  }
}

// One plain start, as a user gets it: the memory of the whole program after 10 s.
async function memoryAfterStart(bin) {
  const home = await seededHome(bin);
  const app = spawn(bin, [], { env: home.env, stdio: "ignore" });
  try {
    await sleep(SETTLE_MS);
    const tree = descendants(app.pid);
    const per = tree.map((pid) => ({ pid, name: comm(pid), pss: pssKiB(pid), rss: rssKiB(pid) }));
    return { pss: per.reduce((n, p) => n + p.pss, 0), rss: per.reduce((n, p) => n + p.rss, 0), per };
  } finally {
    await stop(app);
    fs.rmSync(home.dir, { recursive: true, force: true });
  }
}

async function measure(bin, { paint, fallback = false }) {
  const mapped = [];
  const painted = [];
  const pss = [];
  const rss = [];
  let last;
  for (let i = 0; i < RUNS; i++) {
    if (paint) {
      const t = await timedStart(bin, { fallback });
      mapped.push(t.mapped);
      painted.push(t.painted);
    }
    last = await memoryAfterStart(bin);
    pss.push(last.pss);
    rss.push(last.rss);
  }
  return {
    mapped: paint ? median(mapped) : null,
    painted: paint ? median(painted) : null,
    pss: median(pss) / 1024,
    rss: median(rss) / 1024,
    per: last.per,
  };
}

const fmtS = (ms) => (ms === null ? "n/a" : `${(ms / 1000).toFixed(2)} s`);
const fmtM = (m) => `${m.toFixed(1)} MiB`;

function report(label, r) {
  console.log(`${label}: window mapped ${fmtS(r.mapped)}, overview painted ${fmtS(r.painted)}, PSS ${fmtM(r.pss)} (RSS ${fmtM(r.rss)}) after ${SETTLE_MS / 1000} s`);
  for (const p of r.per) console.log(`  ${String(p.pid).padStart(7)} ${p.name.padEnd(18)} PSS ${fmtM(p.pss / 1024)}`);
}

const ours = await measure(binary, { paint: true, fallback: process.env.QUARVO_BENCH_FALLBACK === "1" });
report(`quarvo (${RUNS} runs, medians)`, ours);
if (peer) {
  const theirs = await measure(peer, { paint: true, fallback: true });
  report(`peer ${peer} (painted: its first text when it marks no overview)`, theirs);
  console.log(`ratio quarvo/peer: PSS ${(ours.pss / theirs.pss).toFixed(2)}, painted ${(ours.painted / theirs.painted).toFixed(2)}, mapped ${(ours.mapped / theirs.mapped).toFixed(2)}`);
}
console.log(`targets: painted within 1.00 s: ${ours.painted <= 1000 ? "met" : "missed"}; PSS under 250 MiB: ${ours.pss < 250 ? "met" : "missed"}`);
