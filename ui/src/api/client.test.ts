import { describe, expect, it } from "vitest";
import { installFakeCore, settle } from "../test/fakeCore";
import { api, type Api } from "./client";
// The core's own command table, read as text.
import commandTable from "../../../src/ipc/command_table.cpp?raw";

const input = { name: "x" } as never;

// Every operation, the command it sends and the exact argument object.
const CASES: [string, (a: Api) => Promise<unknown>, string, Record<string, unknown>][] = [
  ["envs.list", (a) => a.envs.list(), "envs_list", {}],
  ["envs.get", (a) => a.envs.get("e"), "envs_get", { envId: "e" }],
  ["envs.create", (a) => a.envs.create(input), "envs_create", { input }],
  ["envs.update", (a) => a.envs.update("e", input), "envs_update", { envId: "e", patch: input }],
  ["envs.remove without options", (a) => a.envs.remove("e"), "envs_remove", { envId: "e", deleteFiles: false }],
  ["envs.remove deleting files", (a) => a.envs.remove("e", { deleteFiles: true }), "envs_remove", { envId: "e", deleteFiles: true }],
  ["envs.addService", (a) => a.envs.addService("e", input), "envs_add_service", { envId: "e", input }],
  ["envs.updateService", (a) => a.envs.updateService("e", "s", input), "envs_update_service", { envId: "e", serviceId: "s", patch: input }],
  ["envs.removeService", (a) => a.envs.removeService("e", "s"), "envs_remove_service", { envId: "e", serviceId: "s" }],
  ["envs.openFolder", (a) => a.envs.openFolder("e"), "envs_open_folder", { envId: "e" }],
  ["envs.openBrowser", (a) => a.envs.openBrowser("e"), "envs_open_browser", { envId: "e" }],
  ["envs.openTerminal", (a) => a.envs.openTerminal("e"), "envs_open_terminal", { envId: "e" }],
  ["envs.openEditor", (a) => a.envs.openEditor("e"), "envs_open_editor", { envId: "e" }],
  ["envs.openConfig", (a) => a.envs.openConfig("e", "s"), "envs_open_config", { envId: "e", serviceId: "s" }],
  ["envs.resetConfig", (a) => a.envs.resetConfig("e", "s"), "envs_reset_config", { envId: "e", serviceId: "s" }],
  ["envs.readConfig", (a) => a.envs.readConfig("e", "s"), "envs_read_config", { envId: "e", serviceId: "s" }],
  ["envs.testConfig", (a) => a.envs.testConfig("e", "s", "c"), "envs_test_config", { envId: "e", serviceId: "s", content: "c" }],
  ["envs.writeConfig unforced", (a) => a.envs.writeConfig("e", "s", "c"), "envs_write_config", { envId: "e", serviceId: "s", content: "c", force: false }],
  ["envs.writeConfig forced", (a) => a.envs.writeConfig("e", "s", "c", true), "envs_write_config", { envId: "e", serviceId: "s", content: "c", force: true }],
  ["envs.phpIni", (a) => a.envs.phpIni("e", "s"), "envs_php_ini", { envId: "e", serviceId: "s" }],
  ["packages.catalog", (a) => a.packages.catalog(), "packages_catalog", {}],
  ["packages.installed", (a) => a.packages.installed(), "packages_installed", {}],
  ["packages.install", (a) => a.packages.install("c"), "packages_install", { catalogId: "c" }],
  ["packages.uninstall", (a) => a.packages.uninstall("c"), "packages_uninstall", { catalogId: "c" }],
  ["packages.releases", (a) => a.packages.releases("php"), "packages_releases", { kind: "php" }],
  ["packages.addRelease", (a) => a.packages.addRelease("php", "8.3.1"), "packages_add_release", { kind: "php", version: "8.3.1" }],
  ["packages.addCustom", (a) => a.packages.addCustom(input), "packages_add_custom", { input }],
  ["packages.addLocal", (a) => a.packages.addLocal(input), "packages_add_local", { input }],
  ["packages.remove", (a) => a.packages.remove("c"), "packages_remove", { catalogId: "c" }],
  ["packages.phpExtensions", (a) => a.packages.phpExtensions("c"), "packages_php_extensions", { catalogId: "c" }],
  ["services.start", (a) => a.services.start("e", "s"), "services_start", { envId: "e", serviceId: "s" }],
  ["services.stop", (a) => a.services.stop("e", "s"), "services_stop", { envId: "e", serviceId: "s" }],
  ["services.restart", (a) => a.services.restart("e", "s"), "services_restart", { envId: "e", serviceId: "s" }],
  ["services.startAll", (a) => a.services.startAll("e"), "services_start_all", { envId: "e" }],
  ["services.stopAll", (a) => a.services.stopAll("e"), "services_stop_all", { envId: "e" }],
  ["services.inspect", (a) => a.services.inspect("e", "s"), "services_inspect", { envId: "e", serviceId: "s" }],
  ["services.forceStop", (a) => a.services.forceStop("e", "s"), "services_force_stop", { envId: "e", serviceId: "s" }],
  ["services.killProcess", (a) => a.services.killProcess("e", "s", 42), "services_kill_process", { envId: "e", serviceId: "s", pid: 42 }],
  ["services.statuses", (a) => a.services.statuses(), "services_statuses", {}],
  ["services.logs without a limit", (a) => a.services.logs("s"), "services_logs", { serviceId: "s", limit: null }],
  ["services.logs with a limit", (a) => a.services.logs("s", 500), "services_logs", { serviceId: "s", limit: 500 }],
  ["services.clearLogs", (a) => a.services.clearLogs("s"), "services_clear_logs", { serviceId: "s" }],
  ["services.databaseLogin", (a) => a.services.databaseLogin("e", "s"), "services_database_login", { envId: "e", serviceId: "s" }],
  ["templates.list", (a) => a.templates.list(), "templates_list", {}],
  ["blueprints.list", (a) => a.blueprints.list(), "blueprints_list", {}],
  ["blueprints.create", (a) => a.blueprints.create(input), "blueprints_create", { input }],
  ["blueprints.runs", (a) => a.blueprints.runs(), "blueprints_runs", {}],
  ["blueprints.logs", (a) => a.blueprints.logs("r"), "blueprints_logs", { runId: "r" }],
  ["blueprints.retry", (a) => a.blueprints.retry("r"), "blueprints_retry", { runId: "r" }],
  ["tools.phpMyAdminStatus", (a) => a.tools.phpMyAdminStatus(), "tools_phpmyadmin_status", {}],
  ["tools.openPhpMyAdmin for no service", (a) => a.tools.openPhpMyAdmin(), "tools_open_phpmyadmin", { envId: null, serviceId: null }],
  ["tools.openPhpMyAdmin for a service", (a) => a.tools.openPhpMyAdmin("e", "s"), "tools_open_phpmyadmin", { envId: "e", serviceId: "s" }],
  ["tools.stopPhpMyAdmin", (a) => a.tools.stopPhpMyAdmin(), "tools_stop_phpmyadmin", {}],
  ["tools.mailStatus", (a) => a.tools.mailStatus(), "tools_mail_status", {}],
  ["tools.openMail", (a) => a.tools.openMail(), "tools_open_mail", {}],
  ["tools.stopMail", (a) => a.tools.stopMail(), "tools_stop_mail", {}],
  ["system.info", (a) => a.system.info(), "system_info", {}],
  ["system.checkUpdate", (a) => a.system.checkUpdate(), "system_check_update", {}],
  ["system.openDataFolder", (a) => a.system.openDataFolder(), "system_open_data_folder", {}],
  ["system.quit", (a) => a.system.quit(), "system_quit", {}],
  ["system.getSettings", (a) => a.system.getSettings(), "system_get_settings", {}],
  ["system.setSettings", (a) => a.system.setSettings({ proxyPort: 8081 }), "system_set_settings", { patch: { proxyPort: 8081 } }],
  ["system.pickFolder", (a) => a.system.pickFolder(), "system_pick_folder", {}],
  ["system.httpsStatus", (a) => a.system.httpsStatus(), "system_https_status", {}],
  ["system.enableHttps", (a) => a.system.enableHttps(), "system_enable_https", {}],
  ["system.disableHttps", (a) => a.system.disableHttps(true), "system_disable_https", { removeCa: true }],
  ["terminal.shells", (a) => a.terminal.shells(), "terminal_shells", {}],
  ["terminal.open", (a) => a.terminal.open("e", 80, 24), "terminal_open", { envId: "e", cols: 80, rows: 24 }],
  ["terminal.write", (a) => a.terminal.write("t", "ls\r"), "terminal_write", { id: "t", data: "ls\r" }],
  ["terminal.resize", (a) => a.terminal.resize("t", 100, 30), "terminal_resize", { id: "t", cols: 100, rows: 30 }],
  ["terminal.close", (a) => a.terminal.close("t"), "terminal_close", { id: "t" }],
];

describe("api operations", () => {
  it.each(CASES)("%s sends its command", async (_, call, cmd, args) => {
    const core = installFakeCore();
    core.answer(cmd, "answer");
    await expect(call(api)).resolves.toBe("answer");
    expect(core.calls).toEqual([{ cmd, args }]);
  });

  it("cover every command of the core's table", () => {
    const core = [...commandTable.matchAll(/\{"([a-z]+_[a-z_]+)", [QT],/g)].map((m) => m[1]).sort();
    expect(core).toHaveLength(67);
    expect([...new Set(CASES.map((c) => c[2]))].sort()).toEqual(core);
  });

  it("reject with the core's sentence", async () => {
    const core = installFakeCore();
    core.answer("envs_open_editor", () => Promise.reject("VS Code not found. Install it, or add the `code` command to PATH."));
    await expect(api.envs.openEditor("e")).rejects.toBe("VS Code not found. Install it, or add the `code` command to PATH.");
  });
});

describe("api.on", () => {
  it.each([
    ["serviceStatus", "ev:serviceStatus", { serviceId: "s", envId: "e", status: "running" }, { serviceId: "s", envId: "e", status: "running" }],
    ["serviceLog", "ev:serviceLog", { text: "hi" }, { text: "hi" }],
    ["installProgress", "ev:installProgress", { catalogId: "c", phase: "done" }, { catalogId: "c", phase: "done" }],
    ["envsChanged", "ev:envsChanged", null, undefined],
    ["blueprintRun", "ev:blueprintRun", { id: "r" }, { id: "r" }],
    ["blueprintLog", "ev:blueprintLog", { runId: "r" }, { runId: "r" }],
    ["terminalData", "ev:terminalData", { id: "t", data: "x" }, { id: "t", data: "x" }],
    ["terminalExit", "ev:terminalExit", { id: "t", code: 0 }, { id: "t", code: 0 }],
  ] as const)("%s listens for %s until unsubscribed", async (name, event, payload, received) => {
    const core = installFakeCore();
    const seen: unknown[] = [];
    const off = (api.on[name] as (h: (p: unknown) => void) => () => void)((p) => seen.push(p));
    core.emit(event, payload);
    off();
    core.emit(event, payload);
    await settle();
    expect(seen).toEqual([received]);
  });

  it("puts the same object on window.api", async () => {
    const { installApi } = await import("./client");
    installApi();
    expect(window.api).toBe(api);
  });
});
