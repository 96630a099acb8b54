// Where a server's verdict on a configuration file points in that file: the line it names, and
// the column of what it quotes from that line (or a column it names itself), for "Fix it".

export interface Position {
  line: number; // 1-based, within the text
  column: number; // 1-based, within the line
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The ways the three servers name a place in a file (`F` stands for the file's name):
// Nginx "in F:12", PHP "in F on line 12", Apache "on line 12 of F:". A tool that names a column
// ("F:12:5") is read too.
function locations(file: string): RegExp {
  const f = file.split(/[\\/]/).map(escape).join("[\\\\/]");
  return new RegExp(`(?:${f}:(\\d+)(?::(\\d+))?|${f} on line (\\d+)|line (\\d+) of ${f})`, "g");
}

// The texts a message quotes, in order: "…" and '…'.
function quoted(message: string): string[] {
  return [...message.matchAll(/"([^"\n]+)"|'([^'\n]+)'/g)].map((m) => m[1] ?? m[2]).filter((s): s is string => s !== undefined);
}

const SEVERE = /emerg|crit|alert|fatal|error/i;

// The position of the first place in `output` that names `file` (an error before a warning),
// in `text` as it was checked; none when the output names no line of that file.
export function checkPosition(output: string, file: string, text: string): Position | null {
  if (file === "") return null;
  const lines = output.split(/\r?\n/);
  const found: { severe: boolean; line: number; column: number | null; message: string }[] = [];
  lines.forEach((line, i) => {
    for (const m of line.matchAll(locations(file))) {
      const n = Number(m[1] ?? m[3] ?? m[4]);
      if (!Number.isInteger(n) || n < 1) continue;
      // Apache ends its line with the file and says what is wrong on the next one.
      const message = line.trimEnd().endsWith(":") && i + 1 < lines.length ? `${line}\n${lines[i + 1]}` : line;
      found.push({ severe: SEVERE.test(message), line: n, column: m[2] === undefined ? null : Number(m[2]), message });
    }
  });
  const at = found.find((f) => f.severe) ?? found[0];
  if (at === undefined) return null;

  const docLines = text.split(/\r?\n/);
  const line = Math.min(at.line, docLines.length);
  const content = docLines[line - 1] ?? "";
  if (at.column !== null && at.column >= 1) return { line, column: Math.min(at.column, content.length + 1) };
  for (const q of quoted(at.message.replaceAll(file, ""))) {
    const i = content.indexOf(q);
    if (i >= 0) return { line, column: i + 1 };
  }
  const first = content.search(/\S/);
  return { line, column: first < 0 ? 1 : first + 1 };
}
