// appStore: the interface's mirror of the core's lists and statuses. It changes only through
// the core's events, the refresh actions and the screens' writes of `settings`; nothing is
// changed locally ahead of the core.

import { create } from "zustand";
import { api } from "../api/client";
import type {
  BlueprintDef,
  BlueprintLogLine,
  BlueprintRun,
  CatalogEntry,
  Environment,
  EnvTemplate,
  HttpsStatus,
  InstalledPackage,
  InstallProgress,
  MailStatus,
  PmaStatus,
  ServiceLogLine,
  ServiceStatus,
  Settings,
  SystemInfo,
} from "../api/types";
import { addLine, LOG_CAP, mergeLines } from "../lib/logLines";

export { LOG_CAP };
export const INSTALL_DONE_MS = 1200;
export const INSTALL_ERROR_MS = 6000;

export interface AppData {
  envs: Environment[];
  catalog: CatalogEntry[];
  installed: InstalledPackage[];
  templates: EnvTemplate[];
  states: Record<string, ServiceStatus>;
  logs: Record<string, ServiceLogLine[]>;
  installs: Record<string, InstallProgress>;
  settings: Settings | null;
  system: SystemInfo | null;
  pma: PmaStatus | null;
  mail: MailStatus | null;
  https: HttpsStatus | null;
  blueprints: BlueprintDef[];
  runs: Record<string, BlueprintRun>;
  runLogs: Record<string, BlueprintLogLine[]>;
  ready: boolean;
  // The catalogue has come (it may come after the first screen: see init).
  catalogLoaded: boolean;
}

export interface AppActions {
  init: () => Promise<void>;
  refreshEnvs: () => Promise<void>;
  refreshInstalled: () => Promise<void>;
  refreshCatalog: () => Promise<void>;
  refreshSystem: () => Promise<void>;
  refreshPma: () => Promise<void>;
  refreshMail: () => Promise<void>;
  refreshHttps: () => Promise<void>;
  enableHttps: () => Promise<HttpsStatus>;
  disableHttps: (removeCa: boolean) => Promise<HttpsStatus>;
  loadLogs: (serviceId: string) => Promise<void>;
  clearLogs: (serviceId: string) => Promise<void>;
  refreshBlueprints: () => Promise<void>;
  upsertRun: (run: BlueprintRun) => void;
  // basis: the stored copy when the request was sent (a retry's failed run)
  seedRun: (run: BlueprintRun, basis?: BlueprintRun) => void;
  loadRunLogs: (runId: string) => Promise<void>;
}

export const initialAppData = (): AppData => ({
  envs: [],
  catalog: [],
  installed: [],
  templates: [],
  states: {},
  logs: {},
  installs: {},
  settings: null,
  system: null,
  pma: null,
  mail: null,
  https: null,
  blueprints: [],
  runs: {},
  runLogs: {},
  ready: false,
  catalogLoaded: false,
});

const samePma = (a: PmaStatus, b: PmaStatus) =>
  a.installed === b.installed && a.running === b.running && a.url === b.url && (a.error ?? null) === (b.error ?? null);

const sameMail = (a: MailStatus, b: MailStatus) =>
  a.installed === b.installed &&
  a.running === b.running &&
  a.url === b.url &&
  a.smtpHost === b.smtpHost &&
  a.smtpPort === b.smtpPort &&
  a.total === b.total &&
  a.unread === b.unread &&
  (a.error ?? null) === (b.error ?? null);

// Events are subscribed once per page, however often `init` runs (a remount, a retry).
let subscribed = false;

// The core brings its listeners up beside the page's first load, and no event says when: a page
// that came first reads the proxy as off, so it asks again until the proxy runs or the start has
// had its time (a port another program holds keeps it off).
const LISTENER_START_MS = 15_000;
const LISTENER_POLL_MS = 500;

export const appStore = create<AppData & AppActions>()((set, get) => {
  const subscribe = () => {
    if (subscribed) return;
    subscribed = true;
    api.on.serviceStatus((s) => set({ states: { ...get().states, [s.serviceId]: s } }));
    api.on.serviceLog((l) => set({ logs: { ...get().logs, [l.serviceId]: addLine(get().logs[l.serviceId], l) } }));
    api.on.installProgress((p) => {
      set({ installs: { ...get().installs, [p.catalogId]: p } });
      if (p.phase === "done" || p.phase === "error") {
        get().refreshInstalled().catch(() => {});
        setTimeout(() => {
          const { [p.catalogId]: _gone, ...rest } = get().installs;
          set({ installs: rest });
        }, p.phase === "done" ? INSTALL_DONE_MS : INSTALL_ERROR_MS);
      }
    });
    api.on.envsChanged(() => {
      get().refreshEnvs().catch(() => {});
    });
    api.on.blueprintRun((r) => get().upsertRun(r));
    api.on.blueprintLog((l) =>
      set({ runLogs: { ...get().runLogs, [l.runId]: addLine(get().runLogs[l.runId], l) } }),
    );
  };

  const followListenerStart = async () => {
    const until = Date.now() + LISTENER_START_MS;
    while (Date.now() < until) {
      await new Promise((r) => setTimeout(r, LISTENER_POLL_MS));
      // Something else (a save of the ports, HTTPS) has read it meanwhile and found it running.
      if (get().system?.proxyRunning) return;
      const system = await api.system.info().catch(() => null);
      if (!system?.proxyRunning) continue;
      set({ system });
      return;
    }
  };

  return {
    ...initialAppData(),

    init: async () => {
      subscribe();
      // The catalogue lands when it comes and never holds up the first screen: listing it asks
      // the system's own programs their versions, which a busy machine may take seconds over,
      // and nothing of the overview needs it. What does (the first-run screen, a service whose
      // package may be missing) waits for `catalogLoaded`.
      void get()
        .refreshCatalog()
        .catch(() => set({ catalogLoaded: true }));
      const lists = Promise.all([
        api.envs.list(),
        api.packages.installed(),
        api.templates.list(),
        api.services.statuses(),
        api.system.getSettings(),
        api.system.info(),
      ]);
      // The rest of the first screen (set-up runs, the shared tools, HTTPS) is asked for in the
      // same round: each lands when it comes and never holds up the lists.
      void get().refreshBlueprints();
      void get().refreshPma();
      void get().refreshMail();
      void get().refreshHttps();
      const [envs, installed, templates, states, settings, system] = await lists;
      set({ envs, installed, templates, states, settings, system, ready: true });
      if (!system.proxyRunning) void followListenerStart();
    },

    refreshEnvs: async () => set({ envs: await api.envs.list() }),
    refreshInstalled: async () => set({ installed: await api.packages.installed() }),
    refreshCatalog: async () => set({ catalog: await api.packages.catalog(), catalogLoaded: true }),
    refreshSystem: async () => {
      const [system, settings] = await Promise.all([api.system.info(), api.system.getSettings()]);
      set({ system, settings });
    },

    refreshPma: async () => {
      try {
        const next = await api.tools.phpMyAdminStatus();
        const prev = get().pma;
        if (!prev || !samePma(prev, next)) set({ pma: next });
      } catch {
        // keep the last known status
      }
    },
    refreshMail: async () => {
      try {
        const next = await api.tools.mailStatus();
        const prev = get().mail;
        if (!prev || !sameMail(prev, next)) set({ mail: next });
      } catch {
        // keep the last known status
      }
    },
    refreshHttps: async () => {
      try {
        set({ https: await api.system.httpsStatus() });
      } catch {
        // keep the last known status
      }
    },

    enableHttps: async () => {
      try {
        const https = await api.system.enableHttps();
        set({ https });
        return https;
      } finally {
        await get().refreshSystem().catch(() => {});
      }
    },
    disableHttps: async (removeCa) => {
      try {
        const https = await api.system.disableHttps(removeCa);
        set({ https });
        return https;
      } finally {
        await get().refreshSystem().catch(() => {});
      }
    },

    loadLogs: async (serviceId) => {
      const lines = await api.services.logs(serviceId, LOG_CAP);
      set({ logs: { ...get().logs, [serviceId]: mergeLines(get().logs[serviceId], lines) } });
    },
    clearLogs: async (serviceId) => {
      await api.services.clearLogs(serviceId);
      set({ logs: { ...get().logs, [serviceId]: [] } });
    },

    refreshBlueprints: async () => {
      try {
        const [blueprints, runs] = await Promise.all([api.blueprints.list(), api.blueprints.runs()]);
        const known = get().runs;
        const merged = { ...known };
        for (const r of runs) if (!merged[r.id]) merged[r.id] = r;
        set({ blueprints, runs: merged });
      } catch {
        // keep what is there; events keep known runs current
      }
    },

    upsertRun: (run) => {
      const prev = get().runs[run.id];
      set({ runs: { ...get().runs, [run.id]: run } });
      const finished = run.status === "succeeded" && prev?.status !== "succeeded";
      const gotEnv = !!run.envId && (!prev || !prev.envId);
      if (finished || gotEnv) get().refreshEnvs().catch(() => {});
    },

    // The answer of a create or retry loses to any copy that came by event meanwhile, except
    // the failed copy a retry started from: the retry's own events may arrive before its
    // answer, and a failure among them is newer than a "running" answer.
    seedRun: (run, basis) => {
      const prev = get().runs[run.id];
      if (!prev || (prev === basis && prev.status === "failed" && run.status === "running")) get().upsertRun(run);
    },

    loadRunLogs: async (runId) => {
      const fetched = await api.blueprints.logs(runId);
      set({ runLogs: { ...get().runLogs, [runId]: mergeLines(get().runLogs[runId], fetched) } });
    },
  };
});

export const useApp = appStore;

// The page's first load, asked for once: the page's start asks for it before anything renders
// (shell/start.tsx), so that the core's answers travel while the page is set up, and the root's
// mount joins it instead of asking again. A failure stays the answer; the root shows it.
let firstLoad: Promise<void> | null = null;
export function loadFirst(): Promise<void> {
  firstLoad ??= appStore.getState().init();
  return firstLoad;
}
