// Starts the real Quarvo binary with WebKit automation on, connects WebKitWebDriver to it and
// drives the page through selenium-webdriver. Run under `xvfb-run -a dbus-run-session`.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Builder } from "selenium-webdriver";

export const BINARY = process.env.QUARVO_BINARY;
export const ARTIFACTS = process.env.QUARVO_E2E_ARTIFACTS ?? path.join(os.tmpdir(), "quarvo-e2e-artifacts");

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function connectable(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

export async function waitFor(condition, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Runs the binary; `exited` resolves with { code, signal, out, err } when it ends.
export function launch(args, env) {
  const child = spawn(BINARY, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, out, err })));
  return { child, exited, output: () => ({ out, err }) };
}

export function tempHome() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quarvo-e2e-"));
  return {
    dir,
    env: { XDG_DATA_HOME: path.join(dir, "data"), XDG_CONFIG_HOME: path.join(dir, "config") },
    dataRoot: path.join(dir, "data", "quarvo"),
  };
}

// A running Quarvo window with a WebDriver session on it.
export async function startQuarvo(extraEnv = {}) {
  const home = tempHome();
  const inspector = await freePort();
  const app = launch(["--automation"], {
    ...home.env,
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    ...extraEnv,
  });
  let ended = null;
  app.exited.then((r) => (ended = r));
  await waitFor(async () => ended !== null || (await connectable(inspector)), "the inspector server");
  if (ended) throw new Error(`Quarvo ended early (${ended.code}): ${ended.err}`);

  let driverProcess;
  let driver;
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
    driverProcess?.kill();
    if (ended === null) app.child.kill("SIGKILL");
    throw new Error(`${e.message}\nQuarvo said: ${app.output().err}`);
  }
  const stop = async () => {
    try { await driver.quit(); } catch { /* the window may be gone */ }
    driverProcess.kill();
    if (ended === null) app.child.kill("SIGKILL");
    fs.rmSync(home.dir, { recursive: true, force: true });
  };
  return { driver, app, home, stop, ended: () => ended };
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
