// The process details dialog: a service's live state, polled every 2 s while it is open, with
// its processes, ports, command lines, folders and latest output.

import { useEffect, useRef, useState } from "react";
import { Copy, FolderOpen, X } from "lucide-react";
import { api } from "../../api/client";
import type { Environment, ServiceConfig, ServiceLogLine, ServiceState } from "../../api/types";
import { copyText, openAddress, openOrOfferCopy, revealPath } from "../../lib/actions";
import { browserAddress, hasConfig } from "../../lib/envRules";
import { formatBytes, formatCpu, formatDuration } from "../../lib/format";
import { serverLabel } from "../../lib/kinds";
import { errorText } from "../../lib/rules";
import { appStore } from "../../stores/app";
import { toast } from "../../stores/toast";
import { Button, Dialog, HiddenHeading, IconButton, Section, StatusDot } from "../../widgets/widgets";
import type { Go } from "./route";

export const INSPECT_EVERY_MS = 2000;

// A failed "Show in file explorer": a data folder that isn't there yet (the shell's reveal says
// "Couldn't show {path} in its folder: it doesn't exist.") is told why; any other failure in the
// shell's own words.
export const DATA_FOLDER_MISSING = "The data folder does not exist yet. It is created when the service first starts.";
export function dataFolderRevealText(path: string, err: unknown): string {
  const text = errorText(err);
  return text === `Couldn't show ${path} in its folder: it doesn't exist.` ? DATA_FOLDER_MISSING : text;
}
const EMPTY: ServiceLogLine[] = [];

export interface ProcessRow {
  pid: number;
  name: string;
  root: boolean;
  worker: number | null;
  memoryBytes: number;
  cpuPercent: number | null;
  ports: number[];
  sockets?: string[];
}

export interface Inspection {
  status: ServiceState;
  startedAt?: string;
  error?: string;
  commands: { label: string; command: string; cwd: string }[];
  processes: ProcessRow[];
  memoryBytes: number;
  cpuPercent: number | null;
  listeningPorts: number[];
  listeningSockets?: string[];
  recentRestarts: number;
  readyPorts: number[];
  readySockets?: string[];
  tlsPort?: number | null;
  dataDir: string;
}

const STATUS_LABELS: Record<ServiceState, string> = {
  stopped: "Stopped",
  starting: "Starting",
  running: "Running",
  stopping: "Stopping",
  error: "Failed",
};

const ports = (list: number[]) => list.map((p) => `:${p}`).join(" ");
// A socket by its file name, where the full path doesn't fit.
const socketName = (path: string) => path.slice(path.lastIndexOf("/") + 1);
const addresses = (list: number[], sockets: string[] | undefined) => [...list.map((p) => `:${p}`), ...(sockets ?? []).map(socketName)].join(" ");

export function ProcessDialog({ env, service, onClose, go }: { env: Environment; service: ServiceConfig; onClose: () => void; go: Go }) {
  const status = appStore((s) => s.states[service.id]);
  const entry = appStore((s) => s.catalog.find((e) => e.id === service.catalogId));
  const lines = appStore((s) => s.logs[service.id] ?? EMPTY);
  const [inspection, setInspection] = useState<Inspection | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(Date.now());
  const outRef = useRef<HTMLDivElement>(null);
  const effective: ServiceState = status?.status ?? inspection?.status ?? "stopped";
  const active = effective === "running" || effective === "starting";

  const inspect = async () => {
    try {
      const r = (await api.services.inspect(env.id, service.id)) as unknown as Inspection;
      setInspection(r);
      setFailure(null);
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  const inspectRef = useRef(inspect);
  inspectRef.current = inspect;

  useEffect(() => {
    void inspectRef.current();
    void appStore.getState().loadLogs(service.id).catch(() => {});
    const poll = setInterval(() => void inspectRef.current(), INSPECT_EVERY_MS);
    const clock = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      clearInterval(poll);
      clearInterval(clock);
    };
  }, [env.id, service.id]);
  useEffect(() => {
    void inspectRef.current();
  }, [effective]);
  const recent = lines.slice(-40);
  useEffect(() => {
    const el = outRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [recent.length]);

  const run = async (action: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      toast.error(errorText(e));
    }
    setBusy(false);
    await inspect();
  };

  const started = status?.startedAt ?? inspection?.startedAt;
  const error = status?.error ?? inspection?.error;
  const processes = inspection?.processes ?? [];
  const roots = processes.filter((p) => p.root).length;
  const workers = new Set(processes.map((p) => p.worker).filter((w) => w !== null && w !== undefined));
  const listening = inspection?.listeningPorts ?? [];
  const listeningSockets = inspection?.listeningSockets ?? [];
  const expected = [...(inspection?.readyPorts ?? []).map((p) => `:${p}`), ...(inspection?.readySockets ?? [])];
  const address = browserAddress(service);
  const restarts = inspection?.recentRestarts ?? 0;
  const tile = (label: string, value: string, title: string) => (
    <div className="tile" title={title}>
      <span className="caps">{label}</span>
      <span className="tile-value mono">{value}</span>
    </div>
  );

  return (
    <Dialog
      open
      onClose={onClose}
      width="xl"
      title={`${service.name} · ${env.name}`}
      footer={
        <>
          {(active || effective === "stopping") && (
            <Button
              variant="danger"
              className="footer-left"
              disabled={busy}
              title="Kill every process of this service immediately, without a graceful shutdown"
              onClick={() => void run(() => api.services.forceStop(env.id, service.id))}
            >
              Force stop
            </Button>
          )}
          {address && (
            <Button disabled={!active} onClick={() => void openOrOfferCopy(() => openAddress(address), { kind: "address", text: address })}>
              Open
            </Button>
          )}
          {hasConfig(service.kind) && (
            <Button
              onClick={() => {
                onClose();
                go("config", service.id);
              }}
            >
              Config
            </Button>
          )}
          <Button disabled={busy} onClick={() => void run(() => api.services.restart(env.id, service.id))}>
            Restart
          </Button>
          {active ? (
            <Button disabled={busy} onClick={() => void run(() => api.services.stop(env.id, service.id))}>
              Stop
            </Button>
          ) : (
            <Button variant="primary" disabled={busy} onClick={() => void run(() => api.services.start(env.id, service.id))}>
              Start
            </Button>
          )}
        </>
      }
    >
      <div className="process-status">
        <StatusDot state={effective} />
        <span>{STATUS_LABELS[effective]}</span>
        {active && <span className="muted">up {started ? formatDuration(now - Date.parse(started)) : "—"}</span>}
        <span className="muted">
          {serverLabel(service.kind, entry)} {entry?.version ?? ""}
        </span>
        {restarts > 0 && (
          <span className="warn-text" title="A worker crashed and was restarted in the last minute">
            {restarts} {restarts === 1 ? "crash restart" : "crash restarts"}
          </span>
        )}
      </div>
      {error && <pre className="error-box selectable pre-wrap">{error}</pre>}
      {failure && <p className="err">Couldn't read process details: {failure}</p>}
      <div className="tiles">
        {tile("Memory", active && inspection ? formatBytes(inspection.memoryBytes) : "—", "Working set of the service and its children")}
        {tile("CPU", active && inspection && inspection.cpuPercent !== null ? formatCpu(inspection.cpuPercent) : "—", "Share of the whole machine")}
        {tile("Processes", active ? String(processes.length) : "—", "")}
        {tile(
          "Listening",
          active && listening.length + listeningSockets.length > 0 ? addresses(listening, listeningSockets) : "—",
          listeningSockets.length > 0 ? "TCP ports and local sockets these processes accept connections on" : "TCP ports these processes accept connections on",
        )}
      </div>
      {effective === "running" && processes.length > 0 && listening.length === 0 && listeningSockets.length === 0 && (
        <div className="warn-box">
          The service is running but isn't listening on any port
          {expected.length > 0 ? ` (expected ${expected.join(", ")})` : ""}.
        </div>
      )}
      <Section label="Processes">
        {processes.length === 0 ? (
          <p className="muted">{active ? "Reading processes…" : "Not running. Start the service to see its processes."}</p>
        ) : (
          <table className="services-table process-table">
            <thead>
              <tr>
                <th>PID</th>
                <th>Name</th>
                <th>Memory</th>
                <th>CPU</th>
                <th>Ports</th>
                <HiddenHeading>Actions</HiddenHeading>
              </tr>
            </thead>
            <tbody>
              {processes.map((p) => (
                <tr key={p.pid} data-pid={p.pid}>
                  <td className="mono">{p.pid}</td>
                  <td className={p.root ? undefined : "child-process"}>
                    {p.name}
                    {p.root && workers.size > 1 && p.worker !== null && p.worker !== undefined && <span className="dim worker-mark"> worker {p.worker + 1}</span>}
                  </td>
                  <td className="mono">{formatBytes(p.memoryBytes)}</td>
                  <td className="mono">{p.cpuPercent === null ? "—" : formatCpu(p.cpuPercent)}</td>
                  <td className="mono" title={(p.sockets ?? []).join("\n") || undefined}>
                    {p.ports.length + (p.sockets ?? []).length > 0 ? addresses(p.ports, p.sockets) : "—"}
                  </td>
                  <td className="actions-cell">
                    <IconButton
                      className="hover-show"
                      label={p.root && roots > 1 ? "Kill this worker (it is restarted)" : "Kill process"}
                      icon={<X size={13} />}
                      disabled={busy}
                      onClick={() => void run(() => api.services.killProcess(env.id, service.id, p.pid))}
                    />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Section>
      {(inspection?.commands.length ?? 0) > 0 && (
        <Section label="Command">
          {inspection!.commands.map((c, i) => (
            <div key={i} className="command-row">
              {c.label && <span className="muted">{c.label}</span>}
              <code className="mono selectable">{c.command}</code>
              <span className="dim small">in {c.cwd}</span>
              <IconButton label="Copy command" icon={<Copy size={13} />} onClick={() => void copyText(c.command, "Command copied")} />
            </div>
          ))}
        </Section>
      )}
      <Section label="Details">
        <dl className="summary details-list">
          {service.port != null && (
            <>
              <dt>Port</dt>
              <dd className="mono">{service.port}</dd>
            </>
          )}
          {address && (
            <>
              <dt>URL</dt>
              <dd>
                <button type="button" className="link mono" title="Copy" onClick={() => void copyText(address, "URL copied")}>
                  {address}
                </button>
              </dd>
            </>
          )}
          {active && listeningSockets.length > 0 && (
            <>
              <dt>{listeningSockets.length === 1 ? "Socket" : "Sockets"}</dt>
              <dd className="socket-paths">
                {listeningSockets.map((path) => (
                  <button key={path} type="button" className="link mono wraps" title="Copy" onClick={() => void copyText(path, "Socket path copied")}>
                    {path}
                  </button>
                ))}
              </dd>
            </>
          )}
          {inspection?.tlsPort != null && (
            <>
              <dt>HTTPS port</dt>
              <dd className="mono">{inspection.tlsPort}</dd>
            </>
          )}
          {active && started && (
            <>
              <dt>Started</dt>
              <dd>{new Date(started).toLocaleString()}</dd>
            </>
          )}
          <dt>Data folder</dt>
          <dd className="data-folder">
            <span className="mono selectable">{inspection?.dataDir || "—"}</span>
            {inspection?.dataDir && (
              <IconButton
                label="Show in file explorer"
                icon={<FolderOpen size={13} />}
                onClick={() =>
                  void revealPath(inspection.dataDir).catch((e) => toast.error(dataFolderRevealText(inspection.dataDir, e)))
                }
              />
            )}
          </dd>
          <dt>Project folder</dt>
          <dd className="mono selectable">{env.path}</dd>
        </dl>
      </Section>
      <Section label="Recent output" action={<span className="dim small">last 40 lines · full output in the Logs tab</span>}>
        {/* It scrolls: a stop of its own, so the keyboard scrolls it too. */}
        <div className="recent-output mono selectable" ref={outRef} tabIndex={0} role="region" aria-label="Recent output">
          {recent.length === 0 ? (
            <span className="muted">No output yet.</span>
          ) : (
            recent.map((l, i) => (
              <div key={i} className={`out-${l.stream}`}>
                {l.text}
              </div>
            ))
          )}
        </div>
      </Section>
    </Dialog>
  );
}
