// The environment page in the real window against the real core and real servers: Debian's
// Nginx, PHP's FastCGI workers and MariaDB started through Quarvo's launchers (as the test user
// when run as root), one environment shared by the checks; and at the smallest window, an
// environment whose domain has 60 characters and a service whose error runs long.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { axeViolations, freePort, invoke, measure, pageTools, resizeWindow, sidewaysScroll, startQuarvo, waitFor } from "./harness.mjs";

let q;
let env;
let projects;
// The window's size at the start, and the smallest the window may be.
const WIDE = [1280, 820];
const SMALL = [1000, 640];
const LONG_NAME = "Northwind Traders Customer Portal Staging Mirror A";

const { js, text, count, el, button, find, shot } = pageTools(() => q.driver);
const tab = (label) => find(By.xpath(`//div[contains(@class,'env-tabs')]//button[@role='tab'][span[1][text()='${label}']]`));
const DIALOG = "//*[@role='dialog']";
const go = (route) => js(`location.hash = arguments[0]`, route);
// Buttons that are shown are wholly inside the window.
const buttonsOffScreen = (css) => js(`return [...document.querySelectorAll(arguments[0])].filter((b) => b.offsetParent !== null)
  .map((b) => [b.textContent, b.getBoundingClientRect()]).filter(([, r]) => r.left < 0 || r.right > innerWidth || r.bottom > innerHeight)
  .map(([t]) => t)`, css);
const rowState = (name) => js(`return [...document.querySelectorAll('tr.service-row')].find((r) => r.querySelector('.service-link').textContent === arguments[0])?.dataset.state ?? null`, name);
const serviceId = (name) => env.services.find((s) => s.name === name).id;
const toasts = () => text(".toasts");
// Toasts sit over the bottom right corner; a click on one dismisses it.
const dismissToasts = () => js(`document.querySelectorAll('.toast').forEach((t) => t.click())`);

before(async () => {
  const [proxyPort, httpsPort] = [await freePort(), await freePort()];
  q = await startQuarvo({}, {
    settings: { setupDone: true, proxyPort, httpsPort },
    packages: ["php", "nginx", "mysql", "redis"],
    asTestUser: true,
  });
  projects = path.join(q.home.dir, "home", "projects");
  const created = await invoke(q.driver, "envs_create", {
    input: {
      name: "Shop",
      path: path.join(projects, "shop"),
      template: "php-nginx",
      services: [
        { catalogId: q.packages.nginx, name: "web" },
        { catalogId: q.packages.php, name: "php" },
        { catalogId: q.packages.mysql, name: "db" },
      ],
    },
  });
  assert.ok(created.ok, JSON.stringify(created));
  env = created.ok;
});
after(async () => {
  if (q && q.ended() === null) {
    for (const e of (await invoke(q.driver, "envs_list")).ok ?? []) await invoke(q.driver, "services_stop_all", { envId: e.id });
  }
  await q?.stop();
});

test("services start from the page, log by time, show their workers and stop", { timeout: 120_000 }, async () => {
  await go(`/env/${env.id}`);
  await waitFor(async () => (await count("tr.service-row")) === 3, "the three service rows");
  const php = env.services.find((s) => s.name === "php");
  // The workers listen on local sockets, not on ports.
  const phpRow = await text(`tr[data-service-id="${php.id}"]`);
  assert.match(phpRow, /\ssocket\tFastCGI · 4 workers · local sockets/);
  assert.doesNotMatch(phpRow, new RegExp(`:${php.port}`));
  // By keyboard: Enter on Start all, which is disabled while it runs; the focus then goes to
  // Stop all, which takes its place, not to the page's body.
  await (await button("Start all")).sendKeys(Key.ENTER);
  try {
    await waitFor(async () => {
      const states = await Promise.all(["web", "php", "db"].map(rowState));
      return states.every((s) => s === "running");
    }, "every service running", 90_000);
  } catch (e) {
    const logs = [];
    for (const s of env.services) logs.push(s.name, ...((await invoke(q.driver, "services_logs", { serviceId: s.id, limit: 30 })).ok ?? []).map((l) => l.text));
    throw new Error(`${e.message}: ${await text(".env-services")}\n${logs.join("\n")}`);
  }
  assert.ok(await button("Stop all").isDisplayed());
  await waitFor(async () => (await js(`return document.activeElement?.textContent.trim()`)) === "Stop all", "the focus on Stop all");
  assert.deepEqual(await js(`const a = document.activeElement;
    return { inHeader: !!a.closest('.page-header'), ring: a.matches(':focus-visible') || getComputedStyle(a).outlineStyle === 'solid' }`), { inHeader: true, ring: true });
  await shot("env-services");

  // Logs, all services merged by their times.
  await tab("Logs").click();
  await waitFor(async () => (await count(".log-line")) > 3, "log lines");
  const shown = await js(`return [...document.querySelectorAll('.log-line')].map((l) => [l.dataset.serviceId, l.querySelector('.log-text').textContent])`);
  assert.ok(new Set(shown.map(([id]) => id)).size >= 2, JSON.stringify(shown));
  const stamps = {};
  for (const s of env.services) stamps[s.id] = (await invoke(q.driver, "services_logs", { serviceId: s.id, limit: 2000 })).ok;
  const used = new Set();
  const times = shown.map(([id, t]) => {
    const i = stamps[id].findIndex((l, k) => !used.has(`${id}:${k}`) && l.text === t);
    assert.ok(i >= 0, `line not in the core's log: ${id} ${t}`);
    used.add(`${id}:${i}`);
    return stamps[id][i].ts;
  });
  assert.deepEqual(times, [...times].sort((a, b) => a - b));

  // Process details of PHP: four workers, each on a socket of its own.
  await tab("Services").click();
  await el(`tr[data-service-id="${php.id}"] .service-link`).click();
  await waitFor(async () => (await count("[role=dialog] .worker-mark")) === 4, "four workers", 20_000);
  const rows = await js(`return [...document.querySelectorAll('[role=dialog] .process-table tbody tr')]
    .filter((r) => r.querySelector('.worker-mark')).map((r) => [r.querySelector('.worker-mark').textContent.trim(), r.children[4].textContent])`);
  assert.deepEqual(rows.map(([w]) => w), ["worker 1", "worker 2", "worker 3", "worker 4"]);
  assert.deepEqual(rows.map(([, p]) => p).sort(), [0, 1, 2, 3].map((i) => `php-${i}.sock`));
  assert.equal(await count("[role=dialog] [aria-label='Kill this worker (it is restarted)']"), 4);
  // The dialog for assistive technology: its output box is a named stop of the Tab order, and
  // axe-core finds nothing serious or critical.
  await waitFor(async () => (await count("[role=dialog] .recent-output")) === 1, "the recent output");
  assert.deepEqual(await js(`const o = document.querySelector('[role=dialog] .recent-output');
    return { tabIndex: o.tabIndex, name: o.getAttribute('aria-label'), role: o.getAttribute('role') }`), { tabIndex: 0, name: "Recent output", role: "region" });
  const serious = (await axeViolations(q.driver)).filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(serious, []);
  await shot("process-details");
  await button("Close", DIALOG).click();

  // One service's Stop ends it.
  await find(By.xpath(`//tr[@data-service-id='${serviceId("db")}']//button[normalize-space(.)='Stop']`)).click();
  await waitFor(async () => (await rowState("db")) === "stopped", "the database stopped", 30_000);
});

test("the config editor tests, refuses, forces and resets a site file; PHP settings show their sources", { timeout: 90_000 }, async () => {
  const web = serviceId("web");
  await go(`/env/${env.id}?tab=config&service=${web}`);
  await waitFor(async () => (await count(".cm-editor .cm-line")) > 3, "the code editor");
  const file = (await invoke(q.driver, "envs_read_config", { envId: env.id, serviceId: web })).ok;
  const original = fs.readFileSync(file.path, "utf8");
  await el(".cm-content").click();
  await q.driver.actions().keyDown(Key.CONTROL).sendKeys(Key.HOME).keyUp(Key.CONTROL).perform();
  await el(".cm-content").sendKeys("bogus_directive on;", Key.ENTER);
  await waitFor(async () => (await text(".config-toolbar")).includes("Unsaved changes"), "the dirty mark");

  await button("Test").click();
  await waitFor(async () => (await text("[data-testid=check-panel]")).includes("Nginx rejected this config."), "the test's verdict");
  assert.match(await text(".check-output"), /unknown directive "bogus_directive"/);
  await button("Save").click();
  await waitFor(async () => (await text("[data-testid=check-panel]")).includes("Nothing was saved."), "the refused save");
  assert.equal(fs.readFileSync(file.path, "utf8"), original);
  await shot("env-config-editor");
  await button("Save anyway").click();
  await waitFor(async () => (await toasts()).includes("Saved .quarvo/nginx/site.conf with errors"), "the forced save");
  assert.match(fs.readFileSync(file.path, "utf8"), /^bogus_directive on;/);
  await dismissToasts();

  // Restarted, Nginx refuses the file: the Services tab shows its long error under the row, at
  // the smallest window, without pushing any row's buttons off screen.
  await invoke(q.driver, "services_restart", { envId: env.id, serviceId: web });
  await go(`/env/${env.id}`);
  await resizeWindow(q.driver, ...SMALL);
  await waitFor(async () => (await text("tr.service-error-row")).includes("bogus_directive"), "the error row", 30_000);
  const error = await measure(q.driver, "tr.service-error-row td");
  const table = await measure(q.driver, ".services-table");
  assert.ok(error.height > 40, `the error wraps: ${JSON.stringify(error)}`);
  assert.ok(table.right <= SMALL[0], JSON.stringify(table));
  assert.equal(await js(`return document.querySelector("tr.service-error-row td").colSpan`), await count(".services-table thead th"));
  assert.deepEqual(await buttonsOffScreen(".services-table .actions-cell > .btn"), []);
  assert.equal(await sidewaysScroll(q.driver, ".content"), null);
  await shot("services-error-row-1000x640");
  await resizeWindow(q.driver, ...WIDE);
  await go(`/env/${env.id}?tab=config&service=${web}`);
  await waitFor(async () => (await count(".cm-editor .cm-line")) > 3, "the code editor again");

  await button("Reset to default", "//*[contains(@class,'config-toolbar')]").click();
  await button("Reset to default", DIALOG).click();
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the reset");
  assert.equal(fs.readFileSync(file.path, "utf8"), original);
  await waitFor(async () => !(await text(".cm-content")).includes("bogus_directive"), "the default text in the editor");

  // The extensions manager turns the PDO drivers off; a running PHP needs a restart for that.
  const php = serviceId("php");
  await go(`/env/${env.id}?tab=config&service=${php}%23ext`);
  await waitFor(async () => (await count(".ext-row")) > 10, "the build's extensions");
  // The modules the vendors' builds compile in (calendar among them) are on and not listed.
  assert.equal(await count('.ext-row[data-ext="gd"]'), 1);
  assert.equal(await count('.ext-row[data-ext="calendar"]'), 0);
  await el("input[aria-label='Search extensions']").sendKeys("pdo_");
  await waitFor(async () => (await count(".ext-row")) === 3, "the PDO drivers");
  await button("Disable shown").click();
  await dismissToasts();
  await button("Save", "//*[contains(@class,'ext-footer')]").click();
  await waitFor(async () => (await toasts()).includes("Extensions saved. Restart PHP to apply them"), "the saved extensions");
  assert.deepEqual((await invoke(q.driver, "envs_get", { envId: env.id })).ok.services.find((s) => s.id === php).php.extensions.filter((e) => e.startsWith("pdo")), []);
  assert.match(await text(".ext-footer"), /restart PHP to apply the saved change/);
  await dismissToasts();
  await button("Restart PHP").click();
  await waitFor(async () => !(await text(".ext-footer")).includes("restart PHP"), "the restart");

  // PHP's table: a value set here is an override once saved; the others come from Quarvo's
  // php.ini and PHP's defaults.
  await go(`/env/${env.id}?tab=config&service=${php}`);
  await waitFor(async () => (await count(".php-row[data-source=quarvo]")) > 0 && (await count(".php-row[data-source=php]")) > 0, "rows from Quarvo and PHP");
  // What the FastCGI workers run with (php-cgi): the generated file's time limit, not the
  // command line's none.
  assert.equal(await el('.php-row[data-key="max_execution_time"] input').getAttribute("value"), "60");
  assert.equal(await text('.php-row[data-key="max_execution_time"] .badge'), "QUARVO");
  // Every source badge on one line inside its 18 px.
  const badges = await js(`return [...document.querySelectorAll('.php-row .badge')].map((b) => [b.textContent, b.getBoundingClientRect().height, b.scrollWidth > b.clientWidth])`);
  assert.ok(badges.length > 10);
  assert.deepEqual(badges.filter(([, h, cut]) => h > 18 || cut), []);
  await shot("php-settings");
  const memory = await el('.php-row[data-key="memory_limit"] input');
  await memory.clear();
  await memory.sendKeys("384M");
  await button("Save").click();
  await waitFor(async () => (await toasts()).includes("Saved .quarvo/php/overrides.ini"), "the saved overrides");
  await waitFor(async () => (await count('.php-row[data-key="memory_limit"][data-source=overrides]')) === 1, "the override's row");
  const rows = (await invoke(q.driver, "envs_php_ini", { envId: env.id, serviceId: php })).ok;
  assert.equal(rows.find((r) => r.key === "memory_limit").source, "overrides");
});

test("at the smallest window a 60-character domain is cut on the overview and the environment page, not the page", { timeout: 60_000 }, async () => {
  const long = (await invoke(q.driver, "envs_create", {
    input: {
      name: LONG_NAME,
      path: path.join(projects, "northwind"),
      template: "php-nginx",
      services: [{ catalogId: q.packages.nginx, name: "web" }, { catalogId: q.packages.php, name: "php" }, { catalogId: q.packages.mysql, name: "db" }],
    },
  })).ok;
  assert.equal(long.domain.length, 60, long.domain);
  // Never started: its services get the first ports a new environment gets where they are free
  // (the test's own ports have five digits), so that the layout is measured with those widths.
  for (const [name, port] of [["web", 8000], ["php", 9000], ["db", 3306]]) {
    const service = long.services.find((s) => s.name === name);
    const moved = await invoke(q.driver, "envs_update_service", { envId: long.id, serviceId: service.id, patch: { port } });
    assert.ok(moved.ok, JSON.stringify(moved));
  }
  await resizeWindow(q.driver, ...SMALL);
  try {
    await go("/");
    const card = `.env-card[data-env-id="${long.id}"]`;
    await waitFor(async () => (await count(card)) === 1, "the card");
    // The address gives way, cut with an ellipsis; the three service tiles stay whole, inside the
    // strip (in its two rows).
    const url = await measure(q.driver, `${card} .url-text`);
    assert.ok(url.cut && url.width > 40, JSON.stringify(url));
    // The port stays whole after the cut name, inside the address.
    const port = await measure(q.driver, `${card} .url-rest`);
    assert.equal(await text(`${card} .url-rest`), `:${q.proxyPort}`);
    assert.ok(!port.cut && port.right <= (await measure(q.driver, `${card} .url-btn`)).right + 0.5, JSON.stringify(port));
    const strip = await measure(q.driver, `${card} .service-strip`);
    const tiles = await js(`return [...document.querySelectorAll(arguments[0])].map((t) => { const r = t.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; })`, `${card} .service-tile`);
    assert.equal(tiles.length, 3);
    assert.ok(tiles.every(([left, top, right, bottom]) => left >= strip.left - 0.5 && top >= strip.top - 0.5 && right <= strip.right + 0.5 && bottom <= strip.bottom + 0.5), `${JSON.stringify(tiles)} / ${JSON.stringify(strip)}`);
    assert.ok((await measure(q.driver, `${card}`)).right <= SMALL[0]);
    assert.equal(await sidewaysScroll(q.driver, ".content"), null);
    assert.deepEqual(await buttonsOffScreen(".page-header .btn"), []);
    await shot("overview-long-domain-1000x640");

    // The page's title and address are cut on one line; the actions stay; the tabs stay clear.
    await go(`/env/${long.id}`);
    await waitFor(async () => (await text(".page-title")).includes("Northwind"), "the page");
    const title = await measure(q.driver, ".page-title-text");
    assert.ok(title.cut && title.height <= 20, JSON.stringify(title));
    assert.ok((await measure(q.driver, ".page-header .url-text")).cut);
    assert.equal(await text(".page-header .url-rest"), `:${q.proxyPort}`);
    assert.equal((await measure(q.driver, ".page-header .url-rest")).cut, false);
    const header = await measure(q.driver, ".page-header");
    assert.ok(header.bottom <= (await measure(q.driver, ".env-tabs")).top + 0.5, "the header ends above the tabs");
    assert.deepEqual(await buttonsOffScreen(".page-header .btn, .page-header .icon-btn"), []);
    assert.equal(await sidewaysScroll(q.driver, ".content"), null);
    await shot("env-long-domain-1000x640");
  } finally {
    await resizeWindow(q.driver, ...WIDE);
    await invoke(q.driver, "envs_remove", { envId: long.id, deleteFiles: true });
  }
});

test("adding and removing a service, renaming and deleting the environment", { timeout: 90_000 }, async () => {
  await go(`/env/${env.id}`);
  await waitFor(async () => (await count("tr.service-row")) === 3, "the rows");
  await button("Add service", "//section").click();
  await el(`[role=dialog] [data-catalog-id="${q.packages.redis}"]`).click();
  const name = await el("[role=dialog] input");
  await name.clear();
  await name.sendKeys("cache");
  await button("Add service", "//*[@class='dialog-footer']").click();
  await waitFor(async () => (await rowState("cache")) !== null, "the new row");
  const added = (await invoke(q.driver, "envs_get", { envId: env.id })).ok.services.find((s) => s.name === "cache");
  assert.ok(added.port > 0, JSON.stringify(added));
  assert.match(await text(`tr[data-service-id="${added.id}"]`), new RegExp(`:${added.port}`));

  // The row's actions show while the pointer is over it.
  await q.driver.actions().move({ origin: await el(`tr[data-service-id="${added.id}"] .service-link`) }).perform();
  await el(`tr[data-service-id="${added.id}"] [aria-label=Remove]`).click();
  await waitFor(async () => (await text("[role=dialog]")).includes("Remove cache? Its data folder is deleted."), "the question");
  assert.equal((await invoke(q.driver, "envs_get", { envId: env.id })).ok.services.length, 4);
  await button("Remove", DIALOG).click();
  await waitFor(async () => (await rowState("cache")) === null, "the row to go");

  await go(`/env/${env.id}?tab=settings`);
  const field = await el(".inline-form input");
  await field.clear();
  await field.sendKeys("Store", Key.ENTER);
  await waitFor(async () => (await text(".sidebar")).includes("Store") && (await text(".page-title")).includes("Store"), "the new name in the sidebar and header");
  await go("/");
  await waitFor(async () => (await text(".env-card .env-name")) === "Store", "the new name on the overview");

  // Deleting keeps the project folder unless asked; the page goes back to the overview.
  const temp = (await invoke(q.driver, "envs_create", { input: { name: "Temp", path: path.join(projects, "temp"), template: "blank", services: [] } })).ok;
  for (const [target, withFiles] of [[env, false], [temp, true]]) {
    await go(`/env/${target.id}?tab=settings`);
    await button("Delete environment", "//section").click();
    if (withFiles) await el("[role=dialog] [role=switch]").click();
    await button("Delete environment", DIALOG).click();
    await waitFor(async () => (await js("return location.hash")) === "#/", "the overview");
    assert.equal(fs.existsSync(target.path), !withFiles, target.path);
  }
  assert.deepEqual((await invoke(q.driver, "envs_list")).ok, []);
});
