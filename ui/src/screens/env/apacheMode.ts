// A small stream mode for Apache's configuration: comments, section tags, quoted strings,
// ${VAR} references, numbers, and the directive name that starts a line.

import type { StreamParser, StringStream } from "@codemirror/language";

function quoted(stream: StringStream, quote: string): void {
  let escaped = false;
  let ch: string | void;
  while ((ch = stream.next()) != null) {
    if (ch === quote && !escaped) return;
    escaped = !escaped && ch === "\\";
  }
}

export const apache: StreamParser<null> = {
  name: "apache",
  startState: () => null,
  token(stream) {
    if (stream.eatSpace()) return null;
    const atLineStart = /^\s*$/.test(stream.string.slice(0, stream.pos));
    if (stream.peek() === "#") {
      stream.skipToEnd();
      return "comment";
    }
    if (stream.match(/^<\/?[A-Za-z][A-Za-z0-9_-]*/) || stream.match(">")) return "tag";
    const ch = stream.peek();
    if (ch === '"' || ch === "'") {
      stream.next();
      quoted(stream, ch);
      return "string";
    }
    if (stream.match(/^\$\{[^}\s]*\}?/)) return "variableName";
    if (stream.match(/^\d+(\.\d+)?(?![\w.-])/)) return "number";
    if (stream.match(/^[^\s"'<>$#]+/)) return atLineStart ? "keyword" : null;
    stream.next();
    return null;
  },
};
