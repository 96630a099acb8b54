// What floats over the page: the toasts, the context menu and the light-markdown renderer of
// release notes.

import { createPortal } from "react-dom";
import { Fragment, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { openAddress } from "../lib/actions";
import { parseInline, parseMarkdown, type Span } from "../lib/markdown";
import { clampMenu, contextMenuStore, firstHighlight, isSeparator, type MenuAction } from "../stores/contextMenu";
import { toastStore } from "../stores/toast";
import { OVERLAY_ATTR } from "./modal";
import { StatusDot } from "./widgets";

export function Toasts() {
  const toasts = toastStore((s) => s.toasts);
  const dismiss = toastStore((s) => s.dismiss);
  if (toasts.length === 0) return null;
  return createPortal(
    <div className="toasts" aria-live="polite" {...{ [OVERLAY_ATTR]: "" }}>
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"} onClick={() => dismiss(t.id)}>
          <StatusDot state={t.kind === "success" ? "running" : "error"} size={6} label={t.kind === "success" ? "Done" : "Error"} />
          <span className="toast-msg selectable">{t.msg}</span>
          {t.action && (
            <button
              type="button"
              className="toast-action"
              onClick={(e) => {
                e.stopPropagation();
                dismiss(t.id);
                t.action!.onClick();
              }}
            >
              {t.action.label}
            </button>
          )}
        </div>
      ))}
    </div>,
    document.body,
  );
}

// The menu's element id, for the aria-controls of the button that opens it.
export const MENU_ID = "quarvo-menu";

export function ContextMenu() {
  const menu = contextMenuStore((s) => s.menu);
  const close = contextMenuStore((s) => s.close);
  const ref = useRef<HTMLDivElement>(null);
  const items = useRef<(HTMLButtonElement | null)[]>([]);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const [highlight, setHighlight] = useState<number | null>(null);

  // When the menu goes, the focus goes back to its button, or to where it was when the menu
  // opened (a pointer press on an entry gives it the focus, and the entry goes with the menu).
  useLayoutEffect(() => {
    if (!menu) return;
    const back = menu.button?.el ?? document.activeElement;
    const el = ref.current;
    return () => {
      const now = document.activeElement;
      const lost = !now || now === document.body || !now.isConnected || (el !== null && el.contains(now));
      if (lost && back instanceof HTMLElement && back !== document.body && back.isConnected) back.focus();
    };
  }, [menu]);

  useLayoutEffect(() => {
    setHighlight(menu ? firstHighlight(menu.items, menu.button?.focus) : null);
    if (!menu || !ref.current) return setPos(null);
    const r = ref.current.getBoundingClientRect();
    setPos(clampMenu(menu.x, menu.y, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [menu]);

  // A menu opened from a menu button holds the focus: on the highlighted action, else on itself.
  // (Only once it is placed: a hidden element takes no focus.)
  useLayoutEffect(() => {
    if (!menu?.button || !pos) return;
    (highlight === null ? ref.current : items.current[highlight])?.focus();
  }, [menu, pos, highlight]);

  const enabled = menu
    ? menu.items.flatMap((item, i) => (!isSeparator(item) && !item.disabled ? [i] : []))
    : [];
  const run = (item: MenuAction) => {
    close(null);
    item.onSelect();
  };

  const state = useRef({ enabled, highlight, menu });
  state.current = { enabled, highlight, menu };

  useEffect(() => {
    if (!menu) return;
    const onKey = (e: KeyboardEvent) => {
      const { enabled, highlight, menu } = state.current;
      if (!menu) return;
      const at = highlight === null ? -1 : enabled.indexOf(highlight);
      let next: number | null | undefined;
      switch (e.key) {
        case "Escape":
          close(null);
          break;
        case "Tab":
          // Tab leaves the menu: it closes, and a menu button's menu gives the focus back to
          // the button; a right-click menu lets the Tab go on from where the focus is.
          close(null);
          if (!menu.button) return;
          break;
        case "ArrowDown":
          next = enabled.length ? enabled[at < 0 ? 0 : (at + 1) % enabled.length] : null;
          break;
        case "ArrowUp":
          next = enabled.length ? enabled[at <= 0 ? enabled.length - 1 : at - 1] : null;
          break;
        case "Home":
          next = enabled[0] ?? null;
          break;
        case "End":
          next = enabled[enabled.length - 1] ?? null;
          break;
        case "Enter":
          if (highlight !== null) run(menu.items[highlight] as MenuAction);
          break;
        default:
          return;
      }
      e.preventDefault();
      e.stopImmediatePropagation();
      if (next !== undefined) setHighlight(next);
    };
    const onDown = (e: MouseEvent) => {
      if (ref.current && e.target instanceof Node && ref.current.contains(e.target)) return;
      close(e.target);
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("mousedown", onDown, true);
    const closeNow = () => close();
    window.addEventListener("blur", closeNow);
    window.addEventListener("resize", closeNow);
    window.addEventListener("wheel", closeNow, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("blur", closeNow);
      window.removeEventListener("resize", closeNow);
      window.removeEventListener("wheel", closeNow, true);
    };
  }, [menu, close]);

  if (!menu) return null;
  return createPortal(
    <div
      ref={ref}
      id={MENU_ID}
      className="context-menu"
      role="menu"
      aria-label={menu.button?.label}
      tabIndex={-1}
      {...{ [OVERLAY_ATTR]: "" }}
      style={pos ? { left: pos.left, top: pos.top } : { left: menu.x, top: menu.y, visibility: "hidden" }}
      onContextMenu={(e) => e.preventDefault()}
    >
      {menu.items.map((item, i) =>
        isSeparator(item) ? (
          <div key={i} className="menu-separator" role="separator" />
        ) : (
          <button
            key={i}
            ref={(el) => {
              items.current[i] = el;
            }}
            type="button"
            role="menuitem"
            tabIndex={-1}
            className={["menu-item", item.danger && "danger", item.disabled && "disabled", highlight === i && "highlight"].filter(Boolean).join(" ")}
            aria-disabled={item.disabled || undefined}
            onMouseEnter={() => !item.disabled && setHighlight(i)}
            onMouseLeave={() => setHighlight((h) => (h === i ? null : h))}
            onClick={() => !item.disabled && run(item)}
          >
            <span className="menu-icon">{item.icon}</span>
            <span className="menu-label">{item.label}</span>
            {item.shortcut && <span className="menu-shortcut">{item.shortcut}</span>}
          </button>
        ),
      )}
    </div>,
    document.body,
  );
}

function Inline({ spans }: { spans: Span[] }): ReactNode {
  return spans.map((s, i) => {
    switch (s.type) {
      case "text":
        return <Fragment key={i}>{s.text}</Fragment>;
      case "bold":
        return (
          <strong key={i}>
            <Inline spans={s.children} />
          </strong>
        );
      case "code":
        return <code key={i}>{s.text}</code>;
      case "em":
        return <em key={i}>{s.text}</em>;
      case "link":
        return (
          <a
            key={i}
            href={s.href}
            onClick={(e) => {
              e.preventDefault();
              void openAddress(s.href).catch(() => {});
            }}
          >
            {s.text}
          </a>
        );
    }
  });
}

const text = (t: string) => <Inline spans={parseInline(t)} />;

export function Markdown({ source }: { source: string }) {
  const blocks = parseMarkdown(source);
  return (
    <div className="markdown">
      {blocks.map((b, i) => {
        switch (b.type) {
          case "heading":
            return b.level <= 2 ? (
              <h3 key={i} className="md-h1">{text(b.text)}</h3>
            ) : (
              <h4 key={i} className="md-h3">{text(b.text)}</h4>
            );
          case "para":
            return <p key={i}>{text(b.text)}</p>;
          case "quote":
            return <blockquote key={i}>{text(b.text)}</blockquote>;
          case "code":
            return (
              <pre key={i} className="selectable">
                <code>{b.text}</code>
              </pre>
            );
          case "rule":
            return <hr key={i} />;
          case "list": {
            const Tag = b.ordered ? "ol" : "ul";
            return (
              <Tag key={i}>
                {b.items.map((item, j) => (
                  <li key={j}>
                    {text(item.text)}
                    {item.sub.length > 0 && (
                      <ul className="md-sub">
                        {item.sub.map((s, k) => (
                          <li key={k}>{text(s)}</li>
                        ))}
                      </ul>
                    )}
                  </li>
                ))}
              </Tag>
            );
          }
        }
      })}
    </div>
  );
}
