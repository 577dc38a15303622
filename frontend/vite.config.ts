/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { PAGE_ROUTES, pageFileOf } from "./src/page-routes.ts";
import { THEME_BOOT_SCRIPT } from "./src/shell/theme.ts";

// One static HTML file per route, each naming its route for the client router.
function staticPages(): Plugin {
  return {
    name: "quorvane-static-pages",
    enforce: "post",
    transformIndexHtml(html) {
      return html.replace("%QUORVANE_THEME_BOOT%", THEME_BOOT_SCRIPT);
    },
    generateBundle(_options, bundle) {
      const index = bundle["index.html"];
      if (!index || index.type !== "asset") return;
      const html = String(index.source);
      for (const route of PAGE_ROUTES) {
        if (route === "/") continue;
        let page = html.replace(
          '<meta name="quorvane-route" content="/" />',
          `<meta name="quorvane-route" content="${route}" />`,
        );
        if (route === "/404") page = page.replace("</head>", '  <meta name="robots" content="noindex" />\n  </head>');
        this.emitFile({ type: "asset", fileName: pageFileOf(route), source: page });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), staticPages()],
  build: { outDir: "out", emptyOutDir: true, assetsDir: "assets" },
  // The limits only end a test that would never end: on a loaded machine (two busy cores in CI) a test can take
  // many times as long as on a developer's machine.
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // The run gets a home of its own: nothing a test starts writes into the real one.
    globalSetup: ["e2e/support/test-home.mjs"],
    environment: "node",
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
