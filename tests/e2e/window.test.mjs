import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { ARTIFACTS, invoke, launch, screenshot, startQuarvo, tempHome, waitFor } from "./harness.mjs";

let q;
before(async () => { q = await startQuarvo(); });
after(async () => { await q?.stop(); });

test("the window shows the page, and a screenshot is kept", async () => {
  const title = await q.driver.getTitle();
  assert.equal(title, "Quarvo");
  await waitFor(async () => (await q.driver.executeScript("return document.querySelector('.titlebar-name')?.textContent")) === "Quarvo", "the title bar");
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, "main-window.png"), await screenshot(q.driver));
});

test("the page invokes commands and gets their answers", async () => {
  await q.driver.executeScript(`localStorage.setItem("quarvo.e2e", "kept")`);
  const info = await invoke(q.driver, "system_info");
  // The platform the core runs on (here), not the product's Windows target.
  assert.equal(info.ok.platform, "linux");
  assert.equal(info.ok.version, "0.1.2");
  assert.equal(info.ok.dataRoot, q.home.dataRoot);
  assert.deepEqual(await invoke(q.driver, "envs_get", {}), {
    err: "invalid args `envId` for command `envs_get`: command envs_get missing required key envId",
  });
  assert.deepEqual(await invoke(q.driver, "nope_nope_nope"), { err: "Command nope_nope_nope not found" });
});

test("the shell refuses what the page may not do", async () => {
  assert.deepEqual(await invoke(q.driver, "shell:window.setSize", { width: 10 }), {
    err: "The page isn't allowed to use window.setSize.",
  });
  assert.deepEqual(await invoke(q.driver, "shell:opener.openUrl", { url: "file:///etc/passwd" }), {
    err: "file:///etc/passwd can't be opened from the page: only http, https, mailto and tel addresses can.",
  });
});

test("an event emitted by the core reaches the page", async () => {
  await q.driver.executeScript(
    `window.__seen = []; window.__QUARVO__.listen("ev:envsChanged", (p) => window.__seen.push(p));`,
  );
  const created = await invoke(q.driver, "envs_create", {
    input: { name: "Event Site", template: "blank", services: [] },
  });
  assert.ok(created.ok, JSON.stringify(created));
  await waitFor(async () => (await q.driver.executeScript("return window.__seen.length")) === 1, "ev:envsChanged");
  assert.deepEqual(await q.driver.executeScript("return window.__seen"), [null]);
});

test("closing the window keeps the program running", async () => {
  // minimizeToTray is on by default; without a tray host the window is minimised instead.
  assert.deepEqual(await invoke(q.driver, "shell:window.close"), { ok: null });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(q.ended(), null);
  assert.equal((await invoke(q.driver, "system_info")).ok.version, "0.1.2");
});

test("a message from the page over 16 MiB is refused without being read", async () => {
  // The padding is made in the page; WebDriver only carries its length.
  const send = (unit, count) => q.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const pad = arguments[0].repeat(arguments[1]);
     window.__QUARVO__.invoke("system_set_settings", { patch: { pad } })
       .then((ok) => done({ ok: ok.proxyPort }), (err) => done({ err: String(err) }));`,
    unit,
    count,
  );
  const refused = { err: "A message from the page can be at most 16 MiB; this one was larger, so it wasn't read." };
  const MiB = 1024 * 1024;
  assert.deepEqual(await send("x", 17 * MiB), refused);
  // Counted in UTF-8 bytes: 9 Mi characters of two bytes each are too many.
  assert.deepEqual(await send("\u00e9", 9 * MiB), refused);
  assert.deepEqual(await send("x", 15 * MiB), { ok: q.proxyPort });
});

test("system_quit ends the process with exit code 0", async () => {
  assert.deepEqual(await invoke(q.driver, "system_quit"), { ok: null });
  await waitFor(() => q.ended() !== null, "the exit", 10000);
  assert.equal(q.ended().code, 0);
});

test("WebKit keeps its own files in a folder of their own", async () => {
  // The page used local storage above (the terminal's height, at least the test's own key).
  const root = q.home.dataRoot;
  const webkitFiles = ["hsts-storage.sqlite", "storage", "mediakeys", "localstorage", "databases"];
  assert.deepEqual(fs.readdirSync(root).filter((name) => webkitFiles.includes(name)), []);
  assert.ok(fs.statSync(path.join(root, "webview")).isDirectory());
});

test("closing the window with minimizeToTray off ends the program with exit code 0", async () => {
  const again = await startQuarvo();
  try {
    const saved = await invoke(again.driver, "system_set_settings", { patch: { minimizeToTray: false } });
    assert.equal(saved.ok.minimizeToTray, false);
    // The window may be gone before WebDriver has the script's answer, which it then reports as a
    // failed script; the exit below is all this test is about, so that report is ignored.
    await again.driver
      .executeScript(`setTimeout(() => window.__QUARVO__.invoke("shell:window.close"), 100)`)
      .catch(() => {});
    await waitFor(() => again.ended() !== null, "the exit", 10000);
    assert.equal(again.ended().code, 0);
  } finally {
    await again.stop();
  }
});

test("SIGTERM quits as the tray's Quit does, with exit code 0", async () => {
  const again = await startQuarvo();
  try {
    assert.equal((await invoke(again.driver, "system_info")).ok.version, "0.1.2");
    again.app.child.kill("SIGTERM");
    await waitFor(() => again.ended() !== null, "the exit", 15000);
    assert.equal(again.ended().code, 0);
  } finally {
    await again.stop();
  }
});

// The tray host reads the icon from a file: it is the user's alone, in the session's runtime
// folder when that is a folder of the user's own that no one else may write, else in the data
// root; never in the shared temporary folder, where another user could have put a link in its
// place. It goes with the program.
test("the tray icon is written only into a folder of the user's own, and removed at the end", async () => {
  const cases = [
    { mode: 0o700, where: (runtime) => runtime },
    { mode: 0o777, where: (_, again) => again.home.dataRoot },
  ];
  for (const { mode, where } of cases) {
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "quarvo-e2e-run-"));
    fs.chmodSync(runtime, mode);
    const again = await startQuarvo({ XDG_RUNTIME_DIR: runtime });
    const icon = path.join(where(runtime, again), `quarvo-${again.app.child.pid}-tray-icon.png`);
    try {
      await waitFor(() => fs.existsSync(icon), `the tray icon in ${icon}`);
      assert.equal(fs.lstatSync(icon).mode & 0o777, 0o600);
      assert.ok(fs.lstatSync(icon).isFile());
      if (mode !== 0o700) assert.ok(!fs.readdirSync(runtime).some((name) => name.includes("tray-icon")));
    } finally {
      await again.stop();
    }
    assert.ok(!fs.existsSync(path.join(runtime, `quarvo-${again.app.child.pid}-tray-icon.png`)));
    fs.rmSync(runtime, { recursive: true, force: true });
  }
});
