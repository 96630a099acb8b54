// The pages against a fake core: what they send, what they show of the answers and events.
import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { CatalogEntry } from "../api/types";
import { environment, service, SETTINGS, SYSTEM } from "../test/fakeCore";
import { flush, mountApp } from "../test/mount";

const entry = (id: string, kind: CatalogEntry["kind"], version: string, extra: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id, kind, name: extra.name ?? kind.toUpperCase(), version, description: "", binPath: "", source: "builtin", isServer: true, ...extra,
});
const CATALOG = [entry("php-8.3", "php", "8.3.14", { name: "PHP" }), entry("php-8.2", "php", "8.2.27", { name: "PHP" }), entry("nginx-1", "nginx", "1.27.3", { name: "Nginx" })];
// Routes change on hashchange, which jsdom fires after a task.
async function goTo(hash: string) {
  window.location.hash = hash;
  await act(() => new Promise((r) => setTimeout(r, 0)));
  await flush();
}
const row = (id: string) => document.querySelector(`tr[data-catalog-id="${id}"]`) as HTMLElement;

describe("packages page", () => {
  it("installs a version with its progress, then reads the installed list again", async () => {
    let finish!: (v: unknown) => void;
    const { core, emit } = await mountApp((c) => {
      c.answer("packages_catalog", CATALOG);
      c.answer("packages_installed", []);
      c.answer("packages_install", () => new Promise((r) => (finish = r)));
    });
    await goTo("#/packages?p=php");
    expect(row("php-8.3").textContent).toMatch(/8\.3\.14\s*latest.*Built-in.*Not installed/);
    fireEvent.click(within(row("php-8.3")).getByRole("button", { name: "Install" }));
    await flush();
    expect(core.callsOf("packages_install")).toEqual([{ catalogId: "php-8.3" }]);
    expect(row("php-8.3").textContent).toContain("…");
    emit("ev:installProgress", { catalogId: "php-8.3", phase: "downloading", received: 300, total: 1200 });
    expect(within(row("php-8.3")).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");
    expect(row("php-8.3").textContent).toContain("25%Downloading");
    core.answer("packages_installed", [{ catalogId: "php-8.3", version: "8.3.14", dir: "/d/php-8.3", installedAt: "" }]);
    emit("ev:installProgress", { catalogId: "php-8.3", phase: "done", received: 0, total: 0 });
    expect(row("php-8.3").textContent).toContain("Finishing");
    await act(async () => finish({}));
    await flush();
    expect(row("php-8.3").textContent).toContain("Installed");
    expect(screen.getByText("Installed PHP 8.3.14")).toBeTruthy();
    expect(screen.getByText("1 of 2 versions installed")).toBeTruthy();
  });

  // Two builds of one version, the system's and a folder's: the header and the Installed tab
  // count the same packages, and the product's line tells the builds apart.
  it("the header and the Installed tab agree; two builds of a version are told apart", async () => {
    await mountApp((c) => {
      c.answer("packages_catalog", [
        ...CATALOG,
        entry("python-3.11-system", "python", "3.11.2", { name: "Python", source: "system" }),
        entry("python-3.11.2", "python", "3.11.2", { name: "Python", source: "local" }),
      ]);
      c.answer("packages_installed", [
        { catalogId: "python-3.11-system", version: "3.11.2", dir: "/d/python-3.11-system", installedAt: "" },
        { catalogId: "python-3.11.2", version: "3.11.2", dir: "/opt/python", installedAt: "" },
        { catalogId: "nginx-1", version: "1.27.3", dir: "/d/nginx-1", installedAt: "" },
      ]);
    });
    await goTo("#/packages?p=python");
    expect(document.querySelector(".page-meta")!.textContent).toMatch(/^2 installed · /);
    const tab = screen.getByRole("tab", { name: /Installed/ });
    expect(tab.querySelector(".tab-count")!.textContent).toBe("2");
    expect(document.querySelector('.product-item[data-key="python"]')!.textContent).toContain("3.11.2 (this system) · 3.11.2 (local folder)");
  });

  it("a failed install keeps the core's sentence and offers Retry; a vc error offers the runtime", async () => {
    const { core } = await mountApp((c) => {
      c.answer("packages_catalog", CATALOG);
      c.answer("packages_installed", []);
      c.answer("packages_install", () => Promise.reject("Download failed: missing vcruntime140.dll"));
    });
    await goTo("#/packages");
    fireEvent.click(within(row("php-8.3")).getByRole("button", { name: "Install" }));
    await flush();
    expect(row("php-8.3").textContent).toContain("Download failed: missing vcruntime140.dll");
    expect(within(row("php-8.3")).getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(within(row("php-8.3")).getByRole("button", { name: "Get the VC++ runtime" })).toBeTruthy();
    expect(screen.getByText("Couldn't install PHP 8.3.14: Download failed: missing vcruntime140.dll")).toBeTruthy();
    expect(core.callsOf("packages_installed").length).toBeGreaterThanOrEqual(2);
  });

  it("removing a used local version is refused in the dialog; uninstalling warns and goes ahead", async () => {
    const local = entry("php-8.2.0", "php", "8.2.0", { name: "PHP", source: "local" });
    const env = environment("e1", "Shop", [{ ...service("e1", "s1", "php", null, "php"), catalogId: "php-8.2.0" }, { ...service("e1", "s2", "web", 8080, "nginx"), catalogId: "nginx-1" }]);
    const { core } = await mountApp((c) => {
      c.answer("packages_catalog", [...CATALOG, local]);
      c.answer("envs_list", [env]);
      c.answer("packages_installed", [
        { catalogId: "php-8.2.0", version: "8.2.0", dir: "/srv/php", installedAt: "" },
        { catalogId: "nginx-1", version: "1.27.3", dir: "/d/nginx-1", installedAt: "" },
      ]);
      c.answer("packages_uninstall", null);
    });
    await goTo("#/packages?p=php");
    fireEvent.click(within(row("php-8.2.0")).getByRole("button", { name: "Remove" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Remove PHP 8.2.0? Quarvo stops using this folder. The folder itself isn't deleted.");
    expect(dialog.textContent).toContain("Used by these services. Change them to another version first:Shop · php");
    expect((within(dialog).getByRole("button", { name: "Remove" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));

    await goTo("#/packages?p=nginx");
    fireEvent.click(within(row("nginx-1")).getByRole("button", { name: "Uninstall" }));
    expect(screen.getByRole("dialog").textContent).toContain("They won't start until it's installed again:Shop · web");
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Uninstall" }));
    await flush();
    expect(core.callsOf("packages_uninstall")).toEqual([{ catalogId: "nginx-1" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("Uninstalled Nginx 1.27.3")).toBeTruthy();
  });

  it("the add parameter opens the dialog for its kind and leaves the address", async () => {
    await mountApp((c) => c.answer("packages_catalog", CATALOG));
    await goTo("#/packages?p=php&add=postgres");
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("tab", { name: "Download URL" }).getAttribute("aria-selected")).toBe("true");
    expect((within(dialog).getByLabelText("Name") as HTMLInputElement).value).toBe("PostgreSQL");
    expect((within(dialog).getByLabelText("Executable") as HTMLInputElement).value).toBe("bin/postgres.exe");
    expect((within(dialog).getByLabelText("Default port") as HTMLInputElement).placeholder).toBe("5432");
    expect(window.location.hash).toBe("#/packages?p=php");
  });
});

describe("add-package dialog", () => {
  it("drops a release list that answers after the kind changed, and adds the chosen release", async () => {
    const answers: Record<string, (v: unknown) => void> = {};
    const { core } = await mountApp((c) => {
      c.answer("packages_catalog", CATALOG);
      c.answer("packages_releases", (a: { kind: string }) => new Promise((r) => (answers[a.kind] = r)));
      c.answer("packages_add_release", { ...entry("node-22.1.0", "node", "22.1.0", { name: "Node.js", source: "release" }) });
      c.answer("packages_install", () => new Promise(() => {}));
    });
    await goTo("#/packages");
    fireEvent.click(screen.getAllByRole("button", { name: "Add package" })[0]);
    await flush();
    const dialog = screen.getByRole("dialog");
    fireEvent.change(within(dialog).getByLabelText("Package"), { target: { value: "node" } });
    await flush();
    await act(async () => answers.php([{ version: "8.4.1", inCatalog: false }]));
    expect(dialog.textContent).toContain("Loading Node.js releases…");
    await act(async () => answers.node([{ version: "22.1.0", label: "LTS", inCatalog: false }, { version: "20.0.0", inCatalog: true }]));
    expect(within(dialog).getByRole("option", { name: /20\.0\.0/ }).textContent).toContain("Already in list");
    fireEvent.click(within(dialog).getByRole("option", { name: /20\.0\.0/ }));
    expect((within(dialog).getByRole("button", { name: "Add and install" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole("option", { name: /22\.1\.0/ }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Add and install" }));
    await flush();
    expect(core.callsOf("packages_add_release")).toEqual([{ kind: "node", version: "22.1.0" }]);
    expect(core.callsOf("packages_install")).toEqual([{ catalogId: "node-22.1.0" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("Added Node.js 22.1.0. Installing…")).toBeTruthy();
  });

  it("shows the core's refusal in the box and keeps the fields", async () => {
    await mountApp((c) => {
      c.answer("packages_catalog", CATALOG);
      c.answer("packages_releases", []);
      c.answer("packages_add_custom", () => Promise.reject("Only .zip and .tar.gz downloads are supported."));
    });
    await goTo("#/packages");
    fireEvent.click(screen.getAllByRole("button", { name: "Add package" })[0]);
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("tab", { name: "Download URL" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Add and install" }));
    expect(dialog.textContent).toContain("Enter a version");
    fireEvent.change(within(dialog).getByLabelText("Version"), { target: { value: "7.4.33" } });
    fireEvent.change(within(dialog).getByLabelText("Download URL"), { target: { value: "https://x.test/php.tgz" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Add and install" }));
    await flush();
    expect(dialog.textContent).toContain("Couldn't add package: Only .zip and .tar.gz downloads are supported.");
    expect((within(dialog).getByLabelText("Version") as HTMLInputElement).value).toBe("7.4.33");
  });
});

describe("settings page", () => {
  it("refuses a low proxy port and saves a good one with Enter", async () => {
    const { core } = await mountApp((c) => {
      c.answer("terminal_shells", []);
      c.answer("system_set_settings", (a: { patch: object }) => ({ ...SETTINGS, ...a.patch }));
    });
    await goTo("#/settings");
    const field = screen.getByLabelText("Proxy port") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "80" } });
    expect(screen.getByText("Use a port between 1024 and 65535.")).toBeTruthy();
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.change(field, { target: { value: "9090" } });
    expect(screen.getByText("Environments are served at <slug>.localhost:9090. Applies as soon as you save.")).toBeTruthy();
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(core.callsOf("system_set_settings")).toEqual([{ patch: { proxyPort: 9090 } }]);
    expect(field.value).toBe("9090");
    expect(screen.getByText("Settings saved")).toBeTruthy();
  });

  it("shows the new proxy port everywhere as soon as it is saved", async () => {
    const { core } = await mountApp((c) => {
      c.answer("terminal_shells", []);
      c.answer("envs_list", [environment("e1", "Shop", [service("e1", "s1", "web", 3000)])]);
      c.answer("system_set_settings", (a: { patch: object }) => {
        // The core answers once the listener has moved.
        c.answer("system_info", { ...SYSTEM, proxyPort: 9090 });
        return { ...SETTINGS, ...a.patch };
      });
    });
    await goTo("#/settings");
    const statusBar = () => document.querySelector(".statusbar")?.textContent ?? "";
    expect(statusBar()).toContain("Proxy :8080");
    const field = screen.getByLabelText("Proxy port") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "9090" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(core.callsOf("system_set_settings")).toEqual([{ patch: { proxyPort: 9090 } }]);
    expect(statusBar()).toContain("Proxy :9090");
    expect(screen.getByText("Running on :9090")).toBeTruthy();
    await goTo("#/env/e1");
    // The address shows its host and port apart (the host gives way first when short of room).
    expect([...document.querySelectorAll(".url-address")].map((a) => a.textContent)).toContain("shop.localhost:9090");
    expect(document.body.textContent).not.toContain(":8080");
  });

  it("lists a missing current shell as not installed and saves a choice at once", async () => {
    const { core } = await mountApp((c) => {
      c.answer("system_get_settings", { ...SETTINGS, terminalShell: "gitbash" });
      c.answer("terminal_shells", [
        { id: "gitbash", label: "Git Bash", available: false, path: null },
        { id: "powershell", label: "PowerShell", available: false, path: null },
        { id: "cmd", label: "Shell", available: true, path: "/bin/bash" },
      ]);
      c.answer("system_set_settings", (a: { patch: object }) => ({ ...SETTINGS, ...a.patch }));
    });
    await goTo("#/settings");
    const select = within(screen.getByRole("region", { name: "Terminal" })).getByRole("combobox") as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(["Automatic", "Git Bash (not installed)", "Shell"]);
    // Without PowerShell, Automatic falls to the user's shell, by the core's name for it.
    expect(screen.getByText("Git Bash is not installed, so Automatic uses Shell. New terminals pick up a change.")).toBeTruthy();
    fireEvent.change(select, { target: { value: "cmd" } });
    await flush();
    expect(core.callsOf("system_set_settings")).toEqual([{ patch: { terminalShell: "cmd" } }]);
  });

  it("shows the authority's rows once HTTPS is on, and refuses the proxy's port", async () => {
    await mountApp((c) => {
      c.answer("terminal_shells", []);
      c.answer("system_get_settings", { ...SETTINGS, httpsEnabled: true, httpsPort: 443 });
      c.answer("system_https_status", { enabled: true, port: 443, running: true, caInstalled: false, caSubject: "Quarvo Local CA", caPath: "/d/ca.pem", caExpires: "2035-01-02T00:00:00Z" });
    });
    await goTo("#/settings");
    const https = screen.getByRole("region", { name: "HTTPS" });
    expect(https.textContent).toContain("On · https://<slug>.localhost");
    expect(https.textContent).toContain("Not in your Windows certificates, so browsers will warn. Turn HTTPS off and on again to reinstall it.");
    expect(within(https).getByRole("button", { name: "Copy path: /d/ca.pem" })).toBeTruthy();
    fireEvent.change(within(https).getByLabelText("HTTPS port"), { target: { value: "8080" } });
    expect(https.textContent).toContain("The proxy already uses port 8080. Pick a different port.");
    expect((within(https).getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("takes the HTTPS port before HTTPS is on, so that the first listener gets it", async () => {
    const { core } = await mountApp((c) => {
      c.answer("terminal_shells", []);
      c.answer("system_https_status", { enabled: false, port: 8443, running: false, caInstalled: false });
      c.answer("system_set_settings", (a: { patch: object }) => ({ ...SETTINGS, ...a.patch }));
    });
    await goTo("#/settings");
    const https = screen.getByRole("region", { name: "HTTPS" });
    expect(within(https).getByRole("button", { name: "Enable HTTPS" })).toBeTruthy();
    expect(within(https).queryByRole("button", { name: "Turn off HTTPS" })).toBeNull();
    const field = within(https).getByLabelText("HTTPS port") as HTMLInputElement;
    expect(field.value).toBe("8443");
    fireEvent.change(field, { target: { value: "9443" } });
    expect(https.textContent).toContain("Once HTTPS is on, environments are served at https://<slug>.localhost:9443.");
    fireEvent.click(within(https).getByRole("button", { name: "Save" }));
    await flush();
    expect(core.callsOf("system_set_settings")).toEqual([{ patch: { httpsPort: 9443 } }]);
    expect(core.callsOf("system_enable_https")).toEqual([]);
  });
});

describe("first run", () => {
  it("installs the list one by one, goes on after a failure and offers the retry", async () => {
    const catalog = [entry("php-8.3", "php", "8.3.14"), entry("maria-11", "mysql", "11.4.3"), entry("nginx-1", "nginx", "1.27"), entry("pma-5", "phpmyadmin", "5.2"), entry("mailpit-1", "mailpit", "1.21"), entry("node-22", "node", "22.1")];
    const { core } = await mountApp((c) => {
      c.answer("system_get_settings", { ...SETTINGS, setupDone: false });
      c.answer("packages_catalog", catalog);
      c.answer("packages_installed", []);
      c.answer("packages_install", (a: { catalogId: string }) => (a.catalogId === "nginx-1" ? Promise.reject("Download failed: timed out") : {}));
    });
    const primary = () => document.querySelector(".first-run-footer .btn-primary") as HTMLButtonElement;
    expect(primary().textContent).toBe("Install 5 packages");
    fireEvent.click(primary());
    await flush();
    await flush();
    expect(core.callsOf("packages_install").map((a) => a.catalogId)).toEqual(["php-8.3", "maria-11", "nginx-1", "mailpit-1", "pma-5"]);
    expect(screen.getByText("Some packages failed. You can retry, or install them later from Packages.")).toBeTruthy();
    expect(primary().textContent).toBe("Retry 1 failed");
    expect(screen.getByText("Download failed: timed out")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Open Quarvo anyway" })).toBeTruthy();
  });
});

describe("new environment", () => {
  it("creates from the chosen template with the rows' packages and the variables", async () => {
    const tpl = { id: "php-nginx", name: "PHP + Nginx", description: "", icon: "Server", services: [{ kind: "nginx", name: "web", web: { upstream: "php", docRoot: "public" } }, { kind: "php", name: "php", catalogId: "php-8.3" }] };
    const created = environment("e9", "My Shop");
    const { core } = await mountApp((c) => {
      c.answer("templates_list", [{ id: "blank", name: "Blank", description: "", icon: "Box", services: [] }, tpl]);
      c.answer("packages_catalog", CATALOG);
      c.answer("envs_create", created);
    });
    fireEvent.click(screen.getAllByRole("button", { name: "New environment" })[0]);
    const dialog = screen.getByRole("dialog");
    const next = () => within(dialog).getByRole("button", { name: /^(Next|Create environment)$/ }) as HTMLButtonElement;
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "@@" } });
    expect(next().disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: " My Shop " } });
    expect(dialog.textContent).toContain("my-shop.localhost");
    fireEvent.click(within(dialog).getByRole("radio", { name: /PHP \+ Nginx/ }));
    fireEvent.click(next());
    expect(dialog.textContent).toContain("Nginx → PHP · public/");
    const selects = within(dialog).getAllByLabelText("Package") as HTMLSelectElement[];
    fireEvent.change(selects[1], { target: { value: "php-8.2" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Redis" }));
    expect(dialog.textContent).toContain("No package for this platform");
    fireEvent.click(next());
    fireEvent.click(within(dialog).getByRole("button", { name: "Add variable" }));
    expect(document.activeElement).toBe(within(dialog).getByLabelText("Variable name"));
    fireEvent.change(within(dialog).getByLabelText("Variable name"), { target: { value: " APP_ENV " } });
    fireEvent.change(within(dialog).getByLabelText("Variable value"), { target: { value: "local" } });
    expect(dialog.textContent).toContain("2 packages not installed (web, php).");
    fireEvent.click(next());
    await flush();
    expect(core.callsOf("envs_create")).toEqual([
      {
        input: {
          name: "My Shop",
          template: "php-nginx",
          services: [
            { catalogId: "nginx-1", name: "web", autoStart: false },
            { catalogId: "php-8.2", name: "php", autoStart: false },
          ],
          envVars: { APP_ENV: "local" },
        },
      },
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(window.location.hash).toBe("#/env/e9");
  });
});
