// The page's only road to the core: named commands with one argument object, and events.
//
// The desktop shell installs `window.__QUARVO__` before any page script runs. Each invoke
// answers a promise that resolves with the command's JSON answer, or rejects with the command's
// error sentence (a plain string). Outside the shell (a plain browser during development) every
// call rejects and the window operations do nothing.

export type Unlisten = () => void;

interface Bridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Registration may finish later than the call: a bridge can answer the unlisten function itself
  // or a promise of it.
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUARVO__?: Bridge;
  }
}

export function hasShell(): boolean {
  return typeof window !== "undefined" && !!window.__QUARVO__;
}

function bridge(): Bridge {
  const b = typeof window !== "undefined" ? window.__QUARVO__ : undefined;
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

// Subscribes a handler to a named event. The answer can be called at once, before registration
// has finished: the listener is then removed as soon as it is registered. A registration that
// fails is ignored.
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  let stop: Unlisten | null = null;
  let cancelled = false;
  const registered = (u: Unlisten) => {
    if (cancelled) u();
    else stop = u;
  };
  try {
    const r = bridge().listen(event, handler as (payload: unknown) => void);
    if (typeof r === "function") registered(r);
    else Promise.resolve(r).then(registered, () => {});
  } catch {
    // no core to listen to: nothing will ever arrive
  }
  return () => {
    cancelled = true;
    if (stop) {
      const s = stop;
      stop = null;
      s();
    }
  };
}

// The shell's own operations that the page may use. Outside the shell there is no window, and
// the window operations do nothing.
const windowOp = <T>(op: string, fallback: T) => () =>
  hasShell() ? invoke<T>(`shell:window.${op}`) : Promise.resolve(fallback);

export const appWindow = {
  minimize: windowOp<null>("minimize", null),
  toggleMaximize: windowOp<null>("toggleMaximize", null),
  close: windowOp<null>("close", null),
  isMaximized: windowOp<boolean>("isMaximized", false),
  // Puts away the tooltip the window shows (what opened a dialog has one), until the pointer moves.
  hideTooltip: windowOp<null>("hideTooltip", null),
};

export const opener = {
  openUrl: (url: string) => invoke<null>("shell:opener.openUrl", { url }),
  revealItem: (path: string) => invoke<null>("shell:opener.revealItem", { path }),
};
