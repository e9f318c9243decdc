import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build is embedded in the agent's executable and served from "/".
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    // Keep the logo and fonts as files of their own (the page ships them,
    // no web font service is ever contacted).
    assetsInlineLimit: 0,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // Whole-window tests render every provider; on a machine shared with
    // builds they take seconds. A limit, not a pause: nothing waits for it.
    testTimeout: 30000,
  },
});
