import { describe, expect, it } from "vitest";
import { tabPath, tabState } from "./route";

describe("tab state in the address", () => {
  it.each([
    ["/env/a", { tab: "services", service: null }],
    ["/env/a?tab=logs", { tab: "logs", service: null }],
    ["/env/a?tab=bogus", { tab: "services", service: null }],
    ["/env/a?tab=config&service=s1%23ext", { tab: "config", service: "s1#ext" }],
  ])("%s", (path, state) => expect(tabState(path)).toEqual(state));

  it.each([
    ["/env/a?tab=logs", "services", undefined, "/env/a"],
    ["/env/a", "config", "s1#ext", "/env/a?tab=config&service=s1%23ext"],
    ["/env/a?tab=config&service=s1", "logs", undefined, "/env/a?tab=logs&service=s1"],
    ["/env/a?tab=config&service=s1", "config", "", "/env/a?tab=config"],
  ] as const)("%s to %s (%s) is %s", (from, tab, service, to) => expect(tabPath(from, tab, service)).toBe(to));
});
