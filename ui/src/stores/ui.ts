// The small stores several screens share: which shell dialog is open, unsaved changes that guard
// navigation, the install prompt of the shared tools and the set-up run dialog.

import { create } from "zustand";

export type DialogKind = "about" | "update" | "shortcuts";

export const dialogStore = create<{
  open: DialogKind | null;
  show: (kind: DialogKind) => void;
  close: () => void;
}>()((set) => ({
  open: null,
  show: (open) => set({ open }),
  close: () => set({ open: null }),
}));

export const dirtyGuard = create<{
  dirty: string | null;
  pending: (() => void) | null;
  setDirty: (label: string | null) => void;
  guard: (fn: () => void) => void;
  confirm: () => void;
  cancel: () => void;
}>()((set, get) => ({
  dirty: null,
  pending: null,
  setDirty: (label) => {
    if (get().dirty !== label) set({ dirty: label });
  },
  guard: (fn) => {
    if (get().dirty === null) fn();
    else set({ pending: fn });
  },
  confirm: () => {
    const fn = get().pending;
    set({ dirty: null, pending: null });
    fn?.();
  },
  cancel: () => set({ pending: null }),
}));

export interface ToolPrompt {
  kind: "phpmyadmin" | "mailpit";
  envId?: string;
  serviceId?: string;
}

export const toolPromptStore = create<{
  prompt: ToolPrompt | null;
  ask: (prompt: ToolPrompt) => void;
  close: () => void;
}>()((set) => ({
  prompt: null,
  ask: (prompt) => set({ prompt }),
  close: () => set({ prompt: null }),
}));

export const runProgressStore = create<{
  runId: string | null;
  dismissed: Record<string, true>;
  open: (runId: string) => void;
  close: () => void;
  dismiss: (runId: string) => void;
}>()((set, get) => ({
  runId: null,
  dismissed: {},
  open: (runId) => set({ runId }),
  close: () => set({ runId: null }),
  dismiss: (runId) => set({ dismissed: { ...get().dismissed, [runId]: true } }),
}));
