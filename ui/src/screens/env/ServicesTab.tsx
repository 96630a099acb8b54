// The Services tab: one row per service with its state, package, port and details, the row
// actions and menu, and the dialogs that add, edit and remove services.

import { Fragment, useState, type MouseEvent } from "react";
import { ArrowUpRight, Database, FileCode, Info, Pencil, Play, Plus, Puzzle, RotateCw, Square, Trash2 } from "lucide-react";
import { api } from "../../api/client";
import type { Environment, ServiceConfig } from "../../api/types";
import { copyText, openAddress, openOrOfferCopy } from "../../lib/actions";
import { browserAddress, commandLine, docRootText, effectivePhpSettings, hasConfig, isActive, keepsData, listensOnSockets, portText, SOCKETS_TITLE, upstreamText, workerRange } from "../../lib/envRules";
import { isWebServer, serverLabel } from "../../lib/kinds";
import { installShare } from "../../lib/format";
import { entryLabel, lacksSystemBuild, offeredElsewhere, unoffered } from "../../lib/packageChoice";
import { errorText, isInstalled } from "../../lib/rules";
import { appStore } from "../../stores/app";
import { openContextMenu, type MenuItem } from "../../stores/contextMenu";
import { toast } from "../../stores/toast";
import { launchPhpMyAdmin, useLaunch } from "../../stores/tools";
import { Badge, Button, Dialog, EmptyState, HiddenHeading, IconButton, Section, Spinner, StatusDot } from "../../widgets/widgets";
import { AddServiceDialog, EditServiceDialog } from "./ServiceDialogs";
import { ProcessDialog } from "./ProcessDialog";
import type { Go } from "./route";

const SEP: MenuItem = { type: "separator" };
const I = 14;

// Runs a command for the page, reports its failure, then re-reads the environments.
async function act(action: () => Promise<unknown>, prefix = ""): Promise<void> {
  try {
    await action();
  } catch (e) {
    toast.error(`${prefix}${errorText(e)}`);
  }
  await appStore.getState().refreshEnvs().catch(() => {});
}

// A service whose package is another platform's (its environment was made there) is moved to
// the package the core would run it on, in place: nothing is recreated.
function SwitchPackage({ env, s }: { env: Environment; s: ServiceConfig }) {
  const catalog = appStore((st) => st.catalog);
  const installed = appStore((st) => st.installed);
  const otherIds = appStore((st) => st.system?.otherPlatformIds);
  const [busy, setBusy] = useState(false);
  const target = unoffered(s, catalog, installed, otherIds)?.target ?? null;
  const runs = target && !lacksSystemBuild(target);
  return (
    <span className="details-cell">
      <span className="warn-text wraps">
        {s.catalogId} doesn't run on this system.{target && !runs ? ` ${target.description}` : ""}
        {!target && " Choose another package in Edit service."}
      </span>
      {target && runs && (
        <Button
          size="sm"
          loading={busy}
          title={`Use ${entryLabel(target)} for ${s.name}`}
          onClick={() => {
            setBusy(true);
            void act(() => api.envs.updateService(env.id, s.id, { catalogId: target.id }), `Couldn't switch ${s.name}: `).finally(() => setBusy(false));
          }}
        >
          Switch to {target.name} {target.version}
        </Button>
      )}
    </span>
  );
}

function Details({ env, s, sockets }: { env: Environment; s: ServiceConfig; sockets: boolean }) {
  const installed = appStore((st) => isInstalled(st.installed, s.catalogId));
  const install = appStore((st) => st.installs[s.catalogId]);
  const entry = appStore((st) => st.catalog.find((e) => e.id === s.catalogId));
  const catalogLoaded = appStore((st) => st.catalogLoaded);
  const elsewhere = appStore((st) => offeredElsewhere(s.catalogId, st.catalog, st.system?.otherPlatformIds));
  const [installing, setInstalling] = useState(false);
  // Until the catalogue has come, no package is known to be missing.
  if (!catalogLoaded && !entry && !installed) return <span className="details-cell" />;
  if (elsewhere && !installed) return <SwitchPackage env={env} s={s} />;
  if (!installed && entry && lacksSystemBuild(entry)) return <span className="details-cell warn-text wraps">{entry.description}</span>;
  if (!installed) {
    const running = installing || (install && install.phase !== "done" && install.phase !== "error");
    const share = install?.phase === "downloading" ? installShare(install) : null;
    const pct = share === null ? "" : ` ${Math.round(share)}%`;
    return (
      <span className="details-cell">
        <span className="warn-text">{running ? `Installing package${pct}` : "Package not installed"}</span>
        <Button
          size="sm"
          loading={!!running}
          onClick={() => {
            setInstalling(true);
            api.packages
              .install(s.catalogId)
              .catch((e) => toast.error(`Install failed: ${errorText(e)}`))
              .finally(() => {
                setInstalling(false);
                void appStore.getState().refreshInstalled().catch(() => {});
              });
          }}
        >
          Install
        </Button>
      </span>
    );
  }
  if (isWebServer(s.kind)) {
    const up = upstreamText(env, s);
    return (
      <span className="details-cell">
        <span className={up.warn ? "warn-text" : undefined} title={up.warn ? "Requests return 502 until a service is linked. Add one or pick it in Edit service." : undefined}>
          {up.text}
        </span>
        <span className="mono dim">{docRootText(s.web?.docRoot ?? "")}</span>
      </span>
    );
  }
  if (s.kind === "php") {
    const php = effectivePhpSettings(s);
    if (php.mode === "builtin") return <span className="details-cell">Dev server (php -S)</span>;
    const text = `FastCGI · ${php.workers} ${php.workers === 1 ? "worker" : "workers"}`;
    if (sockets) return <span className="details-cell">{`${text} · local ${php.workers === 1 ? "socket" : "sockets"}`}</span>;
    return <span className="details-cell">{s.port != null ? `${text} · ${workerRange(s.port, php.workers)}` : text}</span>;
  }
  const line = commandLine(s);
  return line ? (
    <span className="details-cell mono ellipsis" title={line}>
      {line}
    </span>
  ) : (
    <span className="details-cell dim">Default</span>
  );
}

interface RowProps {
  env: Environment;
  s: ServiceConfig;
  go: Go;
  openDetails: (id: string) => void;
  openEdit: (id: string) => void;
  askRemove: (s: ServiceConfig) => void;
}

function ServiceRow({ env, s, go, openDetails, openEdit, askRemove }: RowProps) {
  const status = appStore((st) => st.states[s.id]);
  const entry = appStore((st) => st.catalog.find((e) => e.id === s.catalogId));
  const installed = appStore((st) => isInstalled(st.installed, s.catalogId));
  const pma = useLaunch(launchPhpMyAdmin);
  const state = status?.status ?? "stopped";
  const active = isActive(status);
  const address = browserAddress(s);
  const line = commandLine(s);
  const sockets = appStore((st) => listensOnSockets(s, st.system?.localSockets));

  const start = () => act(() => api.services.start(env.id, s.id));
  const stop = () => act(() => api.services.stop(env.id, s.id));
  const restart = () => act(() => api.services.restart(env.id, s.id));
  const openBrowser = () => address && openOrOfferCopy(() => openAddress(address), { kind: "address", text: address });

  const onMenu = (e: MouseEvent) => {
    const items: MenuItem[] = [
      active
        ? { label: "Stop", icon: <Square size={I} />, onSelect: () => void stop() }
        : { label: "Start", icon: <Play size={I} />, disabled: !installed, onSelect: () => void start() },
      { label: "Restart", icon: <RotateCw size={I} />, disabled: !installed, onSelect: () => void restart() },
      SEP,
      { label: "Process details", icon: <Info size={I} />, onSelect: () => openDetails(s.id) },
      { label: "Open in browser", icon: <ArrowUpRight size={I} />, disabled: !(address && active), onSelect: () => void openBrowser() },
      ...(s.kind === "mysql" ? [{ label: "Open in phpMyAdmin", icon: <Database size={I} />, onSelect: () => void pma.run(env.id, s.id) }] : []),
      SEP,
      ...(hasConfig(s.kind) ? [{ label: "Edit config", icon: <FileCode size={I} />, onSelect: () => go("config", s.id) }] : []),
      ...(s.kind === "php" ? [{ label: "Manage PHP extensions", icon: <Puzzle size={I} />, onSelect: () => go("config", `${s.id}#ext`) }] : []),
      { label: "Edit service", icon: <Pencil size={I} />, onSelect: () => openEdit(s.id) },
      SEP,
      ...(s.port != null && !sockets ? [{ label: `Copy port (${s.port})`, onSelect: () => void copyText(String(s.port), "Port copied") }] : []),
      ...(address ? [{ label: "Copy URL", onSelect: () => void copyText(address, "URL copied") }] : []),
      ...(line ? [{ label: "Copy command", onSelect: () => void copyText(line, "Command copied") }] : []),
      SEP,
      { label: "Remove service", icon: <Trash2 size={I} />, danger: true, onSelect: () => askRemove(s) },
    ];
    openContextMenu(e, items);
  };

  return (
    <Fragment>
      <tr className={pma.opening ? "service-row keep-actions" : "service-row"} data-service-id={s.id} data-state={state} onContextMenu={onMenu}>
        <td>
          <span className="service-cell">
            <StatusDot state={state} />
            <button type="button" className="link service-link" title={`${s.name}: show process details`} onClick={() => openDetails(s.id)}>
              {s.name}
            </button>
            {env.proxyServiceId === s.id && <Badge tone="info">domain</Badge>}
          </span>
        </td>
        {/* Short of room, the package's name gives way and its version stays whole. */}
        <td title={entry ? `${entry.name} ${entry.version}` : s.catalogId}>
          <span className="package-cell">
            <span className="ellipsis">{serverLabel(s.kind, entry)}</span> <span className="dim package-version">{entry ? entry.version : s.catalogId}</span>
          </span>
        </td>
        <td className="mono nowrap" title={sockets ? SOCKETS_TITLE : undefined}>
          {portText(s.port, sockets)}
        </td>
        <td className="details-col">
          <Details env={env} s={s} sockets={sockets} />
        </td>
        <td className="actions-cell">
          <span className="row-actions">
            {s.kind === "mysql" && (
              <IconButton label="Open in phpMyAdmin" icon={pma.opening ? <Spinner size={14} /> : <Database size={14} />} disabled={pma.opening} onClick={() => void pma.run(env.id, s.id)} />
            )}
            <IconButton label="Process details" icon={<Info size={14} />} onClick={() => openDetails(s.id)} />
            {address && (
              <IconButton
                label={active ? `Open ${address}` : "Start the service to open it"}
                icon={<ArrowUpRight size={14} />}
                disabled={!active}
                onClick={() => void openBrowser()}
              />
            )}
            {s.kind === "php" && <IconButton label="PHP extensions" icon={<Puzzle size={14} />} onClick={() => go("config", `${s.id}#ext`)} />}
            {hasConfig(s.kind) && <IconButton label="Edit config" icon={<FileCode size={14} />} onClick={() => go("config", s.id)} />}
            <IconButton label="Restart" icon={<RotateCw size={14} />} disabled={!installed} onClick={() => void restart()} />
            <IconButton label="Edit" icon={<Pencil size={14} />} onClick={() => openEdit(s.id)} />
            <IconButton label="Remove" icon={<Trash2 size={14} />} onClick={() => askRemove(s)} />
          </span>
          {active ? (
            <Button size="sm" onClick={() => void stop()}>
              Stop
            </Button>
          ) : (
            <Button size="sm" disabled={!installed || state === "stopping"} onClick={() => void start()}>
              Start
            </Button>
          )}
        </td>
      </tr>
      {status?.error && (
        <tr className="service-error-row">
          <td colSpan={5} className="err selectable wraps service-error">
            {status.error}
          </td>
        </tr>
      )}
    </Fragment>
  );
}

export function ServicesTab({ env, go }: { env: Environment; go: Go }) {
  const [adding, setAdding] = useState(false);
  const [editId, setEditId] = useState<string | null>(null);
  const [detailsId, setDetailsId] = useState<string | null>(null);
  const [removing, setRemoving] = useState<ServiceConfig | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);

  const remove = async (s: ServiceConfig) => {
    setRemoveBusy(true);
    await act(() => api.envs.removeService(env.id, s.id));
    setRemoveBusy(false);
    setRemoving(null);
  };
  // Services that keep data (databases) lose their data folder with them: ask first.
  const askRemove = (s: ServiceConfig) => (keepsData(s.kind) ? setRemoving(s) : void remove(s));
  const edited = env.services.find((s) => s.id === editId) ?? null;
  const detailed = env.services.find((s) => s.id === detailsId) ?? null;

  return (
    <div className="page-body">
      <Section
        label="Services"
        action={
          <Button size="sm" icon={<Plus size={13} />} onClick={() => setAdding(true)}>
            Add service
          </Button>
        }
      >
        {env.services.length === 0 ? (
          <EmptyState
            title="No services"
            description="Add a language, database or web server to this environment."
            action={
              <Button variant="primary" onClick={() => setAdding(true)}>
                Add service
              </Button>
            }
          />
        ) : (
          <table className="services-table env-services">
            <colgroup>
              <col className="col-service" />
              <col className="col-package" />
              <col className="col-port" />
              <col />
              <col className="col-actions" />
            </colgroup>
            <thead>
              <tr>
                <th>Service</th>
                <th>Package</th>
                <th>Port</th>
                <th>Details</th>
                <HiddenHeading>Actions</HiddenHeading>
              </tr>
            </thead>
            <tbody>
              {env.services.map((s) => (
                <ServiceRow key={s.id} env={env} s={s} go={go} openDetails={setDetailsId} openEdit={setEditId} askRemove={askRemove} />
              ))}
            </tbody>
          </table>
        )}
      </Section>
      <AddServiceDialog env={env} open={adding} onClose={() => setAdding(false)} />
      <EditServiceDialog env={env} service={edited} onClose={() => setEditId(null)} go={go} />
      {detailed && <ProcessDialog env={env} service={detailed} onClose={() => setDetailsId(null)} go={go} />}
      <Dialog
        open={removing !== null}
        onClose={() => !removeBusy && setRemoving(null)}
        title="Remove service"
        footer={
          <>
            <Button disabled={removeBusy} onClick={() => setRemoving(null)}>
              Cancel
            </Button>
            <Button variant="danger" loading={removeBusy} onClick={() => removing && void remove(removing)}>
              Remove
            </Button>
          </>
        }
      >
        <p>{removing ? `Remove ${removing.name}? Its data folder is deleted.` : ""}</p>
      </Dialog>
    </div>
  );
}
