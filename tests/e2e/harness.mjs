// Starts the real Quarvo binary with WebKit automation on, connects WebKitWebDriver to it and
// drives the page through selenium-webdriver. Run under `xvfb-run -a dbus-run-session`.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Builder, By, until } from "selenium-webdriver";

export const BINARY = process.env.QUARVO_BINARY;
export const ARTIFACTS = process.env.QUARVO_E2E_ARTIFACTS ?? path.join(os.tmpdir(), "quarvo-e2e-artifacts");

// Test ports, as the C++ tests take them (tests/support/test_support.hpp): ten blocks of 1000 from
// 10000, every other one, each port held for the life of this process by an abstract socket
// named after it, so that no other test process on the machine is handed it meanwhile.
const PORTS_FROM = 10000;
const PORT_BLOCK = 1000;
const PORT_BLOCKS = 10;
const ALL_PORTS = PORT_BLOCK * PORT_BLOCKS;
const portAt = (i) => PORTS_FROM + Math.floor(i / PORT_BLOCK) * 2 * PORT_BLOCK + (i % PORT_BLOCK);
let nextPort = Math.floor(Math.random() * ALL_PORTS);

function listenOnce(server, target) {
  return new Promise((resolve) => {
    server.once("error", () => resolve(false));
    server.listen(target, () => resolve(true));
  });
}

// Node binds an abstract socket with the whole of sun_path, as test_support.cpp does.
async function lockPort(port) {
  const lock = net.createServer();
  if (!(await listenOnce(lock, { path: `\0quarvo-test-port-${port}` }))) return null;
  lock.unref();
  return lock;
}

async function bindable(port) {
  const probe = net.createServer();
  if (!(await listenOnce(probe, { port, host: "127.0.0.1" }))) return false;
  await new Promise((r) => probe.close(r));
  return true;
}

// The first of `count` test ports in a row, this process's own: nothing holds them now, and no
// other test is handed them while this process lives.
export async function freePorts(count) {
  for (let tried = 0; tried < ALL_PORTS; tried++) {
    const first = (nextPort + tried) % ALL_PORTS;
    if ((first % PORT_BLOCK) + count > PORT_BLOCK) continue;
    const locks = [];
    let all = true;
    for (let i = 0; i < count && all; i++) {
      const lock = await lockPort(portAt(first + i));
      if (lock) locks.push(lock);
      all = lock !== null && (await bindable(portAt(first + i)));
    }
    if (!all) {
      for (const lock of locks) lock.close();
      continue;
    }
    nextPort = (first + count) % ALL_PORTS;
    return portAt(first);
  }
  throw new Error(`no ${count} free test ports in a row`);
}

export function freePort() {
  return freePorts(1);
}

function connectable(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

// The default limit only bounds a failure: a window's start on a busy machine took most of 20 s.
export async function waitFor(condition, what, ms = 60_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Runs the binary in a session of its own, whose process group its helpers (WebKit's) share;
// `exited` resolves with { code, signal, out, err } when it ends. With `user` ({ uid, gid }) it
// runs as that user in a session bus of its own.
export function launch(args, env, { user } = {}) {
  const child = user
    ? spawn("dbus-run-session", ["--", BINARY, ...args], {
        env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"], uid: user.uid, gid: user.gid, detached: true,
      })
    : spawn(BINARY, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"], detached: true });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, out, err })));
  return { child, exited, output: () => ({ out, err }) };
}

// This process's start mark (its start time in ticks after boot, field 22 of /proc/self/stat),
// which names it for good where a pid alone may be reused.
function startMark() {
  try {
    const stat = fs.readFileSync(`/proc/${process.pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
  } catch {
    return "0";
  }
}

// A test's temporary home, named as the C++ tests name theirs (tests/support/test_folders.hpp:
// "quarvo-test-<pid>.<start mark>-"), so that the sweep before and after the suite removes it
// once this process is gone, however it ended.
export function tempHome() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `quarvo-test-${process.pid}.${startMark()}-`));
  return {
    dir,
    env: { XDG_DATA_HOME: path.join(dir, "data"), XDG_CONFIG_HOME: path.join(dir, "config") },
    dataRoot: path.join(dir, "data", "quarvo"),
  };
}

// The system's own builds of these kinds ("php", "mysql", "nginx", "python", "node" ...) added
// to a data root as a user adds them: a headless run of the binary (`--ipc-stdio`, with the
// environment and the user the window will have) finds each kind's entry in packages_catalog
// (source "system", a build the system has: the first, the newest of several) and installs it
// with packages_install, then quits on the end of its input. Answers the catalogue ids by kind.
// Only one Quarvo runs on a data root at a time: this one has ended when the answer comes.
export async function installSystemPackages(env, kinds, { user } = {}) {
  const child = spawn(BINARY, ["--ipc-stdio"], {
    env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"], ...(user ? { uid: user.uid, gid: user.gid } : {}),
  });
  let err = "";
  let pending = "";
  const answers = new Map();
  let changed = () => {};
  child.stderr.on("data", (d) => (err += d));
  child.stdout.on("data", (d) => {
    pending += d;
    let end;
    while ((end = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      let message;
      try { message = JSON.parse(line); } catch { continue; /* not a message */ }
      if (message && typeof message === "object" && "id" in message && !("event" in message)) answers.set(message.id, message);
    }
    changed();
  });
  let ended = null;
  // "close": its output is read to the end too.
  const exited = new Promise((resolve) => child.on("close", (code, signal) => {
    resolve((ended = { code, signal }));
    changed();
  }));
  child.stdin.on("error", () => { /* it ended: told by its exit */ });
  let nextId = 1;
  const call = async (cmd, args = {}, ms = 60_000) => {
    const id = nextId++;
    child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    const limit = setTimeout(() => changed(), ms);
    const until = Date.now() + ms;
    try {
      while (!answers.has(id) && ended === null && Date.now() < until) await new Promise((r) => (changed = r));
    } finally {
      clearTimeout(limit);
    }
    const answer = answers.get(id);
    if (!answer) throw new Error(`${cmd} had no answer from the headless run (${ended ? `it ended: ${JSON.stringify(ended)}` : "timed out"})`);
    if (!("ok" in answer)) throw new Error(`${cmd} ${JSON.stringify(args)} failed: ${JSON.stringify(answer.err ?? answer)}`);
    return answer.ok;
  };
  const exitedIn = (ms) => Promise.race([exited, new Promise((r) => setTimeout(() => r(null), ms))]);
  try {
    const catalog = await call("packages_catalog");
    const ids = {};
    for (const kind of kinds) {
      // A kind the system lacks is listed too, without a program, saying how to get it.
      const entry = catalog.find((e) => e.source === "system" && e.kind === kind && e.binPath !== "");
      if (!entry) {
        throw new Error(`packages_catalog lists no build of the system's for ${kind} (scripts/install-deps installs Debian's servers): ${JSON.stringify(catalog.filter((e) => e.kind === kind))}`);
      }
      await call("packages_install", { catalogId: entry.id });
      ids[kind] = entry.id;
    }
    child.stdin.end();
    const end = await exitedIn(30_000);
    if (end === null) throw new Error("the headless run did not quit within 30 s of the end of its input");
    if (end.code !== 0) throw new Error(`the headless run ended with ${JSON.stringify(end)}`);
    return ids;
  } catch (e) {
    if (ended === null) {
      child.kill("SIGKILL");
      await exited;
    }
    throw new Error(`installing the system's ${kinds.join(", ")}: ${e.message}\nQuarvo said: ${err}`);
  }
}

// The unprivileged user that servers run as when the tests run as root (database servers
// refuse root), as scripts/install-deps creates it; null when not root.
export function testUser() {
  if (process.getuid?.() !== 0) return null;
  const name = process.env.QUARVO_TEST_USER || "quarvo-test";
  try {
    return { name, uid: Number(x11("id", "-u", name)), gid: Number(x11("id", "-g", name)) };
  } catch {
    throw new Error(`the e2e tests with servers run as the user ${name} when started as root; run scripts/install-deps to create it`);
  }
}

// What the test user needs of root's session: its own home, runtime folder and a copy of the
// virtual display's key.
export function userSession(home, user) {
  const env = { HOME: path.join(home.dir, "home"), XDG_RUNTIME_DIR: path.join(home.dir, "run"), USER: user.name, LOGNAME: user.name };
  fs.mkdirSync(env.HOME, { recursive: true });
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  if (process.env.XAUTHORITY && fs.existsSync(process.env.XAUTHORITY)) {
    env.XAUTHORITY = path.join(home.dir, "Xauthority");
    fs.copyFileSync(process.env.XAUTHORITY, env.XAUTHORITY);
  }
  execFileSync("chown", ["-R", `${user.uid}:${user.gid}`, home.dir]);
  return env;
}

// What this test process has running, ended if the process is stopped from outside (a signal,
// ctest's time limit or an interrupt; the test runner that started it gone): every Quarvo is
// quit as the tray's Quit does, which stops its services (a database is never left running for
// the next quarter of an hour), and its driver ended, before the process exits.
const running = new Set();
let stopping = false;
async function endEverything(why, code) {
  if (stopping) return;
  stopping = true;
  // With the runner gone its end of the pipe may be closed too: a write then fails, and must not
  // end this process before the runs are ended.
  process.stderr.on("error", () => {});
  try {
    process.stderr.write(`[e2e] ${why}: ending ${running.size} Quarvo run(s) and their services\n`);
  } catch { /* nobody reads it */ }
  await Promise.all([...running].map((r) => r.end().catch(() => {})));
  process.exit(code);
}
for (const [name, number] of [["SIGINT", 2], ["SIGTERM", 15], ["SIGHUP", 1]]) {
  process.on(name, () => void endEverything(`stopped by ${name}`, 128 + number));
}
// The runner that started this test file is gone (killed with its own time limit): this process
// then belongs to another parent.
const parentAtStart = process.ppid;
setInterval(() => {
  if (process.ppid !== parentAtStart) void endEverything("the test runner is gone", 1);
}, 1000).unref();

// A running Quarvo window with a WebDriver session on it. `settings` are written to the data
// root's settings.json before the start, with a proxyPort and an httpsPort of freePort() where
// they name none, so that no window a test starts takes the usual ports (without `settings` the
// file says setupDone false besides, as no file would); `packages` are service kinds whose system
// builds are installed first (installSystemPackages), and their ids are answered in `packages` by
// kind. With `asTestUser` the binary (and so every server it starts) runs as testUser() when the
// tests run as root, and owns the temporary home. Answers the ports in `proxyPort` and `httpsPort` too.
export async function startQuarvo(extraEnv = {}, { settings, packages, asTestUser = false } = {}) {
  const home = tempHome();
  const written = { proxyPort: await freePort(), httpsPort: await freePort(), ...(settings ?? { setupDone: false }) };
  fs.mkdirSync(home.dataRoot, { recursive: true });
  fs.writeFileSync(path.join(home.dataRoot, "settings.json"), JSON.stringify(written, null, 2));
  const user = asTestUser ? testUser() : null;
  const runEnv = {
    ...home.env,
    ...(user ? userSession(home, user) : {}),
    // Every port the program gives (new services', web servers' HTTPS ports, the shared tools')
    // is searched from test ports of this process's own.
    QUARVO_FIRST_PORT: String(await freePorts(64)),
    ...extraEnv,
  };
  let installed = {};
  try {
    if (packages?.length) installed = await installSystemPackages(runEnv, packages, { user });
  } catch (e) {
    fs.rmSync(home.dir, { recursive: true, force: true });
    throw e;
  }
  const inspector = await freePort();
  let driverProcess;
  let driver;
  const app = launch(["--automation"], { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`, ...runEnv }, { user });
  // The session bus runs the binary under it: ending it ends the whole group.
  const signal = (name) => {
    if (!user) return app.child.kill(name);
    try { process.kill(-app.child.pid, name); } catch { /* gone */ }
  };
  const kill = () => signal("SIGKILL");
  let ended = null;
  app.exited.then((r) => (ended = r));
  // Quits as the tray's Quit does (SIGTERM), which stops every service the tests started, so no
  // server outlives its test; killed only when that takes too long (the quit waits up to 10 s for
  // its tasks and 5 s for the services: a minute only bounds a quit that hangs).
  const quit = async () => {
    driverProcess?.kill();
    if (ended === null) {
      signal("SIGTERM");
      await Promise.race([app.exited, new Promise((r) => setTimeout(r, 60_000))]);
    }
    if (ended === null) kill();
    await removeWhenLeft(home.dir, app.child.pid);
  };
  const run = { end: quit };
  running.add(run);
  await waitFor(async () => ended !== null || (await connectable(inspector)), "the inspector server");
  if (ended) {
    running.delete(run);
    throw new Error(`Quarvo ended early (${ended.code}): ${ended.err}`);
  }

  try {
    const driverPort = await freePort();
    driverProcess = spawn("WebKitWebDriver", [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    await waitFor(() => connectable(driverPort), "WebKitWebDriver");
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${driverPort}`)
      .withCapabilities({ browserName: "Quarvo" })
      .build();
    await waitFor(
      async () => (await driver.executeScript("return document.readyState === 'complete' && !!window.__QUARVO__")) === true,
      "the page",
    );
  } catch (e) {
    running.delete(run);
    driverProcess?.kill();
    if (ended === null) kill();
    throw new Error(`${e.message}\nQuarvo said: ${app.output().err}`);
  }
  const stop = async () => {
    running.delete(run);
    try { await driver.quit(); } catch { /* the window may be gone */ }
    await quit();
  };
  return { driver, app, home, stop, ended: () => ended, packages: installed, proxyPort: written.proxyPort, httpsPort: written.httpsPort };
}

// WebKit's helper processes outlive the window by a moment (seconds on a loaded machine) and
// write their storage into the data root as they end. A session of its own (`group`) is waited
// for until it is empty, then killed; either way the removal is tried again while the folder
// fills up under it.
async function removeWhenLeft(dir, group) {
  const end = Date.now() + 15_000;
  const alive = () => {
    try { process.kill(-group, 0); return true; } catch { return false; }
  };
  while (group !== null && alive() && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  if (group !== null && alive()) {
    try { process.kill(-group, "SIGKILL"); } catch { /* gone meanwhile */ }
  }
  for (;;) {
    try {
      return fs.rmSync(dir, { recursive: true, force: true });
    } catch (e) {
      if (e.code !== "ENOTEMPTY" || Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

// Runs an X client of the virtual display and answers its output.
export function x11(cmd, ...args) {
  return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();
}

// A window manager on the virtual display, for what only a window manager does: maximising,
// minimising and moving a window on request. It takes over windows already shown. Answers the
// function that ends it. (WebKit's page snapshots don't finish while it runs: take them first.)
export async function startWindowManager() {
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  await waitFor(() => {
    try {
      return /window id # 0x/.test(x11("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"));
    } catch {
      return false;
    }
  }, "the window manager");
  return async () => {
    wm.kill();
    await new Promise((r) => (wm.exitCode !== null ? r() : wm.once("exit", r)));
  };
}

// The main window as the X server sees it: its id, whether it is shown, and where it is. GTK
// also names its small hidden leader window after the title: the main window is the largest.
export function xWindow() {
  const windows = x11("xdotool", "search", "--name", "^Quarvo$").split("\n").flatMap((id) => {
    let info;
    try {
      info = x11("xwininfo", "-id", id);
    } catch {
      return []; // gone meanwhile
    }
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    return [{
      id,
      viewable: /Map State: IsViewable/.test(info),
      x: num("Absolute upper-left X"),
      y: num("Absolute upper-left Y"),
      width: num("Width"),
      height: num("Height"),
    }];
  });
  return windows.reduce((a, b) => (b.width * b.height > a.width * a.height ? b : a));
}

// Waits until the page's transitions have ended (a dialog's fade and pop; endless ones such as
// spinners don't count).
export function transitionsEnded(driver) {
  return waitFor(async () => (await driver.executeScript(`return document.getAnimations()
    .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity).length`)) === 0, "the page's transitions", 2000);
}

// A PNG of the page, once its transitions have ended (a dialog's fade and pop; endless ones such
// as spinners don't count). The window draws without a GPU context, and WebKit answers a
// snapshot only after its next drawing: a page that is idle gets a frame drawn for it while it
// is taken.
export async function screenshot(driver) {
  await transitionsEnded(driver);
  await driver.executeScript(`
    window.__snapshotting = true;
    const tick = () => {
      document.body.style.opacity = document.body.style.opacity === "0.999" ? "1" : "0.999";
      if (window.__snapshotting) requestAnimationFrame(tick);
      else document.body.style.opacity = "";
    };
    requestAnimationFrame(tick);`);
  try {
    return Buffer.from(await driver.takeScreenshot(), "base64");
  } finally {
    await driver.executeScript("window.__snapshotting = false;");
  }
}

// Sets the window's inner size (the page's viewport), and waits until the page has it.
export async function resizeWindow(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  await waitFor(async () => (await driver.executeScript("return [innerWidth, innerHeight].join()")) === `${width},${height}`, `a ${width}x${height} window`);
}

// Page code that defines `cut(e)`: whether an element's content is wider than its box, to the
// fraction of a pixel. The content's width is that of a Range over it (its text as laid out, an
// ellipsis or not), the box's is its content box. scrollWidth and clientWidth are rounded to
// whole pixels: a text of 172.125 px in a box of 171.86 px shows its ellipsis, yet both read 172.
export const CUT_SCRIPT = `const cut = (e) => {
  const range = document.createRange();
  range.selectNodeContents(e);
  const style = getComputedStyle(e);
  const px = (v) => parseFloat(v) || 0;
  const box = e.getBoundingClientRect().width - px(style.borderLeftWidth) - px(style.borderRightWidth)
    - px(style.paddingLeft) - px(style.paddingRight);
  return range.getBoundingClientRect().width > box;
};`;

// What the page shows of an element: its box, whether it is inside the viewport, and whether
// its content is cut (wider than its box, see CUT_SCRIPT). `css` finds the first match.
export function measure(driver, css) {
  return driver.executeScript(`${CUT_SCRIPT}
    const e = document.querySelector(arguments[0]);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height,
             onScreen: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
             cut: cut(e) };`, css);
}

// Whether anything within `scope` scrolls sideways: the document, or an element that is wider
// than the box it scrolls in (answered as the first such element's class); null when nothing does.
export function sidewaysScroll(driver, scope = "body") {
  return driver.executeScript(`
    if (document.documentElement.scrollWidth > innerWidth) return "document";
    const root = document.querySelector(arguments[0]);
    for (const e of root ? [root, ...root.querySelectorAll("*")] : []) {
      const style = getComputedStyle(e);
      if (!/(auto|scroll)/.test(style.overflowX) || e.clientWidth === 0) continue;
      if (e.scrollWidth > e.clientWidth + 1) return e.className || e.tagName;
    }
    return null;`, scope);
}

// The lookups every page test makes, for the driver `driver()` answers (a test's Quarvo starts
// in its `before`). WebKit's driver returns from a click before the page has handled it, so what a
// click brings (the wizard's next step, a dialog's footer) may not be there yet: `el` and `button`
// search until the element is there, for 10 s at most, and a miss names what was looked for.
// `text` and `count` ask in the page, which never races an element's removal.
export function pageTools(driver) {
  const js = (code, ...args) => driver().executeScript(code, ...args);
  const located = (locator, what) => driver().wait(until.elementLocated(locator), 10_000, `no ${what} in the page`);
  return {
    js,
    text: (css) => js(`const e = document.querySelector(arguments[0]); return e ? e.innerText : "";`, css),
    count: (css) => js(`return document.querySelectorAll(arguments[0]).length`, css),
    find: (locator) => located(locator, String(locator)),
    el: (css) => located(By.css(css), css),
    button: (label, scope = "") =>
      located(By.xpath(`${scope}//button[normalize-space(.)='${label}' or @aria-label='${label}']`), `button "${label}" ${scope}`.trim()),
    // Reloads the page and waits for the new document: until then the old one answers.
    reload: async () => {
      await js("window.__replaced = true; location.reload();");
      await waitFor(async () => (await js("return !window.__replaced && document.readyState === 'complete' && !!window.__QUARVO__").catch(() => false)) === true, "the reloaded page");
    },
    shot: async (name) => {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      fs.writeFileSync(path.join(ARTIFACTS, `${name}.png`), await screenshot(driver()));
    },
  };
}

// The enabled texts of the page that read under `min`:1 (WCAG's contrast ratio) against what they
// are drawn on, each as { text, ratio, color, background }. A text's colour is taken with the
// opacity of its element and its ancestors, its background is the first opaque one behind it with
// the translucent ones over it laid on top; it is measured once the transitions have ended.
// Disabled controls, what a dialog makes inert, what is not shown and the terminal's own drawing
// are left out.
export async function lowContrast(driver, min = 4.5) {
  await transitionsEnded(driver);
  return driver.executeScript(`
    const min = arguments[0];
    const parse = (c) => {
      const m = /rgba?\\(([^)]+)\\)/.exec(c);
      if (!m) return { r: 0, g: 0, b: 0, a: 0 };
      const [r, g, b, a = 1] = m[1].split(/[\\s,\\/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a), b: top.b * top.a + bottom.b * (1 - top.a), a: 1,
    });
    const lum = (c) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
    };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c.a > 0) layers.push(c);
        if (c.a >= 1) break;
      }
      let base = layers.length && layers[layers.length - 1].a >= 1 ? layers.pop() : parse(getComputedStyle(document.body).backgroundColor);
      if (base.a < 1) base = { r: 28, g: 28, b: 30, a: 1 };
      for (const c of layers.reverse()) base = over(c, base);
      return base;
    };
    const hex = (c) => "#" + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
    const out = [];
    for (const el of document.body.querySelectorAll("*")) {
      if (!([...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== ""))) continue;
      if (el.closest(":disabled, [aria-disabled=true], [inert], .xterm, option, script, style")) continue;
      if (el.getClientRects().length === 0) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden") continue;
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      if (opacity === 0) continue;
      const fg = parse(style.color);
      const bg = background(el);
      const shown = over({ ...fg, a: fg.a * opacity }, bg);
      const r = ratio(shown, bg);
      if (r < min) out.push({ text: el.textContent.trim().slice(0, 50), ratio: Math.round(r * 100) / 100, color: hex(shown), background: hex(bg), class: el.className && String(el.className) });
    }
    return out;`, min);
}

// The controls of the page (buttons, fields, selects, switches) that have no accessible name: no
// text of their own, no label, no aria-label or aria-labelledby, no title. Answered as short
// descriptions of them.
export function unnamedControls(driver) {
  return driver.executeScript(`
    const named = (e) => {
      if ((e.getAttribute("aria-label") ?? "").trim()) return true;
      const by = e.getAttribute("aria-labelledby");
      if (by && by.split(/\\s+/).some((id) => (document.getElementById(id)?.textContent ?? "").trim())) return true;
      if (e.id && [...document.querySelectorAll("label")].some((l) => l.htmlFor === e.id && l.textContent.trim())) return true;
      if (e.closest("label")?.textContent.trim()) return true;
      if ((e.getAttribute("title") ?? "").trim()) return true;
      return (e.tagName === "BUTTON" || e.getAttribute("role") === "tab") && e.textContent.trim() !== "";
    };
    return [...document.querySelectorAll("button, input:not([type=hidden]), select, textarea, [role=switch], [role=tab]")]
      .filter((e) => e.getClientRects().length > 0 && !e.closest("[inert], .xterm, .cm-editor") && !named(e))
      .map((e) => e.outerHTML.slice(0, 100));`);
}

// Calls a command from the page and answers { ok } or { err }.
export function invoke(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__QUARVO__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err: String(err) }));`,
    cmd,
    args,
  );
}

// axe-core's rules, as the page is now: its violations, each as { id, impact, help, nodes } with
// the nodes as CSS paths. The script is put into the page at the first call after a load.
const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
export async function axeViolations(driver) {
  await transitionsEnded(driver);
  if (!(await driver.executeScript("return typeof window.axe?.run === 'function'"))) await driver.executeScript(AXE_SOURCE);
  const found = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.axe.run(document, { resultTypes: ["violations"] }).then(
      (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(" ")) }))),
      (e) => done({ error: String(e) }));`);
  if (found.error) throw new Error(`axe-core failed in the page: ${found.error}`);
  return found;
}

// The pages a check walks (the overview, the environment page's tabs, Packages, Settings), for an
// environment with a web server and a PHP service: each as [name, route, what shows it is there].
export function pagesOf(env, { site, php }) {
  const page = `/env/${env}`;
  return [
    ["the overview", "/", ".env-card"],
    ["the Services tab", page, "tr.service-row"],
    ["the Logs tab", `${page}?tab=logs`, ".logs-toolbar"],
    ["the Environment tab", `${page}?tab=env`, "input[aria-label=Key]"],
    ["the Config tab's site file", `${page}?tab=config&service=${site}`, ".cm-editor .cm-line"],
    ["the Config tab's PHP table", `${page}?tab=config&service=${php}`, ".php-row"],
    ["the Config tab's extensions", `${page}?tab=config&service=${php}%23ext`, ".ext-row"],
    ["the Settings tab", `${page}?tab=settings`, ".settings-row"],
    ["Packages", "/packages?p=php", "tr.version-row"],
    ["Settings", "/settings", ".settings-row"],
  ];
}
