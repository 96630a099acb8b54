// The environment page, "/env/:id": a header of actions, five tabs whose choice lives in the
// address, and the tab's content. Every change goes through a command; the page then re-reads
// the list or waits for the core's events.

import { useState, type MouseEvent } from "react";
import { ArrowUpRight, Code, Folder, SquareTerminal } from "lucide-react";
import { api } from "../../api/client";
import type { Environment } from "../../api/types";
import { isEditableTarget, openOrOfferCopy } from "../../lib/actions";
import { hasConfig, isActive, webService } from "../../lib/envRules";
import { envState, envUrl, errorText, proxyTarget } from "../../lib/rules";
import { usePath } from "../../lib/router";
import { envMenuItems, NO_WEB_SERVICE, openEnvInBrowser } from "../../shell/menus";
import { appStore } from "../../stores/app";
import { openContextMenu } from "../../stores/contextMenu";
import { terminalStore } from "../../stores/terminal";
import { toast } from "../../stores/toast";
import { dirtyGuard } from "../../stores/ui";
import { Button, EmptyState, IconButton, PageHeader, StatusDot, Tabs, UrlButton, type TabDef } from "../../widgets/widgets";
import { ConfigTab } from "./ConfigTab";
import { EnvironmentTab, SettingsTab } from "./EnvTabs";
import { EnvRunBanner } from "../RunView";
import { LogsTab } from "./LogsTab";
import { openTab, tabState, type EnvTab } from "./route";
import { ServicesTab } from "./ServicesTab";
import "./env.css";

export const reportError = (prefix = "") => (e: unknown) => toast.error(`${prefix}${errorText(e)}`);

function NotFound() {
  return (
    <div className="page">
      <PageHeader title="Environment not found" />
      <div className="page-body">
        <EmptyState
          title="Environment not found"
          description="It may have been deleted. Pick another environment from the sidebar."
          action={
            <a className="btn btn-secondary btn-md" href="#/">
              All environments
            </a>
          }
        />
      </div>
    </div>
  );
}

function Header({ env }: { env: Environment }) {
  const states = appStore((s) => s.states);
  const system = appStore((s) => s.system);
  const settings = appStore((s) => s.settings);
  const [busy, setBusy] = useState(false);
  const url = envUrl(env.domain, proxyTarget(system, settings));
  const anyActive = env.services.some((s) => isActive(states[s.id]));
  const openBrowser = () => void openEnvInBrowser(env, url);
  const inFolder = (open: () => Promise<unknown>) => () => void openOrOfferCopy(open, { kind: "path", text: env.path });
  const all = () => {
    setBusy(true);
    (anyActive ? api.services.stopAll(env.id) : api.services.startAll(env.id)).catch(reportError()).finally(() => setBusy(false));
  };
  return (
    <PageHeader
      lead={<StatusDot state={envState(env, states)} />}
      title={env.name}
      meta={
        <span className="env-address">
          {webService(env) ? (
            <>
              <UrlButton url={url} title="Open in browser" onClick={openBrowser} />
              <IconButton label="Open in browser" icon={<ArrowUpRight size={13} />} onClick={openBrowser} />
            </>
          ) : (
            <UrlButton url={url} title={NO_WEB_SERVICE} />
          )}
        </span>
      }
      actions={
        <>
          <Button size="sm" icon={<Folder size={13} />} title="Open the project folder" onClick={inFolder(() => api.envs.openFolder(env.id))}>
            Folder
          </Button>
          <Button size="sm" icon={<Code size={13} />} title="Open the public folder in VS Code" onClick={inFolder(() => api.envs.openEditor(env.id))}>
            VS Code
          </Button>
          <Button
            size="sm"
            icon={<SquareTerminal size={13} />}
            title="Open a terminal in the project folder"
            onClick={() => terminalStore.getState().openTerminal(env.id).catch(reportError())}
          >
            Terminal
          </Button>
          <span className="header-divider" />
          {anyActive ? (
            <Button size="sm" loading={busy} onClick={all}>
              Stop all
            </Button>
          ) : (
            <Button size="sm" variant="primary" loading={busy} disabled={env.services.length === 0} onClick={all}>
              Start all
            </Button>
          )}
        </>
      }
    />
  );
}

export function EnvPage({ id }: { id: string }) {
  const env = appStore((s) => s.envs.find((e) => e.id === id));
  const path = usePath();
  const { tab, service } = tabState(path);
  if (!env) return <NotFound />;

  const tabs: TabDef<EnvTab>[] = [
    { id: "services", label: "Services", count: env.services.length },
    { id: "logs", label: "Logs" },
    { id: "env", label: "Environment", count: Object.keys(env.envVars ?? {}).length },
    { id: "config", label: "Config", count: env.services.filter((s) => hasConfig(s.kind)).length },
    { id: "settings", label: "Settings" },
  ];
  const go = (next: EnvTab, svc?: string) => dirtyGuard.getState().guard(() => openTab(next, svc));

  // The environment's own menu, unless a row already answered or the click is the text's.
  const onMenu = (e: MouseEvent) => {
    if (e.defaultPrevented || isEditableTarget(e.target)) return;
    if ((window.getSelection()?.toString() ?? "") !== "") return;
    openContextMenu(e, envMenuItems(env));
  };

  const full = tab === "logs" || tab === "config";
  return (
    <div className="page env-page" data-env-id={env.id} onContextMenu={onMenu}>
      <Header env={env} />
      <div className="env-tabs">
        <Tabs tabs={tabs} active={tab} onChange={(t) => go(t)} />
      </div>
      <div className="env-banner">
        <EnvRunBanner envId={env.id} />
      </div>
      {full ? (
        <div className="env-full">
          {tab === "logs" ? <LogsTab env={env} /> : <ConfigTab env={env} service={service} go={go} />}
        </div>
      ) : (
        <div className="env-scroll">
          {tab === "services" && <ServicesTab env={env} go={go} />}
          {tab === "env" && <EnvironmentTab env={env} />}
          {tab === "settings" && <SettingsTab env={env} />}
        </div>
      )}
    </div>
  );
}
