// The light markdown of release notes, parsed into plain blocks and spans. Nothing here is HTML:
// the renderer turns every span into a text node, so markup in the notes shows as typed.

export type Span =
  | { type: "text"; text: string }
  | { type: "bold"; children: Span[] }
  | { type: "code"; text: string }
  | { type: "link"; text: string; href: string }
  | { type: "em"; text: string };

export interface ListItem {
  text: string;
  sub: string[];
}

export type Block =
  | { type: "heading"; level: 1 | 2 | 3 | 4; text: string }
  | { type: "para"; text: string }
  | { type: "code"; text: string }
  | { type: "rule" }
  | { type: "quote"; text: string }
  | { type: "list"; ordered: boolean; items: ListItem[] };

const FENCE = /^\s*```/;
const HEADING = /^(#{1,4}) (.*)$/;
const RULE = /^\s*(-{3,}|\*{3,})\s*$/;
const QUOTE = /^> ?(.*)$/;
const ITEM = /^(\s*)([-*+]|\d+[.)]) (.*)$/;

export function parseMarkdown(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, "\n").replace(/<!--[\s\S]*?-->/g, "").split("\n");
  const blocks: Block[] = [];
  let para: string[] = [];
  const endPara = () => {
    if (para.length > 0) blocks.push({ type: "para", text: para.join(" ") });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    let m: RegExpMatchArray | null;
    if (FENCE.test(line)) {
      endPara();
      const body: string[] = [];
      for (i++; i < lines.length && !FENCE.test(lines[i]); i++) body.push(lines[i]);
      blocks.push({ type: "code", text: body.join("\n") });
    } else if ((m = line.match(HEADING))) {
      endPara();
      blocks.push({ type: "heading", level: m[1].length as 1 | 2 | 3 | 4, text: m[2].trim() });
    } else if (RULE.test(line)) {
      endPara();
      blocks.push({ type: "rule" });
    } else if ((m = line.match(QUOTE))) {
      endPara();
      blocks.push({ type: "quote", text: m[1] });
    } else if ((m = line.match(ITEM))) {
      endPara();
      const ordered = /\d/.test(m[2]);
      const nested = m[1].length >= 2;
      const text = m[3];
      const last = blocks[blocks.length - 1];
      const list = last?.type === "list" ? last : undefined;
      if (list && list.ordered === ordered) {
        if (nested && list.items.length > 0) list.items[list.items.length - 1].sub.push(text);
        else list.items.push({ text, sub: [] });
      } else if (list && nested && list.items.length > 0) {
        list.items[list.items.length - 1].sub.push(text);
      } else {
        blocks.push({ type: "list", ordered, items: [{ text, sub: [] }] });
      }
    } else if (line.trim() === "") {
      endPara();
    } else if (/^ {2,}/.test(line) && para.length === 0 && blocks[blocks.length - 1]?.type === "list") {
      const list = blocks[blocks.length - 1] as Extract<Block, { type: "list" }>;
      const item = list.items[list.items.length - 1];
      if (item.sub.length > 0) item.sub[item.sub.length - 1] += ` ${line.trim()}`;
      else item.text += ` ${line.trim()}`;
    } else {
      para.push(line.trim());
    }
  }
  endPara();
  return blocks;
}

const BOLD = /\*\*([^*]+)\*\*/y;
const CODE = /`([^`]+)`/y;
const LINK = /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/y;
const EM = /\*([^\s*][^*]*)\*/y;

function at(re: RegExp, text: string, pos: number): RegExpExecArray | null {
  re.lastIndex = pos;
  return re.exec(text);
}

export function parseInline(text: string): Span[] {
  const spans: Span[] = [];
  let plain = "";
  const flush = () => {
    if (plain) spans.push({ type: "text", text: plain });
    plain = "";
  };
  let pos = 0;
  while (pos < text.length) {
    let m: RegExpExecArray | null;
    if ((m = at(BOLD, text, pos))) {
      flush();
      spans.push({ type: "bold", children: parseInline(m[1]) });
    } else if ((m = at(CODE, text, pos))) {
      flush();
      spans.push({ type: "code", text: m[1] });
    } else if ((m = at(LINK, text, pos))) {
      flush();
      spans.push({ type: "link", text: m[1], href: m[2] });
    } else if ((m = at(EM, text, pos))) {
      flush();
      spans.push({ type: "em", text: m[1] });
    } else {
      plain += text[pos];
      pos++;
      continue;
    }
    pos += m[0].length;
  }
  flush();
  return spans;
}
