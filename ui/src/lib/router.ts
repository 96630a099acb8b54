// Routes live in the address fragment ("#/env/abc"), so the embedded page never asks the shell
// for another path. Four routes exist; any other path shows an empty content area.

import { useSyncExternalStore } from "react";

export type Route =
  | { name: "overview" }
  | { name: "env"; id: string }
  | { name: "packages"; query: URLSearchParams }
  | { name: "settings" }
  | { name: "unknown" };

export function matchRoute(path: string): Route {
  const [pathname, search = ""] = path.split("?", 2);
  if (pathname === "/" || pathname === "") return { name: "overview" };
  if (pathname === "/packages") return { name: "packages", query: new URLSearchParams(search) };
  if (pathname === "/settings") return { name: "settings" };
  const env = /^\/env\/([^/]+)$/.exec(pathname);
  if (env) {
    try {
      return { name: "env", id: decodeURIComponent(env[1]) };
    } catch {
      return { name: "unknown" };
    }
  }
  return { name: "unknown" };
}

export function currentPath(): string {
  const hash = typeof location !== "undefined" ? location.hash : "";
  return hash.startsWith("#") ? hash.slice(1) || "/" : "/";
}

export function navigate(path: string): void {
  location.hash = path;
}

export const envPath = (id: string) => `/env/${encodeURIComponent(id)}`;

function subscribe(cb: () => void) {
  window.addEventListener("hashchange", cb);
  return () => window.removeEventListener("hashchange", cb);
}

export function usePath(): string {
  return useSyncExternalStore(subscribe, currentPath, () => "/");
}

// The environment id of the route "/env/:id" when that route shows, else null.
export function routeEnvId(path: string): string | null {
  const r = matchRoute(path);
  return r.name === "env" ? r.id : null;
}
