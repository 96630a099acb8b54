// The packages page: every catalogue product with its versions, installs with live progress,
// uninstalling and removing versions, which services use each version, and the add dialog.

import { Box, Check, Copy, Database, Droplet, Hexagon, Mail, Server, Trash2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { CatalogEntry, InstalledPackage, ServiceKind } from "../api/types";
import { api } from "../api/client";
import {
  buildProducts,
  CATEGORIES,
  installedCount,
  isActive,
  isKind,
  KIND_INFO,
  monogram,
  needsVcRuntime,
  productLine,
  progressView,
  runnableVersions,
  selectedProduct,
  SOURCE_LABELS,
  usageMap,
  visibleProducts,
  type PackageProduct,
  type Usage,
} from "../lib/packages";
import { hasSystemBuilds, isSystemBuild, lacksSystemBuild } from "../lib/packageChoice";
import { platformTexts, VC_RUNTIME_URL } from "../lib/platform";
import { envPath, navigate, usePath } from "../lib/router";
import { errorText } from "../lib/rules";
import { opener } from "../ipc";
import { appStore } from "../stores/app";
import { toast } from "../stores/toast";
import { Button, Dialog, EmptyState, HiddenHeading, IconButton, PageHeader, ProgressBar, Spinner, StatusDot, Tabs } from "../widgets/widgets";
import { AddPackageDialog } from "./AddPackageDialog";

const GLYPHS: Partial<Record<ServiceKind, ReactNode>> = {
  mysql: <Database size={14} />,
  mongodb: <Database size={14} />,
  redis: <Database size={14} />,
  phpmyadmin: <Database size={14} />,
  nginx: <Server size={14} />,
  apache: <Server size={14} />,
  caddy: <Server size={14} />,
  node: <Hexagon size={14} />,
  python: <Box size={14} />,
  postgres: <Droplet size={14} />,
  php: <span className="glyph-text">php</span>,
  mailpit: <Mail size={14} />,
};

export function ProductGlyph({ product }: { product: Pick<PackageProduct, "kind" | "name"> }) {
  return (
    <span className="product-glyph" aria-hidden="true">
      {product.kind === "custom" ? <span className="glyph-text">{monogram(product.name)}</span> : GLYPHS[product.kind]}
    </span>
  );
}

const installedRow = (installed: InstalledPackage[], id: string) => installed.find((p) => p.catalogId === id);

function setQuery(p: string | null, add: string | null) {
  const q = new URLSearchParams();
  if (p) q.set("p", p);
  if (add) q.set("add", add);
  const s = q.toString();
  const url = `#/packages${s ? `?${s}` : ""}`;
  history.replaceState(history.state, "", url);
  window.dispatchEvent(new HashChangeEvent("hashchange"));
}

interface Pending {
  mode: "uninstall" | "remove";
  entry: CatalogEntry;
}

export function PackagesPage() {
  const catalog = appStore((s) => s.catalog);
  const catalogLoaded = appStore((s) => s.catalogLoaded);
  const installed = appStore((s) => s.installed);
  const envs = appStore((s) => s.envs);
  const path = usePath();
  const query = new URLSearchParams(path.split("?", 2)[1] ?? "");
  const pKey = query.get("p");
  const addParam = query.get("add");

  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<"all" | "installed">("all");
  const [pending, setPending] = useState<Pending | null>(null);
  const [addKind, setAddKind] = useState<ServiceKind | null | undefined>(undefined);

  useEffect(() => {
    if (addParam === null) return;
    setAddKind(isKind(addParam) ? addParam : null);
    setQuery(pKey, null);
  }, [addParam, pKey]);

  const products = useMemo(() => buildProducts(catalog), [catalog]);
  // Where the system's own builds are listed, not every package is a download.
  const meta = `${installedCount(products, installed)} installed · ${hasSystemBuilds(catalog) ? "installed once" : "downloaded once"}, shared by every environment`;
  const usage = useMemo(() => usageMap(envs), [envs]);
  const visible = visibleProducts(products, search, filter, installed);
  const selected = selectedProduct(visible, pKey);
  const listRef = useRef<HTMLDivElement>(null);

  const select = (key: string) => setQuery(key, null);
  const onListKey = (e: React.KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const i = visible.findIndex((p) => p.key === selected?.key);
    const next = visible[Math.max(0, Math.min(visible.length - 1, i + (e.key === "ArrowDown" ? 1 : -1)))];
    if (!next) return;
    select(next.key);
    requestAnimationFrame(() => listRef.current?.querySelector<HTMLElement>(`[data-key="${CSS.escape(next.key)}"]`)?.focus());
  };

  const addButton = (
    <Button variant="primary" onClick={() => setAddKind(null)}>
      Add package
    </Button>
  );
  const dialog = <AddPackageDialog open={addKind !== undefined} initialKind={addKind ?? null} onClose={() => setAddKind(undefined)} />;

  if (!catalogLoaded) {
    return (
      <div className="page">
        <PageHeader title="Packages" meta={meta} actions={addButton} />
        <div className="loading">
          <Spinner size={22} />
        </div>
        {dialog}
      </div>
    );
  }
  if (products.length === 0) {
    return (
      <div className="page">
        <PageHeader title="Packages" meta={meta} actions={addButton} />
        <EmptyState title="No packages for this platform" description="Add one from an official release, a download link or a folder on disk." action={addButton} />
        {dialog}
      </div>
    );
  }

  return (
    <div className="page packages-page">
      <PageHeader title="Packages" meta={meta} actions={addButton} />
      <div className="packages-split">
        <div className="packages-list">
          <input
            className="input"
            placeholder="Search packages"
            aria-label="Search packages"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={(e) => e.key === "Escape" && setSearch("")}
          />
          <Tabs
            tabs={[
              { id: "all", label: "All", count: products.length },
              { id: "installed", label: "Installed", count: installedCount(products, installed) },
            ]}
            active={filter}
            onChange={setFilter}
          />
          <div className="product-groups" ref={listRef} onKeyDown={onListKey}>
            {visible.length === 0 && <p className="muted small">{search.trim() ? `No packages match “${search}”.` : "No installed packages yet."}</p>}
            {CATEGORIES.map((cat) => {
              const group = visible.filter((p) => p.category === cat);
              if (group.length === 0) return null;
              return (
                <div key={cat} className="product-group">
                  <div className="caps">{cat}</div>
                  {group.map((p) => (
                    <ProductItem key={p.key} product={p} selected={p.key === selected?.key} onSelect={() => select(p.key)} usage={usage} />
                  ))}
                </div>
              );
            })}
          </div>
        </div>
        <div className="packages-detail">
          {selected ? (
            <ProductDetail product={selected} usage={usage} onAdd={() => setAddKind(selected.kind)} onConfirm={setPending} />
          ) : filter === "installed" && !search.trim() ? (
            <p className="muted">
              Nothing installed yet.{" "}
              <button type="button" className="link" onClick={() => setFilter("all")}>
                Show all packages
              </button>
            </p>
          ) : (
            <p className="muted">Select a package.</p>
          )}
        </div>
      </div>
      <ConfirmDialog pending={pending} usage={usage} installed={installed} onClose={() => setPending(null)} />
      {dialog}
    </div>
  );
}

function ProductItem({ product, selected, onSelect, usage }: { product: PackageProduct; selected: boolean; onSelect: () => void; usage: Map<string, Usage[]> }) {
  const installed = appStore((s) => s.installed);
  const installs = appStore((s) => s.installs);
  const states = appStore((s) => s.states);
  const busy = product.versions.some((v) => isActive(installs[v.id]));
  const running = product.versions.some((v) => (usage.get(v.id) ?? []).some((u) => states[u.service.id]?.status === "running"));
  return (
    <button type="button" className={selected ? "product-item selected" : "product-item"} data-key={product.key} aria-current={selected || undefined} onClick={onSelect}>
      <ProductGlyph product={product} />
      <span className="product-item-text">
        <span className="product-name">{product.name}</span>
        <span className="small muted ellipsis">{productLine(product, installed)}</span>
      </span>
      {busy ? <Spinner size={12} /> : running ? <StatusDot state="running" size={6} /> : null}
    </button>
  );
}

function ProductDetail({
  product,
  usage,
  onAdd,
  onConfirm,
}: {
  product: PackageProduct;
  usage: Map<string, Usage[]>;
  onAdd: () => void;
  onConfirm: (p: Pending) => void;
}) {
  const installed = appStore((s) => s.installed);
  const states = appStore((s) => s.states);
  const c = product.versions.filter((v) => installedRow(installed, v.id)).length;
  const n = runnableVersions(product).length;
  const fromSystem = product.versions.some(isSystemBuild);
  const users = product.versions.flatMap((v) => (usage.get(v.id) ?? []).map((u) => ({ ...u, entry: v })));
  return (
    <div className="product-detail">
      <div className="product-head">
        <ProductGlyph product={product} />
        <div>
          <h2>{product.name}</h2>
          <div className="caps">{product.category}</div>
          <p className="muted">{KIND_INFO[product.kind].description}</p>
          <p className="small" data-testid="installed-line">
            {c > 0 ? `${c} of ${n} versions installed` : n > 0 ? "Not installed" : "Not on this system"}
          </p>
        </div>
        <Button onClick={onAdd}>Add version</Button>
      </div>
      <section className="section">
        <div className="section-head">
          <span className="caps">Versions</span>
        </div>
        <table className="versions-table">
          <thead>
            <tr>
              <th>Version</th>
              <th>Source</th>
              <th>Status</th>
              <th>Used by</th>
              <HiddenHeading>Actions</HiddenHeading>
            </tr>
          </thead>
          <tbody>
            {product.versions.map((v, i) => (
              <VersionRow key={v.id} entry={v} latest={i === 0 && product.versions.length > 1} users={usage.get(v.id) ?? []} onConfirm={onConfirm} />
            ))}
          </tbody>
        </table>
        <p className="small muted">
          {fromSystem
            ? "The system's own build is used where it is: installing it links Quarvo to it and changes nothing on the system. Other versions are downloaded once. All are shared by every environment that uses them."
            : "Each version is downloaded once and shared by every environment that uses it."}{" "}
          Need another one?{" "}
          <button type="button" className="link" onClick={onAdd}>
            Add a version
          </button>{" "}
          from the official releases, a download link or a folder on disk.
        </p>
      </section>
      {product.category !== "Tools" && (
        <section className="section">
          <div className="section-head">
            <span className="caps">Used by</span>
          </div>
          {users.length === 0 ? (
            <p className="small muted">No environment uses {product.name} yet. Add it to an environment from its Services tab.</p>
          ) : (
            users.map(({ env, service, entry }) => (
              <button key={service.id} type="button" className="usage-row" onClick={() => navigate(envPath(env.id))}>
                <StatusDot state={states[service.id]?.status ?? "stopped"} size={6} />
                <span>{env.name}</span>
                <span className="muted">{service.name}</span>
                <span className="mono small muted">
                  {entry.version}
                  {service.port !== null ? ` :${service.port}` : ""}
                </span>
              </button>
            ))
          )}
        </section>
      )}
    </div>
  );
}

function VersionRow({ entry, latest, users, onConfirm }: { entry: CatalogEntry; latest: boolean; users: Usage[]; onConfirm: (p: Pending) => void }) {
  const installed = appStore((s) => s.installed);
  const event = appStore((s) => s.installs[entry.id]);
  const platform = appStore((s) => s.system?.platform);
  const [busy, setBusy] = useState(false);
  const [lastError, setLastError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const row = installedRow(installed, entry.id);
  const inProgress = busy || isActive(event);
  const error = event?.phase === "error" ? (event.error ?? "Install failed") : lastError;
  // The user's own entries are removed from the list; the built-in ones and the system's builds
  // are only uninstalled, and a build the system lacks has nothing to install.
  const userAdded = entry.source !== "builtin" && entry.source !== "system";
  const lacking = lacksSystemBuild(entry);
  const fromSystem = entry.source === "system";

  const install = async () => {
    setLastError(null);
    setBusy(true);
    try {
      await api.packages.install(entry.id);
      toast.success(`Installed ${entry.name} ${entry.version}`);
    } catch (e) {
      const reason = errorText(e, "Install failed");
      setLastError(reason);
      toast.error(`Couldn't install ${entry.name} ${entry.version}: ${reason}`);
    } finally {
      await appStore.getState().refreshInstalled().catch(() => {});
      setBusy(false);
    }
  };

  const copyPath = async () => {
    if (!row) return;
    try {
      await navigator.clipboard.writeText(row.dir);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      toast.error("Couldn't copy the folder path");
    }
  };

  let status: ReactNode;
  if (lacking) status = <span className="warn-text small wraps">{entry.description}</span>;
  else if (inProgress && fromSystem) {
    // Nothing is downloaded: the install only lays out links to the system's files.
    status = (
      <span className="progress-cell">
        <Spinner size={12} /> <span className="small muted">Installing</span>
      </span>
    );
  } else if (inProgress) {
    const view = progressView(event);
    status = (
      <span className="progress-cell">
        <ProgressBar value={view.value} width={96} />
        <span className="mono small">{view.figure}</span>
        <span className="small muted">{view.word}</span>
      </span>
    );
  } else if (row) {
    status = (
      <span className="ok-text">
        <Check size={12} /> {entry.source === "local" ? "Registered" : "Installed"}
      </span>
    );
  } else if (error) {
    status = (
      <span className="error-cell">
        <StatusDot state="error" size={6} /> <span className="err small wraps">{error}</span>
        {platformTexts(platform).vcRuntime && needsVcRuntime(error) && (
          <Button variant="ghost" size="sm" onClick={() => void opener.openUrl(VC_RUNTIME_URL).catch(() => {})}>
            Get the VC++ runtime
          </Button>
        )}
      </span>
    );
  } else status = <span className="muted">Not installed</span>;
  // Where a system build comes from: the program the system has.
  if (fromSystem && !lacking)
    status = (
      <>
        {status}
        <div className="small muted wraps selectable">{entry.description}</div>
      </>
    );

  const usedTip = users.length > 0 ? users.map((u) => `${u.env.name} · ${u.service.name}`).join("\n") : "Not used by any environment";
  return (
    <tr className="version-row" data-catalog-id={entry.id}>
      <td className="mono nowrap">
        {entry.version || "—"} {latest && <span className="tag">latest</span>}
      </td>
      <td className="small nowrap">{SOURCE_LABELS[entry.source]}</td>
      <td className="status-cell">{status}</td>
      <td className="small nowrap" title={usedTip}>
        {users.length === 0 ? "—" : `${users.length} ${users.length === 1 ? "service" : "services"}`}
      </td>
      <td className="actions-cell">
        {row && (
          <IconButton className="hover-show" label={copied ? "Copied" : `Copy folder path: ${row.dir}`} icon={copied ? <Check size={12} /> : <Copy size={12} />} onClick={() => void copyPath()} />
        )}
        {!inProgress &&
          !lacking &&
          (row ? (
            <Button size="sm" onClick={() => onConfirm({ mode: userAdded ? "remove" : "uninstall", entry })}>
              {userAdded ? "Remove" : "Uninstall"}
            </Button>
          ) : (
            <>
              {userAdded && (
                <IconButton label={`Remove ${entry.name} ${entry.version} from the list`} icon={<Trash2 size={12} />} onClick={() => onConfirm({ mode: "remove", entry })} />
              )}
              <Button size="sm" onClick={() => void install()}>
                {error ? "Retry" : "Install"}
              </Button>
            </>
          ))}
      </td>
    </tr>
  );
}

function ConfirmDialog({ pending, usage, installed, onClose }: { pending: Pending | null; usage: Map<string, Usage[]>; installed: InstalledPackage[]; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  if (!pending) return null;
  const { mode, entry } = pending;
  const what = `${entry.name} ${entry.version}`;
  const users = usage.get(entry.id) ?? [];
  const row = installedRow(installed, entry.id);
  const remove = mode === "remove";
  const body = !remove
    ? entry.source === "system"
      ? `Uninstall ${what}? Quarvo stops using it; the system's own copy stays as it is. You can install it again any time.`
      : `Uninstall ${what}? Its downloaded files are deleted. You can install it again any time.`
    : entry.source === "local"
      ? `Remove ${what}? Quarvo stops using this folder. The folder itself isn't deleted.`
      : `Remove ${what}? It disappears from the list and its downloaded files are deleted.`;

  const confirm = async () => {
    setBusy(true);
    try {
      if (remove) await api.packages.remove(entry.id);
      else await api.packages.uninstall(entry.id);
      toast.success(`${remove ? "Removed" : "Uninstalled"} ${what}`);
      onClose();
    } catch (e) {
      toast.error(`Couldn't ${remove ? "remove" : "uninstall"} ${what}: ${errorText(e)}`);
    } finally {
      const s = appStore.getState();
      await Promise.all([s.refreshInstalled(), remove ? s.refreshCatalog() : Promise.resolve()]).catch(() => {});
      setBusy(false);
    }
  };

  return (
    <Dialog
      open
      onClose={() => !busy && onClose()}
      title={remove ? "Remove version" : "Uninstall version"}
      footer={
        <>
          <Button variant="ghost" disabled={busy} onClick={onClose}>
            Cancel
          </Button>
          <Button variant="danger" loading={busy} disabled={remove && users.length > 0} onClick={() => void confirm()}>
            {remove ? "Remove" : "Uninstall"}
          </Button>
        </>
      }
    >
      <p>{body}</p>
      {users.length > 0 && (
        <div className="warn-box">
          <p>{remove ? "Used by these services. Change them to another version first:" : "Used by these services. They won't start until it's installed again:"}</p>
          {users.map((u) => (
            <div key={u.service.id} className="small">
              {u.env.name} · {u.service.name}
            </div>
          ))}
        </div>
      )}
      {row && (
        <div className="mono small muted ellipsis selectable" title={row.dir}>
          {row.dir}
        </div>
      )}
    </Dialog>
  );
}

