// The one context menu of the page, and the call every right-click handler uses to open it.

import type { ReactNode } from "react";
import { create } from "zustand";

export interface MenuAction {
  type?: "action";
  label: string;
  icon?: ReactNode;
  shortcut?: string;
  disabled?: boolean;
  danger?: boolean;
  onSelect: () => void;
}

export interface MenuSeparator {
  type: "separator";
}

export type MenuItem = MenuAction | MenuSeparator;

// A menu opened from a menu button (the title bar's Menu) takes the focus: its first action
// ("first", opened by the keyboard), its last ("last", opened by Arrow Up) or the menu itself
// ("menu", opened by the pointer, nothing highlighted); Tab and Escape close it and give the focus
// back to the button. A right-click menu leaves the focus where it is.
export type MenuFocus = "first" | "last" | "menu";

export interface MenuButton {
  el: HTMLElement;
  focus: MenuFocus;
  label: string;
}

export interface OpenMenu {
  x: number;
  y: number;
  items: MenuItem[];
  button?: MenuButton;
}

interface ContextMenuState {
  menu: OpenMenu | null;
  // The element whose press closed the menu last, so that a button that opens the menu can
  // tell a press that only closed it.
  closedBy: EventTarget | null;
  show: (menu: OpenMenu) => void;
  close: (by?: EventTarget | null) => void;
}

export const contextMenuStore = create<ContextMenuState>()((set) => ({
  menu: null,
  closedBy: null,
  show: (menu) => set({ menu, closedBy: null }),
  close: (by = null) => set({ menu: null, closedBy: by }),
}));

export const isSeparator = (item: MenuItem): item is MenuSeparator => item.type === "separator";

// Drops separators that lead, trail or follow another separator.
export function tidyMenu(items: MenuItem[]): MenuItem[] {
  const out: MenuItem[] = [];
  for (const item of items) {
    if (isSeparator(item) && (out.length === 0 || isSeparator(out[out.length - 1]))) continue;
    out.push(item);
  }
  while (out.length > 0 && isSeparator(out[out.length - 1])) out.pop();
  return out;
}

// Opens the menu at a point; the browser's own menu never shows.
export function openMenuAt(x: number, y: number, items: MenuItem[], button?: MenuButton): void {
  const tidy = tidyMenu(items);
  if (tidy.some((i) => !isSeparator(i))) contextMenuStore.getState().show({ x, y, items: tidy, button });
}

// The action highlighted first: none, or the first or last enabled one.
export function firstHighlight(items: MenuItem[], focus: MenuFocus | undefined): number | null {
  const enabled = items.flatMap((item, i) => (!isSeparator(item) && !item.disabled ? [i] : []));
  if (focus === "first") return enabled[0] ?? null;
  if (focus === "last") return enabled[enabled.length - 1] ?? null;
  return null;
}

export function openContextMenu(event: { preventDefault(): void; clientX: number; clientY: number }, items: MenuItem[]): void {
  event.preventDefault();
  openMenuAt(event.clientX, event.clientY, items);
}

// Where a menu of the given size goes so that it keeps 4 px from every window edge.
export function clampMenu(x: number, y: number, w: number, h: number, winW: number, winH: number) {
  return {
    left: Math.max(4, Math.min(x, winW - w - 4)),
    top: Math.max(4, Math.min(y, winH - h - 4)),
  };
}
