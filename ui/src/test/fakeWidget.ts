// A terminal widget without a screen: records what is written and lets a test type and resize.
import type { TermWidget } from "../stores/termWidget";

export interface FakeWidget extends TermWidget {
  written: string[];
  type(data: string): void;
  resize(cols: number, rows: number): void;
  key(e: Partial<KeyboardEvent>): boolean;
  selection: string;
  disposed: boolean;
}

export const made: FakeWidget[] = [];

export function createXtermWidget(): FakeWidget {
  let dataCb: (d: string) => void = () => {};
  let resizeCb: (s: { cols: number; rows: number }) => void = () => {};
  let filter: (e: KeyboardEvent) => boolean = () => true;
  const w: FakeWidget = {
    cols: 80,
    rows: 24,
    written: [],
    selection: "",
    disposed: false,
    write: (d) => void w.written.push(d),
    onData: (cb) => void (dataCb = cb),
    onResize: (cb) => void (resizeCb = cb),
    onKey: (f) => void (filter = f),
    hasSelection: () => w.selection !== "",
    getSelection: () => w.selection,
    open: () => {},
    fit: () => {},
    focus: () => {},
    paste: (t) => dataCb(t),
    selectAll: () => {},
    clear: () => {},
    dispose: () => void (w.disposed = true),
    type: (d) => dataCb(d),
    resize: (cols, rows) => {
      (w as { cols: number }).cols = cols;
      (w as { rows: number }).rows = rows;
      resizeCb({ cols, rows });
    },
    key: (e) => filter({ type: "keydown", ctrlKey: false, metaKey: false, shiftKey: false, key: "", ...e } as KeyboardEvent),
  };
  made.push(w);
  return w;
}
