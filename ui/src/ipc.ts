// The page's only road to the core: named commands with one argument object, and events.
//
// The desktop shell installs `window.__QUARVO__` before any page script runs. Each invoke
// answers a promise that resolves with the command's JSON answer, or rejects with the command's
// error sentence (a plain string).

export type Unlisten = () => void;

interface Bridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
}

declare global {
  interface Window {
    __QUARVO__?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__QUARVO__;
  if (!b) throw new Error("Quarvo's core isn't reachable from this page.");
  return b;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  return bridge().listen(event, handler as (payload: unknown) => void);
}

// The shell's own operations that the page may use.
export const appWindow = {
  minimize: () => invoke<null>("shell:window.minimize"),
  toggleMaximize: () => invoke<null>("shell:window.toggleMaximize"),
  close: () => invoke<null>("shell:window.close"),
  isMaximized: () => invoke<boolean>("shell:window.isMaximized"),
};

export const opener = {
  openUrl: (url: string) => invoke<null>("shell:opener.openUrl", { url }),
  revealItem: (path: string) => invoke<null>("shell:opener.revealItem", { path }),
};
