// Screens whose pages are still to come: each route and dialog exists so that the frame, the
// menus and the shortcuts can lead to it, and shows where it stands.

import { appStore } from "../stores/app";
import { PageHeader } from "../widgets/widgets";

const NOT_YET = "This screen isn't part of this build yet.";

function PlaceholderPage({ title, meta }: { title: string; meta?: string }) {
  return (
    <div className="page">
      <PageHeader title={title} meta={meta} />
      <div className="page-body">
        <p className="muted">{NOT_YET}</p>
      </div>
    </div>
  );
}

export function EnvPage({ id }: { id: string }) {
  const env = appStore((s) => s.envs.find((e) => e.id === id));
  return <PlaceholderPage title={env?.name ?? "Environment"} meta={env?.domain} />;
}

export { RunDialog } from "./RunView";
