// Reading and editing php.ini text the way a person would: every line the user wrote stays as
// it is, a key is changed where it was last set, and keys the editor adds go under one marker
// at the end, so that removing them again leaves the file as it was.

export const INI_MARKER = "; Added by Quarvo";

const SETTING = /^(\s*)([A-Za-z0-9_.\-[\]]+)\s*=\s*(.*?)\s*$/;

interface Lines {
  lines: string[];
  eol: string;
}

function split(text: string): Lines {
  return { lines: text.split(/\r?\n/), eol: text.includes("\r\n") ? "\r\n" : "\n" };
}

const isComment = (line: string) => /^\s*[;#]/.test(line);
const isBlank = (line: string) => line.trim() === "";

// The key and raw value of a setting line, or null for any other line.
function settingOf(line: string): { indent: string; key: string; raw: string } | null {
  if (isComment(line)) return null;
  const m = SETTING.exec(line);
  return m ? { indent: m[1], key: m[2], raw: m[3] } : null;
}

// What a raw value means: quoted text up to its closing quote, else the text before a comment.
export function readIniValue(raw: string): string {
  const v = raw.trim();
  const q = v[0];
  if (q === '"' || q === "'") {
    const end = v.indexOf(q, 1);
    return end < 0 ? v.slice(1) : v.slice(1, end);
  }
  const semi = v.indexOf(";");
  return (semi < 0 ? v : v.slice(0, semi)).trim();
}

// The key-value map of the text; a later line of a key wins.
export function parseIni(text: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const line of split(text).lines) {
    if (isBlank(line) || /^\s*[;#[]/.test(line)) continue;
    const s = settingOf(line);
    if (s) out.set(s.key, readIniValue(s.raw));
  }
  return out;
}

// How a value is written: bare when PHP reads it back unchanged (paths, sizes, constant
// expressions such as E_ALL & ~E_DEPRECATED), else in double quotes.
export function writeIniValue(value: string): string {
  const v = value.trim();
  if (v === "") return '""';
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) return v;
  if (/^[A-Za-z0-9_.\-/:+,@\\]+$/.test(v)) return v;
  if (/^[A-Za-z0-9_\s&|~^!()]+$/.test(v) && /[&|~^!]/.test(v)) return v;
  return `"${v.replace(/"/g, "")}"`;
}

function dropTrailingBlanks(lines: string[]): string[] {
  let end = lines.length;
  while (end > 0 && isBlank(lines[end - 1])) end--;
  return lines.slice(0, end);
}

export function setIniKey(text: string, key: string, value: string): string {
  const { lines, eol } = split(text);
  const written = writeIniValue(value);
  for (let i = lines.length - 1; i >= 0; i--) {
    const s = settingOf(lines[i]);
    if (s && s.key === key) {
      const next = [...lines];
      next[i] = `${s.indent}${key} = ${written}`;
      return next.join(eol);
    }
  }
  const next = dropTrailingBlanks(lines);
  if (!next.some((l) => l.trim() === INI_MARKER)) {
    if (next.length > 0) next.push("");
    next.push(INI_MARKER);
  }
  next.push(`${key} = ${written}`);
  return next.join(eol) + eol;
}

export function removeIniKey(text: string, key: string): string {
  const { lines, eol } = split(text);
  const kept = lines.filter((l) => settingOf(l)?.key !== key);
  if (kept.length === lines.length) return text;
  let next = kept;
  let marker = -1;
  for (let i = next.length - 1; i >= 0; i--) {
    if (next[i].trim() === INI_MARKER) {
      marker = i;
      break;
    }
  }
  if (marker >= 0 && next.slice(marker + 1).every(isBlank)) next = next.slice(0, marker);
  next = dropTrailingBlanks(next);
  return next.length === 0 ? "" : next.join(eol) + eol;
}
