// Blueprint set-up runs in the real window against the real core: the wizard's blueprint form
// starts a WordPress run, whose steps and log lines arrive in the run view; a step that fails
// shows the failure box with its detail, and "Retry" resumes the run at that step. Every server
// the core would ask (the WP-CLI phar, the version service) is a local HTTPS server.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { ARTIFACTS, freePort, invoke, screenshot, startQuarvo, waitFor } from "./harness.mjs";

const PHAR = "/wp-cli/builds/gh-pages/phar/wp-cli.phar";
// Every vendor server the core knows, so that nothing leaves the machine.
const ENDPOINTS = ["NODEJS", "PYTHON", "PHP", "MARIADB", "NGINX", "APACHE", "POSTGRES", "MONGODB", "PHPMYADMIN", "PHPMYADMIN_SITE",
  "GITHUB", "GITHUB_API", "UPDATES", "GITHUB_RAW", "COMPOSER", "WORDPRESS", "WORDPRESS_API"];

let q;
let server;
let work;
let project;
const served = [];

const text = (css) => q.driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.innerText : "";`, css);
const count = (css) => q.driver.executeScript(`return document.querySelectorAll(arguments[0]).length`, css);
const el = (css) => q.driver.findElement(By.css(css));
const button = (label, scope = "") => q.driver.findElement(By.xpath(`${scope}//button[normalize-space(.)='${label}' or @aria-label='${label}']`));
const shot = async (name) => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, `${name}.png`), await screenshot(q.driver));
};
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

// The phar and its published checksum; anything else is not found.
function startVendorServer(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], { stdio: "ignore" });
  let phar = "<?php\n";
  for (let i = 0; phar.length < 200_000; i++) phar += `// line ${i}\n`;
  const files = { [PHAR]: phar, [`${PHAR}.sha512`]: `${crypto.createHash("sha512").update(phar).digest("hex")}\n` };
  const srv = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    served.push(req.url);
    const body = files[req.url];
    if (body === undefined) return res.writeHead(404).end();
    res.writeHead(200, { "content-length": Buffer.byteLength(body) }).end(body);
  });
  return new Promise((resolve) => srv.listen(0, "127.0.0.1", () => resolve({ srv, cert, base: `https://127.0.0.1:${srv.address().port}` })));
}

// Debian's servers registered as the catalogue's own packages, so the run installs nothing.
const ids = { php: "php-8.2", nginx: "nginx-1.30", db: "mariadb-11" };

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "quarvo-e2e-runs-"));
  server = await startVendorServer(work);
  const env = { QUARVO_EXTRA_CA_FILE: server.cert, HOME: path.join(work, "home") };
  for (const name of ENDPOINTS) env[`QUARVO_ENDPOINT_${name}`] = server.base;
  fs.mkdirSync(env.HOME);
  q = await startQuarvo(env, {
    settings: { setupDone: true, proxyPort: await freePort(), httpsPort: await freePort() },
    packages: Object.values(ids),
  });
  await waitFor(async () => (await text("main")).includes("No environments yet"), "the empty overview");
});
after(async () => {
  await q?.stop();
  server?.srv.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test("a WordPress run from the wizard shows its steps and log, fails at a step, and retries it", { timeout: 90_000 }, async () => {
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
  // The project folder, chosen with the system's picker (answered here). The test bed's WP-CLI
  // fails "core install" while the folder's marker says so.
  project = path.join(work, "sites", "press");
  fs.mkdirSync(path.join(project, ".quarvo"), { recursive: true });
  fs.writeFileSync(path.join(project, ".quarvo", "testbed-fail"), "core install\n");
  await q.driver.executeScript(`window.api.system.pickFolder = async () => arguments[0];`, project);
  await q.driver.findElement(By.xpath("//*[@role='dialog']//button[@role='radio'][contains(., 'Choose folder')]")).click();
  await waitFor(async () => (await text("[role=dialog] [role=radiogroup][aria-label='Project folder']")).includes(project), "the chosen folder");
  await shot("blueprint-server");
  await button("Next", "//*[@role='dialog']").click();
  assert.equal(await el("[role=dialog] input[aria-label=Password]").getAttribute("type"), "password");
  assert.equal(await el("#bp-email").getAttribute("value"), "admin@press.localhost");
  await shot("blueprint-site");

  // Every status the run view shows, as it changes.
  await q.driver.executeScript(`
    window.__statuses = [];
    new MutationObserver(() => {
      const s = document.querySelector('[role=dialog] .run-view')?.dataset.status;
      if (s && window.__statuses[window.__statuses.length - 1] !== s) window.__statuses.push(s);
    }).observe(document.body, { subtree: true, childList: true, attributes: true });`);
  await button("Create WordPress site", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog] .run-view")) === 1, "the run view");
  await waitFor(async () => (await stepStates()).packages === "done", "the packages step done", 30_000);
  await waitFor(async () => (await count("[role=dialog] [aria-label='Setup failed']")) === 1, "the failure box", 30_000);

  const runs = (await invoke(q.driver, "blueprints_runs")).ok;
  assert.equal(runs.length, 1);
  const run = runs[0];
  const failed = run.steps.find((s) => s.status === "failed");
  assert.ok(failed, JSON.stringify(run.steps));
  const steps = await stepStates();
  assert.equal(steps[failed.id], "failed");
  assert.equal(Object.values(steps).filter((s) => s === "done").length, run.steps.filter((s) => s.status === "done").length);
  assert.equal(await text("[role=dialog] h2"), "WordPress setup of Press failed");
  const box = await text("[role=dialog] [aria-label='Setup failed']");
  assert.ok(box.includes(`Setup stopped at "${failed.label}".`), box);
  assert.ok(box.includes(run.error), `${box} / ${run.error}`);
  assert.equal(await text(`[role=dialog] [data-step="${failed.id}"] .step-detail`), failed.detail);
  assert.ok(served.includes(PHAR), served.join());

  // The log opened by itself with the core's lines, the same ones the core keeps.
  const logged = (await invoke(q.driver, "blueprints_logs", { runId: run.id })).ok;
  assert.ok(logged.length > 0);
  const shown = await q.driver.executeScript(`return [...document.querySelectorAll('[data-testid=run-log] .log-line')].map((l) => l.textContent)`);
  assert.deepEqual(shown, logged.slice(-300).map((l) => l.text));
  await shot("run-failed");

  // Retry resumes at the failed step: the run runs again and, on this core, stops there again.
  const before = logged.length;
  await button("Retry", "//*[@role='dialog']//*[contains(@class,'dialog-footer')]").click();
  await waitFor(async () => (await q.driver.executeScript("return window.__statuses")).join() === "running,failed,running,failed", "the retried run to stop again", 30_000);
  await waitFor(async () => (await count("[role=dialog] [data-testid=run-log] .log-line")) > before, "the retry's log lines");
  const again = (await invoke(q.driver, "blueprints_runs")).ok[0];
  assert.equal(again.steps.find((s) => s.status === "failed")?.id, failed.id);
  assert.equal((await stepStates()).packages, "done");

  // Closed, the run stays on the overview as a failed row.
  await button("Close", "//*[@role='dialog']//*[contains(@class,'dialog-footer')]").click();
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog to close");
  assert.match(await text(".run-row"), /Setup of Press \(WordPress\) failed/);

  // After a reload the run comes back from the core, and opening it fetches its whole log.
  await q.driver.executeScript("location.reload()");
  await waitFor(async () => /Setup of Press \(WordPress\) failed/.test(await text(".run-row")), "the run's row after the reload");
  await el(".run-row").click();
  const kept = (await invoke(q.driver, "blueprints_logs", { runId: run.id })).ok.map((l) => l.text);
  await waitFor(async () => (await count("[role=dialog] [data-testid=run-log] .log-line")) === Math.min(kept.length, 300), "the fetched log");
  assert.deepEqual(await q.driver.executeScript(`return [...document.querySelectorAll('[data-testid=run-log] .log-line')].map((l) => l.textContent)`), kept.slice(-300));
});
