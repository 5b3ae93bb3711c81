import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page benchmarks: run apart from the tests, they print tables.
export default defineConfig({
  plugins: [react()],
  test: { environment: "jsdom", globals: true, include: ["bench/**/*.{ts,tsx}"] },
});
