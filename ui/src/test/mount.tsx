// Renders the whole interface against a fake core, with the stores loaded anew.
import { act, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { installFakeCore, settle, type FakeCore } from "./fakeCore";

export async function mountApp(setup: (core: FakeCore) => void = () => {}, { waitReady = true } = {}) {
  const core = installFakeCore();
  setup(core);
  vi.resetModules();
  const stores = {
    ...(await import("../stores/app")),
    ...(await import("../stores/ui")),
    ...(await import("../stores/toast")),
    ...(await import("../stores/terminal")),
    ...(await import("../stores/update")),
    ...(await import("../stores/contextMenu")),
  };
  const { default: Root } = await import("../shell/Root");
  const view = render(<Root />);
  if (waitReady) await act(() => settle(10));
  const emit = (event: string, payload: unknown) => act(() => core.emit(event, payload));
  return { core, view, stores, emit, screen };
}

export const flush = () => act(() => settle(10));
