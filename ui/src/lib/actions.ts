// Small actions every screen uses: the clipboard, opening addresses and folders, and running an
// action whose failure becomes an error toast.

import { hasShell, opener } from "../ipc";
import { toast } from "../stores/toast";
import { errorText } from "./rules";

export async function copyText(text: string, message = "Copied"): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(message);
    return true;
  } catch {
    toast.error("Couldn't copy to the clipboard");
    return false;
  }
}

// The environment page's form, with its own default message.
export const copyToClipboard = (text: string, message = "Copied to clipboard") => copyText(text, message);

export async function runAndReport(action: () => unknown): Promise<void> {
  try {
    await action();
  } catch (e) {
    toast.error(errorText(e));
  }
}

export async function openAddress(url: string): Promise<void> {
  if (hasShell()) {
    await opener.openUrl(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export async function revealPath(path: string): Promise<void> {
  if (hasShell()) await opener.revealItem(path);
}

const NOT_TEXT = new Set(["button", "checkbox", "radio", "submit", "range", "color", "file"]);

export function isEditableTarget(el: EventTarget | null): el is HTMLElement {
  if (!(el instanceof HTMLElement)) return false;
  if (el instanceof HTMLInputElement) return !NOT_TEXT.has(el.type);
  if (el instanceof HTMLTextAreaElement) return true;
  const editable = el.getAttribute("contenteditable");
  return el.isContentEditable === true || editable === "" || editable === "true" || editable === "plaintext-only";
}
