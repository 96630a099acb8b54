import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: "safari16", sourcemap: false },
  test: { environment: "jsdom", setupFiles: ["src/test/setup.ts"], testTimeout: 30_000 },
});
