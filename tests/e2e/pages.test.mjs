// The pages in the real window against the real core, one user's way through them: first-run
// set-up, the packages page (Debian's PHP added as a local folder, a package installed from a
// local HTTPS server with its progress, one whose download fails at an unbroken address), the
// settings page, the new-environment dialog (its first step at the smallest window) and the
// terminal panel with a real shell.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { axeViolations, freePort, invoke, measure, pageTools, resizeWindow, sidewaysScroll, startQuarvo, unnamedControls, waitFor } from "./harness.mjs";

let q;
let server;
let work;
let proxyPort;
let localPhpId;

const { text, count, el, button, reload, shot } = pageTools(() => q.driver);
// Picks a select's option the way a user does, by clicking it.
const choose = (selectCss, value) => el(`${selectCss} option[value="${value}"]`).click();
const go = (route) => q.driver.executeScript(`location.hash = arguments[0]`, route);
const WIDE = [1280, 820];
const SMALL = [1000, 640];

// A local HTTPS server with its own certificate, which the core is told to trust. The archive
// goes out in slices with pauses, so a download takes long enough to show its progress.
function startArchiveServer(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], { stdio: "ignore" });
  const tree = path.join(dir, "tree");
  fs.mkdirSync(path.join(tree, "tool-1.0", "bin"), { recursive: true });
  fs.writeFileSync(path.join(tree, "tool-1.0", "bin", "tool"), "#!/bin/sh\necho tool 1.0\n", { mode: 0o755 });
  // Incompressible bytes, so that the archive is big enough to take some slices.
  fs.writeFileSync(path.join(tree, "tool-1.0", "data.bin"), Buffer.from(Array.from({ length: 600_000 }, () => Math.floor(Math.random() * 256))));
  const archive = path.join(dir, "tool-1.0.tar.gz");
  execFileSync("tar", ["-czf", archive, "-C", tree, "tool-1.0"]);
  const body = fs.readFileSync(archive);
  const srv = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    if (req.url !== "/tool-1.0.tar.gz") return res.writeHead(404).end();
    res.writeHead(200, { "content-type": "application/gzip", "content-length": body.length });
    const slices = 16;
    let i = 0;
    const next = () => {
      if (i === slices) return res.end();
      res.write(body.subarray(Math.floor((i * body.length) / slices), Math.floor(((i + 1) * body.length) / slices)));
      i++;
      setTimeout(next, 120);
    };
    next();
  });
  return new Promise((resolve) => srv.listen(0, "127.0.0.1", () => resolve({ srv, cert, port: srv.address().port })));
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "quarvo-e2e-pages-"));
  server = await startArchiveServer(work);
  proxyPort = await freePort();
  const httpsPort = await freePort();
  fs.mkdirSync(path.join(work, "home"));
  q = await startQuarvo(
    { QUARVO_EXTRA_CA_FILE: server.cert, HOME: path.join(work, "home") },
    { settings: { setupDone: false, proxyPort, httpsPort, terminalShell: "auto" } },
  );
  // The system's folder picker is the one thing the page can't drive: it answers a folder here.
  await q.driver.executeScript(`window.__pick = null; window.api.system.pickFolder = async () => window.__pick;`);
});
after(async () => {
  try {
    await q?.stop();
  } finally {
    server?.srv.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }
});

test("first run installs only what it is asked to and records the set-up", { timeout: 60_000 }, async () => {
  await waitFor(async () => (await text("main")).includes("Choose what to install"), "the first-run screen");
  // Switched on to begin with: the usual five and every kind the core lists a build of this
  // system's own for (nothing to download); a kind the system lacks has no switch.
  const system = (await invoke(q.driver, "packages_catalog")).ok.filter((e) => e.source === "system");
  const on = new Set(["phpmyadmin", "php", "mysql", "nginx", "mailpit", ...system.filter((e) => e.binPath !== "").map((e) => e.kind)]);
  assert.equal(await text(".first-run-footer .btn-primary"), `Install ${on.size} packages`);
  const switchedOn = await q.driver.executeScript(`return [...document.querySelectorAll('.first-run-row')]
    .filter((r) => r.querySelector('[role=switch][aria-checked=true]')).map((r) => r.dataset.kind)`);
  assert.deepEqual([...switchedOn].sort(), [...on].sort());
  for (const e of system.filter((e) => e.binPath === "" && !on.has(e.kind))) {
    assert.equal(await count(`[data-kind="${e.kind}"] [role=switch]`), 0, e.kind);
  }
  // Every version select and switch says what it is for.
  assert.deepEqual(await unnamedControls(q.driver), []);
  assert.ok((await count(".first-run-row select[aria-label$=' version']")) > 0);
  await shot("first-run");
  // phpMyAdmin first: while it is on, PHP, which it needs, can't be switched off.
  for (const kind of ["phpmyadmin", ...[...on].filter((k) => k !== "phpmyadmin")]) await el(`[data-kind="${kind}"] [role=switch]`).click();
  await waitFor(async () => (await text(".first-run-footer .btn-primary")) === "Open Quarvo", "nothing left to install");
  await el(".first-run-footer .btn-primary").click();
  await waitFor(async () => (await count("nav[aria-label=Sidebar]")) === 1, "the frame");
  assert.equal((await invoke(q.driver, "system_get_settings")).ok.setupDone, true);
  assert.deepEqual((await invoke(q.driver, "packages_installed")).ok, []);
});

test("packages: Debian's PHP added as a folder, and an install with its progress", { timeout: 60_000 }, async () => {
  await go("/packages");
  await waitFor(async () => (await text(".page-meta")).startsWith("0 installed"), "the packages page");
  const items = await q.driver.executeScript(`return [...document.querySelectorAll('.product-item .product-name')].map((e) => e.textContent)`);
  assert.ok(items.includes("PHP") && items.includes("Nginx") && items.includes("MariaDB"), items.join());

  // Debian's PHP in the folder Debian puts it in (the php that php8.2-cli provides), as a user
  // points Quarvo at the PHP they have: it is the system's build the page lists already, so that
  // row is the one installed, and no second row stands for the same program.
  const addFolder = async (folder) => {
    await q.driver.executeScript(`window.__pick = arguments[0]`, folder);
    await button("Add package").click();
    await button("Existing folder", "//*[@role='dialog']").click();
    await button("Choose folder…", "//*[@role='dialog']").click();
    await waitFor(async () => (await q.driver.executeScript(`return document.querySelector('[role=dialog] #package-folder')?.value`)) === folder, "the chosen folder");
    await button("Add", "//*[@role='dialog']").click();
    await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog to close");
  };
  const version = execFileSync("/usr/bin/php", ["-r", "echo PHP_VERSION;"], { encoding: "utf8" });
  const systemPhp = (await invoke(q.driver, "packages_catalog")).ok.find((e) => e.kind === "php" && e.source === "system" && e.version === version);
  assert.ok(systemPhp, `the system's PHP ${version} in the catalogue`);
  const phpRows = () => q.driver.executeScript(`return [...document.querySelectorAll('tr[data-catalog-id]')].map((r) => [r.dataset.catalogId, r.innerText.replace(/\\s+/g, " ")])`);
  await addFolder("/usr/bin");
  await el('[data-key="php"]').click();
  await waitFor(async () => (await text(`tr[data-catalog-id="${systemPhp.id}"]`)).includes("Installed"), "the system's PHP row installed");
  const sameVersion = (await phpRows()).filter(([, t]) => t.startsWith(`${version} `));
  assert.deepEqual(sameVersion.map(([id]) => id), [systemPhp.id], JSON.stringify(await phpRows()));
  assert.match(sameVersion[0][1], /This system\s+Installed/);
  assert.equal((await invoke(q.driver, "packages_installed")).ok.length, 1);
  await waitFor(async () => (await text(".page-meta")).startsWith("1 installed"), "the header's count");

  // A PHP of the user's own (another program, however alike): a row of its own, registered.
  const own = path.join(work, "own-php");
  fs.mkdirSync(own);
  fs.writeFileSync(path.join(own, "php"), `#!/bin/sh\nexec /usr/bin/php "$@"\n`, { mode: 0o755 });
  localPhpId = `php-${version}`;
  await addFolder(own);
  await waitFor(async () => (await text(`tr[data-catalog-id="${localPhpId}"]`)).includes("Registered"), "the registered PHP row");
  assert.match(await text(`tr[data-catalog-id="${localPhpId}"]`), new RegExp(`${version.replaceAll(".", "\\.")}\\s+Local folder\\s+Registered`));
  // The header and the Installed tab count one package, PHP, whose line tells its builds apart.
  await waitFor(async () => (await text(".page-meta")).startsWith("1 installed"), "the header's count");
  assert.equal(await q.driver.executeScript(`return [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.startsWith('Installed')).querySelector('.tab-count').textContent`), "1");
  assert.match(await text('.product-item[data-key="php"]'), new RegExp(`${version.replaceAll(".", "\\.")} \\(this system\\) · ${version.replaceAll(".", "\\.")} \\(local folder\\)`));

  // A download from the local HTTPS server: the row's bar moves, then the row is installed.
  await button("Add package").click();
  await button("Download URL", "//*[@role='dialog']").click();
  await q.driver.executeScript(`
    window.__seen = [];
    new MutationObserver(() => {
      for (const bar of document.querySelectorAll('tr[data-catalog-id] [role=progressbar]')) window.__seen.push(Number(bar.getAttribute('aria-valuenow')));
    }).observe(document.body, { subtree: true, childList: true, attributes: true });`);
  const dialog = "[role=dialog]";
  await choose(`${dialog} select`, "custom");
  const fields = await q.driver.findElements(By.css(`${dialog} input.input`));
  const [name, ver, , url, exe] = fields;
  await name.sendKeys("Tool");
  await ver.sendKeys("1.0");
  await url.sendKeys(`https://127.0.0.1:${server.port}/tool-1.0.tar.gz`);
  await exe.sendKeys("bin/tool");
  await button("Add and install", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog to close");
  await el('[data-key="custom:tool"]').click();
  await waitFor(async () => /\bInstalled\b/.test(await text("tr[data-catalog-id]")), "the installed row", 30_000);
  const seen = await q.driver.executeScript("return window.__seen");
  assert.ok(new Set(seen.filter((v) => v > 0 && v < 100)).size >= 2, `the bar moved: ${seen.join(",")}`);
  assert.match(await text("tr[data-catalog-id]"), /1\.0\s+Download link\s+Installed/);
  await shot("packages");
});

test("packages: a failed install's unbroken address wraps inside the versions table", { timeout: 60_000 }, async () => {
  // The local server knows no such file; the core's sentence names the whole address.
  const url = `https://127.0.0.1:${server.port}/releases/download/${"nightly-build-artifacts-".repeat(8)}widget-2.0-x86_64.tar.gz`;
  const added = await invoke(q.driver, "packages_add_custom", { input: { kind: "custom", name: "Widget", version: "2.0", binPath: "bin/widget", downloadUrl: url } });
  assert.ok(added.ok, JSON.stringify(added));
  await resizeWindow(q.driver, ...SMALL);
  try {
    // Added behind the page's back: a reload reads the catalogue again.
    await go("/packages");
    await reload();
    await waitFor(async () => (await count('[data-key="custom:widget"]')) === 1, "the product");
    await el('[data-key="custom:widget"]').click();
    await button("Install", `//tr[@data-catalog-id='${added.ok.id}']`).click();
    const row = `tr[data-catalog-id="${added.ok.id}"]`;
    await waitFor(async () => (await count(`${row} .error-cell`)) === 1, "the failed install", 30_000);
    assert.ok((await text(`${row} .error-cell`)).includes("nightly-build-artifacts"), await text(`${row} .error-cell`));
    // The error wraps in its cell; the version, source, headings and buttons keep one line and
    // the table its pane.
    const error = await measure(q.driver, `${row} .error-cell .err`);
    assert.ok(error.height > 20 && !error.cut, JSON.stringify(error));
    // (Lines counted as the distinct tops of the text's boxes; the actions column's heading is
    // for assistive technology only, and not drawn.)
    const lines = await q.driver.executeScript(`return [...document.querySelectorAll('.versions-table th:not(:has(.visually-hidden))'), ...document.querySelectorAll(arguments[0] + ' td:not(.status-cell):not(.actions-cell)')]
      .map((c) => { const r = document.createRange(); r.selectNodeContents(c);
                    return [c.textContent, new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size]; })`, row);
    assert.deepEqual(lines.filter(([t, n]) => t.trim() !== "" && n > 1), [], JSON.stringify(lines));
    assert.ok((await measure(q.driver, `${row} .actions-cell .btn`)).onScreen);
    assert.ok((await measure(q.driver, ".versions-table")).right <= (await measure(q.driver, ".packages-detail")).right);
    assert.equal(await sidewaysScroll(q.driver, ".content"), null);
    // The search field keeps its height beside the long list.
    assert.equal((await measure(q.driver, "input[aria-label='Search packages']")).height, 28);
    await shot("packages-failed-install-1000x640");
  } finally {
    await resizeWindow(q.driver, ...WIDE);
    await invoke(q.driver, "packages_remove", { catalogId: added.ok.id });
    // The failure's toast sits over the bottom right corner; a click on it dismisses it.
    await q.driver.executeScript(`document.querySelectorAll('.toast').forEach((t) => t.click())`);
  }
});

test("settings: refused ports, HTTPS rows and the shell saved at once", { timeout: 60_000 }, async () => {
  await go("/settings");
  const proxy = await el("input[aria-label='Proxy port']");
  await proxy.clear();
  await proxy.sendKeys("80");
  await waitFor(async () => (await text("[aria-label=Network]")).includes("Use a port between 1024 and 65535."), "the refusal");
  assert.equal(await button("Save", "//*[@aria-label='Network']").isEnabled(), false);
  await proxy.sendKeys(Key.ESCAPE);
  assert.equal(await proxy.getAttribute("value"), String(proxyPort));

  await button("Enable HTTPS").click();
  await button("Continue", "//*[@role='dialog']").click();
  await waitFor(async () => (await text("[aria-label=HTTPS]")).includes("Certificate authority") || (await text("[role=dialog] .error-box")) !== "", "the authority's rows", 30_000);
  const refusal = await text("[role=dialog] .error-box");
  if (refusal) {
    // A core without local HTTPS says so in the dialog, which stays open.
    assert.match(refusal, /isn't available in this build/);
    await button("Cancel", "//*[@role='dialog']").click();
    test.diagnostic?.("local HTTPS isn't in this core: the authority's rows were not checked");
  } else {
    assert.match(await text("[aria-label=HTTPS]"), /Quarvo Local CA/);
    await checkHttpsPortClash();
  }
  await choose("[aria-label=Terminal] select", "cmd");
  await waitFor(async () => (await invoke(q.driver, "system_get_settings")).ok.terminalShell === "cmd", "the shell saved");
  await shot("settings");
});

async function checkHttpsPortClash() {
  const httpsField = await el("input[aria-label='HTTPS port']");
  await httpsField.clear();
  await httpsField.sendKeys(String(proxyPort));
  await waitFor(async () => (await text("[aria-label=HTTPS]")).includes(`The proxy already uses port ${proxyPort}. Pick a different port.`), "the clash");
  assert.equal(await button("Save", "//*[@aria-label='HTTPS']").isEnabled(), false);
  await httpsField.sendKeys(Key.ESCAPE);
}

test("the new-environment dialog creates a PHP and Nginx environment with the chosen packages", { timeout: 60_000 }, async () => {
  await go("/");
  // The settings' toasts would sit over the dialog's footer; a click on one dismisses it.
  await q.driver.executeScript(`document.querySelectorAll('.toast').forEach((t) => t.click())`);
  await button("New environment", "//main").click();
  // The first step at the smallest window: the cards fit their pane, the placeholder is dim, and
  // the footer's buttons are on screen.
  await resizeWindow(q.driver, ...SMALL);
  try {
    await waitFor(async () => (await count("[role=dialog] [data-blueprint]")) > 0, "the blueprint cards");
    const pane = await measure(q.driver, "[role=dialog] .wizard-content");
    const cards = await q.driver.executeScript(`return [...document.querySelectorAll('[role=dialog] .card-grid .pick-card')].map((c) => c.getBoundingClientRect().right)`);
    assert.ok(cards.length >= 4 && cards.every((right) => right <= pane.right), `${cards} / ${pane.right}`);
    assert.equal(await sidewaysScroll(q.driver, "[role=dialog]"), null);
    assert.ok((await measure(q.driver, "[role=dialog] .dialog-footer .btn-primary")).onScreen);
    assert.equal(await el("#wizard-name").getAttribute("placeholder"), "my-app");
    await shot("wizard-first-step-1000x640");
  } finally {
    await resizeWindow(q.driver, ...WIDE);
  }
  await el("#wizard-name").sendKeys("Blog");
  await el('[data-template="php-nginx"]').click();
  assert.equal(await text("[data-testid=slug-line]"), "blog.localhost");
  await button("Next", "//*[@role='dialog']").click();
  const phpRow = await q.driver.executeScript(`return [...document.querySelectorAll('[data-row]')].find((r) => r.querySelector('select option[value^="php-"]'))?.dataset.row`);
  await choose(`[data-row="${phpRow}"] select`, localPhpId);
  await shot("new-environment");
  await button("Next", "//*[@role='dialog']").click();
  await button("Create environment", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog to close");
  const envs = (await invoke(q.driver, "envs_list")).ok;
  const blog = envs.find((e) => e.name === "Blog");
  assert.ok(blog, JSON.stringify(envs));
  assert.equal(blog.template, "php-nginx");
  assert.ok(blog.services.some((s) => s.catalogId === localPhpId), JSON.stringify(blog.services));
  await go("/");
  await waitFor(async () => (await text(".env-card .env-name")) === "Blog", "the card");
});

test("the terminal panel runs a shell that follows the panel's size", { timeout: 60_000 }, async () => {
  const envId = (await invoke(q.driver, "envs_list")).ok.find((e) => e.name === "Blog").id;
  await go(`/env/${envId}`);
  const ctrlBacktick = () => q.driver.actions().keyDown(Key.CONTROL).sendKeys("`").keyUp(Key.CONTROL).perform();
  await ctrlBacktick();
  await waitFor(async () => (await count(".terminal-panel .xterm-helper-textarea")) === 1, "the terminal");
  const screenText = () => text(".terminal-view .xterm-rows");
  const input = await el(".terminal-panel .xterm-helper-textarea");
  await input.sendKeys("echo h''i\n");
  await waitFor(async () => /^hi$/m.test(await screenText()), "hi from the shell");
  // The open panel for assistive technology: each terminal's tab and its close button side by
  // side, and axe-core finds nothing serious or critical.
  assert.deepEqual(await q.driver.executeScript(`const t = document.querySelector('.terminal-tab');
    const buttons = [...t.children].filter((c) => c.tagName === 'BUTTON');
    return { role: t.getAttribute('role'), buttons: buttons.length, title: buttons[0]?.querySelector('.terminal-tab-title')?.textContent,
             close: buttons[1]?.getAttribute('aria-label'), nested: t.querySelectorAll('button button').length }`),
    { role: "listitem", buttons: 2, title: "Blog", close: "Close terminal Blog", nested: 0 });
  const serious = (await axeViolations(q.driver)).filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(serious, []);
  const size = async (mark) => {
    await input.sendKeys(`echo ${mark}; stty size\n`);
    let got;
    await waitFor(async () => (got = new RegExp(`^${mark}\\s*\\n(\\d+) (\\d+)`, "m").exec(await screenText())) !== null, `stty size after ${mark}`);
    return Number(got[1]);
  };
  const before = await size("AA");
  const handle = await el("[aria-label='Resize terminal']");
  await q.driver.actions().move({ origin: handle }).press().move({ origin: handle, y: -150 }).release().perform();
  await waitFor(async () => (await q.driver.executeScript("return document.querySelector('.terminal-panel').offsetHeight")) > 350, "the taller panel");
  await waitFor(async () => (await size(`B${Date.now() % 1000}`)) > before, "more rows for the shell", 10_000);
  await shot("terminal");

  await input.sendKeys("exit 3\n");
  await waitFor(async () => (await screenText()).includes("[Process exited with code 3]"), "the exit banner");
  assert.ok(await el(".terminal-tab [aria-label=Exited]"));
  await button("Close terminal Blog").click();
  await waitFor(async () => (await count(".terminal-panel")) === 0, "the panel to go");

  await ctrlBacktick();
  await waitFor(async () => (await count(".terminal-panel .xterm-helper-textarea")) === 1, "a terminal again");
  await ctrlBacktick();
  await waitFor(async () => (await q.driver.executeScript("return getComputedStyle(document.querySelector('.terminal-panel')).display")) === "none", "the hidden panel");
});
