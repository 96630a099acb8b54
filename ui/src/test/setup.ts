import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// jsdom draws nothing, so terminals get a widget that records instead of xterm.js.
vi.mock("../screens/xtermWidget", () => import("./fakeWidget"));

afterEach(() => {
  cleanup();
  delete (window as { __QUARVO__?: unknown }).__QUARVO__;
  window.location.hash = "";
});
