import { StringStream } from "@codemirror/language";
import { EditorSelection, EditorState, type Transaction } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import { apache } from "./apacheMode";
import { insertSpacesToTab } from "./CodeEditor";

// The styled pieces of one line as the Apache mode reads it.
function tokens(line: string): [string, string | null][] {
  const stream = new StringStream(line, 4, 4);
  const out: [string, string | null][] = [];
  while (!stream.eol()) {
    const style = apache.token(stream, null);
    const text = stream.current();
    if (text.trim() !== "") out.push([text, style]);
    stream.start = stream.pos;
  }
  return out;
}

describe("Apache mode", () => {
  it.each([
    ["# a comment <tag>", [["# a comment <tag>", "comment"]]],
    ['<VirtualHost *:8081>', [["<VirtualHost", "tag"], ["*:8081", null], [">", "tag"]]],
    ["</Directory>", [["</Directory", "tag"], [">", "tag"]]],
    ['  DocumentRoot "${SRVROOT}/htdocs"', [["DocumentRoot", "keyword"], ['"${SRVROOT}/htdocs"', "string"]]],
    ["Listen 8081", [["Listen", "keyword"], ["8081", "number"]]],
    ["Timeout 1.5x", [["Timeout", "keyword"], ["1.5x", null]]],
    ["Define ${PORT} 'it\\'s'", [["Define", "keyword"], ["${PORT}", "variableName"], ["'it\\'s'", "string"]]],
    ["Options -Indexes", [["Options", "keyword"], ["-Indexes", null]]],
  ])("%s", (line, expected) => expect(tokens(line)).toEqual(expected));
});

describe("Tab in the code editor", () => {
  it.each([
    { text: "abcdef", at: 6, after: "abcdef  ", cursor: 8 },
    { text: "", at: 0, after: "    ", cursor: 4 },
    { text: "abcd", at: 4, after: "abcd    ", cursor: 8 },
  ])("at column $at of $text", ({ text, at, after, cursor }) => {
    let tr: Transaction | undefined;
    const state = EditorState.create({ doc: text, selection: EditorSelection.cursor(at) });
    insertSpacesToTab({ state, dispatch: (t) => (tr = t) });
    expect(tr!.state.doc.toString()).toBe(after);
    expect(tr!.state.selection.main.head).toBe(cursor);
  });

  it("replaces selected text at every selection", () => {
    let tr: Transaction | undefined;
    const state = EditorState.create({
      doc: "ab xyz\nq",
      selection: EditorSelection.create([EditorSelection.range(3, 6), EditorSelection.cursor(8)]),
      extensions: EditorState.allowMultipleSelections.of(true),
    });
    insertSpacesToTab({ state, dispatch: (t) => (tr = t) });
    expect(tr!.state.doc.toString()).toBe("ab  \nq   ");
  });
});
