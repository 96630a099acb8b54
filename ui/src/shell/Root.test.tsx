import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { environment, service, SETTINGS, status } from "../test/fakeCore";
import { flush, mountApp } from "../test/mount";

afterEach(() => vi.useRealTimers());

const shop = environment("e1", "Shop", [service("e1", "s1", "web", 8000), service("e1", "s2", "db", 3306, "mysql")]);
const blog = environment("e2", "Blog");
const sidebar = () => within(screen.getByRole("navigation", { name: "Sidebar" }));

describe("start-up", () => {
  it("shows the frame and a spinner until the first load, and a toast when it fails", async () => {
    const { view } = await mountApp((c) => c.answer("services_statuses", () => Promise.reject("services_statuses isn't available in this build yet.")));
    expect(view.container.querySelector(".content .spinner")).toBeTruthy();
    expect(screen.getByRole("navigation", { name: "Sidebar" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("services_statuses isn't available in this build yet.");
  });

  it("says Failed to load Quarvo when the failure carries no text", async () => {
    await mountApp((c) => c.answer("envs_list", () => Promise.reject({ code: 3 })));
    expect(screen.getByRole("alert").textContent).toContain("Failed to load Quarvo");
  });

  it("shows the first-run screen without sidebar and status bar until setup is done", async () => {
    await mountApp((c) => {
      c.answer("system_get_settings", { ...SETTINGS, setupDone: false });
      c.answer("system_set_settings", { ...SETTINGS, setupDone: true });
    });
    expect(screen.queryByRole("navigation", { name: "Sidebar" })).toBeNull();
    expect(screen.queryByText("Proxy")).toBeNull();
    expect(screen.getByRole("button", { name: "Minimize" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    await flush();
    expect(screen.getByRole("navigation", { name: "Sidebar" })).toBeTruthy();
  });
});

describe("sidebar", () => {
  it("lists every environment with its state and running count", async () => {
    const { emit } = await mountApp((c) => c.answer("envs_list", [shop, blog]));
    const entry = sidebar().getByRole("link", { name: /Shop/ });
    expect(entry.textContent).toContain("0/2");
    expect(sidebar().getByRole("link", { name: /Blog/ }).textContent).not.toMatch(/\d\/\d/);
    expect(sidebar().getByRole("link", { name: /All environments/ }).getAttribute("aria-current")).toBe("page");
    await emit("ev:serviceStatus", status("e1", "s1", "running"));
    expect(entry.textContent).toContain("1/2");
    expect(within(entry).getByRole("img").getAttribute("data-state")).toBe("partial");
  });

  it("a link with unsaved changes opens the discard dialog; keep editing stays, discard goes", async () => {
    const { stores } = await mountApp((c) => c.answer("envs_list", [shop]));
    act(() => stores.dirtyGuard.getState().setDirty(".quarvo/nginx/site.conf"));
    fireEvent.click(sidebar().getByRole("link", { name: /Packages/ }));
    const dialog = screen.getByRole("dialog", { name: "Discard changes to .quarvo/nginx/site.conf?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Keep editing" }));
    expect(window.location.hash).toBe("");
    fireEvent.click(sidebar().getByRole("link", { name: /Packages/ }));
    fireEvent.click(screen.getByRole("button", { name: "Discard changes" }));
    expect(window.location.hash).toBe("#/packages");
    expect(stores.dirtyGuard.getState().dirty).toBeNull();
  });

  it("opens phpMyAdmin, and offers the install prompt when it is missing", async () => {
    await mountApp((c) => c.answer("tools_open_phpmyadmin", () => Promise.reject("phpMyAdmin is not installed.")));
    fireEvent.click(screen.getByTitle("Open phpMyAdmin in the browser"));
    await flush();
    const dialog = screen.getByRole("dialog", { name: "Install phpMyAdmin?" });
    expect(dialog.textContent).toContain("No phpMyAdmin version is in the package list.");
    expect(within(dialog).getByRole("button", { name: "Install phpMyAdmin" })).toHaveProperty("disabled", true);
  });

  it("the install prompt installs the newest entry and then opens the tool", async () => {
    const entry = (version: string) => ({ id: `mailpit-${version}`, kind: "mailpit", name: "Mailpit", version, description: "", binPath: "mailpit.exe", source: "builtin", isServer: true });
    let opened = 0;
    const { core } = await mountApp((c) => {
      c.answer("packages_catalog", [entry("1.9.0"), entry("1.31.4"), entry("1.20.0")]);
      c.answer("tools_open_mail", () => (opened++ === 0 ? Promise.reject("Mailpit is not installed.") : null));
      c.answer("packages_install", { catalogId: "mailpit-1.31.4" });
    });
    fireEvent.click(screen.getByTitle("Open the mail inbox in the browser"));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install Mailpit 1.31.4" }));
    await flush();
    expect(core.callsOf("packages_install")).toEqual([{ catalogId: "mailpit-1.31.4" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("Mailpit 1.31.4 installed");
    expect(core.callsOf("tools_open_mail")).toHaveLength(2);
  });
});

describe("status bar", () => {
  it("counts running and failed services, the proxy and the data folder", async () => {
    const { emit } = await mountApp((c) => {
      c.answer("envs_list", [shop]);
      c.answer("services_statuses", { gone: status("old", "gone", "running") });
    });
    // A status left over from a removed environment counts nowhere.
    const bar = within(document.querySelector(".statusbar") as HTMLElement);
    expect(bar.getByText("0 of 2 services running")).toBeTruthy();
    expect(screen.getByTitle("Routes *.localhost to your environments").textContent).toBe("Proxy :8080");
    expect(screen.getByTitle("/home/me/.local/share/quarvo")).toBeTruthy();
    await emit("ev:serviceStatus", status("e1", "s2", "error"));
    expect(bar.getByText("1 failed")).toBeTruthy();
    await emit("ev:serviceStatus", status("e1", "s1", "running"));
    expect(bar.getByText("1 of 2 services running")).toBeTruthy();
  });

  it("shows the first download with its percentage", async () => {
    const { emit } = await mountApp();
    await emit("ev:installProgress", { catalogId: "php-8.3", phase: "downloading", received: 25, total: 200 });
    expect(screen.getByText("Downloading php-8.3 13%")).toBeTruthy();
  });

  it("hides Mail's unread count while Mail doesn't run", async () => {
    await mountApp((c) => c.answer("tools_mail_status", { installed: true, running: false, url: "", smtpHost: "127.0.0.1", smtpPort: 1025, total: 4, unread: 3 }));
    expect(screen.queryByText("Mail")?.closest(".statusbar")).toBeFalsy();
    expect(screen.queryByTitle("3 unread")).toBeNull();
  });
});

describe("title bar and menus", () => {
  it("the window buttons reach the shell, and the label follows the maximised state", async () => {
    let maximized = false;
    const { core } = await mountApp((c) => {
      c.answer("shell:window.isMaximized", () => maximized);
      for (const op of ["minimize", "toggleMaximize", "close"]) c.answer(`shell:window.${op}`, null);
    });
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Maximize" }));
    maximized = true;
    await act(async () => window.dispatchEvent(new Event("resize")));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Restore" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(core.calls.map((c) => c.cmd).filter((c) => c.startsWith("shell:") && c !== "shell:window.isMaximized")).toEqual([
      "shell:window.minimize", "shell:window.toggleMaximize", "shell:window.toggleMaximize", "shell:window.close",
    ]);
    expect(document.querySelector(".titlebar")?.hasAttribute("data-drag-region")).toBe(true);
    expect(screen.getByRole("button", { name: "Minimize" }).closest("[data-drag-region]")).toBe(document.querySelector(".titlebar"));
  });

  it("the menu opens the About dialog with the version; pressing Menu while open only closes it", async () => {
    await mountApp();
    const menuButton = screen.getByRole("button", { name: "Menu" });
    // Pointer clicks (a click made by a key has no pointer count).
    fireEvent.mouseDown(menuButton);
    fireEvent.click(menuButton, { detail: 1 });
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual([
      "About Quarvo", "Check for updates…", "Settings", "Keyboard shortcuts", "Open data folder",
      "Release notes", "Report an issue", "Quit QuarvoAlt+F4",
    ]);
    fireEvent.mouseDown(menuButton);
    fireEvent.click(menuButton, { detail: 1 });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.mouseDown(menuButton);
    fireEvent.click(menuButton, { detail: 1 });
    fireEvent.click(screen.getByRole("menuitem", { name: "About Quarvo" }));
    const about = screen.getByRole("dialog", { name: "About Quarvo" });
    expect(within(about).getByText("Version 0.1.2")).toBeTruthy();
    expect(about.textContent).toContain("win32 / x64");
    expect(about.textContent).toContain("HTTP :8080");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  // The Menu is a menu button: how it was opened says where the focus goes in the menu, and
  // Tab or Escape close the menu with the focus back on the button.
  const open = {
    "Enter (a click without a pointer count)": (b: HTMLElement) => fireEvent.click(b, { detail: 0 }),
    "Arrow Down": (b: HTMLElement) => fireEvent.keyDown(b, { key: "ArrowDown" }),
    "Arrow Up": (b: HTMLElement) => fireEvent.keyDown(b, { key: "ArrowUp" }),
    "a pointer click": (b: HTMLElement) => {
      fireEvent.mouseDown(b);
      fireEvent.click(b, { detail: 1 });
    },
  };
  it.each([
    ["Enter (a click without a pointer count)", "About Quarvo", "Tab"],
    ["Arrow Down", "About Quarvo", "Escape"],
    ["Arrow Up", "Quit QuarvoAlt+F4", "Tab"],
    ["a pointer click", "the menu itself", "Escape"],
  ] as const)("the Menu opened by %s has the focus inside, on %s; %s closes it and gives it back", async (how, focused, closeKey) => {
    await mountApp();
    const button = screen.getByRole("button", { name: "Menu" });
    expect(button.getAttribute("aria-haspopup")).toBe("menu");
    expect(button.getAttribute("aria-expanded")).toBe("false");
    button.focus();
    open[how](button);
    const menu = screen.getByRole("menu", { name: "Menu" });
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(button.getAttribute("aria-controls")).toBe(menu.id);
    expect(menu.contains(document.activeElement)).toBe(true);
    const itself = focused === "the menu itself";
    expect(itself ? document.activeElement === menu : document.activeElement?.textContent === focused).toBe(true);
    expect(document.querySelector(".menu-item.highlight")?.textContent ?? null).toBe(itself ? null : focused);
    // The arrows move the focus with the highlight.
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement).toBe(document.querySelector(".menu-item.highlight"));
    // Tab never walks out of an open menu to the window's buttons.
    const tab = fireEvent.keyDown(document.activeElement!, { key: closeKey });
    expect(tab).toBe(false);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(button);
    expect(button.getAttribute("aria-expanded")).toBe("false");
  });

  it("a right-click menu leaves the focus in the field it was opened on, and Tab closes it", async () => {
    await mountApp();
    const field = document.createElement("input");
    document.body.appendChild(field);
    field.focus();
    fireEvent.contextMenu(field);
    expect(screen.getByRole("menu")).toBeTruthy();
    expect(document.activeElement).toBe(field);
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(document.activeElement).toBe(field);
    fireEvent.keyDown(field, { key: "Tab" });
    expect(screen.queryByRole("menu")).toBeNull();
    field.remove();
  });

  it("the menu is driven by the keyboard", async () => {
    const { core } = await mountApp((c) => c.answer("system_quit", null));
    fireEvent.click(screen.getByRole("button", { name: "Menu" }));
    fireEvent.keyDown(window, { key: "ArrowUp" });
    expect(document.querySelector(".menu-item.highlight")?.textContent).toBe("Quit QuarvoAlt+F4");
    fireEvent.keyDown(window, { key: "ArrowDown" });
    expect(document.querySelector(".menu-item.highlight")?.textContent).toBe("About Quarvo");
    fireEvent.keyDown(window, { key: "End" });
    fireEvent.keyDown(window, { key: "Enter" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(core.callsOf("system_quit")).toEqual([{}]);
  });

  it("the update check runs 8 s after start and shows the notice", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { core } = await mountApp((c) => c.answer("system_check_update", { current: "0.1.2", latest: "0.2.0", available: true, url: "https://example.org/q.exe", notes: "## New\n- <b>faster</b>" }));
    expect(core.callsOf("system_check_update")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(8000));
    await flush();
    expect(core.callsOf("system_check_update")).toHaveLength(1);
    fireEvent.click(screen.getByTitle("Quarvo 0.2.0 is available (you have 0.1.2). Click for details"));
    const dialog = screen.getByRole("dialog", { name: "Check for updates" });
    expect(dialog.textContent).toContain("Quarvo 0.2.0 is available");
    expect(dialog.textContent).toContain("<b>faster</b>");
    expect(core.callsOf("system_check_update")).toHaveLength(1); // known to be available: no new check
  });

  it("the update dialog shows a failed check in its body", async () => {
    await mountApp((c) => c.answer("system_check_update", { current: "0.1.2", latest: "", available: false, error: "Couldn't reach the update server. Check your internet connection and try again." }));
    fireEvent.click(screen.getByRole("button", { name: "Menu" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Check for updates…" }));
    await flush();
    const dialog = screen.getByRole("dialog", { name: "Check for updates" });
    expect(dialog.textContent).toContain("Couldn't check for updates");
    expect(dialog.textContent).toContain("Couldn't reach the update server.");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("polls the shared tools every 5 s while visible", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { core } = await mountApp();
    const before = core.callsOf("tools_phpmyadmin_status").length;
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(core.callsOf("tools_phpmyadmin_status").length - before).toBe(2);
    expect(core.callsOf("tools_mail_status").length - before).toBe(2);
  });
});

describe("keyboard and page menu", () => {
  it.each([
    [{ ctrlKey: true, key: "`" }, 1],
    [{ ctrlKey: true, code: "Backquote", key: "^" }, 1],
    [{ ctrlKey: true, shiftKey: true, key: "`" }, 0],
    [{ ctrlKey: true, altKey: true, key: "`" }, 0],
  ])("%j toggles the terminal %i times", async (keys, opens) => {
    window.location.hash = "#/env/e1";
    const { core, stores } = await mountApp((c) => {
      c.answer("envs_list", [shop]);
      c.answer("terminal_open", { id: "t1", envId: "e1", title: "Shop", shell: "bash" });
    });
    const input = document.createElement("input");
    document.body.appendChild(input);
    fireEvent.keyDown(input, keys);
    // The panel opens at once; the session once the terminal widget's module has loaded, which
    // on a busy machine takes a while (and must be over before the next case mounts its page).
    expect(stores.terminalStore.getState().open).toBe(opens > 0);
    if (opens > 0) {
      await vi.waitFor(() => expect(stores.terminalStore.getState().tabs).toHaveLength(1), { timeout: 100_000, interval: 20 });
    }
    await flush();
    expect(core.callsOf("terminal_open")).toHaveLength(opens);
    input.remove();
  });

  it("a right click in a field offers the text menu, also in a dialog; an empty dialog area shows none", async () => {
    const { stores } = await mountApp();
    const input = document.createElement("input");
    input.value = "abc";
    document.body.appendChild(input);
    fireEvent.contextMenu(input);
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent?.replace(/Ctrl\+./, ""))).toEqual(["Cut", "Copy", "Paste", "Select all"]);
    act(() => stores.contextMenuStore.getState().close());
    input.remove();
    act(() => stores.dialogStore.getState().show("shortcuts"));
    fireEvent.contextMenu(screen.getByRole("dialog").querySelector(".dialog-body")!);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("a right click elsewhere offers navigation and the terminal", async () => {
    await mountApp();
    fireEvent.contextMenu(document.querySelector(".content")!);
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual([
      "New environment", "All environments", "Packages", "Settings", "Toggle terminalCtrl+`",
    ]);
    expect(screen.getByRole("menuitem", { name: /Toggle terminal/ }).getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(screen.getByRole("menuitem", { name: "Settings" }));
    expect(window.location.hash).toBe("#/settings");
  });
});
