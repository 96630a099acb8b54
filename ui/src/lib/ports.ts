// The settings page's checks of typed port numbers. The page is stricter than the core: the
// proxy stays off the privileged ports and HTTPS never takes the proxy's port.

const wholePort = (text: string, min: number): number | null => {
  const t = text.trim();
  if (t === "") return null;
  const n = Number(t);
  return Number.isInteger(n) && n >= min && n <= 65535 ? n : null;
};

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
