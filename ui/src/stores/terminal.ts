// terminalStore: the terminal panel's tabs and whether the panel shows. The sessions live in
// the core; this store keeps one tab per session, opened through `terminal_open`, and one
// terminal widget per session outside the reactive state. Output and the end of a session can
// arrive before `terminal_open` has answered: both wait by session id until the widget is
// registered, then are applied in order.

import { create } from "zustand";
import { api } from "../api/client";
import type { TerminalInfo } from "../api/types";
import { errorText } from "../lib/rules";
import type { TermWidget, WidgetFactory } from "./termWidget";
import { toast } from "./toast";

export const HEIGHT_KEY = "quarvo.terminal.height";
export const DEFAULT_HEIGHT = 280;
export const MIN_HEIGHT = 140;

export interface TerminalTab extends TerminalInfo {
  exited?: number | null;
}


let makeWidget: WidgetFactory = async () => (await import("../screens/xtermWidget")).createXtermWidget();
export function setWidgetFactory(f: WidgetFactory): void {
  makeWidget = f;
}

export interface WidgetEntry {
  widget: TermWidget;
  opened: boolean;
}

export const widgets = new Map<string, WidgetEntry>();
// Output per session id that no widget has taken yet, in arrival order.
export const early = new Map<string, string[]>();
// Ends of sessions whose widget was not registered yet: the exit code, or null when unknown.
export const earlyExit = new Map<string, number | null>();

export function exitBanner(code: number | null | undefined): string {
  const said = code === null || code === undefined ? "[Process exited]" : `[Process exited with code ${code}]`;
  return `\r\n\x1b[90m${said}\x1b[0m\r\n`;
}

// What a key-down does: copy the selection (kept from the shell), leave the key to the
// browser's paste (kept from the shell), or go to the shell.
export function keyAction(
  e: Pick<KeyboardEvent, "type" | "ctrlKey" | "metaKey" | "shiftKey" | "key">,
  hasSelection: boolean,
): "copy" | "paste" | "shell" {
  if (e.type !== "keydown" || !(e.ctrlKey || e.metaKey)) return "shell";
  const key = e.key.toLowerCase();
  if (key === "c" && (e.shiftKey || hasSelection)) return "copy";
  if (key === "v") return "paste";
  return "shell";
}

export function storedHeight(storage: Pick<Storage, "getItem"> | undefined): number {
  try {
    const raw = storage?.getItem(HEIGHT_KEY);
    const v = raw === null || raw === undefined ? NaN : Number(raw);
    return Number.isFinite(v) && v >= MIN_HEIGHT ? v : DEFAULT_HEIGHT;
  } catch {
    return DEFAULT_HEIGHT;
  }
}

// The panel height while its handle is dragged: the start height plus the distance moved up,
// from 140 px to three quarters of the window's inner height.
export function dragHeight(startHeight: number, startY: number, y: number, innerHeight: number): number {
  const max = Math.round(innerHeight * 0.75);
  return Math.max(MIN_HEIGHT, Math.min(max, Math.round(startHeight + (startY - y))));
}

const localStore = (): Storage | undefined => {
  try {
    return typeof localStorage !== "undefined" ? localStorage : undefined;
  } catch {
    return undefined;
  }
};

const copy = (text: string) => {
  try {
    void navigator.clipboard?.writeText(text).catch(() => {});
  } catch {
    // copying is silent
  }
};

interface TerminalState {
  tabs: TerminalTab[];
  activeId: string | null;
  open: boolean;
  height: number;
  lastEnvId: string | null;
  openTerminal: (envId: string) => Promise<TerminalTab>;
  closeTerminal: (id: string) => void;
  setActive: (id: string) => void;
  setOpen: (open: boolean) => void;
  toggle: (envId: string | null) => Promise<void>;
  setHeight: (px: number) => void;
  listen: () => () => void;
}

export const terminalStore = create<TerminalState>()((set, get) => {
  const markExited = (id: string, code: number | null) =>
    set({ tabs: get().tabs.map((t) => (t.id === id ? { ...t, exited: code } : t)) });

  return {
    tabs: [],
    activeId: null,
    open: false,
    height: storedHeight(localStore()),
    lastEnvId: null,

    openTerminal: async (envId) => {
      set({ open: true, lastEnvId: envId });
      const widget = await makeWidget();
      let info: TerminalInfo;
      try {
        info = await api.terminal.open(envId, widget.cols, widget.rows);
      } catch (e) {
        widget.dispose();
        throw e;
      }
      const id = info.id;
      widgets.set(id, { widget, opened: false });
      widget.onData((data) => void api.terminal.write(id, data).catch(() => {}));
      widget.onResize(({ cols, rows }) => void api.terminal.resize(id, cols, rows).catch(() => {}));
      widget.onKey((e) => {
        // The panel's own shortcut never reaches the shell.
        if (e.ctrlKey && (e.key === "`" || e.code === "Backquote")) return false;
        const action = keyAction(e, widget.hasSelection());
        if (action === "copy") copy(widget.getSelection());
        return action === "shell";
      });
      for (const data of early.get(id) ?? []) widget.write(data);
      early.delete(id);
      const tab: TerminalTab = { ...info };
      if (earlyExit.has(id)) {
        const code = earlyExit.get(id) ?? null;
        earlyExit.delete(id);
        widget.write(exitBanner(code));
        tab.exited = code;
      }
      set({ tabs: [...get().tabs, tab], activeId: id });
      return tab;
    },

    closeTerminal: (id) => {
      api.terminal.close(id).catch(() => {});
      widgets.get(id)?.widget.dispose();
      widgets.delete(id);
      early.delete(id);
      earlyExit.delete(id);
      const tabs = get().tabs.filter((t) => t.id !== id);
      const activeId = get().activeId === id ? (tabs[tabs.length - 1]?.id ?? null) : get().activeId;
      set({ tabs, activeId, open: tabs.length === 0 ? false : get().open });
    },

    setActive: (id) => set({ activeId: id }),
    setOpen: (open) => set({ open }),

    toggle: async (envId) => {
      const s = get();
      if (s.open) return set({ open: false });
      if (s.tabs.length > 0) return set({ open: true });
      const target = envId ?? s.lastEnvId;
      if (!target) return;
      try {
        await s.openTerminal(target);
      } catch (e) {
        toast.error(errorText(e));
      }
    },

    setHeight: (px) => {
      set({ height: px });
      try {
        localStore()?.setItem(HEIGHT_KEY, String(Math.round(px)));
      } catch {
        // the height just isn't remembered
      }
    },

    listen: () => {
      const offData = api.on.terminalData(({ id, data }) => {
        const entry = widgets.get(id);
        if (entry) return entry.widget.write(data);
        const list = early.get(id) ?? [];
        list.push(data);
        early.set(id, list);
      });
      const offExit = api.on.terminalExit(({ id, code }) => {
        const entry = widgets.get(id);
        if (!entry) return void earlyExit.set(id, code ?? null);
        entry.widget.write(exitBanner(code));
        markExited(id, code ?? null);
      });
      return () => {
        offData();
        offExit();
      };
    },
  };
});
