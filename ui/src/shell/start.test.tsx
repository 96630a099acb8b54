import { act, screen } from "@testing-library/react";
import type { Root as ReactRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { environment, installFakeCore, service, settle, SETTINGS, type FakeCore } from "../test/fakeCore";

const FIRST_SCREEN = [
  "envs_list", "packages_catalog", "packages_installed", "templates_list", "services_statuses", "system_get_settings",
  "system_info", "blueprints_list", "blueprints_runs", "tools_phpmyadmin_status", "tools_mail_status", "system_https_status",
];
const shop = environment("e1", "Shop", [service("e1", "s1", "web", 8000)]);

let core: FakeCore;
let container: HTMLDivElement;
let root: ReactRoot | undefined;

beforeEach(() => {
  core = installFakeCore();
  container = document.body.appendChild(document.createElement("div"));
  vi.resetModules();
});
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  container.remove();
  vi.useRealTimers();
});

// Starts the page as main.tsx does, with the stores loaded anew.
async function start() {
  const { startPage } = await import("./start");
  const started = startPage(container).then((r) => (root = r));
  return { started };
}

describe("the page's start", () => {
  it("asks for the whole first screen at once and renders once, with the data", async () => {
    let release!: () => void;
    core.answer("envs_list", () => new Promise((resolve) => (release = () => resolve([shop]))));
    const { started } = await start();
    await act(() => settle(10));
    expect(core.calls.map((c) => c.cmd).sort()).toEqual([...FIRST_SCREEN].sort());
    expect(container.childElementCount).toBe(0);
    await act(async () => {
      release();
      await started;
      await settle(10);
    });
    expect(screen.getByRole("heading", { name: /Environments/ })).toBeTruthy();
    expect(screen.getAllByText("Shop").length).toBeGreaterThan(0);
    expect(container.querySelector(".content .spinner")).toBeNull();
    expect(core.callsOf("envs_list")).toHaveLength(1);
  });

  // Listing the catalogue asks the system's own programs their versions, which a busy machine
  // may take seconds over: the overview is painted without it, the first-run screen (which
  // offers the catalogue's builds) once it has come.
  it("paints the overview before the catalogue comes, and the first-run screen once it has", async () => {
    const catalogue: Array<() => void> = [];
    core.answer("envs_list", [shop]);
    core.answer("packages_catalog", () => new Promise((resolve) => catalogue.push(() => resolve([]))));
    const { started } = await start();
    await act(async () => {
      await started;
      await settle(10);
    });
    expect(screen.getAllByText("Shop").length).toBeGreaterThan(0);
    expect(container.querySelector(".content .spinner")).toBeNull();

    act(() => root?.unmount());
    root = undefined;
    container.replaceChildren();
    vi.resetModules();
    core.answer("system_get_settings", { ...SETTINGS, setupDone: false });
    const second = await start();
    await act(async () => {
      await second.started;
      await settle(10);
    });
    expect(container.querySelector(".first-run-area .spinner")).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Choose what to install" })).toBeNull();
    await act(async () => {
      for (const answer of catalogue) answer();
      await settle(10);
    });
    expect(screen.getByRole("heading", { name: "Choose what to install" })).toBeTruthy();
    expect(container.querySelector(".first-run-area .spinner")).toBeNull();
  });

  it("renders the frame and its spinner when the core doesn't answer in time", async () => {
    vi.useFakeTimers();
    core.answer("envs_list", () => new Promise(() => {}));
    const { FIRST_RENDER_WAIT_MS } = await import("./start");
    await start();
    await act(() => vi.advanceTimersByTimeAsync(FIRST_RENDER_WAIT_MS - 1));
    expect(container.childElementCount).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(container.querySelector(".content .spinner")).toBeTruthy();
    expect(screen.getByRole("navigation", { name: "Sidebar" })).toBeTruthy();
    expect(core.callsOf("envs_list")).toHaveLength(1);
  });

  it("renders at once when the first load fails, shows why and doesn't ask again", async () => {
    vi.useFakeTimers();
    core.answer("services_statuses", () => Promise.reject("services_statuses isn't available in this build yet."));
    const { started } = await start();
    await act(async () => {
      await started;
      await vi.advanceTimersByTimeAsync(0);
    });
    // (React's development build runs the root's mount effect twice, hence possibly two toasts.)
    expect(screen.getAllByRole("alert")[0].textContent).toContain("services_statuses isn't available in this build yet.");
    expect(container.querySelector(".content .spinner")).toBeTruthy();
    expect(core.callsOf("services_statuses")).toHaveLength(1);
  });
});
