// The frame around every screen: the window's own title bar (the window has no native one), the
// sidebar and the status bar.

import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { Database, ExternalLink, Layers, Mail, Menu, Package, Plus, Settings, SquareTerminal } from "lucide-react";
import type { Environment } from "../api/types";
import { appWindow } from "../ipc";
import { countsText, envState, serviceCounts } from "../lib/rules";
import { envPath, navigate } from "../lib/router";
import { appStore } from "../stores/app";
import { contextMenuStore, openContextMenu, openMenuAt, type MenuFocus } from "../stores/contextMenu";
import { terminalStore } from "../stores/terminal";
import { launchMail, launchPhpMyAdmin, useLaunch } from "../stores/tools";
import { dialogStore, dirtyGuard } from "../stores/ui";
import { updateStore } from "../stores/update";
import { MENU_ID } from "../widgets/overlays";
import { IconButton, Spinner, StatusDot } from "../widgets/widgets";
import { LogoMark } from "./Logo";
import { appMenuItems, envMenuItems, reported } from "./menus";

function WindowGlyph({ kind }: { kind: "min" | "max" | "restore" | "close" }) {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1">
      {kind === "min" && <path d="M0 5.5h10" />}
      {kind === "max" && <rect x="0.5" y="0.5" width="9" height="9" />}
      {kind === "restore" && (
        <>
          <rect x="0.5" y="2.5" width="7" height="7" />
          <path d="M2.5 2.5V0.5h7v7h-2" />
        </>
      )}
      {kind === "close" && <path d="M0.5 0.5l9 9M9.5 0.5l-9 9" />}
    </svg>
  );
}

function UpdateNotice() {
  const result = updateStore((s) => s.result);
  if (!result?.available) return null;
  return (
    <button
      type="button"
      className="update-notice"
      title={`Quarvo ${result.latest} is available (you have ${result.current}). Click for details`}
      onClick={() => dialogStore.getState().show("update")}
    >
      <StatusDot state="running" size={6} label="Update" />
      <span>Update available</span>
      <span className="mono">{result.latest}</span>
    </button>
  );
}

export function TitleBar() {
  const [maximized, setMaximized] = useState(false);
  const menuWasOpen = useRef(false);
  useEffect(() => {
    let live = true;
    const read = () => void appWindow.isMaximized().then((m) => live && setMaximized(m), () => {});
    read();
    window.addEventListener("resize", read);
    return () => {
      live = false;
      window.removeEventListener("resize", read);
    };
  }, []);
  const menuButton = useRef<HTMLButtonElement>(null);
  const expanded = contextMenuStore((s) => s.menu !== null && s.menu.button !== undefined && s.menu.button.el === menuButton.current);
  // A menu button: opened by the keyboard, the focus goes to the first entry (the last with
  // Arrow Up); by the pointer, to the menu itself.
  const openMenu = (focus: MenuFocus) => {
    const button = menuButton.current;
    if (!button) return;
    const r = button.getBoundingClientRect();
    openMenuAt(r.right - 4, r.bottom, appMenuItems(), { el: button, focus, label: "Menu" });
  };
  const onMenuClick = (e: ReactMouseEvent<HTMLButtonElement>) => {
    if (menuWasOpen.current) {
      menuWasOpen.current = false;
      return;
    }
    // A click made by Enter or Space has no pointer count.
    openMenu(e.detail === 0 ? "first" : "menu");
  };
  const onMenuKey = (e: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    openMenu(e.key === "ArrowDown" ? "first" : "last");
  };
  return (
    <header className="titlebar" data-drag-region onDoubleClick={(e) => e.target === e.currentTarget && void appWindow.toggleMaximize()}>
      <div className="titlebar-brand" data-drag-region>
        <LogoMark />
        <span className="titlebar-name caps" data-drag-region>
          Quarvo
        </span>
      </div>
      <div className="titlebar-fill" data-drag-region data-testid="drag-region" onDoubleClick={() => void appWindow.toggleMaximize()} />
      <UpdateNotice />
      <button
        type="button"
        ref={menuButton}
        className="titlebar-menu"
        aria-label="Menu"
        title="Menu"
        aria-haspopup="menu"
        aria-expanded={expanded}
        aria-controls={expanded ? MENU_ID : undefined}
        onMouseDown={(e) => {
          // The menu's own outside-press handler runs first and has closed it already.
          const by = contextMenuStore.getState().closedBy;
          menuWasOpen.current = contextMenuStore.getState().menu !== null || (by instanceof Node && e.currentTarget.contains(by));
          contextMenuStore.setState({ closedBy: null });
        }}
        onClick={onMenuClick}
        onKeyDown={onMenuKey}
      >
        <Menu size={15} />
      </button>
      <div className="window-buttons">
        <button type="button" aria-label="Minimize" title="Minimize" onClick={() => void appWindow.minimize()}>
          <WindowGlyph kind="min" />
        </button>
        <button
          type="button"
          aria-label={maximized ? "Restore" : "Maximize"}
          title={maximized ? "Restore" : "Maximize"}
          onClick={() => void appWindow.toggleMaximize()}
        >
          <WindowGlyph kind={maximized ? "restore" : "max"} />
        </button>
        <button type="button" aria-label="Close" title="Close" className="close" onClick={() => void appWindow.close()}>
          <WindowGlyph kind="close" />
        </button>
      </div>
    </header>
  );
}

// A sidebar link: the navigation waits for the discard dialog when something is unsaved.
function NavLink({ to, active, children, onContextMenu }: { to: string; active: boolean; children: ReactNode; onContextMenu?: (e: ReactMouseEvent) => void }) {
  return (
    <a
      href={`#${to}`}
      className={active ? "nav-item active" : "nav-item"}
      aria-current={active ? "page" : undefined}
      onContextMenu={onContextMenu}
      onClick={(e) => {
        if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey) return;
        e.preventDefault();
        dirtyGuard.getState().guard(() => navigate(to));
      }}
    >
      {children}
    </a>
  );
}

function EnvEntry({ env, active }: { env: Environment; active: boolean }) {
  const states = appStore((s) => s.states);
  const state = envState(env, states);
  const { running } = serviceCounts([env], states);
  return (
    <NavLink to={envPath(env.id)} active={active} onContextMenu={(e) => openContextMenu(e, envMenuItems(env))}>
      <StatusDot state={state} size={6} />
      <span className="nav-label">{env.name}</span>
      {env.services.length > 0 && (
        <span className="nav-count mono">
          {running}/{env.services.length}
        </span>
      )}
    </NavLink>
  );
}

function ToolEntry({ kind }: { kind: "phpmyadmin" | "mailpit" }) {
  const pma = appStore((s) => s.pma);
  const mail = appStore((s) => s.mail);
  const pmaLaunch = useLaunch(launchPhpMyAdmin);
  const mailLaunch = useLaunch(launchMail);
  const isPma = kind === "phpmyadmin";
  const { opening, run } = isPma ? pmaLaunch : mailLaunch;
  const running = isPma ? pma?.running : mail?.running;
  const unread = !isPma && mail?.running && mail.unread > 0 ? mail.unread : 0;
  return (
    <button
      type="button"
      className="nav-item"
      disabled={opening}
      title={isPma ? "Open phpMyAdmin in the browser" : "Open the mail inbox in the browser"}
      onClick={() => void run()}
    >
      {opening ? <Spinner size={14} /> : isPma ? <Database size={14} /> : <Mail size={14} />}
      <span className="nav-label">{isPma ? "phpMyAdmin" : "Mail"}</span>
      {running && <StatusDot state="running" size={5} />}
      {unread > 0 && (
        <span className="nav-count mono" title={`${unread} unread`}>
          {unread}
        </span>
      )}
      <ExternalLink size={12} className="nav-out" aria-hidden="true" />
    </button>
  );
}

export function Sidebar({ path, openNewEnvironment }: { path: string; openNewEnvironment: () => void }) {
  const envs = appStore((s) => s.envs);
  const installed = appStore((s) => s.installed);
  return (
    <nav className="sidebar" aria-label="Sidebar">
      <div className="sidebar-head">
        <span className="caps">Environments</span>
        <IconButton label="New environment" icon={<Plus size={14} />} onClick={openNewEnvironment} />
      </div>
      <div className="sidebar-list">
        <NavLink to="/" active={path === "/"}>
          <Layers size={14} />
          <span className="nav-label">All environments</span>
          <span className="nav-count mono">{envs.length}</span>
        </NavLink>
        {envs.length > 0 && <div className="divider" />}
        {envs.map((env) => (
          <EnvEntry key={env.id} env={env} active={path === envPath(env.id)} />
        ))}
      </div>
      <div className="sidebar-bottom">
        <NavLink to="/packages" active={path.split("?")[0] === "/packages"}>
          <Package size={14} />
          <span className="nav-label">Packages</span>
          <span className="nav-count mono">{installed.length}</span>
        </NavLink>
        <ToolEntry kind="phpmyadmin" />
        <ToolEntry kind="mailpit" />
        <NavLink to="/settings" active={path === "/settings"}>
          <Settings size={14} />
          <span className="nav-label">Settings</span>
        </NavLink>
      </div>
    </nav>
  );
}

// The first install that is downloading or extracting, as the status bar shows it.
export function installLine(installs: Record<string, { catalogId: string; phase: string; received: number; total: number | null }>): string | null {
  const p = Object.values(installs).find((i) => i.phase === "downloading" || i.phase === "extracting");
  if (!p) return null;
  const pct = p.total ? ` ${Math.round((p.received / p.total) * 100)}%` : "";
  return `${p.phase === "downloading" ? "Downloading" : "Extracting"} ${p.catalogId}${pct}`;
}

export function StatusBar({ routeEnvId }: { routeEnvId: string | null }) {
  const envs = appStore((s) => s.envs);
  const states = appStore((s) => s.states);
  const system = appStore((s) => s.system);
  const pma = appStore((s) => s.pma);
  const mail = appStore((s) => s.mail);
  const installs = appStore((s) => s.installs);
  const tabs = terminalStore((s) => s.tabs.length);
  const open = terminalStore((s) => s.open);
  const counts = countsText(serviceCounts(envs, states));
  const install = installLine(installs);
  const unread = mail?.unread ?? 0;
  return (
    <footer className="statusbar">
      <button
        type="button"
        className={open ? "status-item active" : "status-item"}
        title="Toggle terminal (Ctrl+`)"
        onClick={reported(() => terminalStore.getState().toggle(routeEnvId ?? envs[0]?.id ?? null))}
      >
        <SquareTerminal size={13} />
        <span>Terminal</span>
        {tabs > 0 && <span className="mono">{tabs}</span>}
      </button>
      <span className="status-item" title="Routes *.localhost to your environments">
        <StatusDot state={system?.proxyRunning ? "running" : "stopped"} size={6} />
        <span>Proxy {system?.proxyRunning ? <span className="mono">:{system.proxyPort}</span> : "off"}</span>
      </span>
      {system?.httpsRunning && (
        <span className="status-item" title="Serves your environments over https with a trusted local certificate">
          <StatusDot state="running" size={6} />
          <span>
            HTTPS <span className="mono">:{system.httpsPort}</span>
          </span>
        </span>
      )}
      <span className="status-item">{counts.running}</span>
      {counts.failed && <span className="status-item err">{counts.failed}</span>}
      {pma?.running && (
        <button type="button" className="status-item" title="Open phpMyAdmin in the browser" onClick={() => void launchPhpMyAdmin()}>
          <StatusDot state="running" size={6} />
          <span>phpMyAdmin</span>
        </button>
      )}
      {mail?.running && (
        <button
          type="button"
          className="status-item"
          title={unread > 0 ? `${unread} unread. Open the mail inbox in the browser` : "Open the mail inbox in the browser"}
          onClick={() => void launchMail()}
        >
          <StatusDot state="running" size={6} />
          <span>Mail</span>
          {unread > 0 && <span className="mono">{unread}</span>}
        </button>
      )}
      <span className="status-fill" />
      {install && <span className="status-item mono">{install}</span>}
      {system && (
        <span className="status-item status-path mono" title={system.dataRoot}>
          {system.dataRoot}
        </span>
      )}
    </footer>
  );
}
