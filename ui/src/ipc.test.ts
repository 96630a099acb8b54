import { afterEach, describe, expect, it, vi } from "vitest";
import { appWindow, invoke, listen, opener } from "./ipc";

type Handler = (payload: unknown) => void;

function installBridge(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const listeners = new Map<string, Set<Handler>>();
  const bridge = {
    invoke: vi.fn(answer),
    listen: vi.fn((event: string, handler: Handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    }),
    emit: (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload)),
  };
  (globalThis as { window?: unknown }).window = { __QUARVO__: bridge };
  return bridge;
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("invoke", () => {
  it("sends the command with one argument object and resolves with the answer", async () => {
    const bridge = installBridge(async () => ({ version: "0.1.2" }));
    await expect(invoke("system_info")).resolves.toEqual({ version: "0.1.2" });
    expect(bridge.invoke).toHaveBeenCalledWith("system_info", {});
    await invoke("envs_get", { envId: "e1" });
    expect(bridge.invoke).toHaveBeenLastCalledWith("envs_get", { envId: "e1" });
  });

  it("rejects with the core's sentence", async () => {
    installBridge(() => Promise.reject("Command nope not found"));
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("rejects with a sentence when there is no core", async () => {
    (globalThis as { window?: unknown }).window = {};
    await expect(invoke("system_info")).rejects.toBe("Quarvo's core isn't reachable from this page.");
  });

  it("names the shell's own operations apart from the commands", async () => {
    const bridge = installBridge(async () => null);
    await appWindow.minimize();
    await opener.openUrl("https://example.org/");
    expect(bridge.invoke.mock.calls).toEqual([
      ["shell:window.minimize", {}],
      ["shell:opener.openUrl", { url: "https://example.org/" }],
    ]);
  });
});

describe("listen", () => {
  it("delivers events until unlistened", () => {
    const bridge = installBridge(async () => null);
    const seen: unknown[] = [];
    const stop = listen("ev:envsChanged", (p) => seen.push(p));
    bridge.emit("ev:envsChanged", null);
    stop();
    bridge.emit("ev:envsChanged", null);
    expect(seen).toEqual([null]);
  });
});
