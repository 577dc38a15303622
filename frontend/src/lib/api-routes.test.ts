// @vitest-environment jsdom
// The client's routes against the service's own route table (printed by
// `quorvane_api --print-routes`), so that the two cannot drift apart.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { builtProgram, programsBuilt } from "../../e2e/support/build-output.mjs";
import { createApiClient, type ApiClient } from "./api";
import { openIconSessionEventStream, openSessionEventStream } from "./event-stream";

const SERVICE = builtProgram("bin/quorvane_api");
const TITLE = "the client's routes and the service's route table";

interface Route {
  method: string;
  path: string;
}

// Routes the client calls that open issues are still to serve. A route here
// must not be served yet: once it is, the test asks to take it out.
const PLANNED: Route[] = [];

// Served routes that no page calls: the older flat configuration and test routes.
const NOT_FOR_THE_PAGE: Route[] = [
  { method: "GET", path: "/api/utils/config" },
  { method: "POST", path: "/api/utils/config" },
  { method: "POST", path: "/api/utils/config/secrets" },
  { method: "POST", path: "/api/utils/config/presets/switch" },
  { method: "POST", path: "/api/utils/config/presets" },
  { method: "DELETE", path: "/api/utils/config/presets/{preset_type}/{preset_id}" },
  { method: "POST", path: "/api/utils/test-llm" },
  // the same operation as incremental-selection, which the page calls
  { method: "POST", path: "/api/sessions/{session_id}/confirm-targets" },
];

// One call of every client method; the compiler keeps this in step with the client.
const CALLS: { [M in keyof ApiClient]: (client: ApiClient) => Promise<unknown> } = {
  getHealth: (c) => c.getHealth(),
  createSession: (c) => c.createSession({ target_dir: "/d" }),
  getSession: (c) => c.getSession("S1"),
  resumeSession: (c) => c.resumeSession("S1"),
  abandonSession: (c) => c.abandonSession("S1"),
  scanSession: (c) => c.scanSession("S1"),
  refreshSession: (c) => c.refreshSession("S1"),
  confirmTargetDirectories: (c) => c.confirmTargetDirectories("S1", { selected_target_dirs: [] }),
  sendMessage: (c) => c.sendMessage("S1", "hi"),
  updateItem: (c) => c.updateItem("S1", { item_id: "F001" }),
  restoreAiSuggestion: (c) => c.restoreAiSuggestion("S1", "F001"),
  applyTargetConflictSuggestions: (c) => c.applyTargetConflictSuggestions("S1"),
  runPrecheck: (c) => c.runPrecheck("S1"),
  returnToPlanning: (c) => c.returnToPlanning("S1"),
  execute: (c) => c.execute("S1"),
  cleanupEmptyDirs: (c) => c.cleanupEmptyDirs("S1"),
  rollback: (c) => c.rollback("S1", false),
  getJournal: (c) => c.getJournal("S1"),
  generateSessionRuleDrafts: (c) => c.generateSessionRuleDrafts("S1"),
  openDir: (c) => c.openDir("/d"),
  selectDir: (c) => c.selectDir(),
  getCommonDirs: (c) => c.getCommonDirs(),
  getHistory: (c) => c.getHistory(),
  searchFileHistory: (c) => c.searchFileHistory("a"),
  deleteHistoryEntry: (c) => c.deleteHistoryEntry("E1"),
  getTargetProfiles: (c) => c.getTargetProfiles(),
  createTargetProfile: (c) => c.createTargetProfile({ name: "n" }),
  updateTargetProfile: (c) => c.updateTargetProfile("P1", { name: "n" }),
  deleteTargetProfile: (c) => c.deleteTargetProfile("P1"),
  generateProfileRuleDrafts: (c) => c.generateProfileRuleDrafts("P1"),
  getSettings: (c) => c.getSettings(),
  getSettingsRuntime: (c) => c.getSettingsRuntime("text"),
  updateSettings: (c) => c.updateSettings({}),
  createSettingsPreset: (c) => c.createSettingsPreset("text", { name: "n" }),
  activateSettingsPreset: (c) => c.activateSettingsPreset("text", "p1"),
  deleteSettingsPreset: (c) => c.deleteSettingsPreset("text", "p1"),
  testSettings: (c) => c.testSettings({ family: "text" }),
  listSettingsModels: (c) => c.listSettingsModels({ family: "text" }),
  createIconSession: (c) => c.createIconSession(["/d"]),
  listIconSessions: (c) => c.listIconSessions(),
  getIconSession: (c) => c.getIconSession("I1"),
  deleteIconSession: (c) => c.deleteIconSession("I1"),
  scanIconSession: (c) => c.scanIconSession("I1"),
  updateIconTargets: (c) => c.updateIconTargets("I1", ["/d"]),
  removeIconTarget: (c) => c.removeIconTarget("I1", "F1"),
  analyzeIconFolders: (c) => c.analyzeIconFolders("I1"),
  generateIconPreviews: (c) => c.generateIconPreviews("I1"),
  updateIconPrompt: (c) => c.updateIconPrompt("I1", "F1", "p"),
  selectIconVersion: (c) => c.selectIconVersion("I1", "F1", "V1"),
  deleteIconVersion: (c) => c.deleteIconVersion("I1", "F1", "V1"),
  getIconVersionImage: (c) => c.getIconVersionImage("I1", "F1", "V1"),
  addProcessedIconVersion: (c) => c.addProcessedIconVersion("I1", "F1", "V1", new Uint8Array([1]), "nobg"),
  getIconConfig: (c) => c.getIconConfig(),
  updateIconConfig: (c) => c.updateIconConfig({}),
  switchIconConfigPreset: (c) => c.switchIconConfigPreset("p1"),
  addIconConfigPreset: (c) => c.addIconConfigPreset("n"),
  deleteIconConfigPreset: (c) => c.deleteIconConfigPreset("p1"),
  listIconTemplates: (c) => c.listIconTemplates(),
  createIconTemplate: (c) => c.createIconTemplate({ name: "n", prompt_template: "{{subject}}" }),
  updateIconTemplate: (c) => c.updateIconTemplate("T1", { name: "n" }),
  deleteIconTemplate: (c) => c.deleteIconTemplate("T1"),
  applyIconTemplate: (c) => c.applyIconTemplate("I1", "T1"),
  prepareIconApply: (c) => c.prepareIconApply("I1"),
  reportIconClientAction: (c) => c.reportIconClientAction("I1", { action_type: "apply_icons" }),
};

const key = (route: Route) => `${route.method} ${route.path}`;

function matches(route: Route, call: Route): boolean {
  if (route.method !== call.method) return false;
  const want = route.path.split("/");
  const got = call.path.split("/");
  return (
    want.length === got.length && want.every((part, i) => (/^\{.+\}$/.test(part) ? got[i] !== "" : part === got[i]))
  );
}

/** What the service mounts, from its own code. */
function servedRoutes(): Route[] {
  const root = mkdtempSync(join(tmpdir(), "quorvane-routes-"));
  try {
    const text = execFileSync(SERVICE, ["--print-routes"], {
      env: {
        ...process.env,
        QUORVANE_PROJECT_ROOT: root,
        QUORVANE_API_RELOAD: "false",
        XDG_CONFIG_HOME: join(root, "xdg"),
      },
      encoding: "utf8",
      timeout: 20000,
    });
    return JSON.parse(text) as Route[];
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

/** Every (method, path) the page's client and event stream send, by calling each once. */
async function clientRoutes(): Promise<Route[]> {
  const sent: Route[] = [];
  vi.stubGlobal("fetch", async (input: string | URL, init?: RequestInit) => {
    sent.push({ method: init?.method ?? "GET", path: new URL(String(input)).pathname });
    return new Response(JSON.stringify({ items: [], item: {} }), {
      status: 200,
      headers: { "Content-Type": "application/json" },
    });
  });
  vi.stubGlobal(
    "EventSource",
    class {
      constructor(url: string) {
        sent.push({ method: "GET", path: new URL(url).pathname });
      }
      addEventListener() {}
      close() {}
    },
  );
  window.__QUORVANE_RUNTIME__ = { base_url: "http://service.invalid", api_token: "t" };
  const client = createApiClient("http://service.invalid", "t");
  expect(Object.keys(client).sort()).toEqual(Object.keys(CALLS).sort());
  for (const call of Object.values(CALLS)) await call(client);
  openSessionEventStream({ baseUrl: "http://service.invalid", sessionId: "S1", onEvent: () => {} }).close();
  openIconSessionEventStream({ baseUrl: "http://service.invalid", sessionId: "I1", onEvent: () => {} }).close();
  return sent;
}

describe.skipIf(!programsBuilt([SERVICE], TITLE))(TITLE, () => {
  let served: Route[] = [];
  let called: Route[] = [];

  beforeAll(async () => {
    served = servedRoutes();
    called = await clientRoutes();
    vi.unstubAllGlobals();
  });

  afterEach(() => {
    delete window.__QUORVANE_RUNTIME__;
  });

  it("reads a table that holds the health probe", () => {
    expect(served).toContainEqual({ method: "GET", path: "/api/health" });
  });

  it("every call of the client is served, or planned by an open issue", () => {
    const unknown = called.filter((call) => ![...served, ...PLANNED].some((route) => matches(route, call)));
    expect(unknown.map(key)).toEqual([]);
  });

  it("every served route the page needs has its client method", () => {
    const page = served.filter(
      (route) => route.path.startsWith("/api/") && !NOT_FOR_THE_PAGE.some((r) => key(r) === key(route)),
    );
    const missing = page.filter((route) => !called.some((call) => matches(route, call)));
    expect(missing.map(key)).toEqual([]);
  });

  it("the planned list holds only routes that the client calls and the service does not serve yet", () => {
    const nowServed = PLANNED.filter((route) => served.some((s) => key(s) === key(route)));
    expect(nowServed.map(key), "served now: take these out of PLANNED").toEqual([]);
    const uncalled = PLANNED.filter((route) => !called.some((call) => matches(route, call)));
    expect(uncalled.map(key), "no client method calls these").toEqual([]);
    const stale = NOT_FOR_THE_PAGE.filter((route) => !served.some((s) => key(s) === key(route)));
    expect(stale.map(key), "no longer served: take these out of NOT_FOR_THE_PAGE").toEqual([]);
  });
});
