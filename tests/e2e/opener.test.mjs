// What the window says where nothing answers, in the real window against the real core: a
// computer with no program set up to open links or folders (Quarvo runs with data folders of the
// test's own, which hold no applications), and a Blank environment whose only service is a
// database: no browser link, the proxy's page for it, and its connection string before the
// database's first start.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { invoke, pageTools, startQuarvo, waitFor, x11, xWindow } from "./harness.mjs";

let q;
let bare;
let shop;
let data;

const { js, text, count, el, button, find } = pageTools(() => q.driver);
const go = (route) => js(`location.hash = arguments[0]`, route);
const toasts = () => text(".toasts");
const dismissToasts = () => js(`document.querySelectorAll('.toast').forEach((t) => t.click())`);
const toastAction = (label) => find(By.xpath(`//*[contains(@class,'toasts')]//button[normalize-space(.)='${label}']`));

before(async () => {
  // The system's data folders without their applications: what GTK needs to draw (schemas,
  // icons, themes, fonts, the types of files) and no program that opens anything.
  bare = fs.mkdtempSync(path.join(os.tmpdir(), "quarvo-e2e-xdg-"));
  fs.mkdirSync(path.join(bare, "share"));
  fs.mkdirSync(path.join(bare, "config"));
  for (const name of ["glib-2.0", "icons", "themes", "mime", "fonts"]) {
    if (fs.existsSync(path.join("/usr/share", name))) fs.symlinkSync(path.join("/usr/share", name), path.join(bare, "share", name));
  }
  q = await startQuarvo(
    { XDG_DATA_DIRS: path.join(bare, "share"), XDG_CONFIG_DIRS: path.join(bare, "config") },
    { settings: { setupDone: true }, packages: ["python", "mysql"] },
  );
  const projects = path.join(q.home.dir, "projects");
  const made = await invoke(q.driver, "envs_create", {
    input: { name: "Shop", path: path.join(projects, "shop"), template: "python-http", services: [{ catalogId: q.packages.python, name: "web" }] },
  });
  assert.ok(made.ok, JSON.stringify(made));
  shop = made.ok;
  const box = await invoke(q.driver, "envs_create", {
    input: { name: "Data box", path: path.join(projects, "data-box"), template: "blank", services: [{ catalogId: q.packages.mysql, name: "db" }] },
  });
  assert.ok(box.ok, JSON.stringify(box));
  data = box.ok;
});
after(async () => {
  await q?.stop();
  if (bare) fs.rmSync(bare, { recursive: true, force: true });
});

// A GET through the proxy for `host`: its status and body.
function proxyGet(port, host) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: "/", headers: { Host: host } }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    }).on("error", reject);
  });
}

test("with no browser set up, Open in browser says so and offers to copy the address; with no file manager, Folder offers the path", { timeout: 60_000 }, async () => {
  const port = (await invoke(q.driver, "system_info")).ok.proxyPort;
  await go("/");
  const cases = [
    {
      what: "the card's address",
      open: async () => el(`.env-card[data-env-id="${shop.id}"] button.url-btn`),
      said: new RegExp(`Couldn't open http://shop\\.localhost:${port}/?: no web browser is set up to open links on this computer\\.`),
      copy: "Copy address",
      copied: "Address copied",
    },
    {
      what: "the page's Open in browser",
      route: `/env/${shop.id}`,
      open: async () => el(".page-header [aria-label='Open in browser']"),
      said: new RegExp(`Couldn't open http://shop\\.localhost:${port}/?: no web browser is set up to open links on this computer\\.`),
      copy: "Copy address",
      copied: "Address copied",
    },
    {
      what: "the page's Folder",
      route: `/env/${shop.id}`,
      open: async () => button("Folder", "//*[contains(@class,'page-header')]"),
      said: /Couldn't open .*\/projects\/shop: no file manager is set up to open folders on this computer\./,
      copy: "Copy path",
      copied: "Path copied",
    },
  ];
  for (const c of cases) {
    if (c.route) await go(c.route);
    await dismissToasts();
    await (await c.open()).click();
    await waitFor(async () => c.said.test(await toasts()), `${c.what}: the sentence (the toasts read ${JSON.stringify(await toasts())})`);
    await (await toastAction(c.copy)).click();
    await waitFor(async () => (await toasts()).includes(c.copied), `${c.what}: ${c.copied} (the toasts read ${JSON.stringify(await toasts())})`);
  }
  await dismissToasts();
});

test("a Blank environment with only a database: no browser link, the proxy's page says it has no web service, the connection string waits for the first start", { timeout: 60_000 }, async () => {
  const port = (await invoke(q.driver, "system_info")).ok.proxyPort;
  const NO_WEB = "No web service: nothing in this environment answers web requests";
  // No link on the card or the page; its address is still shown, with why it isn't a link.
  await go("/");
  await waitFor(async () => (await count(".env-card")) === 2, "the two cards");
  const link = (scope) => js(`const e = document.querySelector(arguments[0] + ' .url-btn');
    return e && { tag: e.tagName, text: e.textContent, title: e.title, noLink: e.classList.contains('no-link') }`, scope);
  const address = `data-box.localhost:${port}`;
  assert.deepEqual(await link(`.env-card[data-env-id="${data.id}"]`), { tag: "SPAN", text: address, title: NO_WEB, noLink: true });
  assert.equal((await link(`.env-card[data-env-id="${shop.id}"]`)).tag, "BUTTON");
  await go(`/env/${data.id}`);
  await waitFor(async () => (await count(".page-header .url-btn")) === 1, "the page's header");
  assert.deepEqual(await link(".page-header"), { tag: "SPAN", text: address, title: NO_WEB, noLink: true });
  assert.equal(await count(".page-header [aria-label='Open in browser']"), 0);

  // Through the proxy, the environment's name answers that nothing of it serves pages.
  const page = await proxyGet(port, address);
  assert.equal(page.status, 502);
  assert.match(page.body, /<h1>Data box has no web service<\/h1>/);
  assert.match(page.body, /No service of this environment answers web requests at <code>data-box\.localhost<\/code>/);

  // Before the database's first start there is no password: the string says so and Copy waits.
  await go(`/env/${data.id}?tab=env`);
  const db = data.services[0];
  await waitFor(async () => (await text(".env-vars")).includes("first start"), "the connection string's note");
  const row = await js(`const r = [...document.querySelectorAll('.env-vars tr')].find((t) => t.cells[0]?.textContent === 'db');
    const copy = [...r.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Copy');
    return { shown: r.cells[2].querySelector('.mono').textContent, note: r.cells[2].querySelector('.small')?.textContent ?? null,
             disabled: copy.disabled, title: copy.title }`);
  assert.deepEqual(row, {
    shown: `mysql://root@127.0.0.1:${db.port}`,
    note: "The password is made at the service's first start. Start it once to copy the whole string.",
    disabled: true,
    title: "Copy waits for the password, made at the service's first start",
  });
});

// The windows drawn over the others (GTK's tooltips are such windows) that are shown now.
function popups() {
  const ids = [...x11("xwininfo", "-root", "-children").matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((m) => m[1]);
  return ids.flatMap((id) => {
    let info;
    try {
      info = x11("xwininfo", "-id", id);
    } catch {
      return []; // gone meanwhile
    }
    return /Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info) ? [id] : [];
  });
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The real pointer rests on Process details until its tooltip shows; a click that doesn't come
// through the window's own input (WebDriver's, as an assistive technology's) opens the dialog,
// and the tooltip goes with it, to come back only when the pointer moves onto a control again.
test("the tooltip of Process details is gone once its dialog opens", { timeout: 60_000 }, async () => {
  await go(`/env/${shop.id}`);
  const details = "tr.service-row [aria-label='Process details']";
  await waitFor(async () => (await count(details)) === 1, "the service's row");
  const [x, y] = await js(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]`, details);
  const win = xWindow();
  const at = [Math.round(win.x + x), Math.round(win.y + y)];
  const before = popups();
  x11("xdotool", "mousemove", String(at[0] - 40), String(at[1]));
  await pause(300);
  x11("xdotool", "mousemove", String(at[0]), String(at[1]));
  await waitFor(async () => popups().length > before.length, "the tooltip", 10_000);
  await (await el(details)).click();
  await waitFor(async () => (await count("[role=dialog]")) === 1, "the dialog");
  await waitFor(async () => popups().length === before.length, "the tooltip to go", 5_000);
  // It stays away while the pointer rests.
  await pause(1500);
  assert.deepEqual(popups(), before);
  await button("Close", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog closed");
  // Moved off and back onto the button, the pointer brings its tooltip again.
  x11("xdotool", "mousemove", String(at[0] - 40), String(at[1] + 60));
  await pause(300);
  x11("xdotool", "mousemove", String(at[0]), String(at[1]));
  await waitFor(async () => popups().length > before.length, "the tooltip again", 10_000);
  x11("xdotool", "mousemove", "0", "0");
});
