import { describe, expect, it, vi } from "vitest";
import { appWindow, invoke, listen, opener } from "./ipc";
import { installFakeCore, settle } from "./test/fakeCore";

describe("invoke", () => {
  it("sends the command with one argument object and resolves with the answer", async () => {
    const core = installFakeCore();
    core.answer("envs_get", (a: Record<string, unknown>) => ({ id: a.envId }));
    await expect(invoke("system_info")).resolves.toMatchObject({ version: "0.1.2" });
    await expect(invoke("envs_get", { envId: "e1" })).resolves.toEqual({ id: "e1" });
    expect(core.calls).toEqual([
      { cmd: "system_info", args: {} },
      { cmd: "envs_get", args: { envId: "e1" } },
    ]);
  });

  it("rejects with the core's sentence", async () => {
    installFakeCore();
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("rejects with a sentence when there is no core", async () => {
    await expect(invoke("system_info")).rejects.toBe("Quarvo's core isn't reachable from this page.");
  });

  it("names the shell's own operations apart from the commands", async () => {
    const core = installFakeCore();
    core.answer("shell:window.minimize", null);
    core.answer("shell:opener.openUrl", null);
    await appWindow.minimize();
    await opener.openUrl("https://example.org/");
    expect(core.calls).toEqual([
      { cmd: "shell:window.minimize", args: {} },
      { cmd: "shell:opener.openUrl", args: { url: "https://example.org/" } },
    ]);
  });

  it("window operations do nothing outside the shell", async () => {
    await expect(appWindow.isMaximized()).resolves.toBe(false);
    await expect(appWindow.close()).resolves.toBeNull();
  });
});

describe("listen", () => {
  it("delivers events until unlistened", () => {
    const core = installFakeCore();
    const seen: unknown[] = [];
    const stop = listen("ev:envsChanged", (p) => seen.push(p));
    core.emit("ev:envsChanged", null);
    stop();
    core.emit("ev:envsChanged", null);
    expect(seen).toEqual([null]);
  });

  it("removes a listener unlistened before its registration finished", async () => {
    let finish!: (u: () => void) => void;
    const removed = vi.fn();
    const handler = vi.fn();
    Object.defineProperty(window, "__QUARVO__", {
      configurable: true,
      value: {
        invoke: () => Promise.resolve(null),
        listen: () => new Promise<() => void>((r) => (finish = r)),
      },
    });
    const stop = listen("ev:serviceStatus", handler);
    stop();
    expect(removed).not.toHaveBeenCalled();
    finish(removed);
    await settle();
    expect(removed).toHaveBeenCalledOnce();
  });

  it("ignores a registration that fails", async () => {
    Object.defineProperty(window, "__QUARVO__", {
      configurable: true,
      value: { invoke: () => Promise.resolve(null), listen: () => Promise.reject(new Error("no")) },
    });
    const stop = listen("ev:serviceStatus", () => {});
    await settle();
    expect(() => stop()).not.toThrow();
  });
});
