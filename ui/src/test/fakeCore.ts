// A stand-in for the core behind the shell's bridge: commands answer from a table that a test
// can change, every call is recorded, and events are pushed by the test when it chooses.

import type { Environment, ServiceConfig, ServiceStatus, Settings, SystemInfo } from "../api/types";

type Handler = (args: Record<string, unknown>) => unknown;
type Listener = (payload: unknown) => void;

export interface FakeCore {
  calls: { cmd: string; args: Record<string, unknown> }[];
  answers: Map<string, Handler>;
  listeners: Map<string, Set<Listener>>;
  listenCalls: string[];
  answer(cmd: string, handler: Handler | unknown): void;
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
}

export const SYSTEM: SystemInfo = {
  platform: "win32",
  arch: "x64",
  version: "0.1.2",
  dataRoot: "/home/me/.local/share/quarvo",
  proxyPort: 8080,
  proxyRunning: true,
  httpsPort: 8443,
  httpsRunning: false,
  otherPlatformIds: [],
  localSockets: false,
};

// The same core on Linux, whose catalogue lists the system's own builds and whose FastCGI
// workers listen on local sockets.
export const LINUX_SYSTEM: SystemInfo = {
  ...SYSTEM,
  platform: "linux",
  otherPlatformIds: ["python-3.12", "python-3.11", "php-8.3", "php-8.2", "redis-5", "postgres-16", "mariadb-11", "mongodb-7", "nginx-1.30", "apache-2.4"],
  localSockets: true,
};

export const SETTINGS: Settings = {
  proxyPort: 8080,
  httpsEnabled: false,
  httpsPort: 8443,
  autoStartEnvs: false,
  minimizeToTray: true,
  setupDone: true,
  terminalShell: "auto",
};

export function service(envId: string, id: string, name: string, port: number | null, kind: ServiceConfig["kind"] = "python"): ServiceConfig {
  return { id, envId, catalogId: `${kind}-1`, kind, name, port, autoStart: false };
}

export function environment(id: string, name: string, services: ServiceConfig[] = []): Environment {
  const slug = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "env";
  return {
    id,
    name,
    slug,
    path: `/home/me/projects/${slug}`,
    domain: `${slug}.localhost`,
    proxyServiceId: services[0]?.id ?? null,
    envVars: {},
    services,
    createdAt: "2025-01-01T00:00:00Z",
  };
}

export const status = (envId: string, serviceId: string, s: ServiceStatus["status"]): ServiceStatus => ({ envId, serviceId, status: s });

const DEFAULTS: Record<string, Handler> = {
  envs_list: () => [],
  packages_catalog: () => [],
  packages_installed: () => [{ catalogId: "python-3.12", version: "3.12.7", dir: "/p", installedAt: "2025-01-01T00:00:00Z" }],
  templates_list: () => [],
  services_statuses: () => ({}),
  system_get_settings: () => SETTINGS,
  system_info: () => SYSTEM,
  blueprints_list: () => [],
  blueprints_runs: () => [],
  tools_phpmyadmin_status: () => ({ installed: false, running: false, url: "http://phpmyadmin.localhost:8080/" }),
  tools_mail_status: () => ({ installed: false, running: false, url: "http://mail.localhost:8080/", smtpHost: "127.0.0.1", smtpPort: 1025, total: 0, unread: 0 }),
  system_https_status: () => ({ enabled: false, port: 8443, running: false, caInstalled: false }),
  system_check_update: () => ({ current: "0.1.2", latest: "0.1.2", available: false }),
};

export function installFakeCore(): FakeCore {
  const core: FakeCore = {
    calls: [],
    answers: new Map(Object.entries(DEFAULTS)),
    listeners: new Map(),
    listenCalls: [],
    answer(cmd, handler) {
      this.answers.set(cmd, typeof handler === "function" ? (handler as Handler) : () => handler);
    },
    emit(event, payload) {
      for (const l of Array.from(this.listeners.get(event) ?? [])) l(payload);
    },
    callsOf(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  const bridge = {
    invoke: (cmd: string, args: Record<string, unknown>) => {
      core.calls.push({ cmd, args });
      const h = core.answers.get(cmd);
      if (!h) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: (event: string, fn: Listener) => {
      core.listenCalls.push(event);
      if (!core.listeners.has(event)) core.listeners.set(event, new Set());
      core.listeners.get(event)!.add(fn);
      return () => core.listeners.get(event)!.delete(fn);
    },
  };
  Object.defineProperty(window, "__QUARVO__", { value: bridge, configurable: true, writable: true });
  return core;
}

// Lets pending promise callbacks run.
export const settle = async (rounds = 5) => {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
};
