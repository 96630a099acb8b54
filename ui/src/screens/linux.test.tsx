// The window on Linux against a fake core: a catalogue of the system's own builds beside the
// downloads, a kind the system lacks, and environments made on Windows.
import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { CatalogEntry, Environment, ServiceConfig } from "../api/types";
import { environment, LINUX_SYSTEM, service, SETTINGS, type FakeCore } from "../test/fakeCore";
import { flush, mountApp } from "../test/mount";

const entry = (id: string, kind: CatalogEntry["kind"], version: string, extra: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id, kind, name: extra.name ?? kind, version, description: "", binPath: "bin", source: "builtin", isServer: true, ...extra,
});
const sys = (id: string, kind: CatalogEntry["kind"], version: string, name: string, program: string) =>
  entry(id, kind, version, { name, source: "system", binPath: program.split("/").pop(), description: `${name} ${version} from the system, ${program}` });
const CATALOG = [
  entry("node-22", "node", "22.11.0", { name: "Node.js", isServer: false }),
  sys("node-system", "node", "18.19.0", "Node.js", "/usr/bin/node"),
  sys("php-8.2-system", "php", "8.2.36", "PHP", "/usr/bin/php8.2"),
  sys("nginx-system", "nginx", "1.22.1", "Nginx", "/usr/sbin/nginx"),
  entry("redis-system", "redis", "", { name: "Redis", source: "system", binPath: "", description: "Not on this system: sudo apt install redis-server" }),
  entry("pma-5", "phpmyadmin", "5.2.1", { name: "phpMyAdmin" }),
  entry("mailpit-1", "mailpit", "1.21.0", { name: "Mailpit" }),
];
const installedRows = (...ids: string[]) => ids.map((catalogId) => ({ catalogId, version: "x", dir: `/d/${catalogId}`, installedAt: "" }));

async function goTo(hash: string) {
  window.location.hash = hash;
  await act(() => new Promise((r) => setTimeout(r, 0)));
  await flush();
}
const linux = (setup: (c: FakeCore) => void = () => {}) =>
  mountApp((c) => {
    c.answer("system_info", LINUX_SYSTEM);
    c.answer("packages_catalog", CATALOG);
    c.answer("packages_installed", []);
    setup(c);
  });
const versionRow = (id: string) => document.querySelector(`tr[data-catalog-id="${id}"]`) as HTMLElement;
const serviceRow = (id: string) => document.querySelector(`tr[data-service-id="${id}"]`) as HTMLElement;
const dialog = () => screen.getByRole("dialog");

describe("packages page on the system's own builds", () => {
  it("a system build says where it is, installs without a download and is uninstalled, never removed", async () => {
    let finish!: (v: unknown) => void;
    const { core, emit } = await linux((c) => {
      c.answer("packages_install", () => new Promise((r) => (finish = r)));
      c.answer("packages_uninstall", null);
    });
    await goTo("#/packages?p=php");
    expect(document.querySelector(".page-meta")!.textContent).toBe("0 installed · installed once, shared by every environment");
    expect(versionRow("php-8.2-system").textContent).toMatch(/8\.2\.36.*This system.*Not installed.*PHP 8\.2\.36 from the system, \/usr\/bin\/php8\.2/);
    expect(within(versionRow("php-8.2-system")).getAllByRole("button").map((b) => b.textContent)).toEqual(["Install"]);
    fireEvent.click(within(versionRow("php-8.2-system")).getByRole("button", { name: "Install" }));
    await flush();
    expect(core.callsOf("packages_install")).toEqual([{ catalogId: "php-8.2-system" }]);
    expect(versionRow("php-8.2-system").textContent).toContain("Installing");
    expect(within(versionRow("php-8.2-system")).queryByRole("progressbar")).toBeNull();
    core.answer("packages_installed", installedRows("php-8.2-system"));
    emit("ev:installProgress", { catalogId: "php-8.2-system", phase: "done", received: 0, total: null });
    await act(async () => finish({}));
    await flush();
    expect(versionRow("php-8.2-system").textContent).toContain("Installed");
    fireEvent.click(within(versionRow("php-8.2-system")).getByRole("button", { name: "Uninstall" }));
    expect(dialog().textContent).toContain("Uninstall PHP 8.2.36? Quarvo stops using it; the system's own copy stays as it is.");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Uninstall" }));
    await flush();
    expect(core.callsOf("packages_uninstall")).toEqual([{ catalogId: "php-8.2-system" }]);
    expect(core.callsOf("packages_remove")).toEqual([]);
  });

  it("a kind the system lacks says how to get it and offers nothing that can't work", async () => {
    await linux();
    await goTo("#/packages?p=redis");
    expect(document.querySelector('[data-key="redis"]')!.textContent).toContain("Not on this system");
    expect(screen.getByTestId("installed-line").textContent).toBe("Not on this system");
    expect(versionRow("redis-system").textContent).toContain("Not on this system: sudo apt install redis-server");
    expect(within(versionRow("redis-system")).queryAllByRole("button")).toEqual([]);
  });
});

describe("an environment made on Windows", () => {
  function madeOnWindows(): Environment {
    const php: ServiceConfig = { ...service("e1", "php", "php", 8000, "php"), catalogId: "php-8.3" };
    const cache: ServiceConfig = { ...service("e1", "cache", "cache", 6379, "redis"), catalogId: "redis-5" };
    const app: ServiceConfig = { ...service("e1", "app", "app", 3000, "node"), catalogId: "node-system" };
    return environment("e1", "Shop", [php, cache, app]);
  }

  it("a service on a package that doesn't run here moves to the core's choice in place", async () => {
    const env = madeOnWindows();
    const moved = { ...env, services: env.services.map((s) => (s.id === "php" ? { ...s, catalogId: "php-8.2-system" } : s)) };
    const { core } = await linux((c) => {
      c.answer("envs_list", [env]);
      c.answer("envs_update_service", () => {
        c.answer("envs_list", [moved]);
        return moved;
      });
    });
    await goTo("#/env/e1");
    expect(serviceRow("php").textContent).toContain("php-8.3 doesn't run on this system.");
    expect((within(serviceRow("php")).getByRole("button", { name: "Start" }) as HTMLButtonElement).disabled).toBe(true);
    // Where all the kind has is a build the system lacks, there is nothing to move to: the row
    // says how to get one.
    expect(serviceRow("cache").textContent).toContain("redis-5 doesn't run on this system. Not on this system: sudo apt install redis-server");
    expect(within(serviceRow("cache")).queryByRole("button", { name: /^Switch/ })).toBeNull();
    fireEvent.click(within(serviceRow("php")).getByRole("button", { name: "Switch to PHP 8.2.36" }));
    await flush();
    expect(core.callsOf("envs_update_service")).toEqual([{ envId: "e1", serviceId: "php", patch: { catalogId: "php-8.2-system" } }]);
    expect(core.callsOf("envs_add_service")).toEqual([]);
    expect(core.callsOf("envs_remove_service")).toEqual([]);
    expect(serviceRow("php").textContent).toMatch(/PHP\s*8\.2\.36/);
    expect(serviceRow("php").textContent).toContain("Package not installed");
    expect(serviceRow("php").textContent).not.toContain("doesn't run");
  });

  it("a package that no catalogue lists is only not installed, here as on Windows", async () => {
    const gone: ServiceConfig = { ...service("e1", "old", "old", 8001, "php"), catalogId: "php-7.4" };
    for (const system of [LINUX_SYSTEM, { ...LINUX_SYSTEM, platform: "win32", otherPlatformIds: [] }]) {
      await linux((c) => {
        c.answer("system_info", system);
        c.answer("envs_list", [environment("e1", "Shop", [gone])]);
      });
      await goTo("#/env/e1");
      expect(serviceRow("old").textContent).toContain("Package not installed");
      expect(serviceRow("old").textContent).not.toContain("doesn't run");
      expect(within(serviceRow("old")).getByRole("button", { name: "Install" })).toBeTruthy();
      expect(within(serviceRow("old")).queryByRole("button", { name: /^Switch/ })).toBeNull();
    }
  });

  it.each([
    ["a package that doesn't run here, to the system's", "php", ["php-8.3 — doesn't run on this system", "PHP 8.2.36 (this system) — not installed"], "php-8.2-system"],
    ["the system's build, to the installed download listed first", "app", ["Node.js 22.11.0", "Node.js 18.19.0 (this system) — not installed"], "node-22"],
  ])("the Edit dialog switches %s", async (_what, id, labels, chosen) => {
    const env = madeOnWindows();
    const { core } = await linux((c) => {
      c.answer("envs_list", [env]);
      c.answer("packages_installed", installedRows("node-22"));
      c.answer("envs_update_service", env);
    });
    await goTo("#/env/e1");
    fireEvent.click(within(serviceRow(id)).getByRole("button", { name: "Edit" }));
    const select = within(dialog()).getByLabelText("Package") as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(labels);
    fireEvent.change(select, { target: { value: chosen } });
    fireEvent.click(within(dialog()).getByRole("button", { name: "Save" }));
    await flush();
    const [sent] = core.callsOf("envs_update_service") as { patch: Record<string, unknown> }[];
    expect(sent.patch.catalogId).toBe(chosen);
  });

  it("Add service lists what is installed first and offers no build the system lacks", async () => {
    await linux((c) => {
      c.answer("envs_list", [madeOnWindows()]);
      c.answer("packages_installed", installedRows("nginx-system"));
    });
    await goTo("#/env/e1");
    fireEvent.click(screen.getAllByRole("button", { name: "Add service" })[0]);
    const cards = within(dialog()).getAllByRole("option");
    expect(cards.map((c) => c.getAttribute("data-catalog-id"))).toEqual(["nginx-system", "node-system", "php-8.2-system", "node-22", "redis-system"]);
    const redis = cards[4];
    expect(redis.getAttribute("aria-disabled")).toBe("true");
    expect(redis.textContent).toContain("Not on this system: sudo apt install redis-server");
    fireEvent.click(redis);
    expect(redis.getAttribute("aria-selected")).toBe("false");
    expect((within(dialog()).getByRole("button", { name: "Add service" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("first run on the system's own builds", () => {
  it("starts on the system's builds, says how to get a lacking one, and installs the list", async () => {
    const { core } = await linux((c) => {
      c.answer("system_get_settings", { ...SETTINGS, setupDone: false });
      c.answer("packages_install", {});
    });
    const text = document.querySelector(".first-run-column > p")!.textContent!;
    expect(text).toContain("Quarvo uses this system's own servers and languages where it has them");
    expect(text).not.toContain("Nothing is installed on your system.");
    const row = (kind: string) => document.querySelector(`.first-run-row[data-kind="${kind}"]`) as HTMLElement;
    expect(within(row("node")).getByRole("switch").getAttribute("aria-checked")).toBe("true");
    const version = within(row("node")).getByRole("combobox") as HTMLSelectElement;
    expect([version.value, [...version.options].map((o) => o.text)]).toEqual(["node-system", ["22.11.0", "18.19.0 (this system)"]]);
    expect(row("nginx").textContent).toContain("Nginx 1.22.1 from the system, /usr/sbin/nginx");
    expect(row("redis").textContent).toContain("Not on this system: sudo apt install redis-server");
    expect(within(row("redis")).queryByRole("switch")).toBeNull();
    const primary = document.querySelector(".first-run-footer .btn-primary") as HTMLButtonElement;
    expect(primary.textContent).toBe("Install 5 packages");
    fireEvent.click(primary);
    await flush();
    await flush();
    expect(core.callsOf("packages_install").map((a) => a.catalogId)).toEqual(["node-system", "php-8.2-system", "nginx-system", "mailpit-1", "pma-5"]);
  });
});

describe("texts that name the platform's own facilities", () => {
  it("settings name the shells as the core does and the browser certificate database", async () => {
    await linux((c) =>
      c.answer("terminal_shells", [
        { id: "gitbash", label: "Bash", available: true, path: "/usr/bin/bash" },
        { id: "powershell", label: "PowerShell", available: false, path: null },
        { id: "cmd", label: "Shell", available: true, path: "/bin/zsh" },
      ]),
    );
    await goTo("#/settings");
    expect(screen.getByText("Automatic uses Bash, which is installed. New terminals pick up a change.")).toBeTruthy();
    expect(screen.getByRole("region", { name: "HTTPS" }).textContent).toContain("your user's browser certificate database");
    expect(document.body.textContent).not.toMatch(/Windows|Git Bash|\.exe/);
  });

  it("Add package speaks of programs without .exe, lists the releases there are, and takes a typed folder", async () => {
    const { core } = await linux((c) => {
      c.answer("packages_releases", []);
      c.answer("packages_add_local", entry("php-8.1.2", "php", "8.1.2", { name: "PHP", source: "local" }));
    });
    await goTo("#/packages?p=php");
    fireEvent.click(screen.getAllByRole("button", { name: "Add package" })[0]);
    await flush();
    // PHP's release list is of Windows builds: the dialog opens on a download link instead.
    expect(within(dialog()).getByRole("tab", { name: "Download URL" }).getAttribute("aria-selected")).toBe("true");
    const exe = within(dialog()).getByLabelText("Executable") as HTMLInputElement;
    expect([exe.value, exe.placeholder]).toEqual(["php", "php"]);
    expect(dialog().textContent).toContain("File name is enough, e.g. php. Quarvo finds it inside the archive.");
    expect((within(dialog()).getByLabelText("Download URL") as HTMLInputElement).placeholder).not.toMatch(/Win32|\.zip/);

    fireEvent.click(within(dialog()).getByRole("tab", { name: "Official release" }));
    await flush();
    const kinds = within(dialog()).getByLabelText("Package") as HTMLSelectElement;
    expect([...kinds.options].map((o) => o.text)).toEqual(["phpMyAdmin", "Mailpit"]);
    expect(core.callsOf("packages_releases")).toEqual([{ kind: "phpmyadmin" }]);

    fireEvent.click(within(dialog()).getByRole("tab", { name: "Existing folder" }));
    expect(dialog().textContent).toContain("Defaults to php");
    expect(dialog().textContent).not.toContain(".exe");
    fireEvent.change(within(dialog()).getByLabelText("Folder"), { target: { value: " /opt/php-8.1 " } });
    fireEvent.click(within(dialog()).getByRole("button", { name: "Add" }));
    await flush();
    expect(core.callsOf("packages_add_local")).toEqual([{ input: { kind: "php", dir: "/opt/php-8.1" } }]);
    expect(screen.getByText("Registered PHP 8.1.2 from /opt/php-8.1")).toBeTruthy();
  });
});

describe("new environment on the system's own builds", () => {
  it("a template's rows take the system's builds over a Windows id, and a lacking add-on says how to get it", async () => {
    const tpl = { id: "php-nginx", name: "PHP + Nginx", description: "", icon: "Server", services: [{ kind: "nginx", name: "web", web: { upstream: "php", docRoot: "public" } }, { kind: "php", name: "php", catalogId: "php-8.3" }] };
    const { core } = await linux((c) => {
      c.answer("templates_list", [tpl]);
      c.answer("envs_create", environment("e9", "Shop"));
    });
    fireEvent.click(screen.getAllByRole("button", { name: "New environment" })[0]);
    fireEvent.change(within(dialog()).getByLabelText("Name"), { target: { value: "Shop" } });
    fireEvent.click(within(dialog()).getByRole("button", { name: "Next" }));
    const selects = within(dialog()).getAllByLabelText("Package") as HTMLSelectElement[];
    expect(selects.map((s) => s.selectedOptions[0].textContent)).toEqual(["Nginx 1.22.1 (this system)", "PHP 8.2.36 (this system)"]);
    fireEvent.click(within(dialog()).getByRole("button", { name: "Redis" }));
    expect(dialog().textContent).toContain("Not on this system: sudo apt install redis-server");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Redis" }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Next" }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Create environment" }));
    await flush();
    const [sent] = core.callsOf("envs_create") as { input: { services: { catalogId: string }[] } }[];
    expect(sent.input.services.map((s) => s.catalogId)).toEqual(["nginx-system", "php-8.2-system"]);
  });
});

describe("PHP's FastCGI workers on local sockets", () => {
  // Where the core puts the workers on sockets (Linux), they hold no port: the overview's tile and
  // the wizard's row say "socket" where the Windows build shows the port.
  it.each([
    { platform: "linux", system: LINUX_SYSTEM, tile: "socket", wizard: "socket" },
    { platform: "win32", system: { ...LINUX_SYSTEM, platform: "win32", localSockets: false }, tile: ":9000", wizard: "from :9000" },
  ])("on $platform the php tile reads $tile and the wizard's row $wizard", async ({ system, tile, wizard }) => {
    const php: ServiceConfig = { ...service("e1", "php", "php", 9000, "php"), catalogId: "php-8.2-system", php: { mode: "fastcgi", workers: 4, extensions: [], ini: {} } };
    const env = environment("e1", "Shop", [service("e1", "web", "web", 8000, "nginx"), php]);
    const tpl = { id: "php-nginx", name: "PHP + Nginx", description: "", icon: "Server", services: [{ kind: "nginx", name: "web", web: { upstream: "php", docRoot: "public" } }, { kind: "php", name: "php", php: { mode: "fastcgi", workers: 4 } }] };
    await linux((c) => {
      c.answer("system_info", system);
      c.answer("envs_list", [env]);
      c.answer("templates_list", [tpl]);
    });
    const tiles = Array.from(document.querySelectorAll(".service-tile"));
    expect(tiles.map((t) => [t.querySelector(".service-name")!.textContent, t.querySelector(".service-port")!.textContent])).toEqual([
      ["web", ":8000"],
      ["php", tile],
    ]);
    fireEvent.click(screen.getAllByRole("button", { name: "New environment" })[0]);
    fireEvent.change(within(dialog()).getByLabelText("Name"), { target: { value: "Blog" } });
    fireEvent.click(within(dialog()).getByRole("button", { name: "Next" }));
    expect(Array.from(dialog().querySelectorAll(".port-cell")).map((c) => c.textContent)).toEqual(["from :8000", wizard]);
  });
});
