// The terminal store against a fake core: output and the end of a session that arrive before
// `terminal_open` has answered, the key filter, the widget's input and sizes, the drag limits.
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeCore, settle, type FakeCore } from "../test/fakeCore";
import type { FakeWidget } from "../test/fakeWidget";
import { freshStores } from "../test/fresh";
import { dragHeight, exitBanner, keyAction } from "./terminal";

let core: FakeCore;
let s: Awaited<ReturnType<typeof freshStores>>;
beforeEach(async () => {
  core = installFakeCore();
  s = await freshStores();
});

const widget = (id: string) => s.widgets.get(id)!.widget as FakeWidget;

// terminal_open answers only when the test says so, so events can come first.
function heldOpen() {
  let release: (() => void) | undefined;
  core.answer("terminal_open", () => new Promise((r) => (release = () => r({ id: "t1", envId: "e1", title: "Shop", shell: "bash" }))));
  return { asked: () => release !== undefined, release: () => release!() };
}

describe("sessions that speak before terminal_open answers", () => {
  it.each([
    ["output only", [["data", "a"], ["data", "b"]], ["a", "b"], undefined],
    ["output then exit 3", [["data", "hi\r\n"], ["exit", 3]], ["hi\r\n", exitBanner(3)], 3],
    ["an exit without code", [["exit", null]], [exitBanner(null)], null],
  ] as const)("%s is applied when the tab registers", async (_what, events, written, exited) => {
    s.terminalStore.getState().listen();
    const held = heldOpen();
    const opening = s.terminalStore.getState().openTerminal("e1");
    // The open may first load the terminal widget's code: wait for the call, however long that takes.
    for (let i = 0; i < 5000 && !held.asked(); i++) await new Promise((r) => setTimeout(r, 1));
    expect(held.asked()).toBe(true);
    for (const [kind, v] of events) {
      if (kind === "data") core.emit("ev:terminalData", { id: "t1", data: v });
      else core.emit("ev:terminalExit", { id: "t1", code: v });
    }
    held.release();
    await opening;
    expect(widget("t1").written).toEqual(written);
    expect(s.terminalStore.getState().tabs[0].exited).toBe(exited);
    expect(s.early.size + s.earlyExit.size).toBe(0);
  });

  it("an exit after registration writes the banner and marks the tab", async () => {
    s.terminalStore.getState().listen();
    core.answer("terminal_open", { id: "t1", envId: "e1", title: "Shop", shell: "bash" });
    await s.terminalStore.getState().openTerminal("e1");
    core.emit("ev:terminalData", { id: "t1", data: "x" });
    core.emit("ev:terminalExit", { id: "t1", code: 0 });
    expect(widget("t1").written).toEqual(["x", "\r\n\x1b[90m[Process exited with code 0]\x1b[0m\r\n"]);
    expect(s.terminalStore.getState().tabs[0].exited).toBe(0);
  });
});

it("sends typed input and size changes, and a failed open adds no tab", async () => {
  core.answer("terminal_open", { id: "t1", envId: "e1", title: "Shop", shell: "bash" });
  core.answer("terminal_write", () => Promise.reject("Terminal is closed"));
  core.answer("terminal_resize", null);
  await s.terminalStore.getState().openTerminal("e1");
  widget("t1").type("echo hi\r");
  widget("t1").resize(100, 30);
  await settle();
  expect(core.callsOf("terminal_write")).toEqual([{ id: "t1", data: "echo hi\r" }]);
  expect(core.callsOf("terminal_resize")).toEqual([{ id: "t1", cols: 100, rows: 30 }]);

  core.answer("terminal_open", () => Promise.reject("Environment not found: e9"));
  await expect(s.terminalStore.getState().openTerminal("e9")).rejects.toBe("Environment not found: e9");
  expect(s.terminalStore.getState().tabs.map((t) => t.id)).toEqual(["t1"]);
  await s.terminalStore.getState().toggle(null); // open: hides
  s.terminalStore.setState({ tabs: [], lastEnvId: "e9" });
  await s.terminalStore.getState().toggle(null);
  expect(s.toastStore.getState().toasts.map((t) => t.msg)).toEqual(["Environment not found: e9"]);
});

it("closing a tab while the panel is hidden keeps it hidden; the last one closes it", async () => {
  let n = 0;
  core.answer("terminal_open", () => ({ id: `t${++n}`, envId: "e1", title: "Shop", shell: "bash" }));
  core.answer("terminal_close", null);
  const t = s.terminalStore.getState();
  await t.openTerminal("e1");
  await t.openTerminal("e1");
  t.setOpen(false);
  t.closeTerminal("t1");
  expect(s.terminalStore.getState()).toMatchObject({ open: false, activeId: "t2" });
  t.setOpen(true);
  t.closeTerminal("t2");
  expect(s.terminalStore.getState()).toMatchObject({ open: false, activeId: null, tabs: [] });
  expect(s.widgets.size).toBe(0);
});

describe("the key filter", () => {
  it.each([
    [{ ctrlKey: true, key: "c" }, true, "copy"],
    [{ ctrlKey: true, key: "c" }, false, "shell"],
    [{ ctrlKey: true, shiftKey: true, key: "C" }, false, "copy"],
    [{ metaKey: true, key: "C" }, true, "copy"],
    [{ ctrlKey: true, key: "v" }, false, "paste"],
    [{ ctrlKey: true, key: "V", shiftKey: true }, false, "paste"],
    [{ key: "c" }, true, "shell"],
    [{ ctrlKey: true, key: "d" }, false, "shell"],
    [{ type: "keyup", ctrlKey: true, key: "c" }, true, "shell"],
  ])("%j with a selection %s: %s", (e, sel, want) => {
    expect(keyAction({ type: "keydown", ctrlKey: false, metaKey: false, shiftKey: false, ...e }, sel)).toBe(want);
  });
});

describe("dragging the handle", () => {
  it.each([
    [280, 500, 400, 1000, 380],
    [280, 500, 1000, 1000, 140],
    [280, 500, -1000, 1000, 750],
    [300, 500, 500, 821, 300],
  ])("from %i px at y %i to y %i in a %i px window gives %i px", (h, y0, y, inner, want) => {
    expect(dragHeight(h, y0, y, inner)).toBe(want);
  });
});
