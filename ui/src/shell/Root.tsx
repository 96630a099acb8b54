// The root: loads the store, lays out the frame and the route's screen, and owns what is
// page-wide: the update checks, the shared tools' polling, the terminal shortcut, the page's
// context menu and the dialogs that belong to no single screen.

import { useCallback, useEffect, useState } from "react";
import type { Environment } from "../api/types";
import { errorText } from "../lib/rules";
import { envPath, matchRoute, navigate, routeEnvId, usePath } from "../lib/router";
import { RunDialog } from "../screens/RunView";
import { EnvPage } from "../screens/env/EnvPage";
import { FirstRun } from "../screens/FirstRun";
import { NewEnvironmentDialog } from "../screens/NewEnvironment";
import { PackagesPage } from "../screens/Packages";
import { SettingsPage } from "../screens/Settings";
import { TerminalPanel } from "../screens/TerminalPanel";
import { Overview } from "../screens/Overview";
import { appStore, loadFirst } from "../stores/app";
import { openMenuAt } from "../stores/contextMenu";
import { terminalStore } from "../stores/terminal";
import { toast } from "../stores/toast";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, updateStore } from "../stores/update";
import { ContextMenu, Toasts } from "../widgets/overlays";
import { Spinner } from "../widgets/widgets";
import { AboutDialog, DiscardDialog, ShortcutsDialog, ToolInstallPrompt, UpdateDialog } from "./dialogs";
import { Sidebar, StatusBar, TitleBar } from "./Frame";
import { pageMenuItems, reported } from "./menus";

export const TOOL_POLL_MS = 5000;

function useInit() {
  useEffect(() => {
    loadFirst().catch((e) => toast.error(e instanceof Error ? e.message : typeof e === "string" ? e : "Failed to load Quarvo"));
    return terminalStore.getState().listen();
  }, []);
}

function useUpdateChecks(ready: boolean) {
  useEffect(() => {
    if (!ready) return;
    let every: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void updateStore.getState().check();
      every = setInterval(() => void updateStore.getState().check(), CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
    return () => {
      clearTimeout(first);
      if (every) clearInterval(every);
    };
  }, [ready]);
}

function useToolPolling(ready: boolean) {
  useEffect(() => {
    if (!ready) return;
    const poll = () => {
      if (document.visibilityState !== "visible") return;
      const { refreshPma, refreshMail } = appStore.getState();
      void refreshPma();
      void refreshMail();
    };
    const timer = setInterval(poll, TOOL_POLL_MS);
    document.addEventListener("visibilitychange", poll);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", poll);
    };
  }, [ready]);
}

// Ctrl+` toggles the terminal panel, also while an input has the focus.
export const isTerminalShortcut = (e: Pick<KeyboardEvent, "ctrlKey" | "shiftKey" | "altKey" | "key" | "code">) =>
  e.ctrlKey && !e.shiftKey && !e.altKey && (e.key === "`" || e.code === "Backquote");

function useShortcuts(envId: string | null) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isTerminalShortcut(e)) return;
      e.preventDefault();
      reported(() => terminalStore.getState().toggle(envId))();
    };
    // Captured, so that a focused terminal widget can't keep the shortcut for its shell.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [envId]);
}

function usePageMenu(envId: string | null, openNewEnvironment: () => void) {
  useEffect(() => {
    const onMenu = (e: MouseEvent) => {
      if (e.defaultPrevented) return;
      e.preventDefault();
      const selection = window.getSelection()?.toString() ?? "";
      openMenuAt(e.clientX, e.clientY, pageMenuItems({ target: e.target, selection, routeEnvId: envId, openNewEnvironment }));
    };
    document.addEventListener("contextmenu", onMenu);
    return () => document.removeEventListener("contextmenu", onMenu);
  }, [envId, openNewEnvironment]);
}

function Screen({ path, openNewEnvironment }: { path: string; openNewEnvironment: () => void }) {
  const route = matchRoute(path);
  switch (route.name) {
    case "overview":
      return <Overview openNewEnvironment={openNewEnvironment} />;
    case "env":
      return <EnvPage id={route.id} />;
    case "packages":
      return <PackagesPage />;
    case "settings":
      return <SettingsPage />;
    default:
      return null;
  }
}

export default function Root() {
  const ready = appStore((s) => s.ready);
  const setupDone = appStore((s) => s.settings?.setupDone);
  const path = usePath();
  const envId = routeEnvId(path);
  const [newOpen, setNewOpen] = useState(false);
  const openNewEnvironment = useCallback(() => setNewOpen(true), []);
  const onCreated = useCallback((env: Environment) => {
    appStore.getState().refreshEnvs().catch((e) => toast.error(errorText(e)));
    setNewOpen(false);
    navigate(envPath(env.id));
  }, []);

  useInit();
  useUpdateChecks(ready);
  useToolPolling(ready);
  useShortcuts(envId);
  usePageMenu(envId, openNewEnvironment);

  const catalogLoaded = appStore((s) => s.catalogLoaded);
  const firstRun = ready && setupDone === false;
  return (
    <div className="app">
      <TitleBar />
      {firstRun ? (
        <main className="first-run-area">
          {/* It offers the catalogue's builds, chosen once as it mounts. */}
          {catalogLoaded ? (
            <FirstRun />
          ) : (
            <div className="loading">
              <Spinner size={22} />
            </div>
          )}
        </main>
      ) : (
        <div className="workspace">
          <Sidebar path={path} openNewEnvironment={openNewEnvironment} />
          <div className="main-column">
            <main className="content">
              {ready ? (
                <Screen path={path} openNewEnvironment={openNewEnvironment} />
              ) : (
                <div className="loading">
                  <Spinner size={22} />
                </div>
              )}
            </main>
            {ready && <TerminalPanel />}
          </div>
        </div>
      )}
      {!firstRun && <StatusBar routeEnvId={envId} />}
      <NewEnvironmentDialog open={newOpen} onClose={() => setNewOpen(false)} onCreated={onCreated} />
      <ToolInstallPrompt />
      <RunDialog />
      <DiscardDialog />
      <AboutDialog />
      <UpdateDialog />
      <ShortcutsDialog />
      <Toasts />
      <ContextMenu />
    </div>
  );
}
