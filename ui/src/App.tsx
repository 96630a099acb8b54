import { useEffect, useState } from "react";
import { appWindow, invoke } from "./ipc";

interface SystemInfo {
  version: string;
  dataRoot: string;
}

// The window's own title bar: the whole bar drags the window (double-click maximises), the three
// buttons on the right minimise, maximise or restore, and close.
function TitleBar() {
  return (
    <header className="titlebar" data-drag-region onDoubleClick={() => void appWindow.toggleMaximize()}>
      <span className="titlebar-name" data-drag-region>
        Quarvo
      </span>
      <div className="titlebar-buttons">
        <button aria-label="Minimize" onClick={() => void appWindow.minimize()}>
          &#x2013;
        </button>
        <button aria-label="Maximize" onClick={() => void appWindow.toggleMaximize()}>
          &#x25a1;
        </button>
        <button aria-label="Close" className="close" onClick={() => void appWindow.close()}>
          &#x2715;
        </button>
      </div>
    </header>
  );
}

export default function App() {
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<SystemInfo>("system_info").then(setInfo, (e) => setError(String(e)));
  }, []);
  return (
    <div className="app">
      <TitleBar />
      <main className="content">
        <h1>Quarvo</h1>
        {info && (
          <p className="muted" data-testid="version">
            Version {info.version} &middot; data in {info.dataRoot}
          </p>
        )}
        {error && <p className="error">{error}</p>}
      </main>
    </div>
  );
}
