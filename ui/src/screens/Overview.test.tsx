import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { environment, service, status } from "../test/fakeCore";
import { flush, mountApp } from "../test/mount";

afterEach(() => vi.useRealTimers());

const shop = environment("e1", "Shop", [service("e1", "s1", "web", 8000), service("e1", "s2", "worker", null, "custom")]);
const blog = environment("e2", "Blog");
// A card's link is its name, named by its visible text; the card holds it beside its buttons.
const link = (name: string) => screen.getByRole("link", { name });
const card = (name: string) => link(name).closest<HTMLElement>(".env-card")!;

describe("overview", () => {
  it("shows one card per environment in list order with name, path, services and address", async () => {
    await mountApp((c) => c.answer("envs_list", [shop, blog]));
    const cards = [...document.querySelectorAll<HTMLElement>(".env-card")];
    expect(cards.map((c) => within(c).getAllByRole("link").map((l) => l.textContent))).toEqual([["Shop"], ["Blog"]]);
    // Nothing in a card is named apart from what it shows, and no control sits inside the link.
    expect(cards.every((c) => !c.hasAttribute("role") && !c.hasAttribute("aria-label"))).toBe(true);
    expect(cards.flatMap((c) => [...c.querySelectorAll("a button, a [tabindex]")])).toEqual([]);
    const s = within(card("Shop"));
    expect(s.getByText("/home/me/projects/shop")).toBeTruthy();
    expect(s.getByTitle("web on port 8000").textContent).toContain(":8000");
    expect(s.getByTitle("worker").textContent).toContain("—");
    expect(s.getByTitle("Open in browser").textContent).toBe("shop.localhost:8080");
    expect(within(card("Blog")).getByText("No services yet")).toBeTruthy();
    expect(within(card("Blog")).getByRole("button", { name: "Start all services in Blog" })).toHaveProperty("disabled", true);
    expect(document.querySelector(".page-meta")!.textContent).toBe("0 of 2 services running");
  });

  it("starts all services and follows the status events without reloading", async () => {
    const { core, emit } = await mountApp((c) => {
      c.answer("envs_list", [shop, blog]);
      c.answer("services_start_all", () => new Promise(() => {}));
    });
    const listsBefore = core.callsOf("envs_list").length;
    fireEvent.click(screen.getByRole("button", { name: "Start all services in Shop" }));
    expect(core.callsOf("services_start_all")).toEqual([{ envId: "e1" }]);
    const toggle = screen.getByRole("button", { name: "Start all services in Shop" });
    expect(toggle).toHaveProperty("disabled", true); // busy until the command settles
    await emit("ev:serviceStatus", status("e1", "s1", "starting"));
    expect(within(card("Shop")).getByTitle("web on port 8000").querySelector("[data-state]")?.getAttribute("data-state")).toBe("starting");
    expect(screen.getByRole("button", { name: "Stop all services in Shop" }).getAttribute("aria-pressed")).toBe("true");
    await emit("ev:serviceStatus", status("e1", "s1", "running"));
    await emit("ev:serviceStatus", status("e1", "s2", "running"));
    expect(card("Shop").classList.contains("state-running")).toBe(true);
    expect(document.querySelector(".page-meta")!.textContent).toBe("2 of 2 services running");
    expect(core.callsOf("envs_list").length).toBe(listsBefore);
  });

  // The header counts the services by their statuses and names the failures.
  it.each([
    ["one running and one stopped", ["running", "stopped"], "partial", "Stop all services in Shop", "1 of 2 services running"],
    ["one failed", ["error", "running"], "error", "Stop all services in Shop", "1 of 2 services running · 1 failed"],
    ["both failed", ["error", "error"], "error", "Stop all services in Shop", "0 of 2 services running · 2 failed"],
    ["all stopping", ["stopping", "stopped"], "stopped", "Start all services in Shop", "0 of 2 services running"],
  ] as const)("an environment with %s is %s and its toggle offers the right action", async (_, states, state, label, meta) => {
    await mountApp((c) => {
      c.answer("envs_list", [shop]);
      c.answer("services_statuses", { s1: status("e1", "s1", states[0]), s2: status("e1", "s2", states[1]) });
    });
    expect(card("Shop").classList.contains(`state-${state}`)).toBe(true);
    expect(screen.getByRole("button", { name: label })).toBeTruthy();
    expect(document.querySelector(".page-meta")!.textContent!.replace(/\s+/g, " ")).toBe(meta);
    expect(document.querySelector(".page-meta .err")?.textContent?.includes("failed") ?? false).toBe(meta.includes("failed"));
  });

  it("stops all services when any runs, and a failure is a toast with the core's sentence", async () => {
    const { core } = await mountApp((c) => {
      c.answer("envs_list", [shop]);
      c.answer("services_statuses", { s1: status("e1", "s1", "running") });
      c.answer("services_stop_all", () => Promise.reject("Environment not found"));
    });
    fireEvent.click(screen.getByRole("button", { name: "Stop all services in Shop" }));
    await flush();
    expect(core.callsOf("services_stop_all")).toEqual([{ envId: "e1" }]);
    expect(screen.getByRole("alert").textContent).toContain("Environment not found");
    expect(screen.getByRole("button", { name: "Stop all services in Shop" })).toHaveProperty("disabled", false);
  });

  it("the hover buttons open the folder, VS Code and the browser; the card shows busy meanwhile", async () => {
    let answer!: (v: unknown) => void;
    const { core } = await mountApp((c) => {
      c.answer("envs_list", [shop]);
      c.answer("envs_open_folder", () => new Promise((r) => (answer = r)));
      c.answer("envs_open_editor", () => Promise.reject("VS Code not found. Install it, or add the `code` command to PATH."));
      c.answer("envs_open_browser", null);
    });
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    expect(screen.getByRole("button", { name: "Start all services in Shop" }).querySelector(".spinner")).toBeTruthy();
    await act(async () => answer(null));
    await flush();
    expect(screen.getByRole("button", { name: "Start all services in Shop" }).querySelector(".spinner")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open in VS Code" }));
    fireEvent.click(screen.getByTitle("Open in browser"));
    await flush();
    expect(core.callsOf("envs_open_folder")).toEqual([{ envId: "e1" }]);
    expect(core.callsOf("envs_open_browser")).toEqual([{ envId: "e1" }]);
    expect(screen.getByRole("alert").textContent).toContain("VS Code not found. Install it, or add the `code` command to PATH.");
    expect(window.location.hash).toBe(""); // buttons never open the card
  });

  // A browser that isn't there (or a folder nothing opens) is told, and what couldn't be opened
  // can be copied instead.
  it.each([
    ["the address", () => screen.getByTitle("Open in browser"), "envs_open_browser",
      "Couldn't open http://shop.localhost:8080/: no web browser is set up to open links on this computer.", "Copy address", "http://shop.localhost:8080/", "Address copied"],
    ["the folder", () => screen.getByRole("button", { name: "Open folder" }), "envs_open_folder",
      "Couldn't open /home/me/projects/shop: no file manager is set up to open folders on this computer.", "Copy path", "/home/me/projects/shop", "Path copied"],
  ])("a failed open of %s offers to copy it", async (_, control, cmd, failure, action, copied, done) => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await mountApp((c) => {
      c.answer("envs_list", [shop]);
      c.answer(cmd, () => Promise.reject(failure));
    });
    fireEvent.click(control());
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain(failure);
    fireEvent.click(within(alert).getByRole("button", { name: action }));
    await flush();
    expect(writeText).toHaveBeenCalledWith(copied);
    expect(screen.getByText(done)).toBeTruthy();
  });

  it("an environment without a web service (databases and caches only) offers no browser link", async () => {
    const data = { ...environment("e4", "Data box", [service("e4", "pg", "postgres", 5432, "postgres"), service("e4", "cache", "redis", 6379, "redis")]), proxyServiceId: null };
    const { core } = await mountApp((c) => {
      c.answer("envs_list", [data]);
      c.answer("services_statuses", { pg: status("e4", "pg", "running"), cache: status("e4", "cache", "running") });
    });
    const c = within(card("Data box"));
    expect(c.queryByTitle("Open in browser")).toBeNull();
    const address = c.getByTitle("No web service: nothing in this environment answers web requests");
    expect(address.tagName).not.toBe("BUTTON");
    expect(address.textContent).toBe("data-box.localhost:8080");
    fireEvent.click(address); // opens the environment's page, as any click on the card
    expect(core.callsOf("envs_open_browser")).toEqual([]);
    fireEvent.contextMenu(card("Data box"), { clientX: 50, clientY: 60 });
    const open = screen.getByRole("menuitem", { name: "Open in browser" });
    expect(open.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(open);
    expect(core.callsOf("envs_open_browser")).toEqual([]);
  });

  it("a click anywhere on the card, or on its link (Enter on it), opens the environment page", async () => {
    await mountApp((c) => c.answer("envs_list", [shop, blog]));
    fireEvent.click(card("Shop").querySelector(".env-path")!);
    expect(window.location.hash).toBe("#/env/e1");
    window.location.hash = "#/";
    await flush();
    expect(link("Blog").getAttribute("href")).toBe("#/env/e2");
    fireEvent.click(link("Blog"));
    expect(window.location.hash).toBe("#/env/e2");
  });

  it("a right click offers the environment menu led by Open environment", async () => {
    await mountApp((c) => {
      c.answer("envs_list", [shop]);
      c.answer("services_statuses", { s1: status("e1", "s1", "running") });
    });
    fireEvent.contextMenu(card("Shop"), { clientX: 50, clientY: 60 });
    const items = screen.getAllByRole("menuitem").map((m) => m.textContent);
    expect(items).toEqual([
      "Open environment", "Stop all services", "Open in browser", "Open terminalCtrl+`", "Open in VS Code",
      "Open project folder", "Copy URL", "Copy project path",
    ]);
  });

  it("shows environment names exactly as typed, never as markup", async () => {
    const evil = environment("e3", "<img src=x onerror=alert(1)>");
    const { view } = await mountApp((c) => c.answer("envs_list", [evil]));
    expect(view.container.querySelector("img")).toBeNull();
    expect(screen.getAllByText("<img src=x onerror=alert(1)>").length).toBeGreaterThanOrEqual(2); // card and sidebar
  });

  it("shows the empty state without environments, and the banner without packages", async () => {
    await mountApp((c) => c.answer("packages_installed", []));
    expect(screen.getByText("No environments yet")).toBeTruthy();
    expect(screen.getByText("No packages installed.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open packages" }));
    expect(window.location.hash).toBe("#/packages");
  });

  it("a failed set-up run shows its row instead of the empty state; dismiss hides it", async () => {
    await mountApp((c) =>
      c.answer("blueprints_runs", [
        {
          id: "r1", blueprint: "wordpress", name: "Press", status: "failed", startedAt: "2025-01-01T00:00:00.000Z",
          steps: [{ id: "a", label: "Install packages", status: "done" }, { id: "b", label: "Create the database", status: "failed" }],
        },
      ]),
    );
    expect(screen.queryByText("No environments yet")).toBeNull();
    expect(screen.getByText("Setup of Press (WordPress) failed")).toBeTruthy();
    expect(screen.getByText("· Create the database")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.getByText("No environments yet")).toBeTruthy();
  });

  it("retrying a failed run seeds the answer; a refusal is a toast", async () => {
    const failed = { id: "r1", blueprint: "laravel", name: "App", status: "failed", startedAt: "2025-01-01T00:00:00.000Z", steps: [] };
    const { core } = await mountApp((c) => {
      c.answer("blueprints_runs", [failed]);
      c.answer("blueprints_retry", () => Promise.reject("This setup is still running."));
    });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    expect(core.callsOf("blueprints_retry")).toEqual([{ runId: "r1" }]);
    expect(screen.getByRole("alert").textContent).toContain("Couldn't retry setup: This setup is still running.");
  });

  it("uses the https address and lock when HTTPS runs", async () => {
    await mountApp((c) => {
      c.answer("envs_list", [shop]);
      c.answer("system_info", { platform: "win32", arch: "x64", version: "0.1.2", dataRoot: "/d", proxyPort: 8080, proxyRunning: true, httpsPort: 8443, httpsRunning: true });
      c.answer("system_get_settings", { proxyPort: 8080, httpsEnabled: true, httpsPort: 8443, autoStartEnvs: false, minimizeToTray: true, setupDone: true, terminalShell: "auto" });
    });
    const url = screen.getByTitle("Open in browser");
    expect(url.textContent).toBe("shop.localhost:8443");
    expect(within(url).getByRole("img", { name: "HTTPS" })).toBeTruthy();
  });
});
