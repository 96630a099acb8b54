// The Config tab: the environment's configuration files (and each PHP service's extensions) on
// the left, the chosen one's editor on the right.

import type { Environment } from "../../api/types";
import { CONFIG_PATHS, effectivePhpSettings, hasConfig } from "../../lib/envRules";
import { EmptyState } from "../../widgets/widgets";
import { ConfigEditor } from "./ConfigEditor";
import { ExtensionsManager } from "./ExtensionsManager";
import type { Go } from "./route";

const TITLES = { nginx: "Nginx site config", apache: "Apache site config", php: "PHP settings" } as const;

export function ConfigTab({ env, service, go }: { env: Environment; service: string | null; go: Go }) {
  const files = env.services.filter((s) => hasConfig(s.kind));
  if (files.length === 0) {
    return (
      <div className="page-body">
        <EmptyState title="No config files" description="Add a PHP, Nginx or Apache service to edit its config here." />
      </div>
    );
  }
  const wantsExt = service?.endsWith("#ext") ?? false;
  const id = wantsExt ? service!.slice(0, -4) : service;
  const current = files.find((s) => s.id === id) ?? files[0];
  const ext = wantsExt && current.id === id && current.kind === "php";
  const open = (value: string) => {
    if (value !== (ext ? `${current.id}#ext` : current.id)) go("config", value);
  };

  return (
    <div className="config-tab">
      <nav className="config-list" aria-label="Config files">
        <span className="caps">Config files</span>
        {files.map((s) => (
          <div key={s.id} className="config-group">
            <button type="button" className={!ext && s.id === current.id ? "config-item selected" : "config-item"} aria-current={!ext && s.id === current.id} onClick={() => open(s.id)}>
              <span>{TITLES[s.kind as keyof typeof TITLES]}</span>
              <span className="muted small">{s.name}</span>
              <span className="mono dim small">{CONFIG_PATHS[s.kind]}</span>
            </button>
            {s.kind === "php" && (
              <button type="button" className={ext && s.id === current.id ? "config-item selected" : "config-item"} aria-current={ext && s.id === current.id} onClick={() => open(`${s.id}#ext`)}>
                <span>PHP extensions</span>
                <span className="muted small">{s.name}</span>
                <span className="dim small">{effectivePhpSettings(s).extensions.length} enabled</span>
              </button>
            )}
          </div>
        ))}
      </nav>
      <div className="config-pane">
        {ext ? <ExtensionsManager key={`${current.id}#ext`} env={env} service={current} /> : <ConfigEditor key={current.id} env={env} service={current} />}
      </div>
    </div>
  );
}
