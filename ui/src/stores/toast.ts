// The toast queue: short notices at the bottom right that remove themselves.

import { create } from "zustand";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: number;
  kind: "success" | "error";
  msg: string;
  action?: ToastAction;
}

interface ToastState {
  toasts: Toast[];
  push: (kind: Toast["kind"], msg: string, action?: ToastAction) => number;
  dismiss: (id: number) => void;
}

// How long a toast stays: longer when it offers an action, longer for errors than for successes.
export function toastLifetime(t: Pick<Toast, "kind" | "action">): number {
  if (t.action) return 9000;
  return t.kind === "error" ? 6000 : 3500;
}

let nextId = 1;

export const toastStore = create<ToastState>()((set, get) => ({
  toasts: [],
  push: (kind, msg, action) => {
    const toast: Toast = { id: nextId++, kind, msg, ...(action ? { action } : {}) };
    set({ toasts: [...get().toasts, toast] });
    setTimeout(() => get().dismiss(toast.id), toastLifetime(toast));
    return toast.id;
  },
  dismiss: (id) => {
    const toasts = get().toasts;
    if (toasts.some((t) => t.id === id)) set({ toasts: toasts.filter((t) => t.id !== id) });
  },
}));

export const toast = {
  success: (msg: string, action?: ToastAction) => toastStore.getState().push("success", msg, action),
  error: (msg: string, action?: ToastAction) => toastStore.getState().push("error", msg, action),
};
