// The add-package dialog: a version from the official releases, an archive at a download
// address, or a folder already on disk. The first two add the entry and install it in the
// background; a folder is registered as it is.

import { Check } from "lucide-react";
import { useEffect, useState } from "react";
import type { CatalogEntry, ReleaseRow, ServiceKind } from "../api/types";
import { api } from "../api/client";
import { customInput, localInput, validateFolderForm, validateUrlForm, type UrlForm } from "../lib/addPackage";
import { DEFAULT_PORTS, KIND_LABELS, SERVICE_KINDS, takesPort } from "../lib/kinds";
import { defaultBinPath, platformTexts, programName } from "../lib/platform";
import { errorText } from "../lib/rules";
import { appStore } from "../stores/app";
import { toast } from "../stores/toast";
import { Badge, Button, Dialog, Select, Spinner, StatusDot, Tabs, TextField } from "../widgets/widgets";

type Tab = "release" | "url" | "folder";

const KIND_OPTIONS = SERVICE_KINDS.map((k) => ({ value: k, label: KIND_LABELS[k] }));
const labelOf = (k: ServiceKind) => (k === "custom" ? "" : KIND_LABELS[k]);

const freshUrl = (k: ServiceKind, platform: string | undefined): UrlForm & { nameEdited: boolean; exeEdited: boolean } => ({
  kind: k,
  name: labelOf(k),
  version: "",
  url: "",
  exe: defaultBinPath(k, platform),
  port: "",
  nameEdited: false,
  exeEdited: false,
});

// The background install of an added entry; its progress shows on the packages page.
function installInBackground(entry: CatalogEntry) {
  api.packages
    .install(entry.id)
    .then(() => toast.success(`${entry.name} ${entry.version} installed`))
    .catch((e) => toast.error(`Couldn't install ${entry.name} ${entry.version}: ${errorText(e)}`))
    .finally(() => void appStore.getState().refreshInstalled().catch(() => {}));
}

export function AddPackageDialog({ open, initialKind, onClose }: { open: boolean; initialKind: ServiceKind | null; onClose: () => void }) {
  if (!open) return null;
  return <AddPackageForm initialKind={initialKind ?? "php"} onClose={onClose} />;
}

function AddPackageForm({ initialKind, onClose }: { initialKind: ServiceKind; onClose: () => void }) {
  const platform = appStore((s) => s.system?.platform);
  const texts = platformTexts(platform);
  // Official releases only of the kinds that have builds for this platform.
  const releaseKinds = texts.releaseKinds;
  const releaseOptions = releaseKinds.map((k) => ({ value: k, label: KIND_LABELS[k] }));
  const isRelease = releaseKinds.includes(initialKind);
  const [tab, setTab] = useState<Tab>(isRelease ? "release" : "url");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [submitted, setSubmitted] = useState(false);

  const [relKind, setRelKind] = useState<ServiceKind>(isRelease ? initialKind : releaseKinds[0]);
  const [rows, setRows] = useState<ReleaseRow[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const [filterText, setFilterText] = useState("");
  const [picked, setPicked] = useState<string | null>(null);

  const [url, setUrl] = useState(() => freshUrl(initialKind, platform));
  const [folder, setFolder] = useState({ kind: initialKind, dir: null as string | null, version: "", exe: "" });

  useEffect(() => {
    if (tab !== "release") return;
    let current = true;
    setRows(null);
    setLoadError(null);
    setPicked(null);
    api.packages
      .releases(relKind)
      .then((r) => current && setRows(r))
      .catch((e) => current && setLoadError(errorText(e, "Request failed")));
    return () => {
      current = false;
    };
  }, [tab, relKind, retry]);

  const changeTab = (t: Tab) => {
    if (busy) return;
    setTab(t);
    setError(null);
    setSubmitted(false);
  };

  const close = () => !busy && onClose();
  const label = KIND_LABELS[relKind];

  const useLink = () => {
    setUrl({ ...freshUrl(relKind, platform) });
    changeTab("url");
  };

  const run = async (steps: () => Promise<void>) => {
    setError(null);
    setBusy(true);
    try {
      await steps();
      setBusy(false);
      onClose();
    } catch (e) {
      setError(errorText(e, "Request failed"));
      setBusy(false);
    }
  };

  const urlErrors = validateUrlForm(url);
  const folderErrors = validateFolderForm(folder);

  const submit = () => {
    setSubmitted(true);
    const store = appStore.getState();
    if (tab === "release") {
      if (!picked) return;
      void run(async () => {
        const entry = await api.packages.addRelease(relKind, picked);
        installInBackground(entry);
        await store.refreshCatalog();
        toast.success(`Added ${entry.name} ${entry.version}. Installing…`);
      });
    } else if (tab === "url") {
      if (Object.keys(urlErrors).length > 0) return;
      void run(async () => {
        const entry = await api.packages.addCustom(customInput(url));
        installInBackground(entry);
        await store.refreshCatalog();
        toast.success(`Added ${entry.name} ${entry.version}. Installing…`);
      });
    } else {
      if (Object.keys(folderErrors).length > 0) return;
      void run(async () => {
        const entry = await api.packages.addLocal(localInput(folder));
        await Promise.all([store.refreshCatalog(), store.refreshInstalled()]);
        toast.success(`Registered ${entry.name} ${entry.version} from ${folder.dir?.trim()}`);
      });
    }
  };

  const pickFolder = async () => {
    try {
      const dir = await api.system.pickFolder();
      if (dir) setFolder((f) => ({ ...f, dir }));
    } catch (e) {
      toast.error(`Couldn't open the folder picker: ${errorText(e)}`);
    }
  };

  const shown = (rows ?? []).filter((r) => {
    const q = filterText.trim().toLowerCase();
    return !q || r.version.toLowerCase().includes(q) || (r.label ?? "").toLowerCase().includes(q);
  });

  let list;
  if (loadError)
    list = (
      <div className="release-state">
        <StatusDot state="error" size={6} />
        <span className="err">
          Couldn't load {label} releases: {loadError}
        </span>
        <Button size="sm" onClick={() => setRetry((n) => n + 1)}>
          Retry
        </Button>
        <button type="button" className="link" onClick={useLink}>
          Use a download link instead
        </button>
      </div>
    );
  else if (rows === null)
    list = (
      <div className="release-state">
        <Spinner size={13} /> Loading {label} releases…
      </div>
    );
  else if (rows.length === 0) list = <div className="release-state muted">No builds found for this platform.</div>;
  else if (shown.length === 0) list = <div className="release-state muted">No versions match the filter.</div>;
  else
    list = (
      <div role="listbox" aria-label={`${label} versions`} className="release-list">
        {shown.map((r) => (
          <div
            key={r.version}
            role="option"
            aria-selected={picked === r.version}
            aria-disabled={r.inCatalog || busy || undefined}
            className={r.inCatalog ? "release-row disabled" : "release-row"}
            onClick={() => !r.inCatalog && !busy && setPicked(r.version)}
          >
            <span className="check">{picked === r.version && <Check size={12} />}</span>
            <span className="mono">{r.version}</span>
            {r.label && <Badge>{r.label}</Badge>}
            {r.inCatalog && <span className="small muted">Already in list</span>}
            {r.date && <span className="small muted mono">{r.date.slice(0, 10)}</span>}
          </div>
        ))}
      </div>
    );

  const setUrlKind = (k: ServiceKind) =>
    setUrl((u) => ({ ...u, kind: k, name: u.nameEdited ? u.name : labelOf(k), exe: u.exeEdited ? u.exe : defaultBinPath(k, platform), port: "" }));
  const shownError = (msg: string | undefined) => (submitted ? msg : undefined);

  return (
    <Dialog
      open
      onClose={close}
      title="Add package"
      width="lg"
      footer={
        <>
          <Button variant="ghost" disabled={busy} onClick={close}>
            Cancel
          </Button>
          <Button variant="primary" loading={busy} disabled={tab === "release" && !picked} onClick={submit}>
            {tab === "folder" ? "Add" : "Add and install"}
          </Button>
        </>
      }
    >
      <Tabs
        tabs={[
          { id: "release", label: "Official release" },
          { id: "url", label: "Download URL" },
          { id: "folder", label: "Existing folder" },
        ]}
        active={tab}
        onChange={changeTab}
      />
      {tab === "release" && (
        <div className="form">
          <div className="form-row">
            <Select
              label="Package"
              value={relKind}
              options={releaseOptions}
              onChange={(k) => {
                setRelKind(k);
                setFilterText("");
              }}
            />
            <input className="input" placeholder="Filter versions" aria-label="Filter versions" value={filterText} onChange={(e) => setFilterText(e.target.value)} />
          </div>
          <div className="release-area">{list}</div>
          <p className="small muted">{texts.releaseBuild}</p>
        </div>
      )}
      {tab === "url" && (
        <div className="form">
          <Select label="Kind" value={url.kind} options={KIND_OPTIONS} onChange={setUrlKind} />
          <TextField label="Name" value={url.name} error={shownError(urlErrors.name)} onChange={(e) => setUrl({ ...url, name: e.target.value, nameEdited: true })} />
          <TextField label="Version" placeholder="7.4.33" value={url.version} error={shownError(urlErrors.version)} onChange={(e) => setUrl({ ...url, version: e.target.value })} />
          {takesPort(url.kind) && (
            <TextField
              label="Default port"
              inputMode="numeric"
              placeholder={DEFAULT_PORTS[url.kind] !== undefined ? String(DEFAULT_PORTS[url.kind]) : ""}
              value={url.port}
              error={shownError(urlErrors.port)}
              onChange={(e) => setUrl({ ...url, port: e.target.value })}
            />
          )}
          <TextField
            label="Download URL"
            placeholder={texts.downloadExample}
            spellCheck={false}
            value={url.url}
            error={shownError(urlErrors.url)}
            onChange={(e) => setUrl({ ...url, url: e.target.value })}
          />
          <TextField
            label="Executable"
            placeholder={programName("php.exe", platform)}
            hint={`File name is enough, e.g. ${programName("php.exe", platform)}. Quarvo finds it inside the archive.`}
            spellCheck={false}
            value={url.exe}
            error={shownError(urlErrors.exe)}
            onChange={(e) => setUrl({ ...url, exe: e.target.value, exeEdited: true })}
          />
        </div>
      )}
      {tab === "folder" && (
        <div className="form">
          <Select label="Kind" value={folder.kind} options={KIND_OPTIONS} onChange={(k) => setFolder({ ...folder, kind: k })} />
          <div className={submitted && folderErrors.dir ? "field has-error" : "field"}>
            <label htmlFor="package-folder">Folder</label>
            {/* Typed or picked: a path is often at hand already (one the system's package
                manager printed), and the picker isn't everywhere. */}
            <div className="folder-pick">
              <input
                id="package-folder"
                className="input mono"
                placeholder="No folder chosen"
                spellCheck={false}
                aria-invalid={submitted && folderErrors.dir ? true : undefined}
                value={folder.dir ?? ""}
                onChange={(e) => setFolder({ ...folder, dir: e.target.value })}
              />
              <Button size="sm" disabled={busy} onClick={() => void pickFolder()}>
                Choose folder…
              </Button>
            </div>
            {submitted && folderErrors.dir && <div className="field-error">{folderErrors.dir}</div>}
          </div>
          <TextField label="Version" placeholder="Optional" hint="Leave empty to detect it automatically" value={folder.version} onChange={(e) => setFolder({ ...folder, version: e.target.value })} />
          <TextField
            label="Executable"
            placeholder={defaultBinPath(folder.kind, platform) || "Required"}
            hint={defaultBinPath(folder.kind, platform) ? `Defaults to ${defaultBinPath(folder.kind, platform)}` : undefined}
            spellCheck={false}
            value={folder.exe}
            error={shownError(folderErrors.exe)}
            onChange={(e) => setFolder({ ...folder, exe: e.target.value })}
          />
        </div>
      )}
      {error && <div className="error-box">Couldn't add package: {error}</div>}
    </Dialog>
  );
}
