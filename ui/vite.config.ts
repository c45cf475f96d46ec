/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";

// The desktop program embeds dist/ file by file, so the build must give exactly eight files:
// the page, the application script, the vendor script (React and the icons), the HLS player as
// a lazily imported chunk, one style sheet and the three logo images. Nothing is inlined into
// the page: the window's content security policy admits only hashed scripts.
const vendorPackages = ["/node_modules/react/", "/node_modules/react-dom/", "/node_modules/scheduler/", "/node_modules/lucide-react/"];

// The HLS player is always its own chunk, fetched only when a live playlist first plays; emitting it
// explicitly keeps the embedded file set the same whether or not a view imports it yet.
function hlsChunk(): Plugin {
  return {
    name: "tarvo-hls-chunk",
    apply: "build",
    buildStart() {
      this.emitFile({ type: "chunk", id: "hls.js", name: "hls" });
    },
  };
}

export default defineConfig({
  plugins: [hlsChunk()],
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    // The HLS player library alone is about 520 kB; it is its own lazily loaded file by design.
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      onwarn(warning, warn) {
        // lucide-react marks its modules "use client", which means nothing outside a server renderer.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        entryFileNames: (chunk) => (chunk.name === "hls" ? "assets/hls-[hash].js" : "assets/index-[hash].js"),
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
        manualChunks(id) {
          if (vendorPackages.some((part) => id.includes(part))) return "ui-vendor";
          return undefined;
        },
      },
    },
  },
  test: {
    // Project names carry the local time: a zone far from UTC shows a test that used UTC by mistake.
    env: { TZ: "Europe/Helsinki" },
    environment: "jsdom",
    // Typing tests take a few seconds on a busy shared machine; the default 5 s is too tight there.
    testTimeout: 20_000,
    globals: false,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    benchmark: { include: ["src/**/*.bench.ts"] },
  },
});
