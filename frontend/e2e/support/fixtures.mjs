// Shared set-up of the end-to-end files: the built pages on a loopback server,
// the real service, and one fresh browser profile per page under test.
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { HostStandIn, newWindow } from "./browser.mjs";
import { startStaticServer } from "./static-server.mjs";
import { Service, SERVICE_BINARY, serviceAvailable } from "./service.mjs";

const OUT = fileURLToPath(new URL("../../out/", import.meta.url));

// The origin the host's scripts are guarded for: the one site of the test file.
let siteOrigin = null;

export async function startSite() {
  if (!existsSync(`${OUT}index.html`)) throw new Error("frontend/out is missing: run `npm run build` first");
  const site = await startStaticServer(OUT);
  siteOrigin = site.origin;
  return site;
}

/** The real service, or null (with a note) when it has not been built. */
export async function startService() {
  if (!serviceAvailable()) {
    console.log(`# ${SERVICE_BINARY} is not built; tests that need the service are skipped`);
    return null;
  }
  const service = await Service.create();
  try {
    await service.start();
  } catch (error) {
    await service.dispose();
    throw error;
  }
  return service;
}

/**
 * Opens a page in a fresh context of `browser`. `runtime` is injected as the
 * runtime object (null: none); `hostRuntime` is what get_runtime_config
 * answers; `host: false` leaves the host out entirely, as in a plain browser.
 */
export async function openPage(browser, { runtime = null, hostRuntime = runtime, host = true, size } = {}) {
  const context = await newWindow(browser, size);
  const stand = new HostStandIn(hostRuntime);
  if (host) {
    if (!siteOrigin) throw new Error("openPage needs startSite() first");
    await stand.install(context, siteOrigin, runtime);
  }
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  return { page, host: stand, problems, close: () => context.close() };
}
