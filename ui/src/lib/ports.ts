// The checks of typed port numbers: a service's port (as the core takes one), and the settings
// page's, which is stricter than the core: the proxy stays off the privileged ports and HTTPS
// never takes the proxy's port.

export const PORT_RANGE_ERROR = "Port must be a number from 1 to 65535";

// The typed text as a whole port number from `min` to 65535, or null.
export const wholePort = (text: string, min = 1): number | null => {
  const t = text.trim();
  if (t === "") return null;
  const n = Number(t);
  return Number.isInteger(n) && n >= min && n <= 65535 ? n : null;
};

// What the PHP launcher refuses at the start: FastCGI workers listen on the port and the ones
// after it, and the last of them must still be a port.
export const WORKER_PORTS_ERROR = "PHP worker ports exceed 65535 — choose a lower port";

// A service's port as typed in its Edit dialog: the port to save, whether it differs from the
// current one, or the sentence that says why it can't be saved. `workers` is the number of ports
// from it that the service takes (its FastCGI workers; 1 for any other service).
export function servicePortCheck(text: string, current: number | null, workers = 1): { port: number | null; changed: boolean; error: string | null } {
  if (text.trim() === "" && current === null) return { port: null, changed: false, error: null };
  const port = wholePort(text);
  if (port === null) return { port: current, changed: false, error: PORT_RANGE_ERROR };
  if (port + workers - 1 > 65535) return { port: current, changed: false, error: WORKER_PORTS_ERROR };
  return { port, changed: port !== current, error: null };
}

export function proxyPortCheck(text: string, saved: number) {
  const port = wholePort(text, 1024);
  return { valid: port !== null, canSave: port !== null && port !== saved };
}

export type HttpsPortCheck = { state: "ok" | "clash" | "range"; canSave: boolean };

export function httpsPortCheck(text: string, savedHttps: number, proxyPort: number): HttpsPortCheck {
  const port = wholePort(text, 1);
  if (port === null) return { state: "range", canSave: false };
  if (port === proxyPort) return { state: "clash", canSave: false };
  return { state: "ok", canSave: port !== savedHttps };
}

// The https address of a host on a port, without the port when it is 443.
export const httpsAddress = (host: string, port: string | number) => `https://${host}${String(port).trim() === "443" ? "" : `:${String(port).trim()}`}`;
