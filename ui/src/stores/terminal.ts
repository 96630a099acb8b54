// terminalStore: the terminal panel's tabs and whether the panel shows. The sessions live in
// the core; this store keeps one tab per session, opened through `terminal_open`. The terminal
// widget itself attaches to a tab by its id (the panel's own module); output that arrives before
// a widget is attached waits in `early`.

import { create } from "zustand";
import { api } from "../api/client";
import type { TerminalInfo } from "../api/types";

export const HEIGHT_KEY = "quarvo.terminal.height";
export const DEFAULT_HEIGHT = 280;
export const MIN_HEIGHT = 140;

export interface TerminalTab extends TerminalInfo {
  exited?: number | null;
}

export function storedHeight(storage: Pick<Storage, "getItem"> | undefined): number {
  try {
    const v = Number(storage?.getItem(HEIGHT_KEY));
    return Number.isFinite(v) && v >= MIN_HEIGHT ? v : DEFAULT_HEIGHT;
  } catch {
    return DEFAULT_HEIGHT;
  }
}

const localStore = (): Storage | undefined => {
  try {
    return typeof localStorage !== "undefined" ? localStorage : undefined;
  } catch {
    return undefined;
  }
};

// Output per session id that no widget has taken yet, in arrival order.
export const early = new Map<string, string[]>();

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

export const terminalStore = create<TerminalState>()((set, get) => ({
  tabs: [],
  activeId: null,
  open: false,
  height: storedHeight(localStore()),
  lastEnvId: null,

  openTerminal: async (envId) => {
    set({ open: true, lastEnvId: envId });
    const info = await api.terminal.open(envId, 80, 24);
    const tab: TerminalTab = { ...info };
    set({ tabs: [...get().tabs, tab], activeId: tab.id });
    return tab;
  },

  closeTerminal: (id) => {
    api.terminal.close(id).catch(() => {});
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
    if (target) await s.openTerminal(target);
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
      const list = early.get(id) ?? [];
      list.push(data);
      early.set(id, list);
    });
    const offExit = api.on.terminalExit(({ id, code }) =>
      set({ tabs: get().tabs.map((t) => (t.id === id ? { ...t, exited: code ?? null } : t)) }),
    );
    return () => {
      offData();
      offExit();
    };
  },
}));
