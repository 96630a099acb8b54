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

// Opens something in another program (the browser, the file manager, an editor, a terminal)
// and tells a failure in an error toast: the core's sentence, or `failure`'s wording of it. The
// toast offers to copy what couldn't be opened, so that the user can open it by hand where no
// program is set up to (a computer without a browser); what it is comes from `target`, else from
// the opener's own sentence ("Couldn't open <address>: <why>"). Never rejects.
export async function openOrOfferCopy(
  open: () => Promise<unknown>,
  target?: { kind: "address" | "path"; text: string },
  failure: (e: unknown) => string = errorText,
): Promise<void> {
  try {
    await open();
  } catch (e) {
    const text = failure(e);
    const copy = target ?? namedTarget(text);
    toast.error(text, copy ? copyOffer(copy) : undefined);
  }
}

// The toast action that copies what couldn't be opened.
export const copyOffer = ({ kind, text }: { kind: "address" | "path"; text: string }) =>
  kind === "address"
    ? { label: "Copy address", onClick: () => void copyText(text, "Address copied") }
    : { label: "Copy path", onClick: () => void copyText(text, "Path copied") };

// What an opener's sentence names: "Couldn't open http://shop.localhost:8080/: ..." or
// "Couldn't open /home/me/shop/.quarvo/nginx/site.conf: ...".
export function namedTarget(text: string): { kind: "address" | "path"; text: string } | null {
  const address = /^Couldn't open (https?:\/\/\S+?): /.exec(text);
  if (address) return { kind: "address", text: address[1] };
  const path = /^Couldn't open (\/.+?|[A-Za-z]:\\.+?): /.exec(text);
  return path ? { kind: "path", text: path[1] } : null;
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
