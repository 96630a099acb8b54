// The theme's layout rules for long content, as the cascade applies them to the real screens
// (jsdom lays nothing out, so what is checked is which rule wins, not where things land; the
// end-to-end tests measure the real window).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Environment, ServiceConfig } from "../api/types";
import { cascaded, installTheme, specificity } from "../test/css";
import { environment, service } from "../test/fakeCore";
import { mountApp } from "../test/mount";

const LONG_DOMAIN = `${"a-very-long-project-name-that-keeps-going".repeat(1)}-and-on.localhost`;
const LONG_ERROR = `nginx: [emerg] unknown directive "${"x".repeat(300)}" in /home/me/projects/shop/.quarvo/nginx/site.conf:1`;

function shop(): Environment {
  const web: ServiceConfig = { ...service("e1", "web", "web", 8081, "nginx"), catalogId: "nginx-1.30", web: { docRoot: "public", upstream: "static", upstreamServiceId: null } };
  const php: ServiceConfig = { ...service("e1", "php", "php", 9000, "php"), catalogId: "php-8.2" };
  return { ...environment("e1", "Shop", [web, php]), domain: LONG_DOMAIN, proxyServiceId: "web" };
}

async function show(hash: string) {
  const app = await mountApp((c) => {
    c.answer("envs_list", [shop()]);
    c.answer("packages_installed", ["nginx-1.30", "php-8.2"].map((catalogId) => ({ catalogId, version: "1", dir: "/p", installedAt: "" })));
    c.answer("services_statuses", { web: { envId: "e1", serviceId: "web", status: "error", error: LONG_ERROR } });
  });
  window.location.hash = hash;
  await app.stores.appStore.getState().refreshEnvs();
  await new Promise((r) => setTimeout(r, 0));
  return app;
}

let removeTheme: () => void;
beforeEach(() => {
  removeTheme = installTheme();
});
afterEach(() => removeTheme());

describe("the cascade of the test page", () => {
  it.each([
    [".services-table td:last-child", [0, 2, 1]],
    [".service-error", [0, 1, 0]],
    ["input[type=\"checkbox\"]:checked", [0, 2, 1]],
    [".env-banner:not(:empty)", [0, 2, 0]],
    ["#root > .app .x::placeholder", [1, 2, 1]],
  ])("%s weighs %j", (selector, weight) => expect(specificity(selector)).toEqual(weight));
});

describe("long content", () => {
  it("a service's error row spans every column and wraps, even an unbroken run", async () => {
    await show("#/env/e1");
    const cell = document.querySelector("tr.service-error-row td") as HTMLTableCellElement;
    expect(cell.textContent).toBe(LONG_ERROR);
    expect(cell.colSpan).toBe(document.querySelectorAll(".services-table thead th").length);
    expect(cascaded(cell, "white-space")).toBe("pre-wrap");
    expect(cascaded(cell, "overflow-wrap")).toBe("anywhere");
    // The row's own buttons stay on one line.
    expect(cascaded(document.querySelector("tr.service-row .actions-cell")!, "white-space")).toBe("nowrap");
  });

  it("the overview's name gives way before the address, the address before the service tiles, and its host is cut with an ellipsis before its port", async () => {
    await show("#/");
    const button = document.querySelector(".env-card .url-btn")!;
    const text = button.querySelector(".url-text")!;
    expect(text.textContent).toBe(LONG_DOMAIN);
    expect([cascaded(text, "overflow"), cascaded(text, "text-overflow"), cascaded(text, "white-space"), cascaded(text, "min-width")]).toEqual([
      "hidden", "ellipsis", "nowrap", "0",
    ]);
    // The port follows the host, never shrinks and never wraps.
    const port = text.nextElementSibling!;
    expect(port.textContent).toBe(":8080");
    expect([cascaded(port, "flex-shrink"), cascaded(port, "white-space")]).toEqual(["0", "nowrap"]);
    expect([cascaded(text.parentElement!, "display"), cascaded(text.parentElement!, "min-width")]).toEqual(["inline-flex", "0"]);
    const strip = document.querySelector(".env-card .service-strip")!;
    const name = document.querySelector(".env-card .env-id")!;
    // Shrink factors share a shortfall in proportion: only the address shrinks, and the name
    // grows from its smallest width into the room the rest leaves.
    expect([cascaded(name, "flex-grow"), cascaded(name, "flex-shrink"), cascaded(name, "flex-basis"), cascaded(name, "min-width")]).toEqual(["1", "0", "110px", "110px"]);
    expect(Number(cascaded(button, "flex-shrink"))).toBeGreaterThan(0);
    expect([cascaded(button, "flex-grow"), cascaded(strip, "flex-grow"), cascaded(strip, "flex-shrink")]).toEqual(["0", "0", "0"]);
    expect(cascaded(strip, "min-width")).toBe("0");
  });

  it("placeholders are drawn in the dim text colour, never as typed text", () => {
    for (const input of [document.createElement("input"), document.createElement("textarea")]) {
      document.body.append(input);
      expect([cascaded(input, "color", "::placeholder"), cascaded(input, "opacity", "::placeholder")]).toEqual(["var(--fg-dim)", "1"]);
    }
  });

  it("the environment page's title and address are cut, its actions keep their room", async () => {
    await show("#/env/e1");
    const title = document.querySelector(".page-title .page-title-text")!;
    expect(title.textContent).toBe("Shop");
    expect([cascaded(title, "overflow"), cascaded(title, "text-overflow")]).toEqual(["hidden", "ellipsis"]);
    expect(cascaded(document.querySelector(".page-title")!, "white-space")).toBe("nowrap");
    expect(cascaded(document.querySelector(".page-header .url-btn .url-text")!, "text-overflow")).toBe("ellipsis");
    expect(cascaded(document.querySelector(".page-actions")!, "flex-shrink")).toBe("0");
  });
});
