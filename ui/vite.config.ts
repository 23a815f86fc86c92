import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The pages are embedded into the executable: no source maps, no inlined assets.
    sourcemap: false,
    assetsInlineLimit: 0,
    target: "es2020",
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // Whole-view cases render the workspace several times; on a busy two-core machine they can pass 5 s.
    testTimeout: 20000,
  },
});
