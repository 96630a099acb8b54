// First-run set-up: the user picks packages, they install one after another with live progress,
// and the set-up is recorded as done, after which the shell shows the normal interface.

import { Check } from "lucide-react";
import { useState } from "react";
import type { ServiceKind } from "../api/types";
import { api } from "../api/client";
import { installShare, installText } from "../lib/format";
import { firstRunRows, idleText, initialSelection, introText, primaryButton, type FirstRunRow, type RunResult } from "../lib/firstRun";
import { isSystemBuild } from "../lib/packageChoice";
import { CATEGORIES, isActive } from "../lib/packages";
import { errorText } from "../lib/rules";
import { appStore } from "../stores/app";
import { toast } from "../stores/toast";
import { Button, ProgressBar, Select, StatusDot, Switch } from "../widgets/widgets";

const DOT = {
  idle: ["stopped", "Not installed"],
  installing: ["starting", "Installing"],
  done: ["running", "Installed"],
  error: ["error", "Install failed"],
} as const;

export function FirstRun() {
  const catalog = appStore((s) => s.catalog);
  const installed = appStore((s) => s.installed);
  const installs = appStore((s) => s.installs);
  const [selected, setSelected] = useState<Set<ServiceKind>>(() => initialSelection(catalog));
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const [results, setResults] = useState<Record<string, RunResult>>({});
  const [started, setStarted] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [finishing, setFinishing] = useState(false);

  const input = { catalog, installed, selected, chosen, results, started, installing };
  const rows = firstRunRows(input);
  const button = primaryButton(input, rows);
  const list = rows.filter((r) => r.toInstall);
  const failed = list.filter((r) => results[r.entry.id]?.status === "error");
  const finished = started && !installing;

  const installAll = async (which: FirstRunRow[]) => {
    setStarted(true);
    setInstalling(true);
    for (const r of which) {
      const id = r.entry.id;
      setResults((m) => ({ ...m, [id]: { status: "installing" } }));
      try {
        await api.packages.install(id);
        setResults((m) => ({ ...m, [id]: { status: "done" } }));
      } catch (e) {
        setResults((m) => ({ ...m, [id]: { status: "error", error: errorText(e, "Install failed") } }));
      }
    }
    await appStore.getState().refreshInstalled().catch(() => {});
    setInstalling(false);
  };

  const finish = async () => {
    setFinishing(true);
    try {
      const settings = await api.system.setSettings({ setupDone: true });
      const s = appStore.getState();
      void s.refreshInstalled().catch(() => {});
      void s.refreshPma();
      void s.refreshMail();
      appStore.setState({ settings });
    } catch (e) {
      toast.error(`Couldn't finish setup: ${errorText(e)}`);
      setFinishing(false);
    }
  };

  const press = () => {
    if (button.action === "install") void installAll(list);
    else if (button.action === "retry") void installAll(failed);
    else if (button.action === "finish") void finish();
  };

  const flip = (r: FirstRunRow, on: boolean) => {
    if (r.locked) return;
    setSelected((s) => {
      const next = new Set(s);
      if (on) next.add(r.product.kind);
      else next.delete(r.product.kind);
      return next;
    });
  };

  return (
    <div className="first-run">
      <div className="first-run-column">
        <h1>Choose what to install</h1>
        <p className="muted">{introText(catalog)}</p>
        {CATEGORIES.map((cat) => {
          const group = rows.filter((r) => r.product.category === cat);
          if (group.length === 0) return null;
          return (
            <section key={cat} className="first-run-group" aria-label={cat}>
              <div className="caps">{cat}</div>
              {group.map((r) => {
                const result = results[r.entry.id];
                const state: keyof typeof DOT = r.present ? "done" : (result?.status ?? "idle");
                const event = installs[r.entry.id];
                const showProgress = state === "installing" && isActive(event);
                const value = installShare(event) ?? 0;
                let status: string;
                if (state === "error") status = result?.error ?? "Install failed";
                else if (state === "done") status = r.present && !result ? `Already installed · ${r.entry.version}` : `Installed · ${r.entry.version}`;
                else if (state === "installing") status = showProgress ? installText(event) : "Starting";
                else status = idleText(r);
                const choosable = !started && !r.present && !r.missing;
                const dim = started && !r.toInstall && (state as string) === "idle";
                return (
                  <div key={r.product.key} className={dim ? "first-run-row dim-row" : "first-run-row"} data-kind={r.product.kind}>
                    <div className="first-run-line">
                      {choosable ? (
                        <Switch checked={r.toInstall} name={r.product.name} onChange={(on) => flip(r, on)} />
                      ) : r.missing && !r.present ? (
                        <StatusDot state="stopped" size={7} label="Not on this system" />
                      ) : (
                        <StatusDot state={DOT[state][0]} size={7} label={DOT[state][1]} />
                      )}
                      <span className="first-run-name">{r.product.name}</span>
                      <span className={state === "error" ? "small err ellipsis first-run-status" : r.missing ? "small muted wraps first-run-status" : "small muted ellipsis first-run-status"} title={status}>
                        {status}
                      </span>
                      {state === "done" && <Check size={12} className="ok-text" />}
                      {showProgress && <ProgressBar value={value} width={120} />}
                      {choosable && r.choices.length > 1 && (
                        <Select
                          name={`${r.product.name} version`}
                          value={r.entry.id}
                          options={r.choices.map((v) => ({ value: v.id, label: isSystemBuild(v) ? `${v.version} (this system)` : v.version }))}
                          onChange={(id) => setChosen((c) => ({ ...c, [r.product.key]: id }))}
                        />
                      )}
                      {choosable && r.choices.length === 1 && <span className="mono small muted">{r.entry.version}</span>}
                    </div>
                  </div>
                );
              })}
            </section>
          );
        })}
      </div>
      <div className="first-run-footer">
        {!started ? (
          <Button variant="ghost" loading={finishing} onClick={() => void finish()}>
            Skip for now
          </Button>
        ) : (
          <span className="small muted">
            {installing ? "Keep Quarvo open while packages download." : failed.length > 0 ? "Some packages failed. You can retry, or install them later from Packages." : "Everything is installed."}
          </span>
        )}
        <span className="status-fill" />
        {finished && failed.length > 0 && (
          <Button variant="ghost" loading={finishing} onClick={() => void finish()}>
            Open Quarvo anyway
          </Button>
        )}
        <Button variant="primary" loading={installing || (finishing && failed.length === 0)} disabled={installing || finishing} onClick={press}>
          {button.label}
        </Button>
      </div>
    </div>
  );
}
