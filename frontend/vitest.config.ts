import { defineConfig } from "vitest/config";

// Pure logic and tables of the page, with a DOM emulation for the widgets.
export default defineConfig({
  test: {
    environment: "happy-dom",
    include: ["test/**/*.test.ts"],
    setupFiles: ["test/kinds.ts"],
    testTimeout: 10000,
    restoreMocks: true,
  },
});
