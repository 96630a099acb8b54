#include "shell/gtk/bridge_script.hpp"

namespace quarvo::shell {

const char* const kBridgeScript = R"JS(
(() => {
  if (window.__QUARVO__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarvo;
  if (!handler) return;
  const listeners = new Map();

  // Every answer comes back as a JSON envelope: {"ok": value} or {"err": "sentence"}.
  const invoke = (cmd, args) =>
    handler.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer.ok;
    });

  const listen = (event, fn) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return () => { const set = listeners.get(event); if (set) set.delete(fn); };
  };

  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };

  Object.defineProperty(window, "__QUARVO__", {
    value: Object.freeze({ invoke, listen, dispatch }),
    writable: false,
    configurable: false,
  });

  // alert shows a native message and returns at once; confirm answers a promise of the choice.
  window.alert = (message) => { invoke("shell:dialog.message", { message: String(message === undefined ? "" : message) }); };
  window.confirm = (message) => invoke("shell:dialog.confirm", { message: String(message === undefined ? "" : message) });

  // A primary-button click the page didn't handle, without Meta or Alt, on a link that opens a new
  // window (target _blank, or Ctrl or Shift held) goes to the system's handler for its scheme.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!link) return;
    let url;
    try { url = new URL(link.href, location.href); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (link.target === "_blank" || e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      invoke("shell:opener.openUrl", { url: url.href });
    }
  });

  // Drag regions: a press on an element inside [data-drag-region] (not on a control) moves the
  // window once the pointer has travelled 3 pixels, so that a double-click still reaches the page.
  let press = null;
  window.addEventListener("mousedown", (e) => {
    press = null;
    if (e.button !== 0 || e.detail > 1) return;
    const target = e.target instanceof Element ? e.target : null;
    if (!target || !target.closest("[data-drag-region]")) return;
    if (target.closest("button, a, input, select, textarea, [data-no-drag]")) return;
    press = { x: e.screenX, y: e.screenY };
  }, true);
  window.addEventListener("mousemove", (e) => {
    if (!press) return;
    if ((e.buttons & 1) === 0) { press = null; return; }
    if (Math.hypot(e.screenX - press.x, e.screenY - press.y) >= 3) {
      press = null;
      invoke("shell:window.startDragging");
    }
  }, true);
  window.addEventListener("mouseup", () => { press = null; }, true);
})();
)JS";

}  // namespace quarvo::shell
