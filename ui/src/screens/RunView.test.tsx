// The set-up run view against a fake core: the dialog follows the run's events, its log keeps
// its window, a failure shows its box and retries, a success its result card.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { BlueprintLogLine, BlueprintRun, BlueprintStep } from "../api/types";
import { flush, mountApp } from "../test/mount";

const STEPS: [string, string][] = [
  ["packages", "Install packages"],
  ["environment", "Create the environment"],
  ["database", "Create the database"],
];
const steps = (...states: BlueprintStep["status"][]): BlueprintStep[] => STEPS.map(([id, label], i) => ({ id, label, status: states[i] ?? "pending" }));
const run = (p: Partial<BlueprintRun> = {}): BlueprintRun => ({
  id: "r1", blueprint: "wordpress", name: "Press", status: "running", steps: steps("running"), startedAt: "2025-01-01T00:00:00.000Z", ...p,
});
const line = (ts: number, text: string, stream: BlueprintLogLine["stream"] = "stdout"): BlueprintLogLine => ({ runId: "r1", ts, stream, text, seq: ts });
const dialog = () => screen.getByRole("dialog");
const expandLog = () => fireEvent.click(within(dialog()).getByRole("button", { name: /^Log/ }));
const stepStatus = () => [...dialog().querySelectorAll("li[data-step]")].map((li) => `${li.getAttribute("data-step")}:${li.getAttribute("data-status")}`);

async function openRun(setup: Parameters<typeof mountApp>[0] = () => {}) {
  const app = await mountApp((c) => {
    c.answer("blueprints_runs", [run()]);
    c.answer("blueprints_logs", []);
    setup(c);
  });
  fireEvent.click(screen.getByText("Setting up Press (WordPress)"));
  await flush();
  return app;
}

describe("run dialog", () => {
  it("follows the steps as the run's events arrive, and the row's progress with it", async () => {
    const { emit } = await openRun();
    expect(dialog().querySelector("h2")!.textContent).toBe("Setting up Press (WordPress)");
    expect(stepStatus()).toEqual(["packages:running", "environment:pending", "database:pending"]);
    expect(within(dialog()).getAllByRole("img", { name: "Pending" })).toHaveLength(2);
    await emit("ev:blueprintRun", run({ steps: [{ ...steps("done")[0], detail: "PHP 8.2.27, Nginx 1.22.1 ready" }, ...steps("done", "running").slice(1)] }));
    expect(stepStatus()).toEqual(["packages:done", "environment:running", "database:pending"]);
    expect(within(dialog()).getByRole("img", { name: "Done" })).toBeTruthy();
    expect(screen.getByText("PHP 8.2.27, Nginx 1.22.1 ready").className).not.toContain("mono");
    expect(document.querySelector(".run-row")!.textContent).toContain("step 2 of 3 · Create the environment");
    expect(within(dialog()).getByRole("button", { name: "Close (setup continues in the background)" })).toBeTruthy();
  });

  it("keeps 2000 lines, counts them, draws the last 300 and shows the core's text as text", async () => {
    const { core, emit } = await openRun();
    const log = () => screen.getByTestId("run-log");
    expandLog();
    expect(log().textContent).toBe("No output yet.");
    act(() => {
      for (let i = 1; i <= 2500; i++) core.emit("ev:blueprintLog", line(i, `line ${i}`));
    });
    expect(within(dialog()).getByRole("button", { name: /Log/ }).textContent).toBe("Log2000");
    const drawn = log().querySelectorAll(".log-line");
    expect([drawn.length, drawn[0].textContent, drawn[299].textContent]).toEqual([300, "line 2201", "line 2500"]);
    await emit("ev:blueprintLog", line(2501, "<b>bold</b> & <script>x()</script>", "stderr"));
    expect(log().lastElementChild!.textContent).toBe("<b>bold</b> & <script>x()</script>");
    expect(log().querySelector("b, script")).toBeNull();
    expect(log().lastElementChild!.className).toContain("log-stderr");
  });

  it("shows a failure with the step's detail, opens its log, and retries from the failed step", async () => {
    const failed = run({
      status: "failed",
      error: "This step isn't available in this build yet.",
      steps: [{ ...steps("done")[0] }, { id: "environment", label: "Create the environment", status: "failed", detail: "This step isn't available in this build yet." }, steps()[2]],
    });
    const { core, emit } = await openRun((c) => c.answer("blueprints_retry", () => ({ ...failed, status: "running", steps: steps("done", "running") })));
    expect(screen.queryByTestId("run-log")).toBeNull();
    await emit("ev:blueprintRun", failed);
    expect(dialog().querySelector("h2")!.textContent).toBe("WordPress setup of Press failed");
    const box = within(dialog()).getByLabelText("Setup failed");
    expect(box.textContent).toBe('Setup stopped at "Create the environment".This step isn\'t available in this build yet.Fix the cause, then retry. Setup resumes from the failed step.');
    expect(dialog().querySelector('[data-step="environment"] .step-detail')!.className).toContain("err");
    expect(screen.getByTestId("run-log")).toBeTruthy();
    fireEvent.click(within(dialog()).getByRole("button", { name: "Retry" }));
    await flush();
    expect(core.callsOf("blueprints_retry")).toEqual([{ runId: "r1" }]);
    expect(stepStatus()).toEqual(["packages:done", "environment:running", "database:pending"]);
    expect(within(dialog()).queryByLabelText("Setup failed")).toBeNull();
  });

  it("a failed run without a failed step or error says so", async () => {
    const { emit } = await openRun();
    await emit("ev:blueprintRun", run({ status: "failed", steps: steps("done") }));
    expect(within(dialog()).getByLabelText("Setup failed").textContent).toContain("Setup stopped.Unknown error. Check the log below.");
  });

  it("ends with the result card: addresses open, secrets stay hidden until asked for", async () => {
    const { core, emit } = await openRun((c) => c.answer("shell:opener.openUrl", null));
    const result = { id: "wordpress", version: "6.7.1", siteUrl: "https://press.localhost:8443", adminUrl: "https://press.localhost:8443/wp-admin/", adminUser: "admin", adminPassword: "x".repeat(30), dbName: "press", dbUser: "press", dbPassword: "db-pw" };
    await emit("ev:blueprintRun", run({ status: "succeeded", envId: "e1", steps: steps("done", "done", "skipped"), result }));
    expect(dialog().querySelector("h2")!.textContent).toBe("Press is ready");
    expect(screen.getByText("WordPress 6.7.1 is installed and running")).toBeTruthy();
    expect(screen.getByText("press.localhost:8443/wp-admin/")).toBeTruthy();
    expect(within(dialog()).getByRole("img", { name: "Skipped" })).toBeTruthy();
    expect(dialog().textContent).not.toContain("x".repeat(30));
    const masked = [...dialog().querySelectorAll("[data-masked]")].map((e) => e.textContent);
    expect(masked).toEqual(["•".repeat(16), "•".repeat(8)]);
    fireEvent.click(within(dialog()).getByRole("button", { name: "Show admin password" }));
    expect(dialog().textContent).toContain("x".repeat(30));
    expect(within(dialog()).getByRole("button", { name: "Hide admin password" })).toBeTruthy();
    expect(document.querySelector(".run-row")).toBeNull();

    const footer = dialog().querySelector(".dialog-footer") as HTMLElement;
    fireEvent.click(within(dialog()).getByRole("button", { name: "Open admin" }));
    fireEvent.click(within(footer).getByRole("button", { name: "Open site" }));
    await flush();
    expect(core.callsOf("shell:opener.openUrl")).toEqual([{ url: "https://press.localhost:8443/wp-admin/" }, { url: "https://press.localhost:8443" }]);
    fireEvent.click(within(footer).getByRole("button", { name: "Go to environment" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(window.location.hash).toBe("#/env/e1");
  });

  it("an address the system can't open is told in the system's words, once; the environment's failure as the site's", async () => {
    const { stores, emit } = await openRun((c) => {
      c.answer("shell:opener.openUrl", (a: { url: string }) => Promise.reject(`Couldn't open ${a.url}: No application is registered as handling this file`));
      c.answer("envs_open_browser", () => Promise.reject("Environment not found: e1"));
    });
    const result = { id: "wordpress", version: "6.7.1", siteUrl: "", adminUrl: "https://press.localhost:8443/wp-admin/", dbName: "press", dbUser: "press", dbPassword: "db-pw" };
    await emit("ev:blueprintRun", run({ status: "succeeded", envId: "e1", steps: steps("done", "done", "done"), result }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Open admin" }));
    await flush();
    // No site address in the result: the footer opens the environment's.
    fireEvent.click(within(dialog().querySelector(".dialog-footer") as HTMLElement).getByRole("button", { name: "Open site" }));
    await flush();
    expect(stores.toastStore.getState().toasts.map((t) => t.msg)).toEqual([
      "Couldn't open https://press.localhost:8443/wp-admin/: No application is registered as handling this file",
      "Couldn't open the site: Environment not found: e1",
    ]);
  });

  it("after a reload fetches the run's earlier lines when it opens", async () => {
    await openRun((c) => c.answer("blueprints_logs", [line(1, "Downloading wp-cli.phar", "system"), line(2, "saved")]));
    expandLog();
    expect([...screen.getByTestId("run-log").querySelectorAll(".log-line")].map((l) => l.textContent)).toEqual(["Downloading wp-cli.phar", "saved"]);
    expect(screen.getByTestId("run-log").firstElementChild!.className).toContain("log-system");
  });
});

describe("environment run banner", () => {
  it("shows the newest running or failed run of its environment, dismissed or not", async () => {
    const { stores, emit } = await mountApp((c) => c.answer("blueprints_runs", [run({ envId: "e1", status: "failed", steps: steps("done", "failed") })]));
    const { EnvRunBanner } = await import("./RunView");
    const { container } = render(<EnvRunBanner envId="e1" />);
    const banner = () => container.querySelector(".run-banner") as HTMLElement | null;
    expect(banner()!.textContent).toContain("Setup of Press (WordPress) failed · Create the environment");
    act(() => stores.runProgressStore.getState().dismiss("r1"));
    expect(banner()).toBeTruthy();
    expect(document.querySelector(".run-row")).toBeNull();
    fireEvent.click(within(banner()!).getByRole("button", { name: "Show progress" }));
    expect(stores.runProgressStore.getState().runId).toBe("r1");
    await emit("ev:blueprintRun", run({ envId: "e1", status: "succeeded", steps: steps("done", "done", "done") }));
    expect(banner()).toBeNull();
  });
});
