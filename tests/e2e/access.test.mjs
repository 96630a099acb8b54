// The window by keyboard and for assistive technology, and a layout that holds still, in the real
// window against the real core: the title bar's Menu is a menu button; a new variable row takes
// the focus; a dialog opened by a click takes it too; axe-core finds nothing serious on the pages;
// the services table's columns sit at the same places in every environment; the wizard's server
// selects line up; and the overview's tiles keep the services' order at the smallest window.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { axeViolations, CUT_SCRIPT, freePort, invoke, pageTools, pagesOf, resizeWindow, sidewaysScroll, startQuarvo, waitFor } from "./harness.mjs";

// Every vendor server the core knows points at a closed local port: nothing leaves the machine.
const ENDPOINTS = ["NODEJS", "PYTHON", "PHP", "MARIADB", "NGINX", "APACHE", "POSTGRES", "MONGODB", "PHPMYADMIN", "PHPMYADMIN_SITE",
  "GITHUB", "GITHUB_API", "UPDATES", "GITHUB_RAW", "COMPOSER", "WORDPRESS", "WORDPRESS_API"];
const WIDE = [1280, 820];
const SMALL = [1000, 640];

let q;
// Three environments with different services (names, kinds, packages and details of every
// length), by name.
const envs = {};

const { js, text, count, el, button, find, shot } = pageTools(() => q.driver);
const go = (route) => js(`location.hash = arguments[0]`, route);
const keys = (...k) => q.driver.actions().sendKeys(...k).perform();
const dismissToasts = () => js(`document.querySelectorAll('.toast').forEach((t) => t.click())`);

// Where the focus is: a short name of the element, whether it is the page's body, and whether it
// is inside the menu or the topmost dialog.
const focusNow = () => js(`const a = document.activeElement;
  const layers = document.querySelectorAll('.dialog-layer');
  const dialog = layers[layers.length - 1] ?? null;
  const menu = document.querySelector('[role=menu]');
  return { name: a ? (a.getAttribute('aria-label') || a.textContent.trim().slice(0, 40) || a.tagName) : null,
           role: a?.getAttribute('role') ?? null, onBody: a === document.body || a === null,
           inMenu: !!menu && menu.contains(a), inDialog: !!dialog && dialog.contains(a) };`);
const menuButton = () => js(`const b = document.querySelector('.titlebar [aria-label=Menu]');
  return { expanded: b.getAttribute('aria-expanded'), popup: b.getAttribute('aria-haspopup'), controls: b.getAttribute('aria-controls'),
           focused: document.activeElement === b, menu: document.querySelector('[role=menu]')?.id ?? null };`);

async function create(name, template, services, extra = []) {
  const made = await invoke(q.driver, "envs_create", { input: { name, path: path.join(q.home.dir, "projects", name.toLowerCase()), template, services } });
  assert.ok(made.ok, JSON.stringify(made));
  let env = made.ok;
  for (const input of extra) {
    const added = await invoke(q.driver, "envs_add_service", { envId: env.id, input });
    assert.ok(added.ok, JSON.stringify(added));
    env = added.ok;
  }
  envs[name] = env;
}

before(async () => {
  const closed = await freePort();
  const env = {};
  for (const name of ENDPOINTS) env[`QUARVO_ENDPOINT_${name}`] = `https://127.0.0.1:${closed}`;
  q = await startQuarvo(env, { settings: { setupDone: true }, packages: ["python", "php", "nginx", "mysql"] });
  const { python, php, nginx, mysql } = q.packages;
  await create("Shop", "python-http", [{ catalogId: python, name: "web" }], [
    { catalogId: nginx, name: "proxy" }, { catalogId: php, name: "php" }, { catalogId: mysql, name: "db" }]);
  await create("Notes", "blank", [], [{ catalogId: php, name: "php" }]);
  await create("Warehouse", "blank", [], [
    { catalogId: python, name: "inventory-synchronisation-worker", command: "python3", args: ["-m", "inventory.sync", "--every", "30s", "--verbose"] },
    { catalogId: mysql, name: "warehouse-database" }]);
});
after(async () => {
  await q?.stop();
});

test("the title bar's Menu is a menu button: the focus goes into its menu, arrows move it, Tab and Escape close it with the focus back on the button", { timeout: 60_000 }, async () => {
  await go("/");
  assert.deepEqual(await menuButton(), { expanded: "false", popup: "menu", controls: null, focused: false, menu: null });
  for (const [how, open, first, close] of [
    ["Enter", Key.ENTER, "About Quarvo", Key.TAB],
    ["Enter", Key.ENTER, "About Quarvo", Key.ESCAPE],
    ["Arrow Up", Key.ARROW_UP, "Quit QuarvoAlt+F4", Key.TAB],
  ]) {
    await js(`document.querySelector('.titlebar [aria-label=Menu]').focus()`);
    await keys(open);
    await waitFor(async () => (await focusNow()).inMenu, `the focus in the menu opened by ${how}`);
    const b = await menuButton();
    assert.deepEqual([b.expanded, b.controls], ["true", b.menu], how);
    assert.deepEqual(await focusNow(), { name: first, role: "menuitem", onBody: false, inMenu: true, inDialog: false }, how);
    if (how === "Enter" && close === Key.TAB) await shot("menu-open");
    await keys(Key.ARROW_DOWN);
    assert.equal((await focusNow()).name, how === "Enter" ? "Check for updates…" : "About Quarvo", `${how}, then Arrow Down`);
    await keys(close);
    await waitFor(async () => (await count("[role=menu]")) === 0, `the menu closed by ${close === Key.TAB ? "Tab" : "Escape"}`);
    assert.deepEqual(await menuButton(), { expanded: "false", popup: "menu", controls: null, focused: true, menu: null }, `${how}, closed`);
  }
  // Opened by the pointer, the menu itself holds the focus, with nothing highlighted yet.
  await el(".titlebar [aria-label=Menu]").click();
  await waitFor(async () => (await focusNow()).inMenu, "the focus in the menu opened by a click");
  assert.equal((await focusNow()).role, "menu");
  assert.equal(await count(".menu-item.highlight"), 0);
  await keys(Key.ESCAPE);
  await waitFor(async () => (await count("[role=menu]")) === 0, "the menu closed");
  assert.equal((await menuButton()).focused, true);
  // An entry chosen by the keyboard opens its dialog, and the dialog gives the focus back to the
  // button.
  await keys(Key.ENTER, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ENTER);
  await waitFor(async () => (await text("[role=dialog] h2")) === "Keyboard shortcuts", "the shortcuts dialog");
  await keys(Key.ESCAPE);
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog closed");
  assert.equal((await menuButton()).focused, true);
});

// The focus as the user sees it: the element, and whether it shows the ring of keyboard focus
// (`:focus-visible`, or the ring's own outline, which styles.css draws for both).
const ringNow = () => js(`const a = document.activeElement;
  const s = getComputedStyle(a);
  const layers = document.querySelectorAll('.dialog-layer');
  return { name: a.getAttribute('aria-label') || a.id || a.textContent.trim().slice(0, 30) || a.tagName,
           first: a.dataset.firstStop === 'yes', visible: a.matches(':focus-visible'), outline: s.outlineStyle + ' ' + s.outlineWidth,
           inDialog: layers.length > 0 && layers[layers.length - 1].contains(a) };`);
const RING = "solid 1.5px";

test("Tab goes round the wizard's first step with the ring on every stop; a click shows none", { timeout: 60_000 }, async () => {
  await go("/");
  await button("New environment", "//main").click();
  await waitFor(async () => (await count("[role=dialog] [data-template]")) > 0, "the wizard");
  await waitFor(async () => (await ringNow()).inDialog, "the focus in the wizard");
  // Opened by a click: the first stop has the focus and no ring.
  await js(`document.activeElement.dataset.firstStop = 'yes'`);
  const first = await ringNow();
  assert.notEqual(first.outline, RING, JSON.stringify(first));
  assert.equal(first.visible, false, JSON.stringify(first));
  // Round the step by Tab until the focus comes back to where it started, then once backwards.
  const stops = [];
  for (let i = 0; i < 40; i++) {
    await keys(Key.TAB);
    const now = await ringNow();
    stops.push(now);
    if (now.first) break;
  }
  assert.ok(stops.length > 5 && stops.at(-1).first, `the Tab order goes round: ${JSON.stringify(stops.map((s) => s.name))}`);
  await keys(Key.chord(Key.SHIFT, Key.TAB));
  stops.push(await ringNow());
  const bare = stops.filter((s) => !s.inDialog || !(s.visible || s.outline === RING));
  assert.deepEqual(bare, [], `every stop in the dialog, with the ring: ${JSON.stringify(stops)}`);
  // A click on a card: the focus there, without the ring.
  await el('[role=dialog] [data-template="blank"]').click();
  const clicked = await ringNow();
  assert.equal(clicked.visible, false, JSON.stringify(clicked));
  assert.notEqual(clicked.outline, RING, JSON.stringify(clicked));
  await keys(Key.ESCAPE);
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the wizard closed");
});

test("Add variable puts the focus in the new Key field, and a Discard dialog opened by a click has the focus inside", { timeout: 60_000 }, async () => {
  const shop = envs.Shop;
  await go(`/env/${shop.id}?tab=env`);
  await button("Add variable").click();
  await waitFor(async () => (await count("input[aria-label=Key]")) === 1, "the new row");
  assert.deepEqual(await focusNow(), { name: "Key", role: null, onBody: false, inMenu: false, inDialog: false });
  // What the user types goes into it; Tab goes on to its value.
  await keys("APP_ENV", Key.TAB, "local");
  assert.deepEqual(await js(`return [...document.querySelectorAll('.vars-table input')].map((i) => i.value)`), ["APP_ENV", "local"]);
  await button("Add variable").click();
  await waitFor(async () => (await count("input[aria-label=Key]")) === 2, "the second row");
  assert.equal(await js(`return document.activeElement === document.querySelectorAll('input[aria-label=Key]')[1]`), true);

  // A click on another tab (the pointer, no key) opens the discard dialog with the focus inside.
  const logsTab = () => find(By.xpath(`//div[contains(@class,'env-tabs')]//button[@role='tab'][span[1][text()='Logs']]`));
  await (await logsTab()).click();
  await waitFor(async () => (await text("[role=dialog] h2")) === "Discard changes to Environment variables?", "the discard dialog");
  await waitFor(async () => !(await focusNow()).onBody, "the focus to leave the body");
  assert.deepEqual(await focusNow(), { name: "Keep editing", role: null, onBody: false, inMenu: false, inDialog: true });
  // Enter on it keeps editing, as it says.
  await keys(Key.ENTER);
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the dialog closed");
  assert.deepEqual(await js(`return [...document.querySelectorAll('input[aria-label=Key]')].map((i) => i.value)`), ["APP_ENV", ""]);
  await (await logsTab()).click();
  await button("Discard changes", "//*[@role='dialog']").click();
  await waitFor(async () => (await js("return location.hash")).endsWith("tab=logs"), "the Logs tab");
});

test("axe-core finds no serious or critical violation on the overview, the environment page's tabs, Packages, Settings and the wizard", { timeout: 180_000 }, async (t) => {
  const shop = envs.Shop;
  const svc = Object.fromEntries(shop.services.map((s) => [s.name, s]));
  await invoke(q.driver, "envs_update", { envId: shop.id, patch: { envVars: { APP_ENV: "local", DEBUG: "1" } } });
  const pages = pagesOf(shop.id, { site: svc.proxy.id, php: svc.php.id });
  const found = {};
  const check = async (name) => {
    const all = await axeViolations(q.driver);
    // A heading without text (minor for axe-core) fails too: every column's heading has one.
    const bad = all.filter((v) => v.impact === "serious" || v.impact === "critical" || v.id === "empty-table-header");
    if (bad.length) found[name] = bad;
    // The lesser ones are told, not failed on.
    for (const v of all.filter((v) => !bad.includes(v))) t.diagnostic(`${name}: ${v.impact} ${v.id} (${v.nodes.join(", ")})`);
  };
  for (const [name, route, ready] of pages) {
    await go("/");
    await go(route);
    await waitFor(async () => (await count(ready)) > 0, `${name}: ${ready}`, 20_000);
    await check(name);
    if (name === "the Config tab's PHP table") {
      // The PHP file's text in the code editor too.
      await button("Source", "//*[contains(@class,'config-toolbar')]").click();
      await waitFor(async () => (await count(".cm-editor .cm-line")) > 0, "the PHP source");
      await check("the Config tab's PHP source");
    }
  }

  // The wizard, every step of both flows.
  await go("/");
  await button("New environment", "//main").click();
  await waitFor(async () => (await count("[role=dialog] [data-template]")) > 0, "the wizard");
  await check("the wizard's Template step");
  await el("#wizard-name").sendKeys("Access");
  await el('[data-template="php-nginx"]').click();
  await button("Next", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog] [data-row]")) > 0, "the services step");
  await check("the wizard's Services step");
  await button("Next", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog] dl.summary")) === 1, "the last step");
  await button("Add variable", "//*[@role='dialog']").click();
  await check("the wizard's Location & variables step");
  await button("Back", "//*[@role='dialog']").click();
  await button("Back", "//*[@role='dialog']").click();
  await el('[role=dialog] [data-blueprint="wordpress"]').click();
  await waitFor(async () => (await count("[role=dialog] #bp-version")) === 1, "the blueprint step");
  await check("the wizard's Blueprint step");
  await button("Next", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog] .server-columns")) === 1, "the server step");
  await check("the wizard's Server step");
  await button("Next", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog] input[aria-label=Password]")) === 1, "the site step");
  await check("the wizard's Site step");
  await keys(Key.ESCAPE);
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the wizard closed");
  assert.deepEqual(found, {});
});

// The left edge and the width of every column heading of the services table.
const columns = () => js(`return [...document.querySelectorAll('table.env-services thead th')].map((th) => {
  const r = th.getBoundingClientRect();
  return { left: Math.round(r.left * 100) / 100, width: Math.round(r.width * 100) / 100 };
})`);

test("the services table's columns sit at the same places in three environments with different services", { timeout: 60_000 }, async () => {
  for (const size of [WIDE, SMALL]) {
    await resizeWindow(q.driver, ...size);
    const seen = {};
    for (const [name, env] of Object.entries(envs)) {
      await go(`/env/${env.id}`);
      await waitFor(async () => (await count("tr.service-row")) === env.services.length, `${name}'s rows`);
      seen[name] = await columns();
      assert.equal(seen[name].length, 5, `${name}: ${JSON.stringify(seen[name])}`);
      // The row's cells are under their headings, and nothing runs past the table's pane.
      const right = await js(`return Math.max(...[...document.querySelectorAll('table.env-services td')].map((td) => td.getBoundingClientRect().right)) <= document.querySelector('.env-scroll').getBoundingClientRect().right + 0.5`);
      assert.equal(right, true, `${name} at ${size.join("x")}`);
    }
    assert.deepEqual(seen.Notes, seen.Shop, `at ${size.join("x")}: ${JSON.stringify(seen)}`);
    assert.deepEqual(seen.Warehouse, seen.Shop, `at ${size.join("x")}: ${JSON.stringify(seen)}`);
  }
  await shot("services-warehouse-1000x640");
  await resizeWindow(q.driver, ...WIDE);
});

test("the wizard's Server step has its three selects in one line", { timeout: 60_000 }, async () => {
  await go("/");
  await button("New environment", "//main").click();
  await el('[role=dialog] [data-blueprint="wordpress"]').click();
  await waitFor(async () => (await count("[role=dialog] #wizard-name")) === 1, "the blueprint step");
  await el("#wizard-name").sendKeys("Blog");
  await button("Next", "//*[@role='dialog']").click();
  await waitFor(async () => (await count("[role=dialog] .server-columns select")) === 3, "the three selects");
  const boxes = await js(`return [...document.querySelectorAll('[role=dialog] .server-column')].map((c) => {
    const r = c.querySelector('select').getBoundingClientRect();
    return { column: c.dataset.column, top: r.top, bottom: r.bottom };
  })`);
  assert.deepEqual(boxes.map((b) => b.column), ["php", "web", "db"]);
  const line = ({ top, bottom }) => ({ top, bottom });
  assert.deepEqual(line(boxes[1]), line(boxes[0]), JSON.stringify(boxes));
  assert.deepEqual(line(boxes[2]), line(boxes[0]), JSON.stringify(boxes));
  await shot("wizard-server-step");
  await keys(Key.ESCAPE);
  await waitFor(async () => (await count("[role=dialog]")) === 0, "the wizard closed");
});

test("at 1000x640 the overview's tiles read in the services' order", { timeout: 60_000 }, async () => {
  await resizeWindow(q.driver, ...SMALL);
  try {
    await go("/");
    await dismissToasts();
    await waitFor(async () => (await count(".env-card")) === 3, "the three cards");
    const cards = await js(`return [...document.querySelectorAll('.env-card')].map((c) => ({
      id: c.dataset.envId,
      // The tiles in reading order: by line, then from the left.
      read: [...c.querySelectorAll('.service-tile')].map((t) => [t.getBoundingClientRect(), t.querySelector('.service-name').textContent])
        .sort(([a], [b]) => (Math.abs(a.top - b.top) > 2 ? a.top - b.top : a.left - b.left)).map(([, n]) => n),
      rows: new Set([...c.querySelectorAll('.service-tile')].map((t) => Math.round(t.getBoundingClientRect().top))).size,
    }))`);
    for (const card of cards) {
      const env = Object.values(envs).find((e) => e.id === card.id);
      assert.deepEqual(card.read, env.services.map((s) => s.name), env.name);
    }
    // The four services of Shop take two rows here: the order holds across them.
    assert.equal(cards.find((c) => c.id === envs.Shop.id).rows, 2);
    await shot("overview-1000x640");
  } finally {
    await resizeWindow(q.driver, ...WIDE);
  }
});

// What a select shows of its chosen option: the option's text, the width it needs in the
// select's font and the room the select gives it (its box less its padding, where the arrow is).
const selectsCut = (scope) => js(`const ctx = document.createElement('canvas').getContext('2d');
  return [...document.querySelectorAll(arguments[0])].map((s) => {
    const st = getComputedStyle(s);
    ctx.font = [st.fontStyle, st.fontWeight, st.fontSize, st.fontFamily].join(' ');
    const label = s.selectedOptions[0]?.textContent ?? '';
    const room = s.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
    return { label, need: Math.ceil(ctx.measureText(label).width), room };
  }).filter((s) => s.need > s.room);`, scope);
// The parts of an address or a package cell that are cut, or that reach past their box.
const cutParts = (css, box) => js(`${CUT_SCRIPT}
  return [...document.querySelectorAll(arguments[0])].filter((e) => {
    const outer = e.closest(arguments[1]).getBoundingClientRect();
    const r = e.getBoundingClientRect();
    return cut(e) || r.right > outer.right + 0.5 || r.width === 0;
  }).map((e) => e.closest(arguments[1]).textContent);`, css, box);

test("at 1280x820 and 1000x640 the overview, the environment page and the wizard's Services and Server steps cut nothing that matters", { timeout: 180_000 }, async () => {
  const problems = {};
  const note = (where, what, found) => {
    if (found !== null && (!Array.isArray(found) || found.length > 0)) problems[`${where}: ${what}`] = found;
  };
  for (const size of [WIDE, SMALL]) {
    const at = size.join("x");
    await resizeWindow(q.driver, ...size);
    try {
      // The overview: each address keeps its port, the name gives way.
      await go("/");
      await dismissToasts();
      await waitFor(async () => (await count(".env-card")) === Object.keys(envs).length, "the cards");
      note(at, "overview addresses", await cutParts(".env-card .url-rest", ".url-btn"));
      await shot(`overview-${at}`);
      // The environment page: the package's version stays whole, the name gives way.
      for (const [name, env] of Object.entries(envs)) {
        await go(`/env/${env.id}`);
        await waitFor(async () => (await count("tr.service-row")) === env.services.length, `${name}'s rows`);
        note(at, `${name}'s package versions`, await cutParts(".package-cell .package-version", "td"));
        note(at, `${name}'s header address`, await cutParts(".page-header .url-rest", ".url-btn"));
        note(at, `${name}'s page`, await sidewaysScroll(q.driver, ".content"));
      }
      await go(`/env/${envs.Warehouse.id}`);
      await waitFor(async () => (await count("tr.service-row")) === envs.Warehouse.services.length, "Warehouse's rows");
      await shot(`env-page-${at}`);

      // The wizard's Services step, with the system's packages chosen ("Nginx 1.22.1 (this system)").
      await go("/");
      await button("New environment", "//main").click();
      await el("#wizard-name").sendKeys("Cuts");
      await el('[data-template="php-nginx"]').click();
      await button("Next", "//*[@role='dialog']").click();
      await waitFor(async () => (await count("[role=dialog] .wizard-services select")) > 0, "the services step");
      note(at, "the Services step's selects", await selectsCut("[role=dialog] .wizard-services select"));
      note(at, "the Services step", await sidewaysScroll(q.driver, "[role=dialog]"));
      await shot(`wizard-services-${at}`);
      await keys(Key.ESCAPE);
      await waitFor(async () => (await count("[role=dialog]")) === 0, "the wizard closed");

      // WordPress's Server step.
      await button("New environment", "//main").click();
      await el('[role=dialog] [data-blueprint="wordpress"]').click();
      await waitFor(async () => (await count("[role=dialog] #wizard-name")) === 1, "the blueprint step");
      await el("#wizard-name").sendKeys("Blog");
      await button("Next", "//*[@role='dialog']").click();
      await waitFor(async () => (await count("[role=dialog] .server-columns select")) === 3, "the server step");
      note(at, "the Server step's selects", await selectsCut("[role=dialog] .server-columns select"));
      note(at, "the Server step", await sidewaysScroll(q.driver, "[role=dialog]"));
      await shot(`wizard-server-${at}`);
      await keys(Key.ESCAPE);
      await waitFor(async () => (await count("[role=dialog]")) === 0, "the wizard closed");
    } finally {
      await resizeWindow(q.driver, ...WIDE);
    }
  }
  assert.deepEqual(problems, {});
});
