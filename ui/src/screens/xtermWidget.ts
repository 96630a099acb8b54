// The terminal widget of a panel tab: xterm.js with its fit and web-links add-ons. Loaded on the
// first terminal opened, so the page's start-up never carries it.

import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { opener } from "../ipc";
import { platformTexts } from "../lib/platform";
import { appStore } from "../stores/app";
import type { TermWidget } from "../stores/termWidget";

const THEME = {
  background: "#121213",
  foreground: "#ece9e2",
  cursor: "#ece9e2",
  cursorAccent: "#121213",
  selectionBackground: "rgba(236,233,226,0.2)",
  selectionInactiveBackground: "rgba(236,233,226,0.1)",
  black: "#1c1c1e",
  brightBlack: "#5e5c58",
  red: "#f2564b",
  brightRed: "#ff958d",
  green: "#45d483",
  brightGreen: "#8ff0b8",
  yellow: "#f0b43c",
  brightYellow: "#ffd27a",
  blue: "#9db4cf",
  brightBlue: "#bfd0e4",
  magenta: "#b7a9c9",
  brightMagenta: "#d0c5df",
  cyan: "#8fbcbf",
  brightCyan: "#b3d6d8",
  white: "#ece9e2",
  brightWhite: "#ffffff",
};

const openLink = (_e: MouseEvent, url: string) => {
  opener.openUrl(url).catch(() => window.open(url, "_blank"));
};

export function createXtermWidget(): TermWidget {
  const term = new Terminal({
    fontFamily: "Cascadia Mono, Cascadia Code, Consolas, ui-monospace, monospace",
    fontSize: 12.5,
    lineHeight: 1.25,
    cursorStyle: "bar",
    cursorWidth: 2,
    cursorInactiveStyle: "outline",
    scrollback: 5000,
    allowProposedApi: true,
    allowTransparency: false,
    // Only Windows' pseudo consoles rewrap lines on a resize; a Unix pty leaves it to xterm.js.
    ...(platformTexts(appStore.getState().system?.platform).conpty ? { windowsPty: { backend: "conpty" as const } } : {}),
    theme: THEME,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new WebLinksAddon(openLink));
  return {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    write: (data) => term.write(data),
    onData: (cb) => void term.onData(cb),
    onResize: (cb) => void term.onResize(cb),
    onKey: (filter) => term.attachCustomKeyEventHandler(filter),
    hasSelection: () => term.hasSelection(),
    getSelection: () => term.getSelection(),
    open: (el) => term.open(el),
    fit: () => {
      try {
        fit.fit();
      } catch {
        // not measurable yet
      }
    },
    focus: () => term.focus(),
    paste: (text) => term.paste(text),
    selectAll: () => term.selectAll(),
    clear: () => term.clear(),
    dispose: () => term.dispose(),
  };
}
