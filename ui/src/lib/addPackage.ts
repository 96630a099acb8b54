// The checks of the add-package dialog's forms, before anything reaches the core.

import type { AddCustomPackageInput, AddLocalPackageInput, ServiceKind } from "../api/types";
import { takesPort } from "./kinds";
import { PORT_RANGE_ERROR, wholePort } from "./ports";

export interface UrlForm {
  kind: ServiceKind;
  name: string;
  version: string;
  url: string;
  exe: string;
  port: string;
}

export interface UrlErrors {
  name?: string;
  version?: string;
  url?: string;
  exe?: string;
  port?: string;
}

export function urlError(raw: string): string | undefined {
  const url = raw.trim();
  if (!url) return "Enter a download URL";
  // Packages are downloaded over HTTPS only: the core refuses any other address.
  if (!/^https:\/\//i.test(url)) return "URL must start with https://";
  const path = url.split(/[?#]/, 1)[0].toLowerCase();
  if (!(path.endsWith(".zip") || path.endsWith(".tar.gz") || path.endsWith(".tgz"))) return "URL must point to a .zip, .tar.gz or .tgz file";
  return undefined;
}

export function portError(raw: string): string | undefined {
  if (raw.trim() === "") return undefined;
  return wholePort(raw) === null ? PORT_RANGE_ERROR : undefined;
}

export function validateUrlForm(f: UrlForm): UrlErrors {
  const errors: UrlErrors = {};
  if (!f.name.trim()) errors.name = "Enter a name";
  if (!f.version.trim()) errors.version = "Enter a version";
  const u = urlError(f.url);
  if (u) errors.url = u;
  if (!f.exe.trim()) errors.exe = "Enter the executable file name";
  if (takesPort(f.kind)) {
    const p = portError(f.port);
    if (p) errors.port = p;
  }
  return errors;
}

export function customInput(f: UrlForm): AddCustomPackageInput {
  const input: AddCustomPackageInput = {
    kind: f.kind,
    name: f.name.trim(),
    version: f.version.trim(),
    downloadUrl: f.url.trim(),
    binPath: f.exe.trim(),
  };
  if (takesPort(f.kind) && f.port.trim() !== "") input.defaultPort = Number(f.port.trim());
  return input;
}

export interface FolderForm {
  kind: ServiceKind;
  dir: string | null; // typed or picked
  version: string;
  exe: string;
}

export function validateFolderForm(f: FolderForm): { dir?: string; exe?: string } {
  const errors: { dir?: string; exe?: string } = {};
  if (!f.dir?.trim()) errors.dir = "Choose the folder that contains the package";
  if (f.kind === "custom" && !f.exe.trim()) errors.exe = "Enter the executable for a custom package";
  return errors;
}

export function localInput(f: FolderForm): AddLocalPackageInput {
  const input: AddLocalPackageInput = { kind: f.kind, dir: (f.dir ?? "").trim() };
  if (f.version.trim()) input.version = f.version.trim();
  if (f.exe.trim()) input.binPath = f.exe.trim();
  return input;
}
