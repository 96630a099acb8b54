// The Logs tab: the captured output of the environment's services, all merged by time or one
// service's alone. Lines are text, never markup.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { Environment, ServiceLogLine } from "../../api/types";
import { isAlarmLine, mergeByTime } from "../../lib/envRules";
import { envState } from "../../lib/rules";
import { appStore } from "../../stores/app";
import { toast } from "../../stores/toast";
import { errorText } from "../../lib/rules";
import { Button, StatusDot, Switch } from "../../widgets/widgets";

const timeOfDay = (ts: number) => new Date(ts).toLocaleTimeString([], { hour12: false });
const NONE: ServiceLogLine[] = [];

export function LogsTab({ env }: { env: Environment }) {
  const logs = appStore((s) => s.logs);
  const states = appStore((s) => s.states);
  const [filter, setFilter] = useState<string>("all");
  const [follow, setFollow] = useState(true);
  const listRef = useRef<HTMLDivElement>(null);
  const ids = env.services.map((s) => s.id);
  const key = `${env.id}:${ids.length}`;

  useEffect(() => {
    for (const id of ids) void appStore.getState().loadLogs(id).catch(() => {});
    // Loaded when the tab opens and when the environment or its number of services changes.
  }, [key]);
  const chosen = filter !== "all" && ids.includes(filter) ? filter : "all";
  useEffect(() => {
    if (filter !== "all" && !ids.includes(filter)) setFilter("all");
  }, [filter, ids]);

  const names = new Map(env.services.map((s) => [s.id, s.name]));
  const lines = useMemo(
    () => (chosen === "all" ? mergeByTime(ids.map((id) => logs[id] ?? NONE)) : logs[chosen] ?? NONE),
    [chosen, logs, ids.join(",")],
  );
  useLayoutEffect(() => {
    const el = listRef.current;
    if (follow && el) el.scrollTop = el.scrollHeight;
  }, [lines, follow]);
  // A resize (of the window, or of the terminal panel below) moves the end too: still followed.
  useEffect(() => {
    const el = listRef.current;
    if (!follow || !el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => (el.scrollTop = el.scrollHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, [follow]);

  const clear = async () => {
    try {
      for (const id of chosen === "all" ? ids : [chosen]) await appStore.getState().clearLogs(id);
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  return (
    <div className="logs-tab">
      <div className="logs-toolbar">
        <div className="tabs" role="tablist" aria-label="Service">
          <button type="button" role="tab" aria-selected={chosen === "all"} className={chosen === "all" ? "tab active" : "tab"} onClick={() => setFilter("all")}>
            <StatusDot state={envState(env, states)} size={6} />
            <span>All</span>
          </button>
          {env.services.map((s) => (
            <button key={s.id} type="button" role="tab" aria-selected={chosen === s.id} className={chosen === s.id ? "tab active" : "tab"} onClick={() => setFilter(s.id)}>
              <StatusDot state={states[s.id]?.status ?? "stopped"} size={6} />
              <span>{s.name}</span>
            </button>
          ))}
        </div>
        <span className="fill" />
        <Switch checked={follow} label="Auto-scroll" name="Auto-scroll" onChange={setFollow} />
        <Button size="sm" disabled={lines.length === 0} onClick={() => void clear()}>
          Clear
        </Button>
      </div>
      <div className="log-lines mono selectable" ref={listRef} data-testid="log-lines" tabIndex={0} role="region" aria-label="Output">
        {lines.length === 0 ? (
          <p className="muted log-empty">{env.services.length === 0 ? "This environment has no services." : "No output yet. Start a service to see its logs here."}</p>
        ) : (
          lines.map((l, i) => (
            <div key={l.seq ? `${l.serviceId}:${l.seq}` : i} className={isAlarmLine(l) ? "log-line alarm" : `log-line log-${l.stream}`} data-service-id={l.serviceId}>
              <span className="log-time">{timeOfDay(l.ts)}</span>
              {chosen === "all" && <span className="log-service">{names.get(l.serviceId) ?? l.serviceId}</span>}
              <span className="log-text">{l.text}</span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
