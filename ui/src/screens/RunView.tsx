// Set-up runs while the user goes on working: one progress row per active run on the overview, a
// banner on the page of the run's environment, and the run dialog with the steps, the live log,
// the failure with its retry or the result with the site's addresses and credentials. The
// new-environment dialog shows the same title, body and footer right after it starts a run.
// Everything the core wrote (log lines, step details, errors) is shown as text.

import { Check, ChevronDown, ChevronRight, Circle, Copy, Eye, EyeOff, ExternalLink, SkipForward, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { api } from "../api/client";
import type { BlueprintRun, BlueprintStep } from "../api/types";
import { copyText, openAddress, openOrOfferCopy } from "../lib/actions";
import { envPath, navigate } from "../lib/router";
import { errorText, openFailureText, stepProgress, stripScheme } from "../lib/rules";
import {
  bannerRun,
  blueprintLabel,
  bulletCount,
  capitalised,
  failureHeading,
  failureText,
  logWindow,
  looksLikeCode,
  resultRows,
  runTitle,
  type ResultRow,
} from "../lib/runView";
import { appStore } from "../stores/app";
import { toast } from "../stores/toast";
import { runProgressStore } from "../stores/ui";
import { Button, Dialog, IconButton, LockMark, Spinner, StatusDot } from "../widgets/widgets";

// Rows, banner and dialog retry alike: the answer is seeded, a refusal is a toast.
export async function retryRun(runId: string): Promise<void> {
  const basis = appStore.getState().runs[runId];
  try {
    appStore.getState().seedRun(await api.blueprints.retry(runId), basis);
  } catch (e) {
    toast.error(`Couldn't retry setup: ${errorText(e)}`);
  }
}

function useRetry(runId: string) {
  const [retrying, setRetrying] = useState(false);
  const retry = (e?: MouseEvent) => {
    e?.stopPropagation();
    setRetrying(true);
    void retryRun(runId).finally(() => setRetrying(false));
  };
  return { retrying, retry };
}

export function progressLine(run: BlueprintRun): ReactNode {
  const label = blueprintLabel(run);
  const p = stepProgress(run);
  if (run.status === "failed") {
    return (
      <>
        <span className="err">
          Setup of {run.name} ({label}) failed
        </span>
        {p.step && <span className="muted"> · {p.step.label}</span>}
      </>
    );
  }
  return (
    <>
      <span>
        Setting up {run.name} ({label})
      </span>
      <span className="dim">
        {" "}
        · step {p.n} of {p.total}
        {p.step && ` · ${p.step.label}`}
      </span>
    </>
  );
}

function RunRow({ run }: { run: BlueprintRun }) {
  const { retrying, retry } = useRetry(run.id);
  const failed = run.status === "failed";
  const open = () => runProgressStore.getState().open(run.id);
  return (
    <div
      className={failed ? "run-row failed" : "run-row"}
      role="button"
      tabIndex={0}
      data-run-id={run.id}
      onClick={open}
      onKeyDown={(e) => e.key === "Enter" && e.target === e.currentTarget && open()}
    >
      {failed ? <StatusDot state="error" /> : <Spinner size={14} />}
      <span className="run-line">{progressLine(run)}</span>
      {failed ? (
        <>
          <Button size="sm" loading={retrying} onClick={retry}>
            Retry
          </Button>
          <IconButton
            label="Dismiss"
            icon={<X size={13} />}
            onClick={(e) => {
              e.stopPropagation();
              runProgressStore.getState().dismiss(run.id);
            }}
          />
        </>
      ) : (
        <span className="run-hint dim">Show progress</span>
      )}
    </div>
  );
}

export function ActiveRuns({ runs }: { runs: BlueprintRun[] }) {
  if (runs.length === 0) return null;
  return (
    <div className="active-runs">
      {runs.map((r) => (
        <RunRow key={r.id} run={r} />
      ))}
    </div>
  );
}

// The banner of an environment's page, placed under its tabs: its newest running or failed run,
// dismissed or not; nothing without one.
export function EnvRunBanner({ envId }: { envId: string }) {
  const run = appStore((s) => bannerRun(s.runs, envId));
  if (!run) return null;
  return <BannerFor run={run} />;
}

function BannerFor({ run }: { run: BlueprintRun }) {
  const { retrying, retry } = useRetry(run.id);
  const failed = run.status === "failed";
  return (
    <div className={failed ? "banner run-banner failed" : "banner run-banner"} data-run-id={run.id}>
      {failed ? <StatusDot state="error" /> : <Spinner size={14} />}
      <span className="banner-text run-line">{progressLine(run)}</span>
      {failed && (
        <Button size="sm" loading={retrying} onClick={retry}>
          Retry
        </Button>
      )}
      <Button size="sm" variant={failed ? "ghost" : "secondary"} onClick={() => runProgressStore.getState().open(run.id)}>
        Show progress
      </Button>
    </div>
  );
}

// The run dialog the shell mounts once: open while runProgressStore names a run.
export function RunDialog() {
  const runId = runProgressStore((s) => s.runId);
  const close = runProgressStore((s) => s.close);
  if (runId === null) return null;
  return (
    <Dialog open onClose={close} title={<RunTitle runId={runId} />} width="lg" footer={<RunFooter runId={runId} onClose={close} />}>
      <RunBody runId={runId} />
    </Dialog>
  );
}

export function RunTitle({ runId }: { runId: string }) {
  const run = appStore((s) => s.runs[runId]);
  return <>{runTitle(run)}</>;
}

export function RunBody({ runId }: { runId: string }) {
  const run = appStore((s) => s.runs[runId]);
  useEffect(() => {
    appStore
      .getState()
      .loadRunLogs(runId)
      .catch(() => {});
  }, [runId]);
  if (!run) {
    return (
      <div className="run-starting">
        <Spinner size={16} />
        <span>Starting setup</span>
      </div>
    );
  }
  return (
    <div className="run-view" data-run-id={run.id} data-status={run.status}>
      {run.status === "failed" && (
        <div className="error-box run-failure" aria-label="Setup failed">
          <div className="run-failure-head">{failureHeading(run)}</div>
          <div className="run-failure-error">{failureText(run)}</div>
          <div className="muted">Fix the cause, then retry. Setup resumes from the failed step.</div>
        </div>
      )}
      {run.status === "succeeded" && run.result && <ResultCard run={run} />}
      <ol className="run-steps" aria-label="Setup steps">
        {run.steps.map((s) => (
          <StepItem key={s.id} step={s} />
        ))}
      </ol>
      <LogPanel run={run} />
    </div>
  );
}

function StepIcon({ status }: { status: BlueprintStep["status"] }) {
  switch (status) {
    case "running":
      return <Spinner size={13} />;
    case "done":
      return (
        <span className="step-icon ok" role="img" aria-label="Done">
          <Check size={13} aria-hidden="true" />
        </span>
      );
    case "failed":
      return <StatusDot state="error" label="Failed" />;
    case "skipped":
      return (
        <span className="step-icon dim" role="img" aria-label="Skipped">
          <SkipForward size={13} aria-hidden="true" />
        </span>
      );
    default:
      return (
        <span className="step-icon dim" role="img" aria-label="Pending">
          <Circle size={12} aria-hidden="true" />
        </span>
      );
  }
}

function StepItem({ step }: { step: BlueprintStep }) {
  const quiet = step.status === "pending" || step.status === "skipped";
  const failed = step.status === "failed";
  const detailClass = failed ? "step-detail err" : looksLikeCode(step.detail ?? "") ? "step-detail muted mono" : "step-detail muted";
  return (
    <li className={`run-step step-${step.status}`} data-step={step.id} data-status={step.status}>
      <span className="run-step-icon">
        <StepIcon status={step.status} />
      </span>
      <div className="run-step-text">
        <div className={quiet ? "step-label muted" : "step-label"}>{step.label}</div>
        {step.detail && <div className={detailClass}>{step.detail}</div>}
      </div>
    </li>
  );
}

// Stays at the end while the view is within this many pixels of it.
const STICK_PX = 24;

function LogPanel({ run }: { run: BlueprintRun }) {
  const lines = appStore((s) => s.runLogs[run.id]);
  const [expanded, setExpanded] = useState(run.status === "failed");
  const area = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const lastStatus = useRef(run.status);
  useEffect(() => {
    if (run.status === "failed" && lastStatus.current !== "failed") setExpanded(true);
    lastStatus.current = run.status;
  }, [run.status]);
  useLayoutEffect(() => {
    const el = area.current;
    if (expanded && el && stick.current) el.scrollTop = el.scrollHeight;
  }, [lines, expanded]);
  const onScroll = () => {
    const el = area.current;
    if (el) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
  };
  const shown = logWindow(lines);
  const stored = lines?.length ?? 0;
  return (
    <div className="run-log">
      <button type="button" className="run-log-head" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
        {expanded ? <ChevronDown size={13} aria-hidden="true" /> : <ChevronRight size={13} aria-hidden="true" />}
        <span>Log</span>
        <span className="mono small dim run-log-count">{stored}</span>
      </button>
      {expanded && (
        <div className="run-log-body mono" ref={area} onScroll={onScroll} data-testid="run-log">
          {shown.length === 0 ? (
            <div className="dim">No output yet.</div>
          ) : (
            shown.map((l, i) => (
              <div key={l.seq || `${l.ts}-${i}`} className={`log-line log-${l.stream}`}>
                {l.text}
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
}

function ResultCard({ run }: { run: BlueprintRun }) {
  const r = run.result!;
  return (
    <div className="result-card" aria-label="Result">
      <div className="result-head">
        <StatusDot state="running" />
        <span>
          {blueprintLabel({ blueprint: r.id as BlueprintRun["blueprint"] })} {r.version} is installed and running
        </span>
      </div>
      <dl className="result-rows">
        {resultRows(r).map((row) => (
          <div key={row.title} className="result-row">
            <dt>{row.title}</dt>
            <dd>
              <ResultField row={row} />
            </dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

export function ResultField({ row }: { row: ResultRow }) {
  if (row.kind === "address") return <AddressField url={row.value} label={row.label} />;
  if (row.kind === "masked") return <MaskedField value={row.value} label={row.label} />;
  return <ValueField value={row.value} label={row.label} />;
}

export function AddressField({ url, label }: { url: string; label: string }) {
  const open = () => openOrOfferCopy(() => openAddress(url), { kind: "address", text: url }, (e) => openFailureText(label, e));
  return (
    <span className="result-field">
      {url.startsWith("https://") && <LockMark />}
      <span className="mono selectable">{stripScheme(url)}</span>
      <IconButton label={`Open ${label}`} icon={<ExternalLink size={12} />} onClick={() => void open()} />
    </span>
  );
}

function CopyButton({ value, label }: { value: string; label: string }) {
  return <IconButton label={`Copy ${label}`} icon={<Copy size={12} />} onClick={() => void copyText(value, `${capitalised(label)} copied`)} />;
}

export function ValueField({ value, label }: { value: string; label: string }) {
  return (
    <span className="result-field">
      <span className="mono selectable">{value}</span>
      <CopyButton value={value} label={label} />
    </span>
  );
}

// The value is never in the page until the user asks for it.
export function MaskedField({ value, label }: { value: string; label: string }) {
  const [shown, setShown] = useState(false);
  return (
    <span className="result-field">
      <span className="mono selectable" data-masked={!shown}>
        {shown ? value : "•".repeat(bulletCount(value))}
      </span>
      <IconButton
        label={shown ? `Hide ${label}` : `Show ${label}`}
        icon={shown ? <EyeOff size={12} /> : <Eye size={12} />}
        onClick={() => setShown(!shown)}
      />
      <CopyButton value={value} label={label} />
    </span>
  );
}

export function RunFooter({ runId, onClose }: { runId: string; onClose: () => void }) {
  const run = appStore((s) => s.runs[runId]);
  const { retrying, retry } = useRetry(runId);
  if (!run || run.status === "running") return <Button onClick={onClose}>Close (setup continues in the background)</Button>;
  if (run.status === "failed") {
    return (
      <>
        <Button onClick={onClose}>Close</Button>
        <Button variant="primary" loading={retrying} onClick={() => retry()}>
          Retry
        </Button>
      </>
    );
  }
  const envId = run.envId;
  const siteUrl = run.result?.siteUrl;
  const openSite = () =>
    openOrOfferCopy(
      async () => {
        if (siteUrl) await openAddress(siteUrl);
        else if (envId) await api.envs.openBrowser(envId);
      },
      siteUrl ? { kind: "address", text: siteUrl } : undefined,
      (e) => openFailureText("the site", e),
    );
  return (
    <>
      <Button
        disabled={!envId}
        onClick={() => {
          onClose();
          if (envId) navigate(envPath(envId));
        }}
      >
        Go to environment
      </Button>
      <Button variant="primary" disabled={!siteUrl && !envId} onClick={() => void openSite()}>
        Open site
      </Button>
    </>
  );
}
