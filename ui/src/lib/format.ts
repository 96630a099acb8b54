// Number formatters shared by every screen.

import type { InstallProgress } from "../api/types";

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[u]}`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${two(m)}m`;
  if (m > 0) return `${m}m ${two(sec)}s`;
  return `${sec}s`;
}

export function formatCpu(share: number): string {
  if (share < 0.05) return "0%";
  if (share < 10) return `${share.toFixed(1)}%`;
  return `${Math.round(share)}%`;
}

// How far an install is, in percent: 100 while extracting, the share received while downloading
// when the size is known, and none when it isn't (a server may send no length).
export function installShare(p: Pick<InstallProgress, "phase" | "received" | "total"> | undefined): number | null {
  if (!p) return null;
  if (p.phase === "extracting" || p.phase === "done") return 100;
  return p.phase === "downloading" && p.total !== null && p.total > 0 ? Math.min(100, (p.received / p.total) * 100) : null;
}

// What an install is doing, as one short text: "Downloading 42%", "Downloading 1.2 MB" when the
// size is unknown (never a percentage of nothing), "Extracting".
export function installText(p: Pick<InstallProgress, "phase" | "received" | "total"> | undefined): string {
  if (!p || p.phase === "done" || p.phase === "error") return "Installing";
  if (p.phase === "extracting") return "Extracting";
  const share = installShare(p);
  if (share !== null) return `Downloading ${Math.round(share)}%`;
  return p.received > 0 ? `Downloading ${formatBytes(p.received)}` : "Downloading";
}
