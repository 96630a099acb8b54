// The update check: one call at a time, and a failed check keeps the last answer.

import { create } from "zustand";
import { api } from "../api/client";
import type { UpdateInfo } from "../api/types";

export const FIRST_CHECK_MS = 8000;
export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

export const updateStore = create<{
  result: UpdateInfo | null;
  checking: boolean;
  check: () => Promise<UpdateInfo | null>;
}>()((set, get) => {
  let running: Promise<UpdateInfo | null> | null = null;
  return {
    result: null,
    checking: false,
    check: () => {
      if (running) return Promise.resolve(get().result);
      set({ checking: true });
      running = api.system.checkUpdate().then(
        (result) => {
          set({ result, checking: false });
          return result;
        },
        () => {
          set({ checking: false });
          return get().result;
        },
      );
      const done = running;
      void done.finally(() => {
        if (running === done) running = null;
      });
      return done;
    },
  };
});
