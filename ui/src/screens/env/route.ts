// The environment page's tab state lives in the address's query, so that a reload, the row
// menus and the other screens can open a tab (and a service's file) directly.

import { currentPath } from "../../lib/router";

export const ENV_TABS = ["services", "logs", "env", "config", "settings"] as const;
export type EnvTab = (typeof ENV_TABS)[number];

// Opens a tab of the environment page, through the unsaved-changes guard (the page makes it).
export type Go = (tab: EnvTab, service?: string) => void;

export interface TabState {
  tab: EnvTab;
  service: string | null;
}

export function tabState(path: string): TabState {
  const query = new URLSearchParams(path.split("?", 2)[1] ?? "");
  const tab = query.get("tab");
  return {
    tab: (ENV_TABS as readonly string[]).includes(tab ?? "") ? (tab as EnvTab) : "services",
    service: query.get("service"),
  };
}

// The address of a tab: "services" drops the key; a given service is set, an empty one removed,
// none keeps what is there.
export function tabPath(path: string, tab: EnvTab, service?: string): string {
  const [pathname, search = ""] = path.split("?", 2);
  const query = new URLSearchParams(search);
  if (tab === "services") query.delete("tab");
  else query.set("tab", tab);
  if (service !== undefined) {
    if (service === "") query.delete("service");
    else query.set("service", service);
  }
  const q = query.toString();
  return q ? `${pathname}?${q}` : pathname;
}

// Opens a tab in place of the current history entry.
export function openTab(tab: EnvTab, service?: string): void {
  const next = tabPath(currentPath(), tab, service);
  location.replace(`#${next}`);
}
