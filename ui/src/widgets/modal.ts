// What makes a dialog modal for the keyboard as well as for the pointer: the open dialogs form a
// stack whose topmost layer alone is live (everything else in the page is inert, except the
// toasts and the context menu, which float over every dialog); the focus moves into a dialog when
// it opens (its first field, else its primary button), however it was opened, and never falls to
// the page's body while it is open; Tab and Shift+Tab cycle inside it, Escape closes it, and the
// focus goes back to what opened it when it closes. The Dialog widget is the one user of this
// module.
//
// Between a dialog's first and last stops the browser's own Tab moves the focus, so that each
// stop shows the ring of keyboard focus; only past either end (and from outside the dialog's
// stops) does this module move it, with the ring drawn the same way (focus.ts).

import { appWindow } from "../ipc";
import { handedOff, moveFocus } from "./focus";

interface Layer {
  el: HTMLElement;
  onEscape: () => void;
  watch: MutationObserver | null;
  // Where the focus goes back to, best first: what had it when the dialog opened, then what had
  // it before (a menu entry or a button that went away or was disabled meanwhile).
  openers: Element[];
}

const stack: Layer[] = [];
// Elements this module made inert, so that it only ever lifts its own.
const madeInert = new Set<Element>();
// The elements that had the focus lately, newest last.
const recent: Element[] = [];
const RECENT_KEPT = 12;

// Marks what stays live over every dialog (the toasts, the context menu).
export const OVERLAY_ATTR = "data-overlay";

const FIELDS = "input:not([type=hidden]), select, textarea";
const TABBABLE = "a[href], button, input:not([type=hidden]), select, textarea, [tabindex], [contenteditable=''], [contenteditable=true]";

function remember(e: FocusEvent) {
  const t = e.target;
  if (!(t instanceof Element) || t === document.body) return;
  const at = recent.indexOf(t);
  if (at >= 0) recent.splice(at, 1);
  recent.push(t);
  if (recent.length > RECENT_KEPT) recent.shift();
}
if (typeof document !== "undefined") document.addEventListener("focusin", remember, true);

// Shown: no ancestor up to `root` is hidden or out of the layout. (Checked on styles, not on
// boxes, so that it answers the same in a page without layout.)
function shown(el: Element, root: Element): boolean {
  for (let e: Element | null = el; e && e !== root.parentElement; e = e.parentElement) {
    if ((e as HTMLElement).hidden) return false;
    const style = getComputedStyle(e);
    if (style.display === "none" || style.visibility === "hidden") return false;
  }
  return true;
}

const usable = (el: Element): boolean =>
  el instanceof HTMLElement && !(el as HTMLButtonElement).disabled && el.getAttribute("aria-disabled") !== "true" && el.isConnected && !el.closest("[inert]");

export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter((el) => el.tabIndex >= 0 && usable(el) && shown(el, root));
}

// Where the focus goes when a dialog opens: its first field, else its primary button, else the
// first footer button that isn't a dangerous one, else the first thing that takes the focus.
export function initialFocus(root: HTMLElement): HTMLElement | null {
  const ok = (el: HTMLElement | null | undefined) => (el && usable(el) && shown(el, root) ? el : null);
  const body = root.querySelector(".dialog-body") ?? root;
  const field = [...body.querySelectorAll<HTMLElement>(FIELDS)].find((el) => ok(el) && !(el as HTMLInputElement).readOnly);
  if (field) return field;
  const primary = ok(root.querySelector<HTMLElement>(".dialog-footer .btn-primary"));
  if (primary) return primary;
  const footer = [...root.querySelectorAll<HTMLElement>(".dialog-footer button")].find((b) => ok(b) && !b.classList.contains("btn-danger"));
  return footer ?? tabbables(root)[0] ?? null;
}

const top = (): Layer | undefined => stack[stack.length - 1];

// Everything in the page but the topmost layer and the overlays is inert.
function applyInert() {
  const live = top()?.el;
  for (const el of [...madeInert]) {
    if (live && el !== live && !el.hasAttribute(OVERLAY_ATTR)) continue;
    el.removeAttribute("inert");
    madeInert.delete(el);
  }
  if (!live) return;
  for (const el of document.body.children) {
    if (el === live || el.hasAttribute(OVERLAY_ATTR) || el.hasAttribute("inert")) continue;
    el.setAttribute("inert", "");
    madeInert.add(el);
  }
}

function onKey(e: KeyboardEvent) {
  const layer = top();
  if (!layer) return;
  if (e.key === "Escape") {
    if (e.defaultPrevented) return;
    e.stopPropagation();
    layer.onEscape();
    return;
  }
  if (e.key !== "Tab" || e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return;
  const list = tabbables(layer.el);
  if (list.length === 0) return e.preventDefault();
  const back = e.shiftKey;
  const wrap = back ? list[list.length - 1] : list[0];
  const active = document.activeElement;
  // The browser moves the focus on when a stop of the dialog lies beyond it in the direction of
  // the Tab; past the last stop (or before the first), and from anything that isn't in the
  // dialog, the focus goes round to the other end here.
  const inside = active instanceof Element && active !== layer.el && layer.el.contains(active) && !active.matches("[role=dialog]");
  const beyond = inside && list.some((el) => el !== active && !el.contains(active) && (active.compareDocumentPosition(el) & (back ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING)) !== 0);
  if (!beyond) {
    e.preventDefault();
    moveFocus(wrap, { ring: true });
    return;
  }
  // Should the browser's next element lie outside the dialog after all (one this module doesn't
  // count as a stop), the focus is brought round at once.
  setTimeout(() => {
    if (top() !== layer) return;
    const now = document.activeElement;
    if (now === null || now === document.body || !layer.el.contains(now)) moveFocus(wrap, { ring: true });
  }, 0);
}

// A dialog opened by a key press (Enter on a row or a menu entry) must not take that press for
// itself too: the browser turns the Enter into a click on whatever has the focus when its
// keypress comes, and that is the dialog's first button by then. The keypress that follows the
// opening is swallowed; the next key down ends the watch.
function swallowOpeningKey() {
  const swallow = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    stop();
  };
  const stop = () => {
    window.removeEventListener("keypress", swallow, true);
    window.removeEventListener("keydown", stopOnNext, true);
  };
  // The key down that opened the dialog is still being handled: only a later one ends the watch.
  const opening = typeof window.event !== "undefined" && (window.event as Event | undefined)?.type === "keydown" ? window.event : null;
  const stopOnNext = (e: KeyboardEvent) => e !== opening && stop();
  window.addEventListener("keypress", swallow, true);
  window.addEventListener("keydown", stopOnNext, true);
}

// The focus inside the topmost dialog can go away under it (its button disabled while an action
// runs, or removed): it then moves to where a dialog's focus starts.
function keepFocus(layer: Layer) {
  if (typeof MutationObserver === "undefined") return null;
  const watch = new MutationObserver(() => {
    if (top() !== layer) return;
    const a = document.activeElement;
    if (a === null || a === document.body || (layer.el.contains(a) && !usable(a))) {
      const to = initialFocus(layer.el);
      // A control that was disabled while it had the focus takes it back from there once it is
      // enabled again.
      handedOff(to);
      if (to) moveFocus(to);
    }
  });
  watch.observe(layer.el, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled"] });
  return watch;
}

// The focus must never rest on the page's body while a dialog is open: a press on a part of
// the page that takes no focus (the dialog's text, or the opener as the pointer lets go of it),
// or the window coming back to the front, can leave it there. It then goes to the topmost
// dialog itself (its box takes the focus without being a stop of the Tab order), from where Tab
// goes on inside it.
const focusLost = () => document.activeElement === null || document.activeElement === document.body;
function refocus() {
  const layer = top();
  if (!layer || !focusLost()) return;
  (layer.el.querySelector<HTMLElement>("[role=dialog]") ?? layer.el).focus({ preventScroll: true });
}
// Checked once the browser is done with what moved the focus (a blur comes before the focus of
// whatever is next).
const refocusSoon = () => setTimeout(refocus, 0);
function watchFocus(on: boolean) {
  const method = on ? "addEventListener" : "removeEventListener";
  document[method]("focusout", refocusSoon, true);
  window[method]("focus", refocusSoon);
}

// Opens a layer: the element holds the dialog; `onEscape` is what Escape does while it is the
// topmost one. Answers the function that closes it.
export function openLayer(el: HTMLElement, onEscape: () => void): () => void {
  const active = document.activeElement;
  const first = active && active !== document.body && !el.contains(active) ? [active] : [];
  const openers = [...first, ...[...recent].reverse().filter((e) => e !== active && !el.contains(e))];
  // An opener inside another dialog brings that dialog's openers along, for when it is gone too.
  const within = stack.find((l) => openers[0] && l.el.contains(openers[0]));
  const layer: Layer = { el, onEscape, watch: null, openers: within ? [...openers, ...within.openers] : openers };
  if (stack.length === 0) {
    window.addEventListener("keydown", onKey);
    watchFocus(true);
  }
  stack.push(layer);
  applyInert();
  swallowOpeningKey();
  // The tooltip of what opened it would stay drawn over it until the pointer moves.
  void appWindow.hideTooltip().catch(() => {});
  const takeFocus = () => {
    const a = document.activeElement;
    if (top() !== layer || el.contains(a) || a?.closest(`[${OVERLAY_ATTR}]`)) return;
    const to = initialFocus(el);
    if (to) moveFocus(to);
  };
  takeFocus();
  // What opened it may still be handling its event (a pointer's press and release, a key's
  // press): once that is over, the focus is checked again.
  setTimeout(takeFocus, 0);
  layer.watch = keepFocus(layer);

  return () => {
    layer.watch?.disconnect();
    const wasTop = top() === layer;
    const at = stack.indexOf(layer);
    if (at >= 0) stack.splice(at, 1);
    applyInert();
    if (stack.length === 0) {
      window.removeEventListener("keydown", onKey);
      watchFocus(false);
    }
    const focus = document.activeElement;
    const lost = !focus || focus === document.body || el.contains(focus) || !focus.isConnected;
    if (!wasTop || !lost) return;
    const back = layer.openers.find((o) => usable(o) && !el.contains(o) && (!top() || top()!.el.contains(o)));
    const to = (back as HTMLElement | undefined) ?? (top() ? initialFocus(top()!.el) : null);
    if (to) moveFocus(to);
  };
}

// The dialogs open now, bottom first (for tests).
export const openLayers = (): readonly HTMLElement[] => stack.map((l) => l.el);
