// The terminal panel under the page: one tab per session, every tab's widget mounted at once so
// hidden sessions keep their output, a handle to resize the panel and a picker of environments.

import { ExternalLink, EyeOff, Plus, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { Environment } from "../api/types";
import { api } from "../api/client";
import { openOrOfferCopy } from "../lib/actions";
import { errorText } from "../lib/rules";
import { routeEnvId, usePath } from "../lib/router";
import { appStore } from "../stores/app";
import { openContextMenu } from "../stores/contextMenu";
import { dragHeight, terminalStore, widgets, type TerminalTab } from "../stores/terminal";
import { toast } from "../stores/toast";
import { IconButton, StatusDot } from "../widgets/widgets";

// Which environment "New terminal" opens in: the route's, else the only one; with several a
// choice, with none an error.
export function newTerminalTarget(routeEnv: string | null, envs: Pick<Environment, "id">[]): { envId: string } | "pick" | "none" {
  if (routeEnv && envs.some((e) => e.id === routeEnv)) return { envId: routeEnv };
  if (envs.length === 1) return { envId: envs[0].id };
  return envs.length > 1 ? "pick" : "none";
}

const openIn = (envId: string) =>
  terminalStore
    .getState()
    .openTerminal(envId)
    .catch((e) => toast.error(errorText(e)));

// A terminal of the desktop's own in the project folder; without one the folder can be copied.
const openExternal = (envId: string) => {
  const path = appStore.getState().envs.find((e) => e.id === envId)?.path;
  return openOrOfferCopy(() => api.envs.openTerminal(envId), path ? { kind: "path", text: path } : undefined);
};

function TabView({ tab, visible }: { tab: TerminalTab; visible: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    const entry = widgets.get(tab.id);
    if (!el || !entry) return;
    if (!entry.opened) {
      entry.widget.open(el);
      entry.opened = true;
    }
    const fitIfSized = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) entry.widget.fit();
    };
    fitIfSized();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(fitIfSized);
    observer.observe(el);
    return () => observer.disconnect();
  }, [tab.id]);

  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => {
      const el = box.current;
      const entry = widgets.get(tab.id);
      if (!el || !entry) return;
      if (el.clientWidth > 0 && el.clientHeight > 0) entry.widget.fit();
      entry.widget.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [visible, tab.id]);

  const onMenu = (e: React.MouseEvent) => {
    e.stopPropagation();
    const w = widgets.get(tab.id)?.widget;
    if (!w) return;
    openContextMenu(e, [
      {
        label: "Copy",
        shortcut: "Ctrl+Shift+C",
        disabled: !w.hasSelection(),
        onSelect: () => void navigator.clipboard?.writeText(w.getSelection()).catch(() => {}),
      },
      {
        label: "Paste",
        shortcut: "Ctrl+V",
        disabled: tab.exited !== undefined,
        onSelect: () => {
          const read = navigator.clipboard?.readText?.();
          if (!read) return toast.error("Couldn't read the clipboard");
          read.then((text) => w.paste(text)).catch(() => toast.error("Couldn't read the clipboard"));
        },
      },
      { type: "separator" },
      { label: "Select all", onSelect: () => w.selectAll() },
      { label: "Clear", onSelect: () => w.clear() },
    ]);
  };

  return (
    <div className="terminal-view" style={{ visibility: visible ? "visible" : "hidden" }} data-terminal={tab.id} onContextMenu={onMenu}>
      <div className="terminal-box" ref={box} />
    </div>
  );
}

function Picker({ envs, onClose }: { envs: Environment[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    document.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [onClose]);
  return (
    <div className="terminal-picker" ref={ref} role="menu" aria-label="New terminal in">
      <div className="caps">New terminal in</div>
      {envs.map((env) => (
        <button
          key={env.id}
          type="button"
          role="menuitem"
          className="terminal-picker-row"
          onClick={() => {
            onClose();
            void openIn(env.id);
          }}
        >
          <span className="ellipsis">{env.name}</span>
          <span className="mono small muted">{env.domain}</span>
        </button>
      ))}
    </div>
  );
}

export function TerminalPanel() {
  const { tabs, activeId, open, height } = terminalStore();
  const envs = appStore((s) => s.envs);
  const path = usePath();
  const [picking, setPicking] = useState(false);
  if (tabs.length === 0 && !open) return null;
  const store = terminalStore.getState;
  const active = tabs.find((t) => t.id === activeId);

  const newTerminal = () => {
    const target = newTerminalTarget(routeEnvId(path), envs);
    if (target === "none") return toast.error("Create an environment first.");
    if (target === "pick") return setPicking((p) => !p);
    void openIn(target.envId);
  };

  const onHandleDown = (e: React.PointerEvent) => {
    e.preventDefault();
    const startY = e.screenY;
    const startH = height;
    const inner = window.innerHeight;
    const prevCursor = document.body.style.cursor;
    document.body.style.cursor = "row-resize";
    const move = (ev: PointerEvent) => store().setHeight(dragHeight(startH, startY, ev.screenY, inner));
    const up = () => {
      document.body.style.cursor = prevCursor;
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const tabMenu = (e: React.MouseEvent, tab: TerminalTab) => {
    e.stopPropagation();
    openContextMenu(e, [
      { label: "Close terminal", onSelect: () => store().closeTerminal(tab.id) },
      {
        label: "Close others",
        disabled: tabs.length < 2,
        onSelect: () => tabs.filter((t) => t.id !== tab.id).forEach((t) => store().closeTerminal(t.id)),
      },
      { type: "separator" },
      { label: "Open in external terminal", onSelect: () => void openExternal(tab.envId) },
    ]);
  };

  return (
    <section className="terminal-panel" aria-label="Terminal" style={{ height, display: open ? undefined : "none" }}>
      <div className="terminal-handle" role="separator" aria-label="Resize terminal" onPointerDown={onHandleDown} />
      <div className="terminal-head">
        {/* Each terminal is a pair of buttons side by side, the one that shows it and its close
            button (a control inside another is reached by no keyboard); the one shown is the
            list's current one. */}
        <div className="terminal-tabs" role="list" aria-label="Terminals">
          {tabs.map((t) => (
            <div key={t.id} role="listitem" className={t.id === activeId ? "terminal-tab active" : "terminal-tab"} onContextMenu={(e) => tabMenu(e, t)}>
              <button type="button" className="terminal-tab-select" aria-current={t.id === activeId ? "true" : undefined} onClick={() => store().setActive(t.id)}>
                <StatusDot state={t.exited === undefined ? "running" : "stopped"} size={5} label={t.exited === undefined ? "Running" : "Exited"} />
                <span className="terminal-tab-title ellipsis">{t.title}</span>
                <span className="terminal-tab-shell mono">{t.shell}</span>
              </button>
              <button type="button" className="terminal-tab-close" title="Close terminal" aria-label={`Close terminal ${t.title}`} onClick={() => store().closeTerminal(t.id)}>
                <X size={11} />
              </button>
            </div>
          ))}
        </div>
        <div className="terminal-actions">
          <IconButton label="New terminal" icon={<Plus size={13} />} onClick={newTerminal} />
          {active && <IconButton label="Open this environment in an external terminal" icon={<ExternalLink size={13} />} onClick={() => void openExternal(active.envId)} />}
          <IconButton label="Hide terminal" icon={<EyeOff size={13} />} onClick={() => store().setOpen(false)} />
          {picking && <Picker envs={envs} onClose={() => setPicking(false)} />}
        </div>
      </div>
      <div className="terminal-body">
        {tabs.map((t) => (
          <TabView key={t.id} tab={t} visible={open && t.id === activeId} />
        ))}
      </div>
    </section>
  );
}
