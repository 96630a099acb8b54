// Screens whose pages are still to come: each route and dialog exists so that the frame, the
// menus and the shortcuts can lead to it, and shows where it stands.

import { X } from "lucide-react";
import type { Environment } from "../api/types";
import { api } from "../api/client";
import { errorText } from "../lib/rules";
import { appStore } from "../stores/app";
import { terminalStore } from "../stores/terminal";
import { toast } from "../stores/toast";
import { runProgressStore } from "../stores/ui";
import { Button, Dialog, IconButton, PageHeader } from "../widgets/widgets";

const NOT_YET = "This screen isn't part of this build yet.";

function PlaceholderPage({ title, meta }: { title: string; meta?: string }) {
  return (
    <div className="page">
      <PageHeader title={title} meta={meta} />
      <div className="page-body">
        <p className="muted">{NOT_YET}</p>
      </div>
    </div>
  );
}

export function EnvPage({ id }: { id: string }) {
  const env = appStore((s) => s.envs.find((e) => e.id === id));
  return <PlaceholderPage title={env?.name ?? "Environment"} meta={env?.domain} />;
}

export const PackagesPage = () => <PlaceholderPage title="Packages" />;
export const SettingsPage = () => <PlaceholderPage title="Settings" />;

export function FirstRun() {
  const finish = () =>
    api.system
      .setSettings({ setupDone: true })
      .then((settings) => appStore.setState({ settings }))
      .catch((e) => toast.error(errorText(e)));
  return (
    <div className="first-run">
      <h1>Welcome to Quarvo</h1>
      <p className="muted">{NOT_YET}</p>
      <Button variant="primary" onClick={() => void finish()}>
        Skip setup
      </Button>
    </div>
  );
}

export function NewEnvironmentDialog({ open, onClose }: { open: boolean; onClose: () => void; onCreated: (env: Environment) => void }) {
  return (
    <Dialog open={open} onClose={onClose} title="New environment" width="lg" footer={<Button onClick={onClose}>Close</Button>}>
      <p className="muted">{NOT_YET}</p>
    </Dialog>
  );
}

export function RunDialog() {
  const runId = runProgressStore((s) => s.runId);
  const run = appStore((s) => (runId ? s.runs[runId] : undefined));
  const close = runProgressStore((s) => s.close);
  return (
    <Dialog open={runId !== null} onClose={close} title={run ? `Setting up ${run.name}` : "Setting up"} width="lg" footer={<Button onClick={close}>Close</Button>}>
      <p className="muted">{NOT_YET}</p>
    </Dialog>
  );
}

export function TerminalPanel() {
  const { tabs, activeId, open, height } = terminalStore();
  if (tabs.length === 0 && !open) return null;
  return (
    <section className="terminal-panel" aria-label="Terminal" style={{ height, display: open ? undefined : "none" }}>
      <div className="terminal-head">
        {tabs.map((t) => (
          <span key={t.id} className={t.id === activeId ? "terminal-tab active" : "terminal-tab"} onClick={() => terminalStore.getState().setActive(t.id)}>
            {t.title}
            <IconButton label={`Close terminal ${t.title}`} icon={<X size={12} />} onClick={() => terminalStore.getState().closeTerminal(t.id)} />
          </span>
        ))}
        <span className="status-fill" />
        <IconButton label="Hide terminal" icon={<X size={13} />} onClick={() => terminalStore.getState().setOpen(false)} />
      </div>
      <div className="terminal-body muted">{tabs.length === 0 ? NOT_YET : null}</div>
    </section>
  );
}
