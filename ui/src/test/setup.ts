import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete (window as { __QUARVO__?: unknown }).__QUARVO__;
  window.location.hash = "";
});
