// The environments overview at "/": one card per environment that starts and stops all its
// services, opens it in the browser, the file manager, VS Code or the terminal panel, and the rows
// of the set-up runs under way. It only reads appStore; the core's events keep it current.

import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type MouseEvent, type RefObject } from "react";
import { ArrowUpRight, Code, Folder, Plus, Power, SquareTerminal } from "lucide-react";
import { api } from "../api/client";
import type { Environment } from "../api/types";
import { listensOnSockets, portText, webService } from "../lib/envRules";
import { activeRuns, countsText, envState, envUrl, errorText, proxyTarget, serviceCounts } from "../lib/rules";
import { envPath, navigate } from "../lib/router";
import { appStore } from "../stores/app";
import { openContextMenu } from "../stores/contextMenu";
import { terminalStore } from "../stores/terminal";
import { toast } from "../stores/toast";
import { runProgressStore } from "../stores/ui";
import { envMenuItems, NO_WEB_SERVICE, openEnvInBrowser } from "../shell/menus";
import { openOrOfferCopy } from "../lib/actions";
import { Button, EmptyState, IconButton, PageHeader, Spinner, StatusDot, UrlButton } from "../widgets/widgets";
import { ActiveRuns } from "./RunView";

// Marks the first paint of the overview with data, for start-up measurements.
function useFirstPaintMark(ready: boolean) {
  useEffect(() => {
    if (!ready || typeof performance === "undefined" || performance.getEntriesByName("quarvo:overview-painted").length > 0) return;
    requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("quarvo:overview-painted")));
  }, [ready]);
}

// A service's tile: its name and port, or "socket" for PHP's workers where they listen on local
// sockets (they hold no port then).
function ServiceTile({ name, port, sockets, state }: { name: string; port: number | null; sockets: boolean; state: Parameters<typeof StatusDot>[0]["state"] }) {
  const title = sockets ? `${name} listens on local sockets that only you can reach` : port === null ? name : `${name} on port ${port}`;
  return (
    <span className="service-tile" title={title}>
      <StatusDot state={state} size={6} />
      <span className="service-name">{name}</span>
      <span className={state === "running" ? "service-port mono bright" : "service-port mono"}>{portText(port, sockets)}</span>
    </span>
  );
}

// Whether a card's tiles need two rows: one row when the tiles, the address and the rest of the
// card fit side by side at their natural widths (the name at its full width), else two rows,
// which take half the width. Measured from the natural widths alone, which the choice doesn't
// change, so it never flips back and forth; and to the fraction of a pixel, as the layout
// places them (whole-pixel sizes such as offsetWidth are rounded, and a row that misses by
// 0.3 px cuts the address).
// (A tile's width is its own in both layouts: the columns don't stretch their tiles.)
const width = (el: Element | null | undefined) => el?.getBoundingClientRect().width ?? 0;
// The width of an element's text as laid out, cut or not.
function textWidth(el: Element): number {
  const range = document.createRange();
  range.selectNodeContents(el);
  return range.getBoundingClientRect().width;
}

function useTileRows(card: RefObject<HTMLDivElement | null>, count: number): 1 | 2 {
  const [rows, setRows] = useState<1 | 2>(1);
  useLayoutEffect(() => {
    const el = card.current;
    if (!el || count < 2 || typeof ResizeObserver === "undefined") return setRows(1);
    const decide = () => {
      const style = getComputedStyle(el);
      const px = (v: string) => parseFloat(v) || 0;
      const part = (css: string) => el.querySelector<HTMLElement>(css);
      const strip = part(".service-strip");
      const url = part(".url-btn");
      const text = part(".url-text");
      const name = part(".env-id");
      if (!strip || !url || !text || !name) return;
      const tiles = [...strip.children];
      const tileGap = px(getComputedStyle(strip).columnGap);
      const oneRow = tiles.reduce((w, t) => w + width(t), 0) + tileGap * (tiles.length - 1);
      const urlWidth = width(url) - width(text) + textWidth(text);
      const others = width(part(".power")) + px(getComputedStyle(name).maxWidth) + width(part(".hover-buttons"));
      const room =
        width(el) - px(style.borderLeftWidth) - px(style.borderRightWidth) - px(style.paddingLeft) - px(style.paddingRight) - px(style.columnGap) * 4;
      setRows(oneRow + urlWidth + others <= room ? 1 : 2);
    };
    decide();
    // The card's width, and the tiles' and the address's own (they change as the fonts load).
    const observer = new ResizeObserver(decide);
    for (const part of [el, ...el.querySelectorAll(".service-tile, .url-text")]) observer.observe(part);
    let live = true;
    void document.fonts?.ready.then(() => live && decide());
    return () => {
      live = false;
      observer.disconnect();
    };
  }, [card, count]);
  return rows;
}

export function EnvCard({ env }: { env: Environment }) {
  const states = appStore((s) => s.states);
  const system = appStore((s) => s.system);
  const localSockets = system?.localSockets;
  const settings = appStore((s) => s.settings);
  const [busy, setBusy] = useState(false);
  const cardRef = useRef<HTMLDivElement>(null);
  const rows = useTileRows(cardRef, env.services.length);
  const state = envState(env, states);
  const on = state !== "stopped";
  const url = envUrl(env.domain, proxyTarget(system, settings));

  // Every action from the card's buttons marks it busy until it settles; a failure is a toast.
  const act = (action: () => Promise<unknown>) => (e: MouseEvent) => {
    e.stopPropagation();
    setBusy(true);
    action()
      .catch((err) => toast.error(errorText(err)))
      .finally(() => setBusy(false));
  };
  const open = () => navigate(envPath(env.id));

  // The card opens its environment wherever it is clicked; for the keyboard and assistive
  // technology its name is the link (named by its own text), beside the card's buttons rather
  // than around them.
  return (
    <div
      ref={cardRef}
      className={`env-card state-${state}`}
      data-env-id={env.id}
      onClick={open}
      onContextMenu={(e) => openContextMenu(e, envMenuItems(env, { withOpen: true }))}
    >
      <button
        type="button"
        className={`power power-${state}`}
        aria-label={on ? `Stop all services in ${env.name}` : `Start all services in ${env.name}`}
        title={on ? "Stop all" : "Start all"}
        aria-pressed={on}
        disabled={busy || env.services.length === 0}
        onClick={act(() => (on ? api.services.stopAll(env.id) : api.services.startAll(env.id)))}
      >
        {busy ? <Spinner size={16} /> : <Power size={16} />}
      </button>
      <div className="env-id">
        <a className="env-name" href={`#${envPath(env.id)}`} onClick={(e) => e.preventDefault()}>
          {env.name}
        </a>
        <div className="env-path mono" title={env.path}>
          {env.path}
        </div>
      </div>
      <div
        className={rows === 2 ? "service-strip rows-2" : "service-strip"}
        style={rows === 2 ? ({ "--tile-columns": Math.ceil(env.services.length / 2) } as CSSProperties) : undefined}
      >
        {env.services.length === 0 ? (
          <span className="dim">No services yet</span>
        ) : (
          env.services.map((s) => <ServiceTile key={s.id} name={s.name} port={s.port} sockets={listensOnSockets(s, localSockets)} state={states[s.id]?.status ?? "stopped"} />)
        )}
      </div>
      {webService(env) ? (
        <UrlButton url={url} title="Open in browser" bright={on} icon={<ArrowUpRight size={13} aria-hidden="true" />} onClick={act(() => openEnvInBrowser(env, url))} />
      ) : (
        <UrlButton url={url} title={NO_WEB_SERVICE} />
      )}
      <div className="hover-buttons">
        <IconButton label="Open folder" icon={<Folder size={14} />} onClick={act(() => openOrOfferCopy(() => api.envs.openFolder(env.id), { kind: "path", text: env.path }))} />
        <IconButton label="Open in VS Code" icon={<Code size={14} />} onClick={act(() => openOrOfferCopy(() => api.envs.openEditor(env.id), { kind: "path", text: env.path }))} />
        <IconButton
          label="Open terminal"
          icon={<SquareTerminal size={14} />}
          onClick={act(() => terminalStore.getState().openTerminal(env.id))}
        />
      </div>
    </div>
  );
}

export function Overview({ openNewEnvironment }: { openNewEnvironment: () => void }) {
  const envs = appStore((s) => s.envs);
  const states = appStore((s) => s.states);
  const installed = appStore((s) => s.installed);
  const ready = appStore((s) => s.ready);
  const runs = appStore((s) => s.runs);
  const dismissed = runProgressStore((s) => s.dismissed);
  useFirstPaintMark(ready);
  const active = activeRuns(runs, dismissed);
  const counts = countsText(serviceCounts(envs, states));
  const meta =
    envs.length > 0 ? (
      <>
        {counts.running}
        {counts.failed && <span className="err">&nbsp;· {counts.failed}</span>}
      </>
    ) : undefined;
  const newButton = (
    <Button variant="primary" icon={<Plus size={14} />} onClick={openNewEnvironment}>
      New environment
    </Button>
  );
  return (
    <div className="page overview">
      <PageHeader title="Environments" meta={meta} actions={newButton} />
      <div className="page-body">
        {installed.length === 0 && (
          <div className="banner">
            <StatusDot state="partial" />
            <span className="banner-text">
              <strong>No packages installed.</strong> <span className="muted">Services can't start until you download Node, PHP, Python or a database.</span>
            </span>
            <Button size="sm" onClick={() => navigate("/packages")}>
              Open packages
            </Button>
          </div>
        )}
        <ActiveRuns runs={active} />
        {envs.length === 0 && active.length === 0 ? (
          <div className="empty-overview">
            <EmptyState
              icon={<Power size={18} />}
              title="No environments yet"
              description="An environment is a project folder with its own languages, databases, ports and .localhost address."
              action={newButton}
            />
            <div className="placeholder-row" style={{ opacity: 0.6 }} />
            <div className="placeholder-row" style={{ opacity: 0.3 }} />
          </div>
        ) : (
          <div className="env-list">
            {envs.map((env) => (
              <EnvCard key={env.id} env={env} />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
