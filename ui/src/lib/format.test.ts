import { describe, expect, it } from "vitest";
import { formatBytes, formatCpu, formatDuration } from "./format";

describe("formatters", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [150 * 1024 * 1024, "150 MB"],
    [99.94 * 1024 ** 3, "99.9 GB"],
    [2048 * 1024 ** 4, "2048 TB"],
  ])("%d bytes show %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [3_725_000, "1h 02m"],
    [59_999, "59s"],
    [90_061_000, "1d 1h"],
    [61_000, "1m 01s"],
    [-5000, "0s"],
  ])("%d ms show %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([
    [0.04, "0%"],
    [0.05, "0.1%"],
    [9.96, "10.0%"],
    [10.4, "10%"],
    [99.6, "100%"],
  ])("a CPU share of %d shows %s", (share, text) => expect(formatCpu(share)).toBe(text));
});
