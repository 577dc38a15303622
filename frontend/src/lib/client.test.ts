// @vitest-environment jsdom
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createApiClient, joinApiUrl, requestJson, withAuthHeaders } from "./api";
import { isUnreachableError, toUserMessage, UNREACHABLE_SERVICE_TEXT, UserFacingError } from "./errors";
import { clearActiveRouteForSession, getActiveRoute, sessionIdFromRoute, setActiveRoute } from "./header-context";
import {
  inspectPaths,
  invokeCommand,
  listDirectoryEntries,
  pickDirectory,
  runHostCommand,
  saveFileAs,
} from "./host-commands";
import { DEFAULT_API_BASE_URL, getApiBaseUrl, getApiToken, resolveRuntimeConfig } from "./runtime";

// A loopback service that records what reached it and answers per path.
interface Seen {
  method: string;
  url: string;
  authorization?: string;
  contentType?: string;
  body: string;
}
const seen: Seen[] = [];
let server: Server;
let baseUrl = "";

function readBody(request: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let text = "";
    request.on("data", (chunk) => (text += chunk));
    request.on("end", () => resolve(text));
  });
}

beforeAll(async () => {
  server = createServer(async (request, response) => {
    const body = await readBody(request);
    seen.push({
      method: request.method ?? "",
      url: request.url ?? "",
      authorization: request.headers.authorization,
      contentType: request.headers["content-type"],
      body,
    });
    response.setHeader("Access-Control-Allow-Origin", "*");
    if (request.url?.includes("missing")) {
      response.writeHead(404, { "Content-Type": "application/json" }).end('{"detail":"SESSION_NOT_FOUND"}');
    } else if (request.url === "/api/settings/test") {
      response.writeHead(502, { "Content-Type": "application/json" }).end('{"status":"error","message":"上游失败"}');
    } else if (request.url === "/api/settings/models") {
      response.writeHead(500, { "Content-Type": "application/json" }).end('{"detail":"BROKEN"}');
    } else if (request.url === "/api/target-profiles") {
      response.writeHead(200, { "Content-Type": "application/json" }).end("{}");
    } else {
      response.writeHead(200, { "Content-Type": "application/json" }).end('{"ok":true}');
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

afterEach(() => {
  seen.length = 0;
  delete window.__QUORVANE_RUNTIME__;
  delete window.__QUORVANE_HOST__;
  window.localStorage.clear();
  vi.restoreAllMocks();
});

function installHost(answer: (command: string, args: unknown) => unknown, sent: unknown[] = []) {
  const calls: string[] = [];
  const windowOp = () => Promise.resolve(null);
  window.__QUORVANE_HOST__ = {
    invoke: async (command: string, args: unknown) => {
      calls.push(command);
      sent.push(args);
      return answer(command, args);
    },
    window: {
      minimize: windowOp,
      maximize: windowOp,
      unmaximize: windowOp,
      toggleMaximize: windowOp,
      isMaximized: windowOp,
      close: windowOp,
      startDragging: windowOp,
    },
    onFileDrop: async () => () => {},
  };
  return calls;
}

describe("URL and header helpers", () => {
  it.each([
    ["http://127.0.0.1:8765/", "/api/health", "http://127.0.0.1:8765/api/health"],
    ["http://127.0.0.1:8765", "api/health", "http://127.0.0.1:8765/api/health"],
    ["http://host/prefix/", "/api/health", "http://host/prefix/api/health"],
    ["http://host/prefix", "/api/sessions/a%20b", "http://host/prefix/api/sessions/a%20b"],
  ])("joinApiUrl(%s, %s)", (base, path, expected) => {
    expect(joinApiUrl(base, path)).toBe(expected);
  });

  it("sets a bearer header only for a non-empty token", () => {
    expect(withAuthHeaders("", { "X-A": "1" }).has("Authorization")).toBe(false);
    expect(withAuthHeaders("t0k", { "X-A": "1" }).get("Authorization")).toBe("Bearer t0k");
    expect(withAuthHeaders("t0k").get("X-A")).toBeNull();
  });
});

describe("runtime bootstrap", () => {
  it("uses the injected runtime object at once", async () => {
    window.__QUORVANE_RUNTIME__ = { base_url: ` ${baseUrl}/ `, api_token: "  secret " };
    const calls = installHost(() => null);
    expect((await resolveRuntimeConfig()).base_url).toBe(` ${baseUrl}/ `);
    expect(calls).toEqual([]);
    expect(getApiBaseUrl()).toBe(baseUrl);
    expect(getApiToken()).toBe("secret");
  });

  it("asks the host and announces its answer", async () => {
    installHost((command) => (command === "get_runtime_config" ? { base_url: baseUrl, api_token: "tok" } : null));
    const announced = vi.fn();
    window.addEventListener("quorvane-runtime-ready", announced, { once: true });
    expect((await resolveRuntimeConfig(50, 10)).base_url).toBe(baseUrl);
    expect(window.__QUORVANE_RUNTIME__?.api_token).toBe("tok");
    expect(announced).toHaveBeenCalledOnce();
  });

  it("with a blank base URL asks twice, waits, then falls back to the default and keeps the token", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    window.__QUORVANE_RUNTIME__ = { base_url: "  ", api_token: " keep " };
    const calls = installHost(() => null);
    const started = Date.now();
    const config = await resolveRuntimeConfig(120, 20);
    expect(Date.now() - started).toBeGreaterThanOrEqual(100);
    expect(calls).toEqual(["get_runtime_config", "get_runtime_config"]);
    expect(config.base_url).toBe("  ");
    expect(getApiBaseUrl()).toBe(DEFAULT_API_BASE_URL);
    expect(getApiToken()).toBe("keep");
  });

  it("stops waiting when the ready event arrives", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const pending = resolveRuntimeConfig(5000, 1000);
    setTimeout(() => {
      window.__QUORVANE_RUNTIME__ = { base_url: baseUrl };
      window.dispatchEvent(new CustomEvent("quorvane-runtime-ready", { detail: window.__QUORVANE_RUNTIME__ }));
    }, 30);
    expect((await pending).base_url).toBe(baseUrl);
  });
});

describe("REST client", () => {
  it("sends the trimmed token, JSON bodies only where there is a body, and encoded segments", async () => {
    window.__QUORVANE_RUNTIME__ = { base_url: baseUrl, api_token: " tok " };
    const client = createApiClient(getApiBaseUrl(), getApiToken());
    await client.sendMessage("a/b c", "你好");
    await client.scanSession("s1");
    await client.searchFileHistory("报告 2024");
    expect(seen.map((s) => [s.method, s.url])).toEqual([
      ["POST", "/api/sessions/a%2Fb%20c/messages"],
      ["POST", "/api/sessions/s1/scan"],
      ["GET", "/api/history/search?q=%E6%8A%A5%E5%91%8A+2024&limit=50"],
    ]);
    expect(seen.every((s) => s.authorization === "Bearer tok")).toBe(true);
    expect(seen[0].contentType).toBe("application/json");
    expect(JSON.parse(seen[0].body)).toEqual({ content: "你好" });
    expect(seen[1].contentType).toBeUndefined();
    expect(seen[1].body).toBe("");
  });

  it("sends no Authorization header without a token", async () => {
    window.__QUORVANE_RUNTIME__ = { base_url: baseUrl, api_token: "" };
    await requestJson(getApiBaseUrl(), "/api/health");
    expect(seen[0].authorization).toBeUndefined();
  });

  it("turns an error status into a UserFacingError", async () => {
    window.__QUORVANE_RUNTIME__ = { base_url: baseUrl };
    const error = await createApiClient(getApiBaseUrl())
      .getSession("missing")
      .catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UserFacingError);
    expect((error as UserFacingError).code).toBe("SESSION_NOT_FOUND");
    expect((error as UserFacingError).status).toBe(404);
  });

  it("returns connection-test error bodies and throws other failures", async () => {
    window.__QUORVANE_RUNTIME__ = { base_url: baseUrl };
    const client = createApiClient(getApiBaseUrl());
    expect(await client.testSettings({ family: "text" })).toEqual({ status: "error", message: "上游失败" });
    const error = await client.listSettingsModels({ family: "text" }).catch((e: unknown) => e);
    expect((error as UserFacingError).code).toBe("BROKEN");
    expect(await client.getTargetProfiles()).toEqual([]);
  });

  it("rejects with the table's unreachable error, not the browser's English, when the service is gone", async () => {
    window.__QUORVANE_RUNTIME__ = { base_url: "http://127.0.0.1:9" };
    const error = await requestJson(getApiBaseUrl(), "/api/health").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UserFacingError);
    expect(error).toMatchObject({ message: UNREACHABLE_SERVICE_TEXT, status: 0, code: undefined });
    expect((error as UserFacingError).rawMessage).toMatch(/^Request failed \(no response\): /);
    expect(isUnreachableError(error)).toBe(true);
    expect(toUserMessage(error, "兜底")).toBe(UNREACHABLE_SERVICE_TEXT);
    // Every route of the typed client goes the same way.
    const templates = await createApiClient(getApiBaseUrl())
      .listIconTemplates()
      .catch((e: unknown) => e);
    expect(templates).toMatchObject({ message: UNREACHABLE_SERVICE_TEXT, status: 0 });
  });
});

describe("host command functions", () => {
  it("map a missing host to neutral results, and report it as a failure where the outcome is kept", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await listDirectoryEntries("/tmp")).toEqual({
      ok: false,
      items: [],
      ignored_count: 0,
      error_code: "HOST_COMMAND_FAILED",
      message: "无法读取桌面端目录列表。",
    });
    expect(await inspectPaths(["/tmp"])).toEqual([]);
    expect(await saveFileAs("/a", "b")).toEqual({
      status: "failed",
      error: "desktop host unavailable for save_file_as",
    });
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it("turn a refused command into null", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    installHost(() => Promise.reject("Command list_directory_entries not found"));
    expect((await listDirectoryEntries("/a")).error_code).toBe("HOST_COMMAND_FAILED");
  });

  it.each([
    // command, the host's answer (a function throws), expected outcome
    ["pick_directory", null, { status: "cancelled" }],
    ["pick_directory", "/home/me", { status: "done", value: "/home/me" }],
    ["pick_directories", null, { status: "cancelled" }],
    ["pick_directories", ["/a"], { status: "done", value: ["/a"] }],
    ["pick_files", [], { status: "done", value: [] }],
    ["save_file_as", false, { status: "cancelled" }],
    ["save_file_as", true, { status: "done", value: true }],
    [
      "save_file_as",
      () => Promise.reject("No such file or directory (os error 2)"),
      { status: "failed", error: "No such file or directory (os error 2)" },
    ],
    ["open_directory", null, { status: "done", value: null }],
    ["can_restore_folder_icon", false, { status: "done", value: false }],
    [
      "apply_folder_icon",
      () => Promise.reject(new Error("图标文件无法写入")),
      { status: "failed", error: "图标文件无法写入" },
    ],
    ["apply_folder_icon", () => Promise.reject({ code: 5 }), { status: "failed", error: '{"code":5}' }],
  ] as const)("%s answering %j", async (command, answer, expected) => {
    installHost(() => (typeof answer === "function" ? answer() : answer));
    const run = runHostCommand as (command: string, args?: unknown) => Promise<unknown>;
    expect(await run(command, {})).toEqual(expected);
  });

  it("take arguments exactly where a command has them (the compiler checks these lines)", () => {
    const neverCalled = () => {
      // @ts-expect-error open_url needs its {url}
      void invokeCommand("open_url");
      // @ts-expect-error pick_directory takes none
      void runHostCommand("pick_directory", {});
      // @ts-expect-error the key is sourcePath
      void runHostCommand("save_file_as", { source: "/a", filename: "b" });
      // @ts-expect-error no such command
      void invokeCommand("pick_folder");
    };
    expect(neverCalled).toBeTypeOf("function");
  });

  it("send {} for a command without arguments and give a closed dialog's answer in the neutral form", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const sent: unknown[] = [];
    installHost(() => null, sent);
    expect(await pickDirectory()).toEqual({ status: "cancelled" });
    expect(await invokeCommand("pick_files")).toBeNull();
    expect(await invokeCommand("get_runtime_config")).toBeNull();
    expect(sent).toEqual([{}, {}, {}]);
    installHost(() => false);
    expect(await invokeCommand("save_file_as", { sourcePath: "/a.png", filename: "a.png" })).toBe(false);
    expect(warn).not.toHaveBeenCalled();
  });
});

describe("active route store", () => {
  it.each([
    ["/workspace/plan?session_id=S&dir=D", "S"],
    ["/workspace/plan", null],
    ["/history?session_id=S", null],
    [null, null],
  ])("sessionIdFromRoute(%s)", (route, expected) => {
    expect(sessionIdFromRoute(route)).toBe(expected);
  });

  it("clears the route only for its own session", () => {
    const changes = vi.fn();
    window.addEventListener("quorvane-context-change", changes);
    setActiveRoute("/workspace/progress?session_id=S");
    expect(clearActiveRouteForSession("T")).toBe(false);
    expect(getActiveRoute()).toBe("/workspace/progress?session_id=S");
    expect(clearActiveRouteForSession("S")).toBe(true);
    expect(getActiveRoute()).toBeNull();
    expect(changes).toHaveBeenCalledTimes(2);
    window.removeEventListener("quorvane-context-change", changes);
  });
});
