import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Markdown } from "../widgets/overlays";
import { parseInline, parseMarkdown } from "./markdown";

describe("parseMarkdown", () => {
  it.each([
    ["headings of level 1 to 4", "# One\n#### Four\n##### five", [
      { type: "heading", level: 1, text: "One" },
      { type: "heading", level: 4, text: "Four" },
      { type: "para", text: "##### five" },
    ]],
    ["paragraph lines joined, a blank line ends them", "a\n  b  \n\nc", [
      { type: "para", text: "a b" },
      { type: "para", text: "c" },
    ]],
    ["rules and quotes end a paragraph", "text\n ---- \n> quoted\n>bare", [
      { type: "para", text: "text" },
      { type: "rule" },
      { type: "quote", text: "quoted" },
      { type: "quote", text: "bare" },
    ]],
    ["a fence never closed takes the rest as code", "before\n```js\nlet a = 1;\n# not a heading", [
      { type: "para", text: "before" },
      { type: "code", text: "let a = 1;\n# not a heading" },
    ]],
    ["HTML comments go, across lines", "a <!-- hidden\nstill --> b", [{ type: "para", text: "a  b" }]],
    ["CR LF line ends", "one\r\ntwo\r\rthree", [
      { type: "para", text: "one two" },
      { type: "para", text: "three" },
    ]],
  ])("%s", (_, source, blocks) => {
    expect(parseMarkdown(source)).toEqual(blocks);
  });

  it("builds lists: same kind joins, nesting makes sub-items, the other kind starts a new list", () => {
    const source = ["- a", "  - a1", "* b", "  continued", "1. one", "  - one.a", "2) two", "- c"].join("\n");
    expect(parseMarkdown(source)).toEqual([
      { type: "list", ordered: false, items: [{ text: "a", sub: ["a1"] }, { text: "b continued", sub: [] }] },
      { type: "list", ordered: true, items: [{ text: "one", sub: ["one.a"] }, { text: "two", sub: [] }] },
      { type: "list", ordered: false, items: [{ text: "c", sub: [] }] },
    ]);
  });

  it("an indented line after a paragraph stays in the paragraph", () => {
    expect(parseMarkdown("- a\npara\n  more")).toEqual([
      { type: "list", ordered: false, items: [{ text: "a", sub: [] }] },
      { type: "para", text: "para more" },
    ]);
  });
});

describe("parseInline", () => {
  it.each([
    ["**bold `code`** tail", [{ type: "bold", children: [{ type: "text", text: "bold " }, { type: "code", text: "code" }] }, { type: "text", text: " tail" }]],
    ["see [docs](https://example.org/a)", [{ type: "text", text: "see " }, { type: "link", text: "docs", href: "https://example.org/a" }]],
    ["[no](javascript:alert(1))", [{ type: "text", text: "[no](javascript:alert(1))" }]],
    ["[spaced](https://a b)", [{ type: "text", text: "[spaced](https://a b)" }]],
    ["*em* and * not em*", [{ type: "em", text: "em" }, { type: "text", text: " and * not em*" }]],
    ["2 * 3 * 4", [{ type: "text", text: "2 * 3 * 4" }]],
  ])("%s", (text, spans) => expect(parseInline(text)).toEqual(spans));
});

describe("Markdown rendering", () => {
  it("shows markup in the notes as text, never as elements", () => {
    const { container } = render(<Markdown source={'<img src=x onerror="alert(1)"> **<b>bold</b>**\n- <script>x()</script>'} />);
    expect(container.querySelector("img, script, b")).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(container.querySelector("strong")?.textContent).toBe("<b>bold</b>");
    expect(container.querySelector("li")?.textContent).toBe("<script>x()</script>");
  });

  it("renders headings, code, quotes and nested lists", () => {
    const { container } = render(<Markdown source={"## Changes\n```\nx < y\n```\n> note\n- a\n  - b"} />);
    expect(container.querySelector("h3")?.textContent).toBe("Changes");
    expect(container.querySelector("pre")?.textContent).toBe("x < y");
    expect(container.querySelector("blockquote")?.textContent).toBe("note");
    expect(container.querySelector("ul ul li")?.textContent).toBe("b");
  });
});
