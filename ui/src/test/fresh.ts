// Loads the stores anew, so that each test gets its own page-wide subscriptions.
import { vi } from "vitest";

export async function freshStores() {
  vi.resetModules();
  const app = await import("../stores/app");
  const update = await import("../stores/update");
  const ui = await import("../stores/ui");
  const toast = await import("../stores/toast");
  const tools = await import("../stores/tools");
  const terminal = await import("../stores/terminal");
  return { ...app, ...update, ...ui, ...toast, ...tools, ...terminal };
}
