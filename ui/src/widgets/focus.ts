// The focus the page moves itself, drawn as the browser draws the user's own: a focus that the
// page moves while the user works by keyboard (a dialog's first stop, the step past its last
// one, the button a dialog gives the focus back to) shows the ring that native keyboard focus
// shows; one moved after a pointer press shows none. WebKit draws `:focus-visible` only for the
// focus that its own Tab moved, not for `element.focus()`, so such an element is marked with
// RING_ATTR (styles.css draws the ring for it) until it loses the focus or the pointer is
// pressed.
//
// A focused button that is disabled while its action runs (Start all, then Stop all in its
// place) loses the focus to the page's body in WebKit; the button gets it back when it is
// enabled again, unless the user has put the focus somewhere else meanwhile.

export const RING_ATTR = "data-focus-ring";

// Whether the user's last input was a key (true) or a pointer press (false).
let keyboard = false;
export const keyboardLast = () => keyboard;

function unmark(el: Element) {
  el.removeAttribute(RING_ATTR);
}

// Moves the focus to `el`, with the ring when the user works by keyboard.
export function moveFocus(el: HTMLElement, { ring = keyboard, preventScroll = false }: { ring?: boolean; preventScroll?: boolean } = {}) {
  // Where the browser knows the option, it draws `:focus-visible` itself.
  el.focus({ preventScroll, focusVisible: ring } as FocusOptions);
  if (ring && document.activeElement === el) {
    el.setAttribute(RING_ATTR, "");
    el.addEventListener("blur", () => unmark(el), { once: true });
  }
}

// The element that had the focus last (the last focusin), and the one waiting to get it back
// (it had it when it was disabled), with where the focus was handed meanwhile.
let last: Element | null = null;
let waiting: { el: HTMLElement; handedTo: Element | null } | null = null;

// A dialog that moves the focus off a control that was just disabled says so: the control gets
// it back from there once it is enabled again.
export function handedOff(to: Element | null) {
  if (waiting) waiting.handedTo = to;
}

const isDisabled = (el: Element) => (el as HTMLButtonElement).disabled === true;

function onDisabledChange(records: MutationRecord[]) {
  for (const r of records) {
    const el = r.target;
    if (!(el instanceof HTMLElement)) continue;
    if (isDisabled(el)) {
      if (el === last) waiting = { el, handedTo: null };
      continue;
    }
    if (waiting?.el !== el || !el.isConnected) continue;
    const now = document.activeElement;
    const lost = now === null || now === document.body || now === waiting.handedTo || (now.getAttribute("role") === "dialog" && now.contains(el));
    waiting = null;
    if (lost && !el.closest("[inert]")) moveFocus(el);
  }
}

if (typeof document !== "undefined") {
  document.addEventListener(
    "keydown",
    (e) => {
      // Modifier keys alone (Ctrl+C's Ctrl) don't make the user a keyboard user.
      if (!["Control", "Shift", "Alt", "Meta"].includes(e.key)) keyboard = true;
    },
    true,
  );
  document.addEventListener(
    "pointerdown",
    () => {
      keyboard = false;
      // A press puts the focus where it lands, or nowhere: what had it before waits for nothing.
      last = null;
      waiting = null;
      document.querySelectorAll(`[${RING_ATTR}]`).forEach(unmark);
    },
    true,
  );
  document.addEventListener(
    "focusin",
    (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (t === null || t === document.body) return;
      last = t;
      // The user (or the page) put the focus somewhere else: nothing waits for it any more.
      if (waiting && t !== waiting.el && t !== waiting.handedTo && !(t.getAttribute("role") === "dialog" && t.contains(waiting.el))) waiting = null;
    },
    true,
  );
  if (typeof MutationObserver !== "undefined") {
    new MutationObserver(onDisabledChange).observe(document, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
  }
}
