import { defineConfig } from "vite";

// The build output is compiled into the kelmar program and served from its own URI
// scheme, so paths are absolute from the scheme's root and nothing is inlined: the
// content security policy allows only the page's own files.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
});
