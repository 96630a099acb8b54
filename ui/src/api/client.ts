// `api`: every command of the core as one operation with its argument object, and `api.on` for
// the core's events. Screens and stores reach the core only through this object; it is also put
// on `window.api` before the first render.

import { invoke, listen, type Unlisten } from "../ipc";
import type {
  AddCustomPackageInput,
  AddLocalPackageInput,
  AddServiceInput,
  BlueprintDef,
  BlueprintInput,
  BlueprintLogLine,
  BlueprintRun,
  CatalogEntry,
  ConfigCheckResult,
  CreateEnvInput,
  DatabaseLogin,
  Environment,
  EnvTemplate,
  HttpsStatus,
  InstalledPackage,
  InstallProgress,
  MailStatus,
  PhpIniRow,
  PmaStatus,
  ProjectConfigFile,
  ReleaseRow,
  ServiceInspection,
  ServiceKind,
  ServiceLogLine,
  ServiceStatus,
  Settings,
  SettingsPatch,
  ShellInfo,
  SystemInfo,
  TerminalInfo,
  UpdateEnvInput,
  UpdateInfo,
  UpdateServiceInput,
} from "./types";

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
export type Listen = <T>(event: string, handler: (payload: T) => void) => Unlisten;

export function createApi(call: Invoke = invoke, on: Listen = listen) {
  const env = (envId: string) => ({ envId });
  const svc = (envId: string, serviceId: string) => ({ envId, serviceId });
  return {
    envs: {
      list: () => call<Environment[]>("envs_list", {}),
      get: (envId: string) => call<Environment | null>("envs_get", env(envId)),
      create: (input: CreateEnvInput) => call<Environment>("envs_create", { input }),
      update: (envId: string, patch: UpdateEnvInput) => call<Environment>("envs_update", { envId, patch }),
      remove: (envId: string, opts?: { deleteFiles?: boolean }) =>
        call<null>("envs_remove", { envId, deleteFiles: opts?.deleteFiles ?? false }),
      addService: (envId: string, input: AddServiceInput) => call<Environment>("envs_add_service", { envId, input }),
      updateService: (envId: string, serviceId: string, patch: UpdateServiceInput) =>
        call<Environment>("envs_update_service", { envId, serviceId, patch }),
      removeService: (envId: string, serviceId: string) => call<Environment>("envs_remove_service", svc(envId, serviceId)),
      openFolder: (envId: string) => call<null>("envs_open_folder", env(envId)),
      openBrowser: (envId: string) => call<null>("envs_open_browser", env(envId)),
      openTerminal: (envId: string) => call<null>("envs_open_terminal", env(envId)),
      openEditor: (envId: string) => call<null>("envs_open_editor", env(envId)),
      openConfig: (envId: string, serviceId: string) => call<null>("envs_open_config", svc(envId, serviceId)),
      resetConfig: (envId: string, serviceId: string) => call<null>("envs_reset_config", svc(envId, serviceId)),
      readConfig: (envId: string, serviceId: string) => call<ProjectConfigFile>("envs_read_config", svc(envId, serviceId)),
      testConfig: (envId: string, serviceId: string, content: string) =>
        call<ConfigCheckResult>("envs_test_config", { envId, serviceId, content }),
      writeConfig: (envId: string, serviceId: string, content: string, force?: boolean) =>
        call<ConfigCheckResult>("envs_write_config", { envId, serviceId, content, force: force ?? false }),
      phpIni: (envId: string, serviceId: string) => call<PhpIniRow[]>("envs_php_ini", svc(envId, serviceId)),
    },
    packages: {
      catalog: () => call<CatalogEntry[]>("packages_catalog", {}),
      installed: () => call<InstalledPackage[]>("packages_installed", {}),
      install: (catalogId: string) => call<InstalledPackage>("packages_install", { catalogId }),
      uninstall: (catalogId: string) => call<null>("packages_uninstall", { catalogId }),
      releases: (kind: ServiceKind) => call<ReleaseRow[]>("packages_releases", { kind }),
      addRelease: (kind: ServiceKind, version: string) => call<CatalogEntry>("packages_add_release", { kind, version }),
      addCustom: (input: AddCustomPackageInput) => call<CatalogEntry>("packages_add_custom", { input }),
      addLocal: (input: AddLocalPackageInput) => call<CatalogEntry>("packages_add_local", { input }),
      remove: (catalogId: string) => call<null>("packages_remove", { catalogId }),
      phpExtensions: (catalogId: string) => call<string[]>("packages_php_extensions", { catalogId }),
    },
    services: {
      start: (envId: string, serviceId: string) => call<null>("services_start", svc(envId, serviceId)),
      stop: (envId: string, serviceId: string) => call<null>("services_stop", svc(envId, serviceId)),
      restart: (envId: string, serviceId: string) => call<null>("services_restart", svc(envId, serviceId)),
      startAll: (envId: string) => call<null>("services_start_all", env(envId)),
      stopAll: (envId: string) => call<null>("services_stop_all", env(envId)),
      inspect: (envId: string, serviceId: string) => call<ServiceInspection>("services_inspect", svc(envId, serviceId)),
      forceStop: (envId: string, serviceId: string) => call<null>("services_force_stop", svc(envId, serviceId)),
      killProcess: (envId: string, serviceId: string, pid: number) =>
        call<null>("services_kill_process", { envId, serviceId, pid }),
      statuses: () => call<Record<string, ServiceStatus>>("services_statuses", {}),
      logs: (serviceId: string, limit?: number | null) =>
        call<ServiceLogLine[]>("services_logs", { serviceId, limit: limit ?? null }),
      clearLogs: (serviceId: string) => call<null>("services_clear_logs", { serviceId }),
      databaseLogin: (envId: string, serviceId: string) => call<DatabaseLogin>("services_database_login", svc(envId, serviceId)),
    },
    templates: {
      list: () => call<EnvTemplate[]>("templates_list", {}),
    },
    blueprints: {
      list: () => call<BlueprintDef[]>("blueprints_list", {}),
      create: (input: BlueprintInput) => call<BlueprintRun>("blueprints_create", { input }),
      runs: () => call<BlueprintRun[]>("blueprints_runs", {}),
      logs: (runId: string) => call<BlueprintLogLine[]>("blueprints_logs", { runId }),
      retry: (runId: string) => call<BlueprintRun>("blueprints_retry", { runId }),
    },
    tools: {
      phpMyAdminStatus: () => call<PmaStatus>("tools_phpmyadmin_status", {}),
      openPhpMyAdmin: (envId?: string | null, serviceId?: string | null) =>
        call<null>("tools_open_phpmyadmin", { envId: envId ?? null, serviceId: serviceId ?? null }),
      stopPhpMyAdmin: () => call<null>("tools_stop_phpmyadmin", {}),
      mailStatus: () => call<MailStatus>("tools_mail_status", {}),
      openMail: () => call<null>("tools_open_mail", {}),
      stopMail: () => call<null>("tools_stop_mail", {}),
    },
    system: {
      info: () => call<SystemInfo>("system_info", {}),
      checkUpdate: () => call<UpdateInfo>("system_check_update", {}),
      openDataFolder: () => call<null>("system_open_data_folder", {}),
      quit: () => call<null>("system_quit", {}),
      getSettings: () => call<Settings>("system_get_settings", {}),
      setSettings: (patch: SettingsPatch) => call<Settings>("system_set_settings", { patch }),
      pickFolder: () => call<string | null>("system_pick_folder", {}),
      httpsStatus: () => call<HttpsStatus>("system_https_status", {}),
      enableHttps: () => call<HttpsStatus>("system_enable_https", {}),
      disableHttps: (removeCa: boolean) => call<HttpsStatus>("system_disable_https", { removeCa }),
    },
    terminal: {
      shells: () => call<ShellInfo[]>("terminal_shells", {}),
      open: (envId: string, cols: number, rows: number) => call<TerminalInfo>("terminal_open", { envId, cols, rows }),
      write: (id: string, data: string) => call<null>("terminal_write", { id, data }),
      resize: (id: string, cols: number, rows: number) => call<null>("terminal_resize", { id, cols, rows }),
      close: (id: string) => call<null>("terminal_close", { id }),
    },
    on: {
      serviceStatus: (h: (s: ServiceStatus) => void) => on<ServiceStatus>("ev:serviceStatus", h),
      serviceLog: (h: (l: ServiceLogLine) => void) => on<ServiceLogLine>("ev:serviceLog", h),
      installProgress: (h: (p: InstallProgress) => void) => on<InstallProgress>("ev:installProgress", h),
      envsChanged: (h: () => void) => on<unknown>("ev:envsChanged", () => h()),
      blueprintRun: (h: (r: BlueprintRun) => void) => on<BlueprintRun>("ev:blueprintRun", h),
      blueprintLog: (h: (l: BlueprintLogLine) => void) => on<BlueprintLogLine>("ev:blueprintLog", h),
      terminalData: (h: (d: { id: string; data: string }) => void) => on("ev:terminalData", h),
      terminalExit: (h: (e: { id: string; code: number | null }) => void) => on("ev:terminalExit", h),
    },
  };
}

export type Api = ReturnType<typeof createApi>;

declare global {
  interface Window {
    api: Api;
  }
}

// The one instance, over the shell's bridge.
export const api: Api = createApi();

export function installApi(): void {
  window.api = api;
}
