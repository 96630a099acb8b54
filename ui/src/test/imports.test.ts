// The interface's modules import one another without a cycle (a type shared by two modules lives
// in a module of its own): with a cycle, the order in which modules load starts to matter, and a
// module loaded lazily (the code editor, the terminal widget) is tied to the page's start.
import { describe, expect, it } from "vitest";

// Every module of the interface but the tests, by its path from src/.
const SOURCES: Record<string, string> = Object.fromEntries(
  Object.entries(import.meta.glob<string>(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts", "!../**/*.test.tsx", "!../test/**"], { query: "?raw", import: "default", eager: true })).map(
    ([key, text]) => [key.replace(/^\.\.\//, ""), text],
  ),
);

// A relative import of `from` resolved to a module's path, or null when it names none.
function resolve(from: string, spec: string): string | null {
  const parts = from.split("/").slice(0, -1);
  for (const piece of spec.split("/")) {
    if (piece === "..") parts.pop();
    else if (piece !== ".") parts.push(piece);
  }
  const base = parts.join("/");
  return [base, `${base}.ts`, `${base}.tsx`].find((c) => c in SOURCES) ?? null;
}

// Every relative import of a module: static, dynamic or of types alone.
const importsOf = (file: string): string[] =>
  [...SOURCES[file].matchAll(/(?:from\s+|import\(\s*)["'](\.{1,2}\/[^"']+)["']/g)].flatMap((m) => resolve(file, m[1]) ?? []);

function cycles(): string[] {
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const found: string[] = [];
  const visit = (f: string) => {
    state.set(f, "open");
    stack.push(f);
    for (const d of importsOf(f)) {
      if (state.get(d) === "open") found.push([...stack.slice(stack.indexOf(d)), d].join(" -> "));
      else if (!state.has(d)) visit(d);
    }
    stack.pop();
    state.set(f, "done");
  };
  for (const f of Object.keys(SOURCES)) if (!state.has(f)) visit(f);
  return found;
}

describe("the interface's imports", () => {
  it("form no cycle", () => {
    expect(Object.keys(SOURCES).length).toBeGreaterThan(50);
    expect(importsOf("stores/terminal.ts")).toContain("screens/xtermWidget.ts");
    expect(cycles()).toEqual([]);
  });
});
