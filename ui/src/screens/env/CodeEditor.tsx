// The code editor of the Config tab (CodeMirror 6) in the interface's dark theme, with the
// stream modes of the three file kinds. The view is made anew only when the language or the
// read-only flag changes; new text from outside replaces the document.

import { useEffect, useImperativeHandle, useRef, type Ref } from "react";
import { defaultKeymap, history, historyKeymap, indentLess } from "@codemirror/commands";
import { bracketMatching, HighlightStyle, indentUnit, StreamLanguage, syntaxHighlighting } from "@codemirror/language";
import { nginx } from "@codemirror/legacy-modes/mode/nginx";
import { properties } from "@codemirror/legacy-modes/mode/properties";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { EditorSelection, EditorState, type StateCommand } from "@codemirror/state";
import {
  drawSelection,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
} from "@codemirror/view";
import { tags as t } from "@lezer/highlight";
import { apache } from "./apacheMode";

export interface CodeEditorHandle {
  focus: () => void;
  // Puts the cursor at a line and column (1-based, kept within the text), shows it and focuses.
  goTo: (line: number, column: number) => void;
}

const MODES = { nginx, ini: properties, apache } as const;

const C = {
  well: "#121213",
  rail: "#18181a",
  raised: "#242426",
  hover: "#2c2c2f",
  border: "#313134",
  strong: "#404044",
  text: "#ece9e2",
  muted: "#aba8a1",
  dim: "#96938d",
  info: "#9db4cf",
  selection: "rgba(236,233,226,.22)",
};
const MONO = '"Cascadia Mono", "Cascadia Code", Consolas, ui-monospace, monospace';

const highlight = HighlightStyle.define([
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment], color: C.dim },
  { tag: [t.keyword, t.controlKeyword, t.definition(t.variableName), t.heading, t.propertyName], color: C.text },
  { tag: [t.string, t.quote, t.variableName, t.special(t.string)], color: C.info },
  { tag: [t.number, t.bool, t.atom], color: C.text },
  { tag: [t.meta, t.tagName, t.angleBracket], color: C.muted },
]);

const theme = EditorView.theme(
  {
    "&": { height: "100%", backgroundColor: C.well, color: C.text, fontSize: "12.5px" },
    "&.cm-focused": { outline: "none" },
    ".cm-scroller": { fontFamily: MONO, lineHeight: "19px" },
    ".cm-content": { padding: "6px 0", caretColor: C.text },
    ".cm-line": { padding: "0 12px 0 6px" },
    ".cm-cursor, .cm-dropCursor": { borderLeft: `1.5px solid ${C.text}` },
    "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: C.selection },
    ".cm-activeLine": { backgroundColor: "rgba(236,233,226,.035)" },
    ".cm-selectionMatch": { backgroundColor: "rgba(236,233,226,.09)" },
    "&.cm-focused .cm-matchingBracket, .cm-matchingBracket": { backgroundColor: "rgba(236,233,226,.12)", outline: "none" },
    ".cm-searchMatch": { backgroundColor: "rgba(157,180,207,.18)", outline: "1px solid rgba(157,180,207,.35)" },
    ".cm-searchMatch.cm-searchMatch-selected": { backgroundColor: "rgba(157,180,207,.35)" },
    ".cm-gutters": { backgroundColor: C.well, color: C.dim, borderRight: `1px solid ${C.border}` },
    ".cm-lineNumbers .cm-gutterElement": { padding: "0 10px 0 12px", minWidth: "36px" },
    ".cm-activeLineGutter": { backgroundColor: "transparent", color: C.muted },
    ".cm-panels": { backgroundColor: C.rail, color: C.text, fontFamily: '"Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif' },
    ".cm-panels.cm-panels-bottom": { borderTop: `1px solid ${C.border}` },
    ".cm-panels.cm-panels-top": { borderBottom: `1px solid ${C.border}` },
    ".cm-panel.cm-search": { padding: "6px 8px", fontSize: "12px", display: "flex", flexWrap: "wrap", gap: "4px", alignItems: "center" },
    ".cm-panel.cm-search label": { fontSize: "11.5px", color: C.muted },
    ".cm-panel.cm-search input.cm-textfield": {
      height: "24px",
      fontFamily: MONO,
      fontSize: "12px",
      backgroundColor: C.well,
      border: `1px solid ${C.strong}`,
      borderRadius: "5px",
      color: C.text,
      margin: 0,
    },
    ".cm-panel.cm-search input.cm-textfield:focus": { borderColor: C.muted, outline: "none" },
    ".cm-panel.cm-search .cm-button": {
      height: "24px",
      fontSize: "11.5px",
      backgroundColor: C.raised,
      backgroundImage: "none",
      border: `1px solid ${C.strong}`,
      borderRadius: "5px",
      color: C.text,
      margin: 0,
    },
    ".cm-panel.cm-search .cm-button:hover, .cm-panel.cm-search .cm-button:active": { backgroundColor: C.hover },
    ".cm-panel.cm-search [name=close]": { color: C.muted, fontSize: "16px" },
    ".cm-tooltip": { backgroundColor: C.raised, border: `1px solid ${C.strong}`, color: C.text },
  },
  { dark: true },
);

// Tab: spaces up to the next multiple of four columns at every selection.
export const insertSpacesToTab: StateCommand = ({ state, dispatch }) => {
  dispatch(
    state.update(
      state.changeByRange((range) => {
        const col = range.from - state.doc.lineAt(range.from).from;
        const spaces = " ".repeat(4 - (col % 4));
        return { changes: { from: range.from, to: range.to, insert: spaces }, range: EditorSelection.cursor(range.from + spaces.length) };
      }),
      { scrollIntoView: true, userEvent: "input" },
    ),
  );
  return true;
};

export function CodeEditor({
  value,
  language,
  label,
  readOnly = false,
  onChange,
  onSave,
  handle,
}: {
  value: string;
  language: string;
  // The text's accessible name (the file's label).
  label: string;
  readOnly?: boolean;
  onChange: (text: string) => void;
  onSave: () => void;
  handle?: Ref<CodeEditorHandle>;
}) {
  const box = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef({ onChange, onSave, value, label });
  latest.current = { onChange, onSave, value, label };

  useImperativeHandle(
    handle,
    () => ({
      focus: () => view.current?.focus(),
      goTo: (line, column) => {
        const v = view.current;
        if (!v) return;
        const doc = v.state.doc;
        const at = doc.line(Math.min(Math.max(1, line), doc.lines));
        const pos = at.from + Math.min(Math.max(0, column - 1), at.length);
        v.dispatch({ selection: EditorSelection.cursor(pos), effects: EditorView.scrollIntoView(pos, { y: "center" }) });
        v.focus();
      },
    }),
    [],
  );

  useEffect(() => {
    const mode = MODES[language as keyof typeof MODES];
    const state = EditorState.create({
      doc: latest.current.value,
      extensions: [
        lineNumbers(),
        highlightActiveLineGutter(),
        highlightSpecialChars(),
        history(),
        drawSelection(),
        highlightActiveLine(),
        bracketMatching(),
        highlightSelectionMatches(),
        search({ top: false }),
        EditorState.tabSize.of(4),
        indentUnit.of("    "),
        EditorState.readOnly.of(readOnly),
        EditorView.editable.of(!readOnly),
        keymap.of([
          {
            key: "Mod-s",
            preventDefault: true,
            run: () => {
              latest.current.onSave();
              return true;
            },
          },
          { key: "Tab", run: insertSpacesToTab, shift: indentLess },
          ...searchKeymap,
          ...historyKeymap,
          ...defaultKeymap,
        ]),
        ...(mode ? [StreamLanguage.define(mode)] : []),
        syntaxHighlighting(highlight),
        theme,
        // The text is named by its file and is where the keyboard reaches and scrolls it: a stop
        // of the Tab order even when it is read-only (not editable), as the scroller around it
        // takes no focus.
        EditorView.contentAttributes.of({ "aria-label": latest.current.label, tabindex: "0" }),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) latest.current.onChange(u.state.doc.toString());
        }),
      ],
    });
    const v = new EditorView({ state, parent: box.current! });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
  }, [language, readOnly]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const doc = v.state.doc.toString();
    if (doc !== value) v.dispatch({ changes: { from: 0, to: doc.length, insert: value } });
  }, [value]);

  return <div className="code-editor" ref={box} data-language={language} />;
}
export default CodeEditor;
