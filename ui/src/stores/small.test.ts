import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore, settle, type FakeCore } from "../test/fakeCore";
import { freshStores } from "../test/fresh";
import { clampMenu, tidyMenu, type MenuItem } from "./contextMenu";
import { storedHeight } from "./terminal";

let core: FakeCore;
let s: Awaited<ReturnType<typeof freshStores>>;
beforeEach(async () => {
  core = installFakeCore();
  s = await freshStores();
});
afterEach(() => vi.useRealTimers());

describe("update check", () => {
  it("two checks at once make one call and give the same answer", async () => {
    let answer!: (v: unknown) => void;
    core.answer("system_check_update", () => new Promise((r) => (answer = r)));
    const a = s.updateStore.getState().check();
    const b = s.updateStore.getState().check();
    expect(s.updateStore.getState().checking).toBe(true);
    answer({ current: "0.1.2", latest: "0.2.0", available: true });
    await expect(a).resolves.toMatchObject({ latest: "0.2.0" });
    await expect(b).resolves.toBeNull(); // the result known when it was asked
    expect(core.callsOf("system_check_update")).toHaveLength(1);
    expect(s.updateStore.getState().checking).toBe(false);
  });

  it("a failed check keeps the last result and never rejects", async () => {
    core.answer("system_check_update", { current: "0.1.2", latest: "0.1.2", available: false });
    await s.updateStore.getState().check();
    core.answer("system_check_update", () => Promise.reject("offline"));
    await expect(s.updateStore.getState().check()).resolves.toMatchObject({ latest: "0.1.2" });
    expect(s.updateStore.getState()).toMatchObject({ checking: false, result: { available: false } });
  });
});

describe("dirtyGuard", () => {
  it("runs at once when nothing is dirty, else waits for confirm or cancel", () => {
    const g = s.dirtyGuard.getState();
    const go = vi.fn();
    g.guard(go);
    expect(go).toHaveBeenCalledTimes(1);
    g.setDirty(".quarvo/nginx/site.conf");
    g.guard(go);
    expect(go).toHaveBeenCalledTimes(1);
    s.dirtyGuard.getState().cancel();
    expect(s.dirtyGuard.getState()).toMatchObject({ pending: null, dirty: ".quarvo/nginx/site.conf" });
    s.dirtyGuard.getState().guard(go);
    s.dirtyGuard.getState().confirm();
    expect(go).toHaveBeenCalledTimes(2);
    expect(s.dirtyGuard.getState()).toMatchObject({ pending: null, dirty: null });
  });

  it("setDirty writes only a changed value", () => {
    const seen = vi.fn();
    s.dirtyGuard.subscribe(seen);
    s.dirtyGuard.getState().setDirty("PHP extensions");
    s.dirtyGuard.getState().setDirty("PHP extensions");
    expect(seen).toHaveBeenCalledTimes(1);
  });
});

describe("toasts", () => {
  it("go after 6 s for errors, 3.5 s for successes and 9 s with an action", () => {
    vi.useFakeTimers();
    const { toast, toastStore } = s;
    toast.error("one");
    toast.error("two");
    toast.success("three");
    toast.success("four", { label: "Undo", onClick: () => {} });
    const left = () => toastStore.getState().toasts.map((t) => t.msg);
    vi.advanceTimersByTime(3499);
    expect(left()).toEqual(["one", "two", "three", "four"]);
    vi.advanceTimersByTime(1);
    expect(left()).toEqual(["one", "two", "four"]);
    vi.advanceTimersByTime(2500);
    expect(left()).toEqual(["four"]);
    vi.advanceTimersByTime(3000);
    expect(left()).toEqual([]);
  });

  it("count their ids up across the page", () => {
    const a = s.toast.success("a");
    const b = s.toast.error("b");
    expect(b).toBe(a + 1);
  });
});

describe("context menu placement", () => {
  const act = (label: string): MenuItem => ({ label, onSelect: () => {} });
  const sep: MenuItem = { type: "separator" };
  it.each([
    ["leading, trailing and doubled separators go", [sep, act("a"), sep, sep, act("b"), sep], ["a", "|", "b"]],
    ["separators alone leave nothing", [sep, sep], []],
  ])("%s", (_, items, labels) => {
    expect(tidyMenu(items).map((i) => (i.type === "separator" ? "|" : i.label))).toEqual(labels);
  });

  it.each([
    ["inside the window", 100, 100, { left: 100, top: 100 }],
    ["10 px from the right edge moves left to keep 4 px", 990, 100, { left: 1000 - 200 - 4, top: 100 }],
    ["below the bottom moves up", 100, 790, { left: 100, top: 800 - 150 - 4 }],
    ["never past the top left", -20, -20, { left: 4, top: 4 }],
  ])("%s", (_, x, y, pos) => expect(clampMenu(x, y, 200, 150, 1000, 800)).toEqual(pos));
});

describe("shared tools", () => {
  it.each([
    ["not installed by its status", { installed: false, running: false, url: "" }, "boom", "prompt"],
    ["an error naming PHP", { installed: true, running: false, url: "" }, "No PHP 8.3 or earlier is installed.", "toast with action"],
    ["any other error", { installed: true, running: false, url: "" }, "Port in use", "toast"],
  ])("opening phpMyAdmin when %s", async (_, status, error, outcome) => {
    core.answer("tools_open_phpmyadmin", () => Promise.reject(error));
    core.answer("tools_phpmyadmin_status", status);
    await s.launchPhpMyAdmin("e1", "db");
    const prompt = s.toolPromptStore.getState().prompt;
    const toasts = s.toastStore.getState().toasts;
    if (outcome === "prompt") {
      expect(prompt).toEqual({ kind: "phpmyadmin", envId: "e1", serviceId: "db" });
      expect(toasts).toEqual([]);
    } else {
      expect(prompt).toBeNull();
      expect(toasts.map((t) => t.msg)).toEqual([`Couldn't open phpMyAdmin: ${error}`]);
      expect(toasts[0].action?.label).toBe(outcome === "toast with action" ? "Go to Packages" : undefined);
    }
    expect(core.callsOf("tools_open_phpmyadmin")).toEqual([{ envId: "e1", serviceId: "db" }]);
  });

  // The tool started, the system couldn't show its page: the opener's sentence says it once.
  it.each([
    ["phpMyAdmin", "tools_open_phpmyadmin", "tools_phpmyadmin_status", () => s.launchPhpMyAdmin(), "http://phpmyadmin.localhost:8080/"],
    ["Mail", "tools_open_mail", "tools_mail_status", () => s.launchMail(), "http://mail.localhost:8080/"],
  ])("opening %s when the system can't open its address", async (_, cmd, statusCmd, launch, url) => {
    const sentence = `Couldn't open ${url}: No application is registered as handling this file`;
    core.answer(cmd, () => Promise.reject(sentence));
    core.answer(statusCmd, { installed: true, running: true, url });
    await launch();
    expect(s.toastStore.getState().toasts.map((t) => t.msg)).toEqual([sentence]);
  });

  it("without any status, the error's words decide on the prompt", async () => {
    core.answer("tools_open_mail", () => Promise.reject("Mailpit is not installed."));
    core.answer("tools_mail_status", () => Promise.reject("unavailable"));
    await s.launchMail();
    expect(s.toolPromptStore.getState().prompt).toEqual({ kind: "mailpit" });
  });

  it("Go to Packages opens the packages route", async () => {
    core.answer("tools_open_phpmyadmin", () => Promise.reject("Install PHP first."));
    core.answer("tools_phpmyadmin_status", { installed: true, running: false, url: "" });
    await s.launchPhpMyAdmin();
    s.toastStore.getState().toasts[0].action!.onClick();
    expect(window.location.hash).toBe("#/packages");
  });
});

describe("terminal store", () => {
  it.each([
    [null, 280],
    ["100", 280],
    ["abc", 280],
    ["500", 500],
  ])("a stored height of %s starts the panel at %i px", (stored, px) => {
    expect(storedHeight({ getItem: () => stored })).toBe(px);
  });

  it("toggle opens a terminal for the environment, then hides and shows the panel", async () => {
    core.answer("terminal_open", (a: Record<string, unknown>) => ({ id: "t1", envId: a.envId, title: "Shop", shell: "bash" }));
    const t = s.terminalStore;
    await t.getState().toggle(null);
    expect(core.callsOf("terminal_open")).toEqual([]);
    await t.getState().toggle("e1");
    expect(core.callsOf("terminal_open")).toEqual([{ envId: "e1", cols: 80, rows: 24 }]);
    expect(t.getState()).toMatchObject({ open: true, activeId: "t1", lastEnvId: "e1" });
    await t.getState().toggle("e1");
    expect(t.getState().open).toBe(false);
    await t.getState().toggle(null);
    expect(t.getState().open).toBe(true);
    expect(core.callsOf("terminal_open")).toHaveLength(1);
  });

  it("closing the last tab hides the panel", async () => {
    core.answer("terminal_open", { id: "t1", envId: "e1", title: "Shop", shell: "bash" });
    core.answer("terminal_close", null);
    await s.terminalStore.getState().openTerminal("e1");
    s.terminalStore.getState().closeTerminal("t1");
    await settle();
    expect(s.terminalStore.getState()).toMatchObject({ tabs: [], open: false, activeId: null });
    expect(core.callsOf("terminal_close")).toEqual([{ id: "t1" }]);
  });

  it("stores the height rounded", () => {
    s.terminalStore.getState().setHeight(333.6);
    expect(localStorage.getItem("quarvo.terminal.height")).toBe("334");
  });
});
