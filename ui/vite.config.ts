import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: "safari16", sourcemap: false },
  // Stylesheets are left out of component tests, except as text (`?raw`) for the tests of the
  // theme's cascade.
  test: { environment: "jsdom", setupFiles: ["src/test/setup.ts"], testTimeout: 120_000, css: { include: [/\.css\?raw$/] } },
});
