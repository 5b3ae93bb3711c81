import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The desktop shell embeds exactly index.html, assets/index.js and
// assets/index.css, so the bundle keeps fixed names and one chunk.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 100000,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/index.js",
        assetFileNames: (info) =>
          info.names?.some((n) => n.endsWith(".css")) ? "assets/index.css" : "assets/[name][extname]",
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    // Dialog flows render many times over; a loaded two-core machine needs more than the 5 s default.
    testTimeout: 20000,
  },
});
