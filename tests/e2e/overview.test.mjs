// The interface in the real window against the real core: the overview and the sidebar follow
// environments created through the core, core texts show as text, and the title bar drives the
// window through a real window manager.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import http from "node:http";
import { ARTIFACTS, freePort, invoke, launch, pageTools, screenshot, startQuarvo, startWindowManager, waitFor, x11, xWindow } from "./harness.mjs";

const EVIL = "<img src=x onerror=alert(1)>";
let q;
let stopWm;
let shop;

before(async () => {
  // Ports of its own: other tests' instances start their proxies on the default ports meanwhile,
  // and a request for this test's proxy would reach theirs.
  const [proxyPort, httpsPort] = [await freePort(), await freePort()];
  q = await startQuarvo({}, { settings: { setupDone: true, proxyPort, httpsPort }, packages: ["python"] });
  await waitFor(async () => (await text("main")).includes("No environments yet"), "the empty overview");
});
after(async () => {
  await q?.stop();
  await stopWm?.();
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const { text, el, find } = pageTools(() => q.driver);
const byLabel = (label, scope = "") => el(`${scope} [aria-label="${label}"]`);

test("two environments created through the core show as cards and in the sidebar", { timeout: 90_000 }, async () => {
  // Anything the page ran from an environment's name would show here.
  await q.driver.executeScript(`window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m));`);
  shop = await invoke(q.driver, "envs_create", {
    input: { name: "Shop", template: "python-http", services: [{ catalogId: q.packages.python, name: "web" }] },
  });
  assert.ok(shop.ok, JSON.stringify(shop));
  const evil = await invoke(q.driver, "envs_create", { input: { name: EVIL, template: "blank", services: [] } });
  assert.ok(evil.ok, JSON.stringify(evil));
  const port = (await invoke(q.driver, "system_info")).ok.proxyPort;

  await waitFor(async () => (await q.driver.executeScript("return document.querySelectorAll('.env-card').length")) === 2, "two cards");
  const cards = await q.driver.executeScript(`return [...document.querySelectorAll('.env-card')].map((c) => ({
    name: c.querySelector('.env-name').textContent,
    url: c.querySelector('.url-btn').textContent,
    state: [...c.classList].find((k) => k.startsWith('state-')),
    toggle: c.querySelector('.power').getAttribute('aria-label'),
    disabled: c.querySelector('.power').disabled,
    services: [...c.querySelectorAll('.service-tile')].map((t) => t.textContent),
  }))`);
  const web = shop.ok.services[0];
  assert.deepEqual(cards, [
    { name: "Shop", url: `shop.localhost:${port}`, state: "state-stopped", toggle: "Start all services in Shop", disabled: false, services: [`web:${web.port}`] },
    {
      name: EVIL,
      url: `${evil.ok.domain}:${port}`,
      state: "state-stopped",
      toggle: `Start all services in ${EVIL}`,
      disabled: true,
      services: [],
    },
  ]);
  assert.equal((await text(".page-meta")).trim(), "0 of 1 service running");

  const sidebar = await q.driver.executeScript(
    `return [...document.querySelectorAll('.sidebar-list .nav-item')].map((a) => a.innerText.replace(/\\s+/g, " ").trim())`,
  );
  assert.deepEqual(sidebar, ["All environments 2", "Shop 0/1", EVIL]);

  assert.equal(await q.driver.executeScript("return document.querySelectorAll('img').length"), 0);
  assert.deepEqual(await q.driver.executeScript("return window.__alerts"), []);

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, "overview.png"), await screenshot(q.driver));
});

// A GET through the proxy for `host`: answers the status code.
function proxyGet(port, host) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: "/", headers: { Host: host } }, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on("error", reject);
  });
}

test("a card's power button starts its environment for real, and the page follows the core's events", { timeout: 90_000 }, async () => {
  const card = `.env-card[data-env-id="${shop.ok.id}"]`;
  const port = (await invoke(q.driver, "system_info")).ok.proxyPort;
  const host = `shop.localhost:${port}`;
  const look = () => q.driver.executeScript(`const c = document.querySelector(arguments[0]);
    return { state: [...c.classList].find((k) => k.startsWith('state-')), toggle: c.querySelector('.power').getAttribute('aria-label'),
             meta: document.querySelector('.page-meta').innerText.trim(),
             sidebar: [...document.querySelectorAll('.sidebar-list .nav-item')].map((a) => a.innerText.replace(/\\s+/g, " ").trim())[1] }`, card);

  await el(`${card} .power`).click();
  await waitFor(async () => (await look()).state === "state-running", "the card running", 30_000);
  assert.deepEqual(await look(), { state: "state-running", toggle: "Stop all services in Shop", meta: "1 of 1 service running", sidebar: "Shop 1/1" });
  // Running means Python's server answers at the environment's name through the proxy.
  assert.equal(await proxyGet(port, host), 200);

  await el(`${card} .power`).click();
  await waitFor(async () => (await look()).state === "state-stopped", "the card stopped", 30_000);
  assert.deepEqual(await look(), { state: "state-stopped", toggle: "Start all services in Shop", meta: "0 of 1 service running", sidebar: "Shop 0/1" });
  assert.equal(await proxyGet(port, host), 502);
});

// The proxy moves at once when its port is saved; so does every address the window shows: the
// status bar and the environment's link, which then opens the site on the new port.
test("a new proxy port saved in Settings shows everywhere at once, and the link opens the site there", { timeout: 90_000 }, async () => {
  const card = `.env-card[data-env-id="${shop.ok.id}"]`;
  await el(`${card} .power`).click();
  await waitFor(async () => (await text(".statusbar")).includes("1 of 1 service running"), "Shop running", 30_000);
  const before = (await invoke(q.driver, "system_info")).ok.proxyPort;
  assert.match(await text(".statusbar"), new RegExp(`Proxy :${before}\\b`));

  const moved = await freePort();
  await q.driver.executeScript(`location.hash = "#/settings"`);
  const field = await el('input[aria-label="Proxy port"]');
  await field.clear();
  await field.sendKeys(String(moved), "\uE007");  // Enter
  await waitFor(async () => (await text(".statusbar")).includes(`Proxy :${moved}`), "the status bar on the new port");
  await waitFor(async () => (await text(".settings-page")).includes(`Running on :${moved}`), "the About row on the new port");

  await q.driver.executeScript(`location.hash = "#/"`);
  // The address is its name and its port, drawn on one line (read as text, not as laid out).
  const address = (css) => q.driver.executeScript(`return document.querySelector(arguments[0])?.textContent.trim()`, css);
  await waitFor(async () => (await address(`${card} .url-btn`)) === `shop.localhost:${moved}`, "the card's link on the new port");
  await q.driver.executeScript(`location.hash = "#/env/${shop.ok.id}"`);
  await waitFor(async () => (await address(".page-header .url-btn")) === `shop.localhost:${moved}`, "the page's link on the new port");
  // What the link shows is where the site answers.
  const [host, port] = (await address(".page-header .url-btn")).split(":");
  assert.equal(await proxyGet(Number(port), `${host}:${port}`), 200);

  await q.driver.executeScript(`location.hash = "#/"`);
  await el(`${card} .power`).click();
  await waitFor(async () => (await text(".statusbar")).includes("0 of 1 service running"), "Shop stopped", 30_000);
});

test("the About dialog shows the version", { timeout: 90_000 }, async () => {
  await byLabel("Menu").click();
  await find(By.xpath("//button[@role='menuitem'][.='About Quarvo']")).click();
  await waitFor(async () => (await text("[role=dialog]")).includes("Version 0.1.2"), "the About dialog");
  // The platform the core runs on, as system_info answers it: this one's, not the product's
  // Windows target.
  const info = (await invoke(q.driver, "system_info")).ok;
  assert.equal(info.platform, "linux");
  assert.match(await text("[role=dialog]"), new RegExp(`Platform\\s+linux / ${info.arch}`));
  await byLabel("Close", "[role=dialog]").click();
  await waitFor(async () => (await q.driver.findElements(By.css("[role=dialog]"))).length === 0, "the dialog to close");
});

test("Maximize and Restore resize the window", { timeout: 90_000 }, async () => {
  stopWm = await startWindowManager();
  const before = xWindow();
  assert.deepEqual([before.width, before.height], [1280, 820]);
  await byLabel("Maximize").click();
  await waitFor(() => xWindow().width === 1600, "the maximised window");
  await waitFor(async () => (await q.driver.findElements(By.css('[aria-label="Restore"]'))).length === 1, "the Restore label");
  await byLabel("Restore").click();
  await waitFor(() => xWindow().width === 1280, "the restored window");
  assert.equal((await invoke(q.driver, "shell:window.isMaximized")).ok, false);
});

test("dragging the title bar moves the window; a drag from a button does not", { timeout: 90_000 }, async () => {
  const region = await el("[data-testid=drag-region]").getRect();
  const menu = await byLabel("Menu").getRect();
  const drag = async (x, y) => {
    const w = xWindow();
    x11("xdotool", "mousemove", String(w.x + x), String(w.y + y));
    await pause(100);
    x11("xdotool", "mousedown", "1");
    for (let i = 0; i < 12; i++) {
      x11("xdotool", "mousemove_relative", "10", "6");
      await pause(40);
    }
    x11("xdotool", "mouseup", "1");
    await pause(300);
  };
  const start = xWindow();
  await drag(Math.round(menu.x + menu.width / 2), Math.round(menu.y + menu.height / 2));
  assert.deepEqual([xWindow().x, xWindow().y], [start.x, start.y]);
  await q.driver.executeScript(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }))`);

  await drag(Math.round(region.x + 40), Math.round(region.y + region.height / 2));
  await waitFor(() => xWindow().x - start.x > 50 && xWindow().y - start.y > 30, "the window to move");
});

// A window put away draws nothing, and WebDriver's own click waits for a drawing: these two
// buttons are clicked from the page.
const pressFromPage = (label) =>
  q.driver.executeScript(`document.querySelector('.window-buttons [aria-label="${label}"]').click()`);

test("Minimize and Close put the window away and the program keeps running", { timeout: 90_000 }, async () => {
  await pressFromPage("Minimize");
  await waitFor(() => !xWindow().viewable, "the minimised window");
  x11("xdotool", "windowmap", xWindow().id);
  await waitFor(() => xWindow().viewable, "the window shown again");

  // With no tray to hide in, closing minimises (minimizeToTray is on by default).
  await pressFromPage("Close");
  await waitFor(() => !xWindow().viewable, "the closed window");
  assert.equal(q.ended(), null);
  assert.equal((await invoke(q.driver, "system_info")).ok.version, "0.1.2");
});

test("a second launch on the same data root brings the window forward and ends with 0", { timeout: 90_000 }, async () => {
  // Put away by the test before (minimised: no tray to hide in).
  await waitFor(() => !xWindow().viewable, "the window put away");
  const second = launch([], q.home.env);
  const result = await second.exited;
  assert.equal(result.code, 0, result.err);
  assert.equal(result.err, "");
  await waitFor(() => xWindow().viewable, "the window brought forward");
  assert.equal(q.ended(), null);
  assert.equal((await invoke(q.driver, "system_info")).ok.version, "0.1.2");
});
