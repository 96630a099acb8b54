// The page's start: the first screen's data is asked for before anything renders, and the first
// render waits for it (a short while at most: a slow core gets the frame with its spinner), so
// that the page renders once, with its data, and the core's answers aren't kept waiting behind
// a first render without them.

import { StrictMode } from "react";
import { createRoot, type Root as ReactRoot } from "react-dom/client";
import { loadFirst } from "../stores/app";
import Root from "./Root";

export const FIRST_RENDER_WAIT_MS = 300;

export async function startPage(container: Element): Promise<ReactRoot> {
  const firstData = loadFirst().catch(() => {}); // a failure is shown by the root
  const waited = new Promise<void>((resolve) => setTimeout(resolve, FIRST_RENDER_WAIT_MS));
  await Promise.race([firstData, waited]);
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
  return root;
}
