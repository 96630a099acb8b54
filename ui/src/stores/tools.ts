// Opening the two shared tools: on a "not installed" failure the install prompt offers the
// package; any other failure is an error toast.

import { useState } from "react";
import { api } from "../api/client";
import { copyOffer, namedTarget } from "../lib/actions";
import { errorText, openFailureText } from "../lib/rules";
import { navigate } from "../lib/router";
import { appStore } from "./app";
import { toast } from "./toast";
import { toolPromptStore } from "./ui";

const mentions = (text: string, ...words: string[]) => words.every((w) => text.toLowerCase().includes(w));

// A tool that started but whose address nothing could open (no browser set up) can still be
// reached by hand: the toast offers its address.
function copyAddressOf(text: string) {
  const named = namedTarget(text);
  return named?.kind === "address" ? copyOffer(named) : undefined;
}

export async function launchPhpMyAdmin(envId?: string, serviceId?: string): Promise<void> {
  try {
    await api.tools.openPhpMyAdmin(envId, serviceId);
    await appStore.getState().refreshPma();
  } catch (e) {
    const text = errorText(e);
    await appStore.getState().refreshPma();
    const pma = appStore.getState().pma;
    if ((pma && !pma.installed) || (!pma && mentions(text, "phpmyadmin", "not installed"))) {
      toolPromptStore.getState().ask({ kind: "phpmyadmin", ...(envId ? { envId } : {}), ...(serviceId ? { serviceId } : {}) });
      return;
    }
    toast.error(
      openFailureText("phpMyAdmin", text),
      copyAddressOf(text) ?? (/\bPHP\b/.test(text) ? { label: "Go to Packages", onClick: () => navigate("/packages") } : undefined),
    );
  }
}

export async function launchMail(): Promise<void> {
  try {
    await api.tools.openMail();
    await appStore.getState().refreshMail();
  } catch (e) {
    const text = errorText(e);
    await appStore.getState().refreshMail();
    const mail = appStore.getState().mail;
    if ((mail && !mail.installed) || (!mail && mentions(text, "mailpit", "not installed"))) {
      toolPromptStore.getState().ask({ kind: "mailpit" });
      return;
    }
    toast.error(openFailureText("Mail", text), copyAddressOf(text));
  }
}

// The same actions for a button: `opening` is true while the action runs.
export function useLaunch<A extends unknown[]>(action: (...args: A) => Promise<void>) {
  const [opening, setOpening] = useState(false);
  const run = async (...args: A) => {
    setOpening(true);
    try {
      await action(...args);
    } finally {
      setOpening(false);
    }
  };
  return { opening, run };
}
