// What every end-to-end file sets up: the built pages on a loopback server,
// one browser, and when asked the scripted model server or one service for
// the whole file. pageSuite() registers the file's before()/after() hooks;
// the returned suite is usable from the tests on (its fields are empty
// before the hooks ran). Tests of one file run one after another, so the
// suite needs no locking. Everything it starts runs in a home of the file's
// own (test-home.mjs).
import { existsSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { programsBuilt } from "./build-output.mjs";
import { HostStandIn, launchBrowser, newWindow, recordNotices } from "./browser.mjs";
import { MODEL_SERVER_BINARY, ModelServer } from "./model-server.mjs";
import { Service, SERVICE_BINARY } from "./service.mjs";
import { startStaticServer } from "./static-server.mjs";
import useOwnHome from "./test-home.mjs";

export { sleep, waitFor } from "./wait.mjs";

const OUT = fileURLToPath(new URL("../../out/", import.meta.url));
// The tests of this file that need the service (node --test runs each file as a process of its own).
const NEED_SERVICE = `the tests of ${basename(process.argv[1] ?? "this file")} that need the service`;

/** The hooks of one test file; see PageSuite for what the tests get. */
export function pageSuite(options = {}) {
  const suite = new PageSuite(options);
  before(() => suite.start());
  after(() => suite.stop());
  return suite;
}

export class PageSuite {
  /**
   * `models`: the scripted model server's script ({ models, rules }), or
   * absent when the file needs none. `sharedService`: one service for all
   * tests of the file (null while it is not built).
   */
  constructor({ models = null, sharedService = false } = {}) {
    this.script = models;
    this.sharedService = sharedService;
    this.site = null;
    this.browser = null;
    this.models = null;
    this.service = null;
    this.leaveHome = null;
  }

  get origin() {
    return this.site.origin;
  }

  async start() {
    this.leaveHome = useOwnHome();
    if (!existsSync(`${OUT}index.html`)) throw new Error("frontend/out is missing: run `npm run build` first");
    this.site = await startStaticServer(OUT);
    if (this.sharedService) this.service = await this.startSharedService();
    this.browser = await launchBrowser();
    if (this.script && this.ready()) this.models = await ModelServer.start(this.script);
  }

  async stop() {
    await this.browser?.close();
    await this.models?.stop();
    await this.service?.dispose();
    await this.site?.close();
    this.leaveHome?.();
  }

  async startSharedService() {
    if (!programsBuilt([SERVICE_BINARY], NEED_SERVICE)) return null;
    const service = await Service.create();
    try {
      await service.start();
    } catch (error) {
      await service.dispose();
      throw error;
    }
    return service;
  }

  /** Whether the programs the file's tests need are built (see programsBuilt: under CI it throws when not). */
  ready() {
    if (!this.script) return programsBuilt([SERVICE_BINARY], NEED_SERVICE);
    return programsBuilt([SERVICE_BINARY, MODEL_SERVER_BINARY], `${NEED_SERVICE} and the model server`);
  }

  /**
   * Opens a page in a fresh context. `runtime` is injected as the runtime
   * object (null: none); `hostRuntime` is what get_runtime_config answers;
   * `host: false` leaves the host out, as in a plain browser, where a given
   * `runtime` reaches the page the way a plain browser gets it. `notices`
   * keeps the texts of the notices each document shows (seenNotice).
   */
  async openPage({ runtime = null, hostRuntime = runtime, host = true, size, notices = false } = {}) {
    const context = await newWindow(this.browser, size);
    if (notices) await recordNotices(context);
    const stand = new HostStandIn(hostRuntime);
    if (host) await stand.install(context, this.origin, runtime);
    else if (runtime)
      await context.addInitScript(`window.__QUORVANE_RUNTIME__ = Object.freeze(${JSON.stringify(runtime)});`);
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    return { page, host: stand, problems, close: () => context.close() };
  }

  /**
   * Runs `body(service, work)` with a fresh service of its own, then removes
   * both. `work` (with a folder name prefix) is a temporary folder outside the
   * service's project root; `config` is written as config.json before the
   * start; `text` ({ model, key }) points the text model at the scripted
   * server; `settings` is patched into the global config.
   */
  async withService(t, body, { work: prefix, config, text, settings } = {}) {
    if (!this.ready()) return t.skip(`quorvane_api${this.script ? " or scripted_model_server" : ""} is not built`);
    const service = await Service.create();
    const work = prefix ? await mkdtemp(join(tmpdir(), `quorvane-${prefix}-`)) : null;
    try {
      if (config) await writeFile(join(service.root, "config.json"), JSON.stringify(config));
      await service.start();
      if (text) await this.useTextModel(service, text.model, text.key);
      if (settings) await service.api("PATCH", "/api/settings", { global_config: settings });
      return await body(service, work);
    } finally {
      await service.dispose();
      if (work) await rm(work, { recursive: true, force: true });
    }
  }

  /** Points the service's text model at the scripted server. */
  useTextModel(service, model, key) {
    return service.api("PATCH", "/api/settings", {
      families: {
        text: {
          preset: { OPENAI_BASE_URL: this.models.baseUrl, OPENAI_MODEL: model },
          secret: { action: "replace", value: key },
        },
      },
    });
  }

  /** Adds `rules` to the scripted server's script; `reset` first drops the rules, requests and releases so far. */
  async useRules(rules, { reset = false } = {}) {
    if (reset) await fetch(`${this.models.origin}/_scripted/reset`, { method: "POST", body: "{}" });
    await fetch(`${this.models.origin}/_scripted/rules`, { method: "POST", body: JSON.stringify({ rules }) });
  }

  /** Lets the scripted replies held under `name` ("hold" in a rule's reply) go. */
  async release(name) {
    await fetch(`${this.models.origin}/_scripted/release`, { method: "POST", body: JSON.stringify({ hold: name }) });
  }
}
