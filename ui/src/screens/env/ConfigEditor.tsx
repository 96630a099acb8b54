// The editor of one project configuration file: read, edit as text (or, for PHP, as a table of
// settings), test with the real server program, save (refused when the program rejects the
// text unless forced), reset to the generated default and open in the system's editor.

import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { ExternalLink, RotateCcw, X } from "lucide-react";
import { api } from "../../api/client";
import { openOrOfferCopy } from "../../lib/actions";
import type { ConfigCheckResult, Environment, ProjectConfigFile, ServiceConfig } from "../../api/types";
import { checkPosition } from "../../lib/checkPosition";
import { CONFIG_PATHS } from "../../lib/envRules";
import { errorText, openFailureText } from "../../lib/rules";
import { toast } from "../../stores/toast";
import { dirtyGuard } from "../../stores/ui";
import { Button, Dialog, IconButton, Spinner, StatusDot } from "../../widgets/widgets";
import type { CodeEditorHandle } from "./CodeEditor";
import type { PhpValues } from "./phpValues";
import { PhpSettingsTable } from "./PhpSettingsTable";

type Action = "save" | "force" | "test" | "reset" | null;
interface Check {
  from: "save" | "test";
  result: ConfigCheckResult;
  text: string; // the text the server checked, which its line numbers count in
}

// CodeMirror is loaded with the first editor, not with the page.
const CodeEditor = lazy(() => import("./CodeEditor"));

const TOOLS = { php: "PHP", apache: "Apache", nginx: "Nginx" } as const;

function checkText(check: Check, tool: string): string {
  if (check.result.ok) return "Configuration is valid";
  if (check.from === "save" && !check.result.saved) return `${tool} rejected this config. Nothing was saved.`;
  return `${tool} rejected this config.`;
}

export function ConfigEditor({ env, service }: { env: Environment; service: ServiceConfig }) {
  const isPhp = service.kind === "php";
  const [file, setFile] = useState<ProjectConfigFile | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [saved, setSaved] = useState("");
  const [edited, setEdited] = useState("");
  const [view, setView] = useState<"settings" | "source">(isPhp ? "settings" : "source");
  const [check, setCheck] = useState<Check | null>(null);
  const [action, setAction] = useState<Action>(null);
  const [resetOpen, setResetOpen] = useState(false);
  const [php, setPhp] = useState<PhpValues>({ rows: null, loading: false, error: null });
  const editor = useRef<CodeEditorHandle>(null);
  const [focusWanted, setFocusWanted] = useState(false);

  const label = file?.relativePath ?? CONFIG_PATHS[service.kind] ?? "";
  const tool = TOOLS[service.kind as keyof typeof TOOLS] ?? service.kind;
  const dirty = file !== null && edited !== saved;
  const live = useRef({ dirty, saved, edited });
  live.current = { dirty, saved, edited };

  const loadRows = useCallback(async () => {
    if (!isPhp) return;
    setPhp((p) => ({ ...p, loading: true }));
    try {
      const rows = await api.envs.phpIni(env.id, service.id);
      setPhp({ rows, loading: false, error: null });
    } catch (e) {
      setPhp((p) => ({ ...p, loading: false, error: errorText(e) }));
    }
  }, [env.id, service.id, isPhp]);

  const read = useCallback(async () => {
    try {
      const f = await api.envs.readConfig(env.id, service.id);
      setFile(f);
      setSaved(f.content);
      setEdited(f.content);
      setReadError(null);
    } catch (e) {
      setReadError(errorText(e));
    }
    void loadRows();
  }, [env.id, service.id, loadRows]);

  useEffect(() => {
    void read();
  }, [read]);

  // The file may change outside: read it again when the window comes back, unless edited here.
  useEffect(() => {
    const onFocus = async () => {
      if (live.current.dirty) return;
      try {
        const f = await api.envs.readConfig(env.id, service.id);
        if (live.current.dirty || f.content === live.current.saved) return;
        setFile(f);
        setSaved(f.content);
        setEdited(f.content);
        void loadRows();
      } catch {
        // the next focus tries again
      }
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [env.id, service.id, loadRows]);

  useEffect(() => {
    dirtyGuard.getState().setDirty(dirty ? label : null);
  }, [dirty, label]);
  useEffect(() => () => dirtyGuard.getState().setDirty(null), []);

  const save = async (force: boolean) => {
    if (file === null || action !== null) return;
    setAction(force ? "force" : "save");
    const candidate = live.current.edited;
    try {
      const r = await api.envs.writeConfig(env.id, service.id, candidate, force);
      if (r.saved) {
        setSaved(candidate);
        setCheck(r.ok ? null : { from: "save", result: r, text: candidate });
        const restart = r.restartNeeded ? { label: "Restart", onClick: () => void api.services.restart(env.id, service.id).catch((e) => toast.error(errorText(e))) } : undefined;
        if (r.ok) toast.success(`Saved ${label}`, restart);
        else toast.error(`Saved ${label} with errors`, restart);
        void loadRows();
      } else {
        setCheck({ from: "save", result: r, text: candidate });
      }
    } catch (e) {
      toast.error(`Couldn't save ${label}: ${errorText(e)}`);
    }
    setAction(null);
  };

  const test = async () => {
    setAction("test");
    const candidate = live.current.edited;
    try {
      setCheck({ from: "test", result: await api.envs.testConfig(env.id, service.id, candidate), text: candidate });
    } catch (e) {
      toast.error(`Couldn't test ${label}: ${errorText(e)}`);
    }
    setAction(null);
  };

  const reset = async () => {
    setAction("reset");
    try {
      await api.envs.resetConfig(env.id, service.id);
      const f = await api.envs.readConfig(env.id, service.id);
      setFile(f);
      setSaved(f.content);
      setEdited(f.content);
      setCheck(null);
      setResetOpen(false);
      toast.success(`Reset ${label}`);
      void loadRows();
    } catch (e) {
      toast.error(`Couldn't reset ${label}: ${errorText(e)}`);
    }
    setAction(null);
  };

  // To the line and column that the server's message names (the editor alone when it names
  // none of this file), in the source view.
  const goToCheck = useCallback(() => {
    const at = check ? checkPosition(check.result.output, label, check.text) : null;
    if (at) editor.current?.goTo(at.line, at.column);
    else editor.current?.focus();
  }, [check, label]);
  const fixIt = () => {
    if (view === "source") goToCheck();
    else {
      setView("source");
      setFocusWanted(true);
    }
  };
  // The source view's editor loads lazily: it is asked once it is there.
  useEffect(() => {
    if (!focusWanted || view !== "source") return;
    let stop = false;
    const tryIt = () => {
      if (stop) return;
      if (editor.current) {
        goToCheck();
        setFocusWanted(false);
      } else requestAnimationFrame(tryIt);
    };
    tryIt();
    return () => {
      stop = true;
    };
  }, [focusWanted, view, goToCheck]);

  if (readError !== null && file === null) {
    return (
      <div className="config-editor config-failed">
        <p className="err selectable">
          Couldn't read {label}: {readError}
        </p>
        <Button onClick={() => void read()}>Try again</Button>
      </div>
    );
  }

  return (
    <div className="config-editor" data-service-id={service.id}>
      <div className="config-toolbar">
        {/* Short of room, the folders give way and the file's name stays whole. */}
        <span className="mono config-label" title={file?.path}>
          <span className="config-dir">{label.slice(0, label.lastIndexOf("/") + 1)}</span>
          <span className="config-file">{label.slice(label.lastIndexOf("/") + 1)}</span>
        </span>
        {dirty && <span className="warn-text small">Unsaved changes</span>}
        {isPhp && (
          <div className="tabs segmented" role="radiogroup" aria-label="View">
            {(["settings", "source"] as const).map((v) => (
              <button key={v} type="button" role="radio" aria-checked={view === v} className={view === v ? "tab active" : "tab"} onClick={() => setView(v)}>
                {v === "settings" ? "Settings" : "Source"}
              </button>
            ))}
          </div>
        )}
        <span className="fill" />
        <IconButton label="Open in editor" icon={<ExternalLink size={14} />} onClick={() => void openOrOfferCopy(() => api.envs.openConfig(env.id, service.id), file ? { kind: "path", text: file.path } : undefined, (e) => openFailureText(label, e))} />
        <IconButton label="Reset to default" icon={<RotateCcw size={14} />} onClick={() => setResetOpen(true)} />
        <span className="header-divider" />
        <Button size="sm" loading={action === "test"} disabled={file === null || action !== null} onClick={() => void test()}>
          Test
        </Button>
        <Button size="sm" variant="primary" loading={action === "save"} disabled={!dirty || action !== null} onClick={() => void save(false)}>
          Save
        </Button>
      </div>
      {check && (
        <div className={check.result.ok ? "check-panel ok" : "check-panel bad"} role="status" data-testid="check-panel">
          <div className="check-head">
            <StatusDot state={check.result.ok ? "running" : "error"} size={7} label={check.result.ok ? "Valid" : "Rejected"} />
            <span className="check-text">{checkText(check, tool)}</span>
            <span className="fill" />
            {!check.result.ok && (
              <Button size="sm" onClick={fixIt}>
                Fix it
              </Button>
            )}
            {!check.result.ok && dirty && (
              <Button size="sm" variant="danger" loading={action === "force"} disabled={action !== null && action !== "force"} onClick={() => void save(true)}>
                Save anyway
              </Button>
            )}
            <IconButton label="Dismiss" icon={<X size={13} />} onClick={() => setCheck(null)} />
          </div>
          {check.result.output.trim() !== "" && <pre className="check-output selectable">{check.result.output}</pre>}
        </div>
      )}
      <div className="config-body">
        {file === null ? (
          <div className="loading">
            <Spinner size={18} />
          </div>
        ) : isPhp && view === "settings" ? (
          <PhpSettingsTable text={edited} values={php} onText={setEdited} />
        ) : (
          <Suspense
            fallback={
              <div className="loading">
                <Spinner size={18} />
              </div>
            }
          >
            <CodeEditor handle={editor} value={edited} language={file.language} label={label} onChange={setEdited} onSave={() => live.current.dirty && void save(false)} />
          </Suspense>
        )}
      </div>
      <Dialog
        open={resetOpen}
        onClose={() => action !== "reset" && setResetOpen(false)}
        title="Reset to default"
        footer={
          <>
            <Button onClick={() => setResetOpen(false)}>Cancel</Button>
            <Button variant="danger" loading={action === "reset"} onClick={() => void reset()}>
              Reset to default
            </Button>
          </>
        }
      >
        <p>Replaces {label} with the generated default. Your edits to it are lost.</p>
      </Dialog>
    </div>
  );
}
