// The interface by keyboard, on a busy machine and at the smallest window, in the real window
// against the real core: every dialog holds the focus from its opening until Escape gives it back
// to its opener; a service whose port another program holds fails, the counts say so, and a new
// port set in its Edit dialog lets it start there; typed variables guard the tab; a card with
// three five-digit ports keeps its tiles whole at 1000x640; and no enabled text of the pages reads
// under 4.5:1 against what it is drawn on.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { CUT_SCRIPT, freePort, invoke, lowContrast, measure, pagesOf, unnamedControls, pageTools, resizeWindow, sidewaysScroll, startQuarvo, waitFor } from "./harness.mjs";

// Every vendor server the core knows points at a closed local port: downloads and the update
// check fail at once, and nothing leaves the machine.
const ENDPOINTS = ["NODEJS", "PYTHON", "PHP", "MARIADB", "NGINX", "APACHE", "POSTGRES", "MONGODB", "PHPMYADMIN", "PHPMYADMIN_SITE",
  "GITHUB", "GITHUB_API", "UPDATES", "GITHUB_RAW", "COMPOSER", "WORDPRESS", "WORDPRESS_API"];
const WIDE = [1280, 820];
const SMALL = [1000, 640];

let q;
let work;
let shop;
let holder;
const svc = {};

const { js, text, count, el, button, find, reload, shot } = pageTools(() => q.driver);
const go = (route) => js(`location.hash = arguments[0]`, route);
const keys = (...k) => q.driver.actions().sendKeys(...k).perform();
const dismissToasts = () => js(`document.querySelectorAll('.toast').forEach((t) => t.click())`);
const rowState = (id) => js(`return document.querySelector('tr[data-service-id="' + arguments[0] + '"]')?.dataset.state ?? null`, id);

// What the focus is on, as seen from the topmost dialog: whether it is inside it, and a name.
const focusNow = () => js(`const layers = document.querySelectorAll('.dialog-layer');
  const top = layers[layers.length - 1] ?? null;
  const a = document.activeElement;
  return { dialogs: layers.length, inside: !!top && top.contains(a), onBody: a === document.body || a === null,
           name: a ? (a.getAttribute('aria-label') || a.textContent.trim().slice(0, 40) || a.id || a.tagName) : null,
           title: top ? top.querySelector('h2').textContent : null };`);

// A port held by another program, as a system database or another dev server would.
function holdPort(port) {
  return new Promise((resolve, reject) => {
    const server = net.createServer((s) => s.end());
    server.on("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

function get(port) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: "/" }, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on("error", reject);
  });
}

before(async () => {
  // A home of the test's own: turning HTTPS on puts the authority into the user's trust stores.
  work = fs.mkdtempSync(path.join(os.tmpdir(), "quarvo-e2e-interface-"));
  fs.mkdirSync(path.join(work, "home"));
  const closed = await freePort();
  const env = { HOME: path.join(work, "home") };
  for (const name of ENDPOINTS) env[`QUARVO_ENDPOINT_${name}`] = `https://127.0.0.1:${closed}`;
  const [proxyPort, httpsPort] = [await freePort(), await freePort()];
  q = await startQuarvo(env, {
    settings: { setupDone: true, proxyPort, httpsPort },
    packages: ["python", "php", "nginx", "mysql"],
  });
  const created = await invoke(q.driver, "envs_create", {
    input: { name: "Shop", path: path.join(q.home.dir, "projects", "shop"), template: "python-http", services: [{ catalogId: q.packages.python, name: "web" }] },
  });
  assert.ok(created.ok, JSON.stringify(created));
  shop = created.ok;
  for (const [catalogId, name] of [[q.packages.nginx, "proxy"], [q.packages.php, "php"], [q.packages.mysql, "db"]]) {
    const added = await invoke(q.driver, "envs_add_service", { envId: shop.id, input: { catalogId, name } });
    assert.ok(added.ok, JSON.stringify(added));
    shop = added.ok;
  }
  for (const s of shop.services) svc[s.name] = s;
});
after(async () => {
  if (q && q.ended() === null) {
    for (const e of (await invoke(q.driver, "envs_list")).ok ?? []) await invoke(q.driver, "services_stop_all", { envId: e.id });
  }
  try {
    await q?.stop();
  } finally {
    holder?.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }
});

test("a service whose port another program holds fails, the counts name it, and a port set in Edit lets it start there", { timeout: 90_000 }, async () => {
  holder = await holdPort(svc.web.port);
  await go(`/env/${shop.id}`);
  await waitFor(async () => (await count("tr.service-row")) === 4, "the four rows");
  await find(By.xpath(`//tr[@data-service-id='${svc.web.id}']//button[normalize-space(.)='Start']`)).click();
  await waitFor(async () => (await rowState(svc.web.id)) === "error", "the failed start", 30_000);
  assert.match(await text("tr.service-error-row"), new RegExp(`Port ${svc.web.port} is already in use by another program, so web can't listen on it\\.`));

  // Every count says it: the overview's header, the sidebar's entry and the status bar.
  await go("/");
  await waitFor(async () => (await text(".page-meta")).includes("failed"), "the header's count");
  assert.equal((await text(".page-meta")).replace(/\s+/g, " ").trim(), "0 of 4 services running · 1 failed");
  assert.equal(await js(`return getComputedStyle(document.querySelector('.page-meta .err')).color`), await js(`return getComputedStyle(document.querySelector('.statusbar .status-item.err')).color`));
  assert.match(await text(".statusbar"), /0 of 4 services running\s+1 failed/);
  assert.match(await text(".sidebar-list"), /Shop\s+0\/4/);

  // Opening the site when the system has no program for it says so, in the system's words.
  await dismissToasts();
  await el(`.env-card[data-env-id="${shop.id}"] .url-btn`).click();
  await waitFor(async () => (await text(".toast-error")).trim().startsWith("Couldn't open http://shop.localhost"), "the open's failure as a toast");
  assert.match((await text(".toast-error")).trim(), /^Couldn't open http:\/\/shop\.localhost:\d+\/: \S/);
  await dismissToasts();

  // Showing a data folder that isn't there yet (php never started) says when it will be.
  await go(`/env/${shop.id}`);
  await el(`tr[data-service-id="${svc.php.id}"] .service-link`).click();
  await waitFor(async () => (await text("[role=dialog] .data-folder")).includes(svc.php.id), "the data folder");
  await el("[role=dialog] [aria-label='Show in file explorer']").click();
  await waitFor(async () => (await text(".toast-error")).trim() !== "", "the reveal's failure as a toast");
  assert.equal((await text(".toast-error")).trim(), "The data folder does not exist yet. It is created when the service first starts.");
  await keys(Key.ESCAPE);
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the process dialog to close");
  await dismissToasts();

  // The mend, from the window: a free port in the Edit dialog, saved, and the start works there.
  await go(`/env/${shop.id}`);
  await waitFor(async () => (await count("tr.service-row")) === 4, "the rows");
  await js(`document.querySelector('tr[data-service-id="' + arguments[0] + '"] [aria-label=Edit]').focus()`, svc.web.id);
  await keys(Key.ENTER);
  await waitFor(async () => (await text("[role=dialog] h2")) === "Edit web", "the Edit dialog");
  const field = await el("[role=dialog] .port-field input");
  assert.equal(await field.getAttribute("value"), String(svc.web.port));
  await field.clear();
  await field.sendKeys("80x");
  await button("Save", "//*[@role='dialog']").click();
  await waitFor(async () => (await text("[role=dialog]")).includes("Port must be a number from 1 to 65535"), "the refusal");
  const port = await freePort();
  await field.clear();
  await field.sendKeys(String(port));
  await waitFor(async () => !(await text("[role=dialog]")).includes("Port must be"), "the mended port");
  await shot("edit-service-port");
  await button("Save", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog to close");
  assert.equal((await invoke(q.driver, "envs_get", { envId: shop.id })).ok.services.find((s) => s.id === svc.web.id).port, port);
  await waitFor(async () => (await text(`tr[data-service-id="${svc.web.id}"]`)).includes(`:${port}`), "the new port in the row");
  await find(By.xpath(`//tr[@data-service-id='${svc.web.id}']//button[normalize-space(.)='Start']`)).click();
  await waitFor(async () => (await rowState(svc.web.id)) === "running", "web running on its new port", 30_000);
  assert.equal(await get(port), 200);
  await invoke(q.driver, "services_stop", { envId: shop.id, serviceId: svc.web.id });
  await waitFor(async () => (await rowState(svc.web.id)) === "stopped", "web stopped");
  svc.web.port = port;
});

test("typed variables ask before the tab changes: Keep editing keeps them, Discard drops them", { timeout: 60_000 }, async () => {
  await go(`/env/${shop.id}?tab=env`);
  await button("Add variable").click();
  await el("input[aria-label=Key]").sendKeys("APP_ENV");
  await el("input[aria-label=Value]").sendKeys("local");
  await button("Add variable").click();
  await js(`document.querySelectorAll('input[aria-label=Key]')[1].focus()`);
  await keys("1BAD=KEY");
  // A name an environment can't hold is refused with its sentence, not saved.
  await button("Save", "//section").click();
  await waitFor(async () => (await text(".env-vars")).includes(`1BAD=KEY can't be a variable name: a name can't hold "=".`), "the name's refusal");
  assert.deepEqual((await invoke(q.driver, "envs_get", { envId: shop.id })).ok.envVars, {});

  const logsTab = () => find(By.xpath(`//div[contains(@class,'env-tabs')]//button[@role='tab'][span[1][text()='Logs']]`));
  await (await logsTab()).click();
  await waitFor(async () => (await text("[role=dialog] h2")) === "Discard changes to Environment variables?", "the discard dialog");
  await button("Keep editing", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog to close");
  assert.deepEqual(await js(`return [...document.querySelectorAll('input[aria-label=Key]')].map((i) => i.value)`), ["APP_ENV", "1BAD=KEY"]);
  await (await logsTab()).click();
  await button("Discard changes", "//*[@role='dialog']").click();
  await waitFor(async () => (await js("return location.hash")).endsWith("tab=logs"), "the Logs tab");
  await go(`/env/${shop.id}?tab=env`);
  await waitFor(async () => (await text(".env-vars")).includes("No variables defined."), "the saved (empty) variables");
});

test("at 1000x640 a card with three five-digit ports shows every tile whole and its address", { timeout: 60_000 }, async () => {
  const made = (await invoke(q.driver, "envs_create", {
    input: { name: "Warehouse", path: path.join(q.home.dir, "projects", "warehouse"), template: "python-http", services: [{ catalogId: q.packages.python, name: "web" }] },
  })).ok;
  let env = made;
  for (const [catalogId, name] of [[q.packages.nginx, "proxy"], [q.packages.mysql, "db"]]) env = (await invoke(q.driver, "envs_add_service", { envId: made.id, input: { catalogId, name } })).ok;
  for (const [i, s] of env.services.entries()) await invoke(q.driver, "envs_update_service", { envId: made.id, serviceId: s.id, patch: { port: 40001 + i } });
  await resizeWindow(q.driver, ...SMALL);
  try {
    await go("/");
    const card = `.env-card[data-env-id="${made.id}"]`;
    await waitFor(async () => (await text(card)).includes(":40003"), "the card with its ports");
    const box = await measure(q.driver, card);
    const strip = await measure(q.driver, `${card} .service-strip`);
    // Whole to the fraction of a pixel: the strip cuts what passes its edge.
    const tiles = await js(`${CUT_SCRIPT}
      return [...document.querySelectorAll(arguments[0])].map((t) => {
        const r = t.getBoundingClientRect();
        return { text: t.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom, cut: [...t.querySelectorAll('span')].some(cut) };
      })`, `${card} .service-tile`);
    assert.deepEqual(tiles.map((t) => t.text), ["web:40001", "proxy:40002", "db:40003"]);
    for (const t of tiles) {
      assert.ok(!t.cut && t.left >= strip.left && t.right <= strip.right && t.top >= strip.top && t.bottom <= strip.bottom, `${JSON.stringify(t)} / ${JSON.stringify(strip)}`);
      assert.ok(t.top >= box.top && t.bottom <= box.bottom, `${JSON.stringify(t)} inside ${JSON.stringify(box)}`);
    }
    // The address uses the room it has: whole, with the tiles beside it.
    const url = await measure(q.driver, `${card} .url-text`);
    assert.equal(url.cut, false, JSON.stringify(url));
    assert.ok(box.right <= SMALL[0], JSON.stringify(box));
    assert.equal(await sidewaysScroll(q.driver, ".content"), null);
    await shot("card-three-ports-1000x640");

    // The environment page's rows: the actions shown on a row never cover its text.
    await go(`/env/${made.id}`);
    await waitFor(async () => (await count("tr.service-row")) === 3, "the rows");
    await js(`document.querySelector('tr.service-row .service-link').focus()`);
    await shot("services-rows-1000x640");
    for (const s of env.services) {
      await js(`document.querySelector('tr[data-service-id="' + arguments[0] + '"] .service-link').focus()`, s.id);
      const overlap = await js(`const row = document.querySelector('tr[data-service-id="' + arguments[0] + '"]');
        const acts = row.querySelector('.row-actions').getBoundingClientRect();
        const texts = [...row.querySelectorAll('td:not(.actions-cell) *')].filter((e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()));
        return texts.map((e) => [e.textContent, e.getBoundingClientRect()]).filter(([, r]) => r.right > acts.left && r.left < acts.right && r.bottom > acts.top && r.top < acts.bottom).map(([t]) => t);`, s.id);
      assert.deepEqual(overlap, [], `row ${s.name}`);
    }
    assert.equal(await sidewaysScroll(q.driver, ".content"), null);
  } finally {
    await resizeWindow(q.driver, ...WIDE);
    await invoke(q.driver, "envs_remove", { envId: made.id, deleteFiles: true });
  }
});

// Opens a dialog from the keyboard: the element `find` answers (JavaScript run in the page) gets
// the focus and is remembered as the opener, then Enter and the further keys are pressed.
async function openBy(find, ...after) {
  await waitFor(async () => (await js(`return !!(${find})`)) === true, find);
  await js(`window.__opener = ${find}; window.__opener.focus();`);
  await keys(Key.ENTER);
  for (const k of after) await keys(k);
}
const byCss = (css) => `document.querySelector(${JSON.stringify(css)})`;
const byText = (scope, label) => `[...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].find((b) => b.textContent.trim() === ${JSON.stringify(label)})`;
// An entry of the application menu, reached with the arrow keys from the Menu button: Enter
// opens the menu with the focus on its first entry.
const menuEntry = (downs) => () => openBy(byCss("[aria-label=Menu]"), ...Array(downs).fill(Key.ARROW_DOWN), Key.ENTER);

async function checkDialog(title, open) {
  await open();
  await waitFor(async () => (await focusNow()).title === title, `the dialog "${title}"`);
  const first = await focusNow();
  const before = first.dialogs - 1;
  assert.ok(first.inside, `${title}: the focus is in the dialog when it opens (${JSON.stringify(first)})`);
  await js(`window.__left = [];
    const top = [...document.querySelectorAll('.dialog-layer')].pop();
    window.__watch = (e) => { if (!top.contains(e.target)) window.__left.push(e.target.outerHTML.slice(0, 80)); };
    document.addEventListener('focusin', window.__watch, true);`);
  await keys(...Array(40).fill(Key.TAB));
  const after40 = await focusNow();
  await keys(...Array(3).fill(Key.SHIFT + Key.TAB));
  const afterBack = await focusNow();
  const left = await js(`document.removeEventListener('focusin', window.__watch, true); return window.__left;`);
  assert.ok(after40.inside && afterBack.inside && left.length === 0, `${title}: the focus stays inside over 40 Tabs and 3 Shift+Tabs (${JSON.stringify(after40)}, ${JSON.stringify(afterBack)}, left to ${left})`);
  await keys(Key.ESCAPE);
  await waitFor(async () => (await focusNow()).dialogs === before, `${title} to close on Escape`);
  const back = await js(`return document.activeElement === window.__opener`);
  assert.ok(back, `${title}: the focus is back on its opener (${await js("return window.__opener?.outerHTML.slice(0, 120)")}); it is on ${JSON.stringify(await focusNow())}`);
}

test("every dialog takes the focus when it opens, keeps it over 40 Tabs and gives it back to its opener on Escape", { timeout: 240_000 }, async () => {
  await dismissToasts();
  // A set-up run that fails at once (its downloads find no server), for the run dialog.
  const run = await invoke(q.driver, "blueprints_create", {
    input: { blueprint: "laravel", name: "Stalled", version: "12.x", phpCatalogId: q.packages.php, webCatalogId: q.packages.nginx, dbCatalogId: q.packages.mysql },
  });
  assert.ok(run.ok, JSON.stringify(run));
  await waitFor(async () => (await invoke(q.driver, "blueprints_runs")).ok.find((r) => r.id === run.ok.id).status === "failed", "the run to fail", 60_000);

  const cases = [
    ["About Quarvo", "/", menuEntry(0)],
    ["Check for updates", "/", menuEntry(1)],
    ["Keyboard shortcuts", "/", menuEntry(3)],
    ["New environment", "/", () => openBy(byCss(".sidebar-head [aria-label='New environment']"))],
    ["Laravel setup of Stalled failed", "/", () => openBy(byCss(`.run-row[data-run-id="${run.ok.id}"]`))],
    ["Install phpMyAdmin?", "/", () => openBy(byCss(".sidebar-bottom button[title='Open phpMyAdmin in the browser']"))],
    ["Add service", `/env/${shop.id}`, () => openBy(byText(".section-head", "Add service"))],
    ["Edit web", `/env/${shop.id}`, () => openBy(byCss(`tr[data-service-id="${svc.web.id}"] [aria-label=Edit]`))],
    ["Reset to default", `/env/${shop.id}`, async () => {
      // Over the Edit dialog of the web server: Escape closes the top one and the focus goes
      // back to its button in the dialog below.
      await openBy(byCss(`tr[data-service-id="${svc.proxy.id}"] [aria-label=Edit]`));
      await waitFor(async () => (await focusNow()).title === "Edit proxy", "the Edit dialog");
      await openBy(byText(".dialog-body", "Reset to default"));
    }],
    ["Remove service", `/env/${shop.id}`, () => openBy(byCss(`tr[data-service-id="${svc.db.id}"] [aria-label=Remove]`))],
    ["php · Shop", `/env/${shop.id}`, () => openBy(byCss(`tr[data-service-id="${svc.php.id}"] .service-link`))],
    ["Discard changes to Environment variables?", `/env/${shop.id}?tab=env`, async () => {
      await openBy(byText(".under-table", "Add variable"));
      await waitFor(async () => (await count("input[aria-label=Key]")) === 1, "a new row");
      await js(`document.querySelector('input[aria-label=Key]').focus()`);
      await keys("DEBUG");
      await openBy(`[...document.querySelectorAll('.env-tabs [role=tab]')].find((t) => t.textContent.startsWith('Logs'))`);
    }],
    ["Delete Shop?", `/env/${shop.id}?tab=settings`, () => openBy(byText(".settings-row", "Delete environment"))],
    ["Reset to default", `/env/${shop.id}?tab=config&service=${svc.proxy.id}`, () => openBy(byCss(".config-toolbar [aria-label='Reset to default']"))],
    ["Add package", "/packages", () => openBy(byText(".page-actions", "Add package"))],
    ["Uninstall version", "/packages?p=php", () => openBy(byCss(`tr[data-catalog-id="${q.packages.php}"] .actions-cell .btn`))],
    ["Enable HTTPS", "/settings", () => openBy(byText("[aria-label=HTTPS]", "Enable HTTPS"))],
    ["Turn off HTTPS?", "/settings", async () => {
      // HTTPS turned on from the page first (its authority goes into this run's own home).
      await button("Enable HTTPS", "//*[@aria-label='HTTPS']").click();
      await button("Continue", "//*[@role='dialog']").click();
      await waitFor(async () => (await js(`return !!(${byText("[aria-label=HTTPS]", "Turn off HTTPS")})`)) === true, "HTTPS on", 30_000);
      await openBy(byText("[aria-label=HTTPS]", "Turn off HTTPS"));
    }],
  ];
  const failures = [];
  for (const [title, route, open] of cases) {
    await go("/");
    await go(route);
    try {
      await checkDialog(title, open);
    } catch (e) {
      failures.push(e.message);
    }
    // Whatever is left open (the Edit dialog under its reset) is closed for the next case.
    for (let i = 0; i < 3 && (await count(".dialog-layer")) > 0; i++) await keys(Key.ESCAPE);
    await dismissToasts();
  }
  await invoke(q.driver, "system_disable_https", { removeCa: true });
  await reload();
  assert.deepEqual(failures, []);
});

test("no enabled text reads under 4.5:1, and every control has a name, on the overview, the environment page's tabs, Packages, Settings and the wizard", { timeout: 120_000 }, async () => {
  // Some of everything the pages draw: a failed service's error, log lines, variables, a config
  // file, the PHP table, a failed set-up run (made above), toasts.
  await invoke(q.driver, "envs_update", { envId: shop.id, patch: { envVars: { APP_ENV: "local", DEBUG: "1" } } });
  await invoke(q.driver, "services_start", { envId: shop.id, serviceId: svc.db.id }).catch(() => {});
  const pages = pagesOf(shop.id, { site: svc.proxy.id, php: svc.php.id });
  const found = {};
  for (const [name, route, ready] of pages) {
    await go(route);
    await waitFor(async () => (await count(ready)) > 0, `${name}: ${ready}`, 20_000);
    const low = await lowContrast(q.driver);
    if (low.length) found[name] = low;
    const unnamed = await unnamedControls(q.driver);
    if (unnamed.length) found[`${name} (controls without a name)`] = unnamed;
  }
  // The wizard, step by step.
  await go("/");
  await button("New environment", "//main").click();
  await waitFor(async () => (await count("[role=dialog] [data-template]")) > 0, "the wizard");
  const wizard = [];
  const wizardCheck = async () => wizard.push(...(await lowContrast(q.driver)), ...(await unnamedControls(q.driver)));
  await wizardCheck();
  await el("#wizard-name").sendKeys("Contrast");
  await el('[data-template="php-nginx"]').click();
  await button("Next", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog] [data-row]")) > 0, "the services step");
  await wizardCheck();
  await button("Next", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog] dl.summary")) === 1, "the last step");
  await wizardCheck();
  if (wizard.length) found["the wizard"] = wizard;
  await keys(Key.ESCAPE);
  await shot("contrast-overview");
  assert.deepEqual(found, {});
});
