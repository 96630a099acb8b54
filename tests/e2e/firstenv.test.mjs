// A new user's first environments on this machine, through the window alone: a data root with
// nothing in it, the first run adding the system's own servers and languages, then one
// environment of each template made in the New environment dialog and started from its card,
// each answering through the proxy at its name; the PHP ones with a page that PHP makes from
// what it reads of the environment's MariaDB. Everything runs as the test user when run as root.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { invoke, pageTools, startQuarvo, waitFor } from "./harness.mjs";

let q;
let proxyPort;
// Catalogue ids of what the first run installed, by kind.
const installedKinds = {};

const { js, text, count, el, button, shot } = pageTools(() => q.driver);
const DIALOG = "//*[@role='dialog']";
const go = (route) => js(`location.hash = arguments[0]`, route);
// Toasts sit over the bottom right corner; a click on one dismisses it.
const dismissToasts = () => js(`document.querySelectorAll('.toast').forEach((t) => t.click())`);
const cardState = (envId) =>
  js(`const c = document.querySelector(arguments[0]); return c ? [...c.classList].find((k) => k.startsWith('state-')) ?? null : null`, `.env-card[data-env-id="${envId}"]`);

function proxyGet(host, route = "/") {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port: proxyPort, path: route, headers: { Host: `${host}:${proxyPort}` } }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    }).on("error", reject);
  });
}

// A PHP page of the project's own that logs in to the environment's MariaDB as its superuser
// (through PDO's MySQL driver, one of a new PHP service's extensions), with the password its
// first start stored, and says what the server answered.
function writeDatabasePage(env, db) {
  const password = fs.readFileSync(path.join(q.home.dataRoot, "data", env.id, `${db.id}.password`), "utf8").trim();
  const quoted = `'${password.replace(/[\\']/g, "\\$&")}'`;
  const page = path.join(env.path, "public", "db.php");
  fs.mkdirSync(path.dirname(page), { recursive: true });
  fs.writeFileSync(page, `<?php
$db = new PDO('mysql:host=127.0.0.1;port=${db.port}', 'root', ${quoted});
$row = $db->query('SELECT VERSION() AS v, 6 * 7 AS answer')->fetch(PDO::FETCH_ASSOC);
echo 'PHP ', PHP_VERSION, ' asked ', $row['v'], ': ', $row['answer'];
`, { mode: 0o644 });
}

before(async () => {
  q = await startQuarvo({}, { asTestUser: true });
  proxyPort = q.proxyPort;
});
after(async () => {
  if (q && q.ended() === null) {
    for (const e of (await invoke(q.driver, "envs_list")).ok ?? []) await invoke(q.driver, "services_stop_all", { envId: e.id });
  }
  await q?.stop();
});

test("the first run adds the system's own servers and languages, with nothing downloaded", { timeout: 120_000 }, async () => {
  await waitFor(async () => (await text("main")).includes("Choose what to install"), "the first-run screen");
  assert.match(await text(".first-run-column > p"), /this system's own servers and languages/);
  // phpMyAdmin and Mailpit are the vendors' downloads, which a test machine may not reach.
  for (const kind of ["phpmyadmin", "mailpit"]) await el(`[data-kind="${kind}"] [role=switch]`).click();
  // Every row still switched on offers the system's build first.
  const rows = await js(`return [...document.querySelectorAll('.first-run-row')].filter((r) => r.querySelector('[role=switch][aria-checked=true]'))
    .map((r) => [r.dataset.kind, r.querySelector('.first-run-status').textContent])`);
  const kinds = rows.map(([kind]) => kind);
  for (const kind of ["php", "mysql", "nginx", "apache", "node", "python"]) assert.ok(kinds.includes(kind), JSON.stringify(rows));
  for (const [kind, status] of rows) assert.match(status, / from the system, \//, kind);
  await shot("first-run-system-builds");
  await el(".first-run-footer .btn-primary").click();
  await waitFor(async () => (await text(".first-run-footer .small")).includes("Everything is installed."), "the installs", 90_000);
  await el(".first-run-footer .btn-primary").click();
  await waitFor(async () => (await count("nav[aria-label=Sidebar]")) === 1, "the frame");

  const catalog = (await invoke(q.driver, "packages_catalog")).ok;
  for (const p of (await invoke(q.driver, "packages_installed")).ok) {
    const entry = catalog.find((e) => e.id === p.catalogId);
    assert.equal(entry?.source, "system", JSON.stringify(p));
    installedKinds[entry.kind] = entry.id;
  }
  assert.deepEqual(Object.keys(installedKinds).sort(), [...kinds].sort());
});

// Name, template, and whether PHP serves it (and so gets a page that asks MariaDB).
const TEMPLATES = [
  ["Nginx Shop", "php-nginx", true],
  ["Apache Shop", "php-apache", true],
  ["Node Front", "node-nginx", false],
  ["Plain Pages", "static", false],
  ["Quick PHP", "php", true],
  ["Node Api", "node-http", false],
  ["Python Docs", "python-http", false],
];

test("an environment of each template, made and started in the window, answers at its name; PHP's reach their MariaDB", { timeout: 600_000 }, async () => {
  assert.ok(Object.keys(installedKinds).length > 0, "the first run installed nothing");
  for (const [name, template, php] of TEMPLATES) {
    await go("/");
    await dismissToasts();
    await button("New environment", "//main").click();
    await el("#wizard-name").sendKeys(name);
    // WebKit's driver takes a card whose middle is under the edge of the scrolled pane for one in
    // view, and refuses the click: the card is brought into the pane first.
    const pick = await el(`[data-template="${template}"]`);
    await q.driver.executeScript(`arguments[0].scrollIntoView({ block: "nearest" })`, pick);
    await pick.click();
    await button("Next", DIALOG).click();
    await button("Next", DIALOG).click();
    await button("Create environment", DIALOG).click();
    await waitFor(async () => (await count("[role=dialog]")) === 0, `the dialog of ${name} to close`);

    let env = (await invoke(q.driver, "envs_list")).ok.find((e) => e.name === name);
    assert.ok(env, name);
    assert.equal(env.template, template);
    // Every service is on a package the first run installed.
    for (const s of env.services) assert.ok(Object.values(installedKinds).includes(s.catalogId), `${name}: ${JSON.stringify(s)}`);

    const hasDatabase = () => env.services.find((s) => s.catalogId === installedKinds.mysql);
    if (php && !hasDatabase()) {
      // PHP's own server comes alone: the database is added on the environment's page.
      await go(`/env/${env.id}`);
      await waitFor(async () => (await count("tr.service-row")) === env.services.length, `the rows of ${name}`);
      await button("Add service", "//section").click();
      await el(`[role=dialog] [data-catalog-id="${installedKinds.mysql}"]`).click();
      const field = await el("[role=dialog] input");
      await field.clear();
      await field.sendKeys("db");
      await button("Add service", "//*[@class='dialog-footer']").click();
      await waitFor(async () => (await count("tr.service-row")) === env.services.length + 1, `the database row of ${name}`);
      env = (await invoke(q.driver, "envs_get", { envId: env.id })).ok;
    }

    // A new environment opens its page; its card is on the overview.
    await go("/");
    const card = `.env-card[data-env-id="${env.id}"]`;
    await waitFor(async () => (await count(card)) === 1, `the card of ${name}`);
    await el(`${card} .power`).click();
    await waitFor(async () => (await cardState(env.id)) === "state-running", `${name} running`, 90_000).catch(async (e) => {
      await shot(`first-env-${template}`);
      throw new Error(`${e.message}: ${await text(card)}`);
    });

    const home = await proxyGet(env.domain);
    assert.equal(home.status, 200, `${name}: ${home.body.slice(0, 400)}`);
    assert.ok(home.body.includes(name), `${name}'s starter page: ${home.body.slice(0, 400)}`);
    if (php) {
      writeDatabasePage(env, hasDatabase());
      const page = await proxyGet(env.domain, "/db.php");
      assert.equal(page.status, 200, `${name}: ${page.body.slice(0, 400)}`);
      assert.match(page.body, /^PHP 8\.\d+\.\d+\S* asked \d+\.\d+\.\d+-MariaDB\S*: 42$/, name);
    }

    // One at a time: each stops before the next starts.
    await el(`${card} .power`).click();
    await waitFor(async () => (await cardState(env.id)) === "state-stopped", `${name} stopped`, 60_000);
  }
});
