// @vitest-environment jsdom
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createApiClient } from "../../lib/api";
import {
  initialLandingState,
  isUnreachable,
  loadLanding,
  RECENT_HISTORY_COUNT,
  type LandingState,
} from "./landing-data";

// Each test sets how the service answers its paths ("*": any other path): a
// status and a body, or "drop" to cut the connection as a stopped service does.
type Answers = Record<string, readonly [number, unknown] | "drop">;
let answers: Answers = {};
let server: Server;
let baseUrl = "";

beforeAll(async () => {
  server = createServer((request, response) => {
    const answer = answers[new URL(request.url ?? "/", "http://x").pathname] ??
      answers["*"] ?? [404, { detail: "Not Found" }];
    if (answer === "drop") {
      request.socket.destroy();
      return;
    }
    response.writeHead(answer[0], { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
    response.end(JSON.stringify(answer[1]));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

beforeEach(() => {
  window.__QUORVANE_RUNTIME__ = { base_url: baseUrl, api_token: "tok" };
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

async function load(from: LandingState = initialLandingState()): Promise<LandingState> {
  let state = from;
  await loadLanding(createApiClient(baseUrl, "tok"), (change) => (state = change(state)));
  return state;
}

const HEALTHY: Answers = { "/api/health": [200, { status: "ok", instance_id: "" }] };
const history = Array.from({ length: 7 }, (_, i) => ({ execution_id: `E${i}`, target_dir: "/d", status: "completed" }));

describe("the launcher's landing data", () => {
  it.each([
    // what the service answers, whether the page calls it unreachable
    ["only health (the lists are not served yet)", HEALTHY, false],
    ["a list that fails inside the service", { ...HEALTHY, "/api/settings": [500, "Internal Server Error"] }, false],
    ["a list refused for the token", { ...HEALTHY, "/api/target-profiles": [401, { detail: "UNAUTHORIZED" }] }, true],
    ["a list that gets no answer", { ...HEALTHY, "/api/history": "drop" }, true],
    ["health that is not ok", { "/api/health": [200, { status: "starting" }] }, true],
    ["no health route at all", { "/api/target-profiles": [200, { items: [] }] }, true],
  ] as [string, Answers, boolean][])("%s", async (_name, served, unreachable) => {
    answers = served;
    const state = await load();
    expect(isUnreachable(state)).toBe(unreachable);
  });

  it("keeps what each list loaded, the five newest history entries, and a catalogue strategy", async () => {
    answers = {
      ...HEALTHY,
      "/api/utils/common-dirs": [200, [{ label: "下载", path: "/home/me/Downloads" }]],
      "/api/history": [200, history],
      "/api/target-profiles": [500, "Internal Server Error"],
    };
    const state = await load();
    expect(state.commonDirs).toEqual([{ label: "下载", path: "/home/me/Downloads" }]);
    expect(state.history.map((entry) => entry.execution_id)).toEqual(
      history.slice(0, RECENT_HISTORY_COUNT).map((e) => e.execution_id),
    );
    expect(state.profiles).toEqual([]);
    expect(state.settings).toBeNull();
    expect(state.strategy.template_id).toBe("general_downloads");
  });

  it("a retry clears the notice only once the service answers again", async () => {
    answers = { "*": "drop" };
    const down = await load();
    expect(isUnreachable(down)).toBe(true);
    const seen: boolean[] = [];
    answers = { ...HEALTHY, "/api/target-profiles": [200, { items: [] }] };
    let state = down;
    await loadLanding(createApiClient(baseUrl, "tok"), (change) => {
      state = change(state);
      seen.push(isUnreachable(state));
    });
    // Unreachable while anything still stands from the failed load, then reachable for good.
    expect(seen[0]).toBe(true);
    expect(seen).toEqual([...seen].sort((a, b) => Number(b) - Number(a)));
    expect(isUnreachable(state)).toBe(false);
  });
});
