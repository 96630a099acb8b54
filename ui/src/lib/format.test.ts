import { describe, expect, it } from "vitest";
import { formatBytes, formatCpu, formatDuration, installShare, installText } from "./format";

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

  it.each([
    ["a known size", { phase: "downloading", received: 25, total: 200 }, 12.5, "Downloading 13%"],
    ["an unknown size", { phase: "downloading", received: 1536, total: null }, null, "Downloading 1.5 KB"],
    ["a size of 0 (no length sent)", { phase: "downloading", received: 3 * 1024 * 1024, total: 0 }, null, "Downloading 3.0 MB"],
    ["an unknown size before the first byte", { phase: "downloading", received: 0, total: null }, null, "Downloading"],
    ["more received than announced", { phase: "downloading", received: 300, total: 200 }, 100, "Downloading 100%"],
    ["extracting", { phase: "extracting", received: 10, total: null }, 100, "Extracting"],
    ["nothing heard yet", undefined, null, "Installing"],
  ] as const)("an install with %s is %s", (_, p, share, text) => {
    expect(installShare(p)).toBe(share);
    expect(installText(p)).toBe(text);
    expect(installText(p)).not.toMatch(share === null ? /%/ : /^$/);
  });
});
