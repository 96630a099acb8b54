// A whole WordPress set-up run in the real window against the real core and real servers,
// offline: the wizard's blueprint form starts it on Debian's Nginx, PHP and MariaDB (started as
// the test user when run as root); it is made to fail at its install step, shows the failure box
// with its detail, stays on the overview as a failed row across a reload, and "Retry" in its run
// view, once the fault is gone, resumes it to "succeeded": every step done, the result card, and
// the site answering 200 at its address through the proxy. WordPress, WP-CLI and the version
// service come from the offline test bed (tests/support/blueprint_testbed.py), served by a local
// HTTPS server; nothing leaves the machine.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { freePort, invoke, pageTools, startQuarvo, testUser, waitFor } from "./harness.mjs";

// Every vendor server the core knows, so that nothing leaves the machine.
const ENDPOINTS = ["NODEJS", "PYTHON", "PHP", "MARIADB", "NGINX", "APACHE", "POSTGRES", "MONGODB", "PHPMYADMIN", "PHPMYADMIN_SITE",
  "GITHUB", "GITHUB_API", "UPDATES", "GITHUB_RAW", "COMPOSER", "WORDPRESS", "WORDPRESS_API"];
const TESTBED = process.env.QUARVO_TESTBED;
const TESTBED_SCRIPT = process.env.QUARVO_TESTBED_SCRIPT;

let q;
let server;
let work;
let bed;
let proxyPort;
const served = [];

const { text, count, el, button, find, reload, shot } = pageTools(() => q.driver);
const FOOTER = "//*[@role='dialog']//*[contains(@class,'dialog-footer')]";
// Types into the element `css` finds. A field the page renders again between the search and the
// keys (the wizard's form right after a card is picked) is looked up again, a few times at most.
async function typeInto(css, keys) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await el(css).sendKeys(keys);
    } catch (e) {
      if (attempt === 3 || !["NoSuchElementError", "StaleElementReferenceError"].includes(e.name)) throw e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}
const choose = (selectCss, value) => el(`${selectCss} option[value="${value}"]`).click();
const stepStates = () => q.driver.executeScript(`return Object.fromEntries([...document.querySelectorAll('[role=dialog] li[data-step]')].map((li) => [li.dataset.step, li.dataset.status]))`);
// Every status the run view shows from now on, as it changes, in window.__statuses.
const watchStatuses = () => q.driver.executeScript(`
  window.__statuses = [];
  new MutationObserver(() => {
    const s = document.querySelector('[role=dialog] .run-view')?.dataset.status;
    if (s && window.__statuses[window.__statuses.length - 1] !== s) window.__statuses.push(s);
  }).observe(document.body, { subtree: true, childList: true, attributes: true });`);
const logShown = () => q.driver.executeScript(`return [...document.querySelectorAll('[data-testid=run-log] .log-line')].map((l) => l.textContent)`);

// The test bed's files at their paths, over HTTPS with a certificate of the test's own, which the
// core is told to trust; anything else is not found.
function startVendorServer(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], { stdio: "ignore" });
  fs.chmodSync(cert, 0o644); // the core may run as the test user
  const files = new Map(bed.serve.map((s) => [s.path, s.file]));
  const srv = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    served.push(req.url);
    const file = files.get(req.url);
    if (file === undefined) return res.writeHead(404).end();
    const body = fs.readFileSync(file);
    res.writeHead(200, { "content-length": body.length }).end(body);
  });
  return new Promise((resolve) => srv.listen(0, "127.0.0.1", () => resolve({ srv, cert, base: `https://127.0.0.1:${srv.address().port}` })));
}

// A GET through the proxy for the address: its status and body.
function throughProxy(url) {
  const { host, pathname } = new URL(url);
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port: proxyPort, path: pathname, headers: { Host: host } }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    }).on("error", reject);
  });
}

// The system's own PHP, Nginx and MariaDB installed as the catalogue's packages before the
// window starts, so the run installs nothing: their ids.
let ids;

before(async () => {
  assert.ok(TESTBED && TESTBED_SCRIPT, "QUARVO_TESTBED and QUARVO_TESTBED_SCRIPT name the test bed");
  // Prepared by the build; asking again only reads it (or prepares it once).
  bed = JSON.parse(execFileSync("python3", [TESTBED_SCRIPT, TESTBED], { encoding: "utf8" }));
  work = fs.mkdtempSync(path.join(os.tmpdir(), "quarvo-e2e-runs-"));
  fs.chmodSync(work, 0o755);
  server = await startVendorServer(work);
  const env = { QUARVO_EXTRA_CA_FILE: server.cert };
  for (const name of ENDPOINTS) env[`QUARVO_ENDPOINT_${name}`] = server.base;
  proxyPort = await freePort();
  q = await startQuarvo(env, {
    settings: { setupDone: true, proxyPort, httpsPort: await freePort() },
    packages: ["php", "nginx", "mysql"],
    asTestUser: true,
  });
  ids = { php: q.packages.php, nginx: q.packages.nginx, db: q.packages.mysql };
  await waitFor(async () => (await text("main")).includes("No environments yet"), "the empty overview");
});
after(async () => {
  if (q && q.ended() === null) {
    for (const e of (await invoke(q.driver, "envs_list")).ok ?? []) await invoke(q.driver, "services_stop_all", { envId: e.id });
  }
  try {
    await q?.stop();
  } finally {
    server?.srv.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }
});

test("a WordPress run from the wizard fails at its install step, and Retry in its run view finishes the site", { timeout: 300_000 }, async () => {
  await button("New environment", "//main").click();
  await waitFor(async () => (await count('[data-blueprint="wordpress"]')) === 1, "the blueprint cards");
  await el('[data-blueprint="wordpress"]').click();
  await typeInto("#wizard-name", "Press");
  assert.equal(await text("[data-testid=slug-line]"), "press.localhost");
  await button("Next", "//*[@role='dialog']").click();
  await choose("[role=dialog] select[aria-label=PHP]", ids.php);
  await choose("[role=dialog] select[aria-label='Web server']", ids.nginx);
  await choose("[role=dialog] select[aria-label=Database]", ids.db);
  assert.doesNotMatch(await text("[role=dialog]"), /Setup downloads/);
  // The project folder, chosen with the system's picker (answered here), in the home the core's
  // user owns. The test bed's WP-CLI fails "core install" while the folder's marker says so.
  const project = path.join(q.home.dir, "home", "sites", "press");
  const marker = path.join(project, ".quarvo", "testbed-fail");
  fs.mkdirSync(path.dirname(marker), { recursive: true });
  fs.writeFileSync(marker, "core install\n");
  const user = testUser();
  if (user) execFileSync("chown", ["-R", `${user.uid}:${user.gid}`, path.join(q.home.dir, "home", "sites")]);
  await q.driver.executeScript(`window.api.system.pickFolder = async () => arguments[0];`, project);
  await find(By.xpath("//*[@role='dialog']//button[@role='radio'][contains(., 'Choose folder')]")).click();
  await waitFor(async () => (await text("[role=dialog] [role=radiogroup][aria-label='Project folder']")).includes(project), "the chosen folder");
  await shot("blueprint-server");
  await button("Next", "//*[@role='dialog']").click();
  assert.equal(await el("[role=dialog] input[aria-label=Password]").getAttribute("type"), "password");
  assert.equal(await el("#bp-email").getAttribute("value"), "admin@press.localhost");

  await button("Create WordPress site", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog] .run-view")) === 1, "the run view");
  await waitFor(async () => (await count("[role=dialog] [aria-label='Setup failed']")) === 1, "the failure box", 180_000);

  const run = (await invoke(q.driver, "blueprints_runs")).ok[0];
  const failed = run.steps.find((s) => s.status === "failed");
  assert.ok(failed, JSON.stringify(run.steps));
  // Everything before the install step was done for real: the services run, the database exists,
  // WordPress is unpacked and configured.
  const at = run.steps.indexOf(failed);
  assert.ok(at >= 5 && run.steps.slice(0, at).every((s) => s.status === "done"), JSON.stringify(run.steps));
  assert.match(run.error, /core install was made to fail by the test bed/);
  const steps = await stepStates();
  assert.equal(steps[failed.id], "failed");
  assert.equal(await text("[role=dialog] h2"), "WordPress setup of Press failed");
  const box = await text("[role=dialog] [aria-label='Setup failed']");
  assert.ok(box.includes(`Setup stopped at "${failed.label}".`), box);
  assert.ok(box.includes(run.error), `${box} / ${run.error}`);
  assert.equal(await text(`[role=dialog] [data-step="${failed.id}"] .step-detail`), failed.detail);
  assert.ok(served.includes("/wp-cli/builds/gh-pages/phar/wp-cli.phar"), served.join());
  // The log opened by itself. The view has been open since the run began: it read the log while
  // the run logged and followed the events since, and shows the core's lines, each once.
  const logged = (await invoke(q.driver, "blueprints_logs", { runId: run.id })).ok;
  assert.deepEqual(await logShown(), logged.slice(-300).map((l) => l.text));
  await shot("run-failed");

  // Closed, the run stays on the overview as a failed row, also after a reload, and opening it
  // fetches its whole log.
  await button("Close", FOOTER).click();
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog to close");
  assert.match(await text(".run-row"), /Setup of Press \(WordPress\) failed/);
  await reload();
  await waitFor(async () => /Setup of Press \(WordPress\) failed/.test(await text(".run-row")), "the run's row after the reload");
  await el(".run-row").click();
  const kept = (await invoke(q.driver, "blueprints_logs", { runId: run.id })).ok.map((l) => l.text);
  await waitFor(async () => (await count("[role=dialog] [data-testid=run-log] .log-line")) === Math.min(kept.length, 300), "the fetched log");

  // The fault gone, Retry resumes at the failed step and the run ends with the site.
  fs.rmSync(marker);
  await watchStatuses();
  await button("Retry", FOOTER).click();
  await waitFor(async () => (await q.driver.executeScript("return window.__statuses")).at(-1) === "succeeded", "the retried run to succeed", 180_000)
    .catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify((await invoke(q.driver, "blueprints_runs")).ok[0])}\n${(await logShown()).slice(-30).join("\n")}`);
    });
  // The view read the log when it opened and has followed its events since: each line once.
  const coreLog = (await invoke(q.driver, "blueprints_logs", { runId: run.id })).ok.map((l) => l.text);
  assert.deepEqual(await logShown(), coreLog.slice(-300), "the run view shows the core's log, each line once");
  const statuses = await q.driver.executeScript("return window.__statuses");
  assert.deepEqual(statuses.slice(statuses.indexOf("running")), ["running", "succeeded"], statuses.join());
  const done = (await invoke(q.driver, "blueprints_runs")).ok[0];
  assert.deepEqual(done.steps.map((s) => s.status), done.steps.map(() => "done"));
  assert.deepEqual(Object.values(await stepStates()), done.steps.map(() => "done"));
  assert.equal(done.steps.at(-2).detail, "Home page answers 200 OK");
  // The retry ran the install step again and nothing before it.
  const log = (await invoke(q.driver, "blueprints_logs", { runId: run.id })).ok.map((l) => l.text);
  assert.equal(log.filter((l) => l === `== ${done.steps[0].label}`).length, 1, log.join("\n"));
  assert.equal(log.filter((l) => l === `== ${failed.label}`).length, 2, log.join("\n"));

  // The result card shows the site's address, its admin and the user; the site answers there.
  const card = await text("[role=dialog] [aria-label=Result]");
  const site = done.result.siteUrl;
  assert.ok(card.includes(site.replace(/^https?:\/\//, "")), card);
  assert.ok(card.includes("admin"), card);
  await shot("run-succeeded");
  const page = await throughProxy(`${site}/`);
  assert.equal(page.status, 200, page.body.slice(0, 400));
  assert.match(page.body, /<title>Press<\/title>/);
});
