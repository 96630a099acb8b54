// The menus the frame offers: the application menu, the environment menu (sidebar, cards and the
// environment page) and the page-wide menu of right clicks no component handled.

import { ArrowUpRight, Code, Copy, Folder, FolderOpen, Info, Keyboard, LogOut, Plus, Power, RefreshCw, Settings, SquareTerminal } from "lucide-react";
import { api } from "../api/client";
import type { Environment } from "../api/types";
import { copyText, isEditableTarget, openAddress, openOrOfferCopy } from "../lib/actions";
import { webService } from "../lib/envRules";
import { envState, envUrl, errorText, proxyTarget } from "../lib/rules";
import { envPath, navigate } from "../lib/router";
import { appStore } from "../stores/app";
import type { MenuItem } from "../stores/contextMenu";
import { terminalStore } from "../stores/terminal";
import { toast } from "../stores/toast";
import { dialogStore } from "../stores/ui";

// The repository of the project; its release page and new-issue page hang off it.
export const PROJECT_URL = import.meta.env.VITE_QUARVO_PROJECT_URL ?? "https://github.com/quarvo/quarvo";

const SEP: MenuItem = { type: "separator" };
const I = 14;

// Runs an action and shows its failure as an error toast with the core's sentence.
export const reported = (action: () => Promise<unknown>) => () => {
  action().catch((e) => toast.error(errorText(e)));
};

// Opens the environment's address in the browser; a failure (no browser set up) offers to copy
// the address instead.
export const openEnvInBrowser = (env: Environment, url: string) => openOrOfferCopy(() => api.envs.openBrowser(env.id), { kind: "address", text: `${url}/` });

// Where an environment has no service that answers web requests (databases and caches only),
// nothing offers its address in the browser: this says why.
export const NO_WEB_SERVICE = "No web service: nothing in this environment answers web requests";

export function appMenuItems(): MenuItem[] {
  const dataRoot = appStore.getState().settings?.dataRoot ?? appStore.getState().system?.dataRoot;
  const openPage = (url: string) => () => void openOrOfferCopy(() => openAddress(url), { kind: "address", text: url });
  return [
    { label: "About Quarvo", icon: <Info size={I} />, onSelect: () => dialogStore.getState().show("about") },
    { label: "Check for updates…", icon: <RefreshCw size={I} />, onSelect: () => dialogStore.getState().show("update") },
    SEP,
    { label: "Settings", icon: <Settings size={I} />, onSelect: () => navigate("/settings") },
    { label: "Keyboard shortcuts", icon: <Keyboard size={I} />, onSelect: () => dialogStore.getState().show("shortcuts") },
    {
      label: "Open data folder",
      icon: <FolderOpen size={I} />,
      onSelect: () => void openOrOfferCopy(() => api.system.openDataFolder(), dataRoot ? { kind: "path", text: dataRoot } : undefined),
    },
    SEP,
    { label: "Release notes", onSelect: openPage(`${PROJECT_URL}/releases`) },
    { label: "Report an issue", onSelect: openPage(`${PROJECT_URL}/issues/new`) },
    SEP,
    { label: "Quit Quarvo", icon: <LogOut size={I} />, shortcut: "Alt+F4", onSelect: reported(() => api.system.quit()) },
  ];
}

export function envMenuItems(env: Environment, opts: { withOpen?: boolean } = {}): MenuItem[] {
  const { states, system, settings } = appStore.getState();
  const running = envState(env, states) !== "stopped";
  const url = envUrl(env.domain, proxyTarget(system, settings));
  const items: MenuItem[] = [];
  if (opts.withOpen) {
    items.push({ label: "Open environment", onSelect: () => navigate(envPath(env.id)) }, SEP);
  }
  items.push(
    running
      ? { label: "Stop all services", icon: <Power size={I} />, onSelect: reported(() => api.services.stopAll(env.id)) }
      : {
          label: "Start all services",
          icon: <Power size={I} />,
          disabled: env.services.length === 0,
          onSelect: reported(() => api.services.startAll(env.id)),
        },
    { label: "Open in browser", icon: <ArrowUpRight size={I} />, disabled: !webService(env), onSelect: () => void openEnvInBrowser(env, url) },
    SEP,
    {
      label: "Open terminal",
      icon: <SquareTerminal size={I} />,
      shortcut: "Ctrl+`",
      onSelect: reported(() => terminalStore.getState().openTerminal(env.id)),
    },
    { label: "Open in VS Code", icon: <Code size={I} />, onSelect: () => void openOrOfferCopy(() => api.envs.openEditor(env.id), { kind: "path", text: env.path }) },
    { label: "Open project folder", icon: <Folder size={I} />, onSelect: () => void openOrOfferCopy(() => api.envs.openFolder(env.id), { kind: "path", text: env.path }) },
    SEP,
    { label: "Copy URL", icon: <Copy size={I} />, onSelect: () => void copyText(url, "URL copied") },
    { label: "Copy project path", icon: <Copy size={I} />, onSelect: () => void copyText(env.path, "Path copied") },
  );
  return items;
}

async function pasteInto(field: HTMLInputElement | HTMLTextAreaElement | HTMLElement) {
  field.focus();
  let text: string;
  try {
    text = await navigator.clipboard.readText();
  } catch {
    toast.error("Couldn't read the clipboard");
    return;
  }
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
    field.setRangeText(text, field.selectionStart ?? field.value.length, field.selectionEnd ?? field.value.length, "end");
    field.dispatchEvent(new Event("input", { bubbles: true }));
  } else {
    document.execCommand("insertText", false, text);
  }
}

function fieldSelection(field: HTMLElement): string {
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
    try {
      return field.value.slice(field.selectionStart ?? 0, field.selectionEnd ?? 0);
    } catch {
      return "";
    }
  }
  return window.getSelection()?.toString() ?? "";
}

export interface PageMenuContext {
  target: EventTarget | null;
  selection: string;
  routeEnvId: string | null;
  openNewEnvironment: () => void;
}

export function pageMenuItems(ctx: PageMenuContext): MenuItem[] {
  const { target } = ctx;
  if (isEditableTarget(target)) {
    const field = target;
    const locked =
      (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) && (field.readOnly || field.disabled);
    const selected = fieldSelection(field);
    return [
      {
        label: "Cut",
        shortcut: "Ctrl+X",
        disabled: locked || selected === "",
        onSelect: () => {
          field.focus();
          void navigator.clipboard.writeText(selected).then(() => {
            if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
              field.setRangeText("", field.selectionStart ?? 0, field.selectionEnd ?? 0, "end");
              field.dispatchEvent(new Event("input", { bubbles: true }));
            } else {
              document.execCommand("delete");
            }
          }, () => toast.error("Couldn't copy to the clipboard"));
        },
      },
      { label: "Copy", shortcut: "Ctrl+C", disabled: selected === "", onSelect: () => void copyText(selected) },
      { label: "Paste", shortcut: "Ctrl+V", disabled: locked, onSelect: () => void pasteInto(field) },
      SEP,
      {
        label: "Select all",
        shortcut: "Ctrl+A",
        onSelect: () => {
          field.focus();
          if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) field.select();
          else document.execCommand("selectAll");
        },
      },
    ];
  }
  const items: MenuItem[] = [];
  if (ctx.selection) {
    items.push({ label: "Copy", icon: <Copy size={I} />, shortcut: "Ctrl+C", onSelect: () => void copyText(ctx.selection) });
  }
  const inDialog = target instanceof Element && target.closest("[role=dialog]") !== null;
  if (inDialog) return items;
  const { envs } = appStore.getState();
  const { tabs, toggle } = terminalStore.getState();
  const terminalEnv = ctx.routeEnvId ?? envs[0]?.id ?? null;
  items.push(
    SEP,
    { label: "New environment", icon: <Plus size={I} />, onSelect: ctx.openNewEnvironment },
    SEP,
    { label: "All environments", onSelect: () => navigate("/") },
    { label: "Packages", onSelect: () => navigate("/packages") },
    { label: "Settings", onSelect: () => navigate("/settings") },
    SEP,
    {
      label: "Toggle terminal",
      icon: <SquareTerminal size={I} />,
      shortcut: "Ctrl+`",
      disabled: !ctx.routeEnvId && envs.length === 0 && tabs.length === 0,
      onSelect: reported(() => toggle(terminalEnv)),
    },
  );
  return items;
}
