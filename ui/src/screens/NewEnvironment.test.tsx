// The new-environment dialog's blueprint flow against a fake core: the form, what it sends, and
// the run it turns into.
import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { BlueprintDef, CatalogEntry } from "../api/types";
import { flush, mountApp } from "../test/mount";

const entry = (id: string, kind: CatalogEntry["kind"], version: string, name: string): CatalogEntry => ({
  id, kind, name, version, description: "", binPath: "", source: "builtin", isServer: true,
});
const CATALOG = [entry("php-8.2", "php", "8.2.27", "PHP"), entry("php-7.3", "php", "7.3.33", "PHP"), entry("nginx-1", "nginx", "1.27.3", "Nginx"), entry("apache-2", "apache", "2.4.62", "Apache"), entry("mariadb-11", "mysql", "11.4.4", "MariaDB")];
const BLUEPRINTS: BlueprintDef[] = [
  { id: "wordpress", name: "WordPress", description: "WordPress with WP-CLI.", icon: "Newspaper", phpMin: "7.4", phpMax: null, databases: ["mysql"], needsAdmin: true, versions: [{ value: "latest", label: "Latest (6.7.1)" }, { value: "6.6.2", label: "6.6.2" }] },
  { id: "laravel", name: "Laravel", description: "Fresh Laravel app.", icon: "Flame", phpMin: "8.2", phpMax: null, databases: ["mysql", "postgres"], needsAdmin: false, versions: [{ value: "12.x", label: "12.x" }] },
];
const STARTED = {
  id: "run-1", blueprint: "wordpress", name: "My Blog", status: "running", startedAt: "2025-01-01T00:00:00.000Z",
  steps: [{ id: "packages", label: "Install packages", status: "running" }, { id: "environment", label: "Create the environment", status: "pending" }],
};

async function openWizard(setup: Parameters<typeof mountApp>[0] = () => {}) {
  const app = await mountApp((c) => {
    c.answer("packages_catalog", CATALOG);
    c.answer("packages_installed", [{ catalogId: "php-8.2", version: "8.2.27", dir: "/p", installedAt: "" }]);
    c.answer("blueprints_list", BLUEPRINTS);
    c.answer("blueprints_logs", []);
    setup(c);
  });
  fireEvent.click(screen.getAllByRole("button", { name: "New environment" })[0]);
  const dialog = screen.getByRole("dialog");
  const primary = () => dialog.querySelector(".dialog-footer .btn-primary") as HTMLButtonElement;
  return { ...app, dialog, primary };
}

describe("new environment: blueprint flow", () => {
  it("sets up WordPress from the form and turns into the run's view", async () => {
    const { core, dialog, primary, emit } = await openWizard((c) => c.answer("blueprints_create", STARTED));
    fireEvent.click(within(dialog).getByRole("button", { name: /WordPress/ }));
    expect([...dialog.querySelectorAll("nav[aria-label=Steps] button")].map((b) => b.textContent)).toEqual(["1Blueprint", "2Server", "3Site"]);
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "My Blog" } });
    expect(dialog.textContent).toContain("my-blog.localhost");
    fireEvent.change(within(dialog).getByLabelText("WordPress version"), { target: { value: "6.6.2" } });
    fireEvent.click(primary());

    expect(dialog.textContent).toContain("WordPress needs PHP 7.4 or newer.");
    const php = within(dialog).getByLabelText("PHP") as HTMLSelectElement;
    expect([...php.options].map((o) => o.textContent)).toEqual(["PHP 8.2.27"]);
    expect((within(dialog).getByLabelText("Web server") as HTMLSelectElement).selectedOptions[0].textContent).toBe("Nginx 1.27.3 — not installed, installs automatically");
    fireEvent.click(within(dialog).getByRole("tab", { name: "Apache" }));
    expect(dialog.textContent).toContain("WordPress permalinks use .htaccess.");
    expect(dialog.textContent).toContain("Setup downloads Apache 2.4.62, MariaDB 11.4.4 first.");
    fireEvent.click(primary());

    const password = within(dialog).getByLabelText("Password") as HTMLInputElement;
    expect(password.type).toBe("password");
    expect(password.value).toHaveLength(20);
    expect((within(dialog).getByLabelText("Email") as HTMLInputElement).value).toBe("admin@my-blog.localhost");
    fireEvent.change(password, { target: { value: "short12" } });
    expect(dialog.textContent).toContain("Use at least 8 characters.");
    expect(primary().textContent).toBe("Create WordPress site");
    expect(primary().disabled).toBe(true);
    fireEvent.change(password, { target: { value: "long-enough-1" } });
    fireEvent.click(primary());
    await flush();

    expect(core.callsOf("blueprints_create")).toEqual([
      {
        input: {
          blueprint: "wordpress", name: "My Blog", version: "6.6.2", phpCatalogId: "php-8.2", webCatalogId: "apache-2", dbCatalogId: "mariadb-11",
          siteTitle: "My Blog", adminUser: "admin", adminEmail: "admin@my-blog.localhost", adminPassword: "long-enough-1",
        },
      },
    ]);
    const view = screen.getByRole("dialog");
    expect(view.querySelector("h2")!.textContent).toBe("Setting up My Blog (WordPress)");
    expect(view.querySelector('[data-step="packages"]')!.getAttribute("data-status")).toBe("running");
    await emit("ev:blueprintRun", { ...STARTED, status: "failed", error: "Cannot reach the database.", steps: [{ ...STARTED.steps[0], status: "done" }, { ...STARTED.steps[1], status: "failed" }] });
    expect(view.querySelector("h2")!.textContent).toBe("WordPress setup of My Blog failed");
    fireEvent.click(within(view.querySelector(".dialog-footer") as HTMLElement).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector(".run-row")!.textContent).toContain("Setup of My Blog (WordPress) failed");
  });

  it("Laravel ends on a summary and asks for no admin account; a refusal keeps the wizard", async () => {
    const { core, dialog, primary } = await openWizard((c) => c.answer("blueprints_create", () => Promise.reject("The folder is not empty.")));
    fireEvent.click(within(dialog).getByRole("button", { name: /Laravel/ }));
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "Shop" } });
    fireEvent.click(primary());
    expect(within(dialog).getAllByRole("tab").map((t) => t.textContent)).toEqual(["Nginx", "Apache", "MariaDB", "PostgreSQL"]);
    fireEvent.click(primary());
    expect(dialog.textContent).toContain("Quarvo creates the environment with Nginx and PHP, the database and a fresh Laravel project with its .env configured.");
    fireEvent.click(primary());
    await flush();
    expect(Object.keys(core.callsOf("blueprints_create")[0].input as object)).toEqual(["blueprint", "name", "version", "phpCatalogId", "webCatalogId", "dbCatalogId"]);
    expect(screen.getByText("Couldn't start Laravel setup: The folder is not empty.")).toBeTruthy();
    expect(primary().textContent).toBe("Create Laravel site");
  });

  it("Back on the first step returns to the stack flow and keeps the form", async () => {
    const { dialog, primary } = await openWizard();
    const placeholder = () => (within(dialog).getByLabelText("Name") as HTMLInputElement).placeholder;
    expect(placeholder()).toBe("my-app");
    fireEvent.click(within(dialog).getByRole("button", { name: /WordPress/ }));
    expect(placeholder()).toBe("blog");
    fireEvent.change(within(dialog).getByLabelText("WordPress version"), { target: { value: "6.6.2" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Back" }));
    expect(within(dialog).getByRole("radiogroup", { name: "Template" })).toBeTruthy();
    expect(placeholder()).toBe("my-app");
    expect(primary().textContent).toBe("Next");
    fireEvent.click(within(dialog).getByRole("button", { name: /WordPress/ }));
    expect((within(dialog).getByLabelText("WordPress version") as HTMLSelectElement).value).toBe("6.6.2");
    fireEvent.click(within(dialog).getByRole("button", { name: "Change" }));
    fireEvent.click(within(dialog).getByRole("button", { name: /Laravel/ }));
    expect((within(dialog).getByLabelText("Laravel version") as HTMLSelectElement).value).toBe("12.x");
  });

  it("without a fitting PHP the Server step warns and links to the packages page", async () => {
    const { dialog, primary } = await openWizard((c) => c.answer("packages_catalog", CATALOG.filter((e) => e.id !== "php-8.2")));
    fireEvent.click(within(dialog).getByRole("button", { name: /Laravel/ }));
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "Shop" } });
    fireEvent.click(primary());
    expect(dialog.textContent).toContain("No PHP version in the package list fits Laravel (PHP 8.2 or newer).");
    expect(primary().disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole("button", { name: "Add package" }));
    expect(dialog.isConnected).toBe(false);
    // The packages page takes the request: its add-package dialog opens for PHP.
    expect(window.location.hash).toBe("#/packages?p=php");
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});
