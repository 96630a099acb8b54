import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: "safari16", sourcemap: false },
  // Stylesheets are left out of component tests, except as text (`?raw`) for the tests of the
  // theme's cascade. The suite runs beside the rest of `make test`: a worker that starts has a
  // minute to answer Vitest (its own fixed limit), which seven workers starting at once on a busy
  // machine missed; three at a time keep the cores the suite gets busy.
  test: {
    environment: "jsdom",
    setupFiles: ["src/test/setup.ts"],
    testTimeout: 120_000,
    maxWorkers: 3,
    css: { include: [/\.css\?raw$/] },
  },
});
