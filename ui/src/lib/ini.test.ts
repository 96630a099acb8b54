import { describe, expect, it } from "vitest";
import { parseIni, removeIniKey, setIniKey, writeIniValue } from "./ini";

describe("ini values", () => {
  it.each([
    ["Europe/Berlin", "Europe/Berlin"],
    ["512M", "512M"],
    ["a b", '"a b"'],
    ["E_ALL & ~E_DEPRECATED", "E_ALL & ~E_DEPRECATED"],
    ["(E_ALL | E_STRICT)", "(E_ALL | E_STRICT)"],
    ['"already quoted"', '"already quoted"'],
    ["", '""'],
    ["  ", '""'],
    ['say "hi" now', '"say hi now"'],
    ["C:\\php\\tmp", "C:\\php\\tmp"],
    ["a;b", '"a;b"'],
  ])("%j is written as %s", (value, written) => {
    expect(writeIniValue(value)).toBe(written);
  });

  it("reads quoted values, comments after values and a later line of a key", () => {
    const text = [
      "[PHP]",
      "; memory_limit = 1G",
      "# display_errors = Off",
      "memory_limit = 128M ; the old one",
      "date.timezone = \"Europe/Berlin\" ; quoted",
      "open = 'half",
      "",
      "memory_limit=512M",
      "  error_log =   /tmp/php.log  ",
    ].join("\n");
    expect(Object.fromEntries(parseIni(text))).toEqual({
      memory_limit: "512M",
      "date.timezone": "Europe/Berlin",
      open: "half",
      error_log: "/tmp/php.log",
    });
  });
});

describe("ini edits keep the user's lines", () => {
  it.each([
    {
      what: "a new key goes under the marker after an empty line",
      text: "short_open_tag = Off\n",
      key: "memory_limit",
      value: "512M",
      after: "short_open_tag = Off\n\n; Added by Quarvo\nmemory_limit = 512M\n",
    },
    {
      what: "trailing blank lines are dropped before the marker",
      text: "a = 1\n\n\n",
      key: "b",
      value: "2",
      after: "a = 1\n\n; Added by Quarvo\nb = 2\n",
    },
    {
      what: "an empty text gets the marker alone",
      text: "",
      key: "b",
      value: "2",
      after: "; Added by Quarvo\nb = 2\n",
    },
    {
      what: "a second new key joins the existing marker",
      text: "a = 1\n\n; Added by Quarvo\nb = 2\n",
      key: "c",
      value: "x y",
      after: 'a = 1\n\n; Added by Quarvo\nb = 2\nc = "x y"\n',
    },
    {
      what: "only the last of two lines of a key is rewritten, with its indent",
      text: "memory_limit = 1G\n  memory_limit=2G ; old\nx = 1\n",
      key: "memory_limit",
      value: "256M",
      after: "memory_limit = 1G\n  memory_limit = 256M\nx = 1\n",
    },
    {
      what: "a commented key is not a setting",
      text: ";memory_limit = 1G\n",
      key: "memory_limit",
      value: "256M",
      after: ";memory_limit = 1G\n\n; Added by Quarvo\nmemory_limit = 256M\n",
    },
    {
      what: "a CRLF text stays CRLF",
      text: "a = 1\r\nb = 2\r\n",
      key: "c",
      value: "3",
      after: "a = 1\r\nb = 2\r\n\r\n; Added by Quarvo\r\nc = 3\r\n",
    },
  ])("$what", ({ text, key, value, after }) => {
    const set = setIniKey(text, key, value);
    expect(set).toBe(after);
    expect(parseIni(set).get(key)).toBe(value.trim());
  });

  it.each([
    "short_open_tag = Off\n",
    "a = 1\n\n\n",
    "; php.ini\r\n[PHP]\r\nshort_open_tag = Off\r\n",
    "",
  ])("setting a new key and removing it again gives back %j (trailing blanks aside)", (text) => {
    const back = removeIniKey(setIniKey(text, "memory_limit", "512M"), "memory_limit");
    const tidy = (t: string) => t.replace(/(\r?\n)+$/, "");
    expect(tidy(back)).toBe(tidy(text));
    expect(back.includes("\r\n")).toBe(text.includes("\r\n"));
  });

  it.each([
    {
      what: "every line of the key goes; the marker stays while other added keys follow it",
      text: "memory_limit = 1G\na = 1\n\n; Added by Quarvo\nmemory_limit = 2G\nb = 2\n",
      after: "a = 1\n\n; Added by Quarvo\nb = 2\n",
    },
    {
      what: "a key that isn't set leaves the text as it is",
      text: "a = 1\n\n\n",
      after: "a = 1\n\n\n",
    },
    {
      what: "the marker goes with its last key",
      text: "a = 1\n\n; Added by Quarvo\nmemory_limit = 2G\n\n",
      after: "a = 1\n",
    },
  ])("removing: $what", ({ text, after }) => {
    expect(removeIniKey(text, "memory_limit")).toBe(after);
  });
});
