// @vitest-environment jsdom
// The controller over a fake EventSource and fake timers: the stream's
// connection states, the event handling, the chat merge, the canonical
// address and the notifications at the end of a run.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionSnapshot } from "../../lib/api-types";
import { buildRequestError, UserFacingError } from "../../lib/errors";
import {
  EARLY_STREAM_KEEP_MS,
  EarlySessionStream,
  openSessionEventStream,
  type SessionEventStreamOptions,
} from "../../lib/event-stream";
import { ACTIVE_ROUTE_KEY, WORKSPACE_CONTEXT_KEY } from "../../lib/header-context";
import { OFFLINE_AFTER_MS, STREAM_REOPEN_MS } from "../../lib/stream-status";
import { openEarlySessionStream } from "./early-stream";
import {
  SNAPSHOT_FALLBACK_MS,
  WorkspaceSessionController,
  type WorkspaceApi,
  type WorkspaceQuery,
} from "./session-controller";

class FakeEventSource {
  static all: FakeEventSource[] = [];
  readonly url: string;
  readyState = 0;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  onopen: (() => void) | null = null;
  private listeners = new Map<string, ((event: MessageEvent) => void)[]>();
  closed = false;

  constructor(url: string) {
    this.url = url;
    FakeEventSource.all.push(this);
  }
  addEventListener(type: string, listener: (event: MessageEvent) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
  /** A named event as the service frames it. */
  send(type: string, data: Record<string, unknown> | string) {
    this.readyState = 1;
    const event = {
      data: typeof data === "string" ? data : JSON.stringify({ event_type: type, ...data }),
    } as MessageEvent;
    for (const listener of this.listeners.get(type) ?? []) listener(event);
  }
  /** The service answered: the connection is open, no event yet. */
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  fail(closed = false) {
    this.readyState = closed ? 2 : 0;
    this.onerror?.({ target: this } as unknown as Event);
  }
  static latest() {
    return FakeEventSource.all[FakeEventSource.all.length - 1];
  }
}

const SID = "0123456789abcdef0123456789abcdef";

function snap(over: Record<string, unknown> = {}): SessionSnapshot {
  return {
    session_id: SID,
    target_dir: "/data/downloads",
    stage: "planning",
    messages: [],
    assistant_message: null,
    planner_progress: { status: "idle" },
    scanner_progress: { status: "idle" },
    plan_snapshot: { stats: {}, items: [], groups: [], target_slots: [], readiness: {} },
    ...over,
  } as unknown as SessionSnapshot;
}

const running = (over: Record<string, unknown> = {}) => ({
  status: "running",
  phase: "waiting_model",
  message: "正在生成",
  started_at: "2026-01-01T00:00:00Z",
  ...over,
});

function fakeApi(overrides: Partial<Record<keyof WorkspaceApi, unknown>> = {}) {
  const reply = (s: SessionSnapshot) => Promise.resolve({ session_id: SID, session_snapshot: s });
  const api = {
    getSession: vi.fn(() => reply(snap())),
    sendMessage: vi.fn(() => reply(snap())),
    scanSession: vi.fn(() => reply(snap({ stage: "scanning" }))),
    refreshSession: vi.fn(() => reply(snap())),
    confirmTargetDirectories: vi.fn(() => reply(snap())),
    runPrecheck: vi.fn(() => reply(snap())),
    applyTargetConflictSuggestions: vi.fn(() => reply(snap())),
    returnToPlanning: vi.fn(() => reply(snap())),
    updateItem: vi.fn(() => reply(snap())),
    restoreAiSuggestion: vi.fn(() => reply(snap())),
    execute: vi.fn(() => reply(snap())),
    rollback: vi.fn(() => reply(snap())),
    cleanupEmptyDirs: vi.fn(() => reply(snap())),
    abandonSession: vi.fn(() => reply(snap({ stage: "abandoned" }))),
    openDir: vi.fn(() => Promise.resolve({ status: "ok" })),
    getJournal: vi.fn(() => Promise.resolve({})),
    ...overrides,
  };
  return api as unknown as WorkspaceApi & Record<keyof WorkspaceApi, ReturnType<typeof vi.fn>>;
}

function setUp(
  query: Partial<WorkspaceQuery> = {},
  api = fakeApi(),
  openStream: (options: SessionEventStreamOptions) => { close(): void } = openSessionEventStream,
) {
  const replaced: string[] = [];
  const notices: { title: string; body: string; tag: string }[] = [];
  const home = vi.fn();
  const controller = new WorkspaceSessionController(
    { sessionId: SID, view: "plan", dir: null, readonly: false, autoScan: false, ...query },
    {
      api,
      openStream,
      baseUrl: () => "http://127.0.0.1:9",
      token: () => "tok",
      isDesktop: () => false,
      waitForRuntime: () => Promise.resolve(),
      notify: (title, body, tag) => notices.push({ title, body, tag }),
      requestPermission: () => {},
      replaceLocation: (url) => replaced.push(url),
      goHome: home,
      search: () => `?session_id=${SID}&auto_scan=1`,
      now: () => Date.now(),
      random: Math.random,
    },
  );
  return { controller, api, replaced, notices, home, state: () => controller.getState() };
}

/** Starts the controller over a stream that sends nothing: the snapshot comes by the fallback GET. */
async function startByGet(controller: WorkspaceSessionController) {
  const started = controller.start();
  await vi.advanceTimersByTimeAsync(SNAPSHOT_FALLBACK_MS);
  await started;
}

beforeEach(() => {
  FakeEventSource.all = [];
  vi.stubGlobal("EventSource", FakeEventSource);
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-01-01T00:00:10Z"));
  window.localStorage.clear();
  window.sessionStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("stream connection", () => {
  it("takes the first compact snapshot from the stream, with the token in the query, and asks no GET", async () => {
    const { controller, api, state } = setUp();
    const started = controller.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(FakeEventSource.latest().url).toBe(
      `http://127.0.0.1:9/api/sessions/${SID}/events?compact=1&access_token=tok`,
    );
    expect(state().loading).toBe(true);
    FakeEventSource.latest().send("session.snapshot", { session_snapshot: snap({ stage: "ready_for_precheck" }) });
    await started;
    await vi.advanceTimersByTimeAsync(SNAPSHOT_FALLBACK_MS * 3);
    expect(api.getSession).not.toHaveBeenCalled();
    expect(state()).toMatchObject({ loading: false, stage: "ready_for_precheck", streamStatus: "connected" });
  });

  it("gets the stream's items with what the compact form left out put back", async () => {
    const { controller, state } = setUp();
    void controller.start();
    await vi.advanceTimersByTimeAsync(0);
    const sent = {
      item_id: "F1",
      source_relpath: "docs/a.txt",
      entry_type: "file",
      target_slot_id: "D1",
      status: "planned",
      user_overridden: true,
    };
    FakeEventSource.latest().send("session.snapshot", {
      session_snapshot: snap({
        plan_snapshot: { items: [sent], groups: [], target_slots: [], stats: {}, readiness: {} },
      }),
    });
    expect(state().snapshot?.plan_snapshot?.items?.[0]).toEqual({
      ...sent,
      display_name: "a.txt",
      confidence: null,
      original_target_slot_id: null,
      original_status: null,
      overridden_at: null,
      can_restore_ai_suggestion: false,
    });
  });

  it("asks by GET when the stream fails before its first snapshot, or sends none in time", async () => {
    const failing = setUp();
    const started = failing.controller.start();
    await vi.advanceTimersByTimeAsync(0);
    FakeEventSource.latest().fail();
    await started;
    expect(failing.api.getSession).toHaveBeenCalledTimes(1);
    expect(failing.state().loading).toBe(false);

    const silent = setUp();
    const waiting = silent.controller.start();
    await vi.advanceTimersByTimeAsync(SNAPSHOT_FALLBACK_MS - 1);
    expect(silent.api.getSession).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await waiting;
    expect(silent.api.getSession).toHaveBeenCalledTimes(1);
    // Further errors of the same stream ask nothing more.
    FakeEventSource.latest().fail();
    expect(silent.api.getSession).toHaveBeenCalledTimes(1);
  });

  it("waits for an open stream that is still building its first snapshot, and asks by GET only if it then fails", async () => {
    const { controller, api, state } = setUp();
    const started = controller.start();
    await vi.advanceTimersByTimeAsync(0);
    const source = FakeEventSource.latest();
    source.open();
    await vi.advanceTimersByTimeAsync(SNAPSHOT_FALLBACK_MS * 2);
    expect(api.getSession).not.toHaveBeenCalled();
    expect(state().loading).toBe(true);
    source.fail();
    await started;
    expect(api.getSession).toHaveBeenCalledTimes(1);
    expect(state().loading).toBe(false);
  });

  it("never shows offline while an open stream builds a slow first snapshot; an error then does, 5 s later", async () => {
    const { controller, state } = setUp();
    void controller.start();
    await vi.advanceTimersByTimeAsync(0);
    const source = FakeEventSource.latest();
    source.open();
    await vi.advanceTimersByTimeAsync(OFFLINE_AFTER_MS * 3);
    expect(state().streamStatus).toBe("connecting");
    source.fail();
    await vi.advanceTimersByTimeAsync(OFFLINE_AFTER_MS - 1);
    expect(state().streamStatus).toBe("connecting");
    await vi.advanceTimersByTimeAsync(1);
    expect(state().streamStatus).toBe("offline");
    source.send("session.snapshot", { session_snapshot: snap() });
    expect(state().streamStatus).toBe("connected");
  });

  it("keeps the stream's snapshot over the answer of a GET sent before it", async () => {
    let answer!: (reply: unknown) => void;
    const api = fakeApi({ getSession: vi.fn(() => new Promise((done) => (answer = done))) });
    const { controller, state } = setUp({}, api);
    const started = controller.start();
    await vi.advanceTimersByTimeAsync(SNAPSHOT_FALLBACK_MS);
    expect(api.getSession).toHaveBeenCalledTimes(1);
    FakeEventSource.latest().send("session.snapshot", { session_snapshot: snap({ stage: "ready_for_precheck" }) });
    await started;
    answer({ session_id: SID, session_snapshot: snap({ stage: "planning" }) });
    await vi.advanceTimersByTimeAsync(0);
    expect(state().stage).toBe("ready_for_precheck");
  });

  it("goes offline 5 s after opening when no event arrives", async () => {
    const { controller, state } = setUp();
    await startByGet(controller);
    await vi.advanceTimersByTimeAsync(OFFLINE_AFTER_MS - SNAPSHOT_FALLBACK_MS - 1);
    expect(state().streamStatus).toBe("connecting");
    await vi.advanceTimersByTimeAsync(1);
    expect(state().streamStatus).toBe("offline");
  });

  it("shows reconnecting after an error that follows an event, offline 5 s later, connected when events return", async () => {
    const { controller, state } = setUp();
    await startByGet(controller);
    const source = FakeEventSource.latest();
    source.send("session.snapshot", { session_snapshot: snap() });
    expect(state().streamStatus).toBe("connected");
    source.fail();
    expect(state().streamStatus).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(OFFLINE_AFTER_MS);
    expect(state().streamStatus).toBe("offline");
    source.send("session.snapshot", { session_snapshot: snap() });
    expect(state().streamStatus).toBe("connected");
  });

  it("goes offline 5 s after the first error even while the browser keeps retrying, and stays offline until an event", async () => {
    const { controller, state } = setUp();
    await startByGet(controller);
    const source = FakeEventSource.latest();
    source.send("session.snapshot", { session_snapshot: snap() });
    source.fail();
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(2000);
      source.fail();
    }
    expect(state().streamStatus).toBe("offline");
    await vi.advanceTimersByTimeAsync(3000);
    source.fail();
    expect(state().streamStatus).toBe("offline");
  });

  it("reopens a source the browser closed, and recovers when the service answers again", async () => {
    const { controller, state } = setUp();
    await startByGet(controller);
    const first = FakeEventSource.latest();
    first.send("session.snapshot", { session_snapshot: snap() });
    first.fail(true);
    await vi.advanceTimersByTimeAsync(STREAM_REOPEN_MS);
    const second = FakeEventSource.latest();
    expect(second).not.toBe(first);
    expect(first.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(OFFLINE_AFTER_MS);
    expect(state().streamStatus).toBe("offline");
    second.send("session.snapshot", { session_snapshot: snap({ stage: "ready_for_precheck" }) });
    expect(state().streamStatus).toBe("connected");
    expect(state().stage).toBe("ready_for_precheck");
  });

  it("drops a malformed payload without counting it as a sign of life", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { controller, state } = setUp();
    await startByGet(controller);
    FakeEventSource.latest().send("scan.progress", "{not json");
    expect(warn).toHaveBeenCalledWith("sse: malformed event payload", expect.anything());
    expect(state().streamStatus).toBe("connecting");
    warn.mockRestore();
  });

  it("retryStream opens a new stream and reloads; a failing reload shows its text", async () => {
    const api = fakeApi();
    const { controller, state } = setUp({}, api);
    await startByGet(controller);
    api.getSession.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    const retried = controller.retryStream();
    await vi.advanceTimersByTimeAsync(SNAPSHOT_FALLBACK_MS);
    await retried;
    expect(FakeEventSource.all).toHaveLength(2);
    expect(state().streamStatus).toBe("connecting");
    expect(state().chatError).toBe("暂时无法连接本地服务，请确认 Quorvane 后台仍在运行。");
  });
});

describe("a stream opened as the page starts", () => {
  const early = (sessionId = SID) =>
    new EarlySessionStream({ baseUrl: "http://127.0.0.1:9", sessionId, accessToken: "tok" });
  const adopting = (stream: EarlySessionStream) => (options: SessionEventStreamOptions) =>
    stream.take(options) ?? openSessionEventStream(options);

  it("is taken over with what it received before the controller existed, in order, and asks nothing else", async () => {
    const stream = early();
    const source = FakeEventSource.latest();
    source.open();
    source.send("session.snapshot", { session_snapshot: snap({ stage: "planning" }) });
    const { controller, api, state } = setUp({}, fakeApi(), adopting(stream));
    const started = controller.start();
    // Arrives after the takeover but before what came earlier was handed on: it still comes last.
    source.send("plan.updated", { session_snapshot: snap({ stage: "ready_for_precheck" }) });
    await started;
    await vi.advanceTimersByTimeAsync(SNAPSHOT_FALLBACK_MS * 2);
    expect(FakeEventSource.all).toHaveLength(1);
    expect(api.getSession).not.toHaveBeenCalled();
    expect(state()).toMatchObject({ stage: "ready_for_precheck", streamStatus: "connected", loading: false });
    controller.dispose();
    expect(source.closed).toBe(true);
  });

  it("hands on a failure it saw first: the controller reopens after the pause and asks by GET", async () => {
    const stream = early();
    FakeEventSource.latest().fail(true);
    const { controller, api } = setUp({}, fakeApi(), adopting(stream));
    await controller.start();
    expect(api.getSession).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(STREAM_REOPEN_MS);
    expect(FakeEventSource.all).toHaveLength(2);
  });

  it.each([
    ["another session", () => early("f".repeat(32)), 0],
    ["nobody in time", () => early(), EARLY_STREAM_KEEP_MS],
  ])("is closed when %s asks for it; the controller opens its own", async (_, make, waited) => {
    const stream = make();
    const first = FakeEventSource.latest();
    await vi.advanceTimersByTimeAsync(waited);
    const { controller } = setUp({}, fakeApi(), adopting(stream));
    void controller.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(first.closed).toBe(true);
    expect(FakeEventSource.all).toHaveLength(2);
    expect(FakeEventSource.latest().url).toContain(`/api/sessions/${SID}/events`);
  });

  it("is opened only for a workspace address with a session, once the host has given the service's address", () => {
    const cases: [string, string, boolean, boolean][] = [
      ["/workspace/plan", `?session_id=${SID}`, true, true],
      ["/workspace/review.html", `?session_id=${SID}&readonly=1`, true, true],
      ["/workspace/plan", "", true, false],
      ["/history", `?session_id=${SID}`, true, false],
      ["/workspace/plan", `?session_id=${SID}`, false, false],
    ];
    for (const [pathname, search, hosted, opens] of cases) {
      FakeEventSource.all = [];
      window.__QUORVANE_RUNTIME__ = hosted ? { base_url: "http://127.0.0.1:9", api_token: "tok" } : undefined;
      expect(openEarlySessionStream({ pathname, search }) !== null, `${pathname}${search} hosted=${hosted}`).toBe(
        opens,
      );
      expect(FakeEventSource.all.map((s) => s.url)).toEqual(
        opens ? [`http://127.0.0.1:9/api/sessions/${SID}/events?compact=1&access_token=tok`] : [],
      );
    }
    window.__QUORVANE_RUNTIME__ = undefined;
  });
});

describe("event handling", () => {
  async function opened(query: Partial<WorkspaceQuery> = {}, initial = snap()) {
    const api = fakeApi({ getSession: vi.fn(() => Promise.resolve({ session_id: SID, session_snapshot: initial })) });
    const setup = setUp(query, api);
    await startByGet(setup.controller);
    return { ...setup, source: FakeEventSource.latest() };
  }

  it("appends streamed text to the draft and shows the streaming runtime", async () => {
    const { source, state } = await opened();
    const live = snap({ planner_progress: running({ phase: "streaming_reply" }) });
    source.send("plan.ai_typing", { content: "第一段", session_snapshot: live });
    source.send("plan.ai_typing", { content: "，第二段", session_snapshot: live });
    expect(state().assistantDraft).toBe("第一段，第二段");
    expect(state().assistantRuntime?.label).toBe("正在生成整理建议");
    expect(state().isComposerLocked).toBe(true);
  });

  it("replaces the snapshot on typing events only when it changed in substance", async () => {
    const { source, state } = await opened();
    const live = snap({ planner_progress: running(), summary: "a" });
    source.send("plan.ai_typing", { content: "x", session_snapshot: live });
    const held = state().snapshot;
    source.send("plan.ai_typing", { content: "y", session_snapshot: { ...live, summary: "b" } });
    expect(state().snapshot).toBe(held);
    source.send("plan.ai_typing", {
      content: "z",
      session_snapshot: { ...live, messages: [{ id: "u1", role: "user", content: "hi" }] },
    });
    expect(state().snapshot?.messages).toHaveLength(1);
  });

  it("never puts the page back into processing for late events of a finished run", async () => {
    const { source, state } = await opened();
    source.send("plan.action", {
      action: { message: "等待模型" },
      session_snapshot: snap({ planner_progress: running() }),
    });
    const done = snap({
      planner_progress: { status: "completed" },
      assistant_message: { id: "a1", role: "assistant", content: "方案好了" },
    });
    source.send("plan.updated", { session_snapshot: done });
    expect(state().isComposerLocked).toBe(false);
    // Late pieces of the same run, with the snapshot of their moment or the finished one.
    source.send("plan.ai_typing", { content: "迟到的字", session_snapshot: done });
    source.send("plan.action", { action: { name: "list_local_files", args: {} }, session_snapshot: done });
    source.send("scan.action", { action: { message: "读取中" } });
    source.send("scan.ai_typing", { content: "..." });
    expect(state().assistantDraft).toBe("");
    expect(state().assistantRuntime).toBeNull();
    expect(state().isComposerLocked).toBe(false);
    expect(state().composerStatus).toBeNull();
  });

  it("sets the runtime of tool actions by tool and phase", async () => {
    const { source, state } = await opened({}, snap({ stage: "scanning" }));
    source.send("scan.action", { action: { name: "read_local_file", args: { filename: "a\\b\\报告.pdf" } } });
    expect(state().assistantRuntime).toEqual({
      phase: "scan",
      mode: "tool",
      label: "正在读取文件内容",
      detail: "报告.pdf",
    });
    source.send("scan.action", { action: { name: "list_local_files", args: { directory: "." } } });
    expect(state().assistantRuntime?.detail).toBe("当前目录");
    source.send("scan.action", { action: { message: "等待模型", args: { filename: "x/y.txt" } } });
    expect(state().assistantRuntime).toEqual({
      phase: "scan",
      mode: "waiting",
      label: "等待模型",
      detail: "正在处理 y.txt",
    });
    source.send("scan.action", { action: {} });
    expect(state().assistantRuntime?.label).toBe("等待模型");
  });

  it("leaves the streamed draft, or the fallback text, when plan.updated brings no visible reply", async () => {
    const { controller, source, state } = await opened();
    await controller.sendMessage("把照片单独放");
    source.send("plan.ai_typing", { content: "已经调整", session_snapshot: snap({ planner_progress: running() }) });
    source.send("plan.updated", { session_snapshot: snap() });
    expect(state().assistantDraft).toBe("已经调整");

    await controller.sendMessage("再改一下");
    source.send("plan.updated", { session_snapshot: snap() });
    expect(state().assistantDraft).toBe("我已经更新了整理计划，请您查看。");
    // Not awaited any more: the next event empties it.
    source.send("plan.updated", { session_snapshot: snap() });
    expect(state().assistantDraft).toBe("");
  });

  it("shows session errors, described from last_error, and clears errors on ordinary events", async () => {
    const { source, state } = await opened();
    source.send("session.error", { session_snapshot: snap() });
    expect(state().chatError).toBe("会话处理失败");
    source.send("scan.progress", { session_snapshot: snap() });
    expect(state().chatError).toBeNull();
    source.send("session.interrupted", {
      session_snapshot: snap({ stage: "interrupted", last_error: "directory_changed" }),
    });
    expect(state().chatError).toBe("目录内容已变化，请重新扫描后再继续。");
  });

  it("drops a scan runtime when the stage leaves scanning", async () => {
    const { source, state } = await opened({ view: "progress" }, snap({ stage: "scanning" }));
    source.send("scan.started", { session_snapshot: snap({ stage: "scanning" }) });
    expect(state().assistantRuntime?.label).toBe("初始化扫描会话");
    source.send("session.stale", { session_snapshot: snap({ stage: "stale" }) });
    expect(state().assistantRuntime).toBeNull();
  });
});

describe("operations", () => {
  it("adds the message at once and takes it back when the send fails", async () => {
    const api = fakeApi();
    let refuse!: (error: unknown) => void;
    api.sendMessage.mockImplementation(() => new Promise((_, reject) => (refuse = reject)));
    const { controller, state } = setUp({}, api);
    await startByGet(controller);
    const sending = controller.sendMessage("  保留原名  ");
    expect(state().chatMessages.map((m) => m.content)).toEqual(["  保留原名  "]);
    expect(state().chatMessages[0].id).toMatch(/^user-\d+-[0-9a-z]{6}$/);
    expect(state().composerStatus?.label).toBe("正在整理新的调整意见");
    refuse(new UserFacingError("x", 502, "raw"));
    expect(await sending).toBe(false);
    expect(state().chatMessages).toEqual([]);
    expect(state().chatError).toBe("x");
    expect(state().assistantRuntime).toBeNull();
  });

  it("a failed turn keeps the message as the service stored it and says why in the model's words", async () => {
    const api = fakeApi();
    const stored = snap({
      messages: [{ id: "user-1", role: "user", content: "保留原名" }],
      planner_progress: { status: "failed", detail: "You exceeded your current quota." },
    });
    let refuse!: (error: unknown) => void;
    api.sendMessage.mockImplementation(() => new Promise((_, reject) => (refuse = reject)));
    const { controller, state } = setUp({}, api);
    await startByGet(controller);
    const sending = controller.sendMessage("保留原名");
    // the run's start came by the stream; its failure comes with no event, only in the refusal
    FakeEventSource.latest().send("plan.progress", { session_snapshot: snap({ planner_progress: running() }) });
    expect(state().isComposerLocked).toBe(true);
    refuse(
      buildRequestError(
        502,
        "Bad Gateway",
        JSON.stringify({
          error_code: "PLANNING_MODEL_FAILED",
          detail: "PLANNING_MODEL_FAILED",
          message: "You exceeded your current quota.",
          session_snapshot: stored,
        }),
      ),
    );
    expect(await sending).toBe(false);
    expect(state().chatMessages.map((m) => [m.id, m.content])).toEqual([["user-1", "保留原名"]]);
    expect(state().snapshot?.planner_progress?.status).toBe("failed");
    expect(state().chatError).toBe(
      "模型服务未能完成这次调整，方案保持不变。模型返回：You exceeded your current quota.",
    );
    expect(state().chatErrorCode).toBe("PLANNING_MODEL_FAILED");
    expect(state().isComposerLocked).toBe(false);
  });

  it("a rollback refused for a folder changed since the run says nothing was rolled back", async () => {
    const api = fakeApi({
      rollback: vi.fn(() =>
        Promise.reject(
          buildRequestError(
            409,
            "Conflict",
            JSON.stringify({ error_code: "SESSION_FOLDER_CHANGED", session_snapshot: snap({ stage: "completed" }) }),
          ),
        ),
      ),
    });
    const { controller, state } = setUp({ view: "result" }, api);
    await startByGet(controller);
    expect(await controller.confirmRollback()).toBe(false);
    expect(state().chatError).toBe(
      "整理目录在执行后已被移动、替换或变成链接，未回退任何移动；请把它放回原处后再回退。",
    );
  });

  it("leaves for the launcher when the session no longer exists", async () => {
    const api = fakeApi({
      getSession: vi.fn(() => Promise.reject(new UserFacingError("gone", 404, "", "SESSION_NOT_FOUND"))),
    });
    window.localStorage.setItem(ACTIVE_ROUTE_KEY, `/workspace/plan?session_id=${SID}`);
    const { controller, home, state } = setUp({}, api);
    await startByGet(controller);
    expect(state().chatErrorCode).toBe("SESSION_NOT_FOUND");
    expect(home).toHaveBeenCalled();
    expect(window.localStorage.getItem(ACTIVE_ROUTE_KEY)).toBeNull();
  });

  it("names the folder it could not open, so it can be opened by hand", async () => {
    const api = fakeApi({ openDir: vi.fn(() => Promise.reject(new UserFacingError("x", 500, "", "OPEN_DIR_FAILED"))) });
    const { controller, state } = setUp({}, api);
    await startByGet(controller);
    await controller.openExplorer("/data/downloads/资料");
    expect(state().chatError).toBe("暂时无法打开该目录，请手动打开：/data/downloads/资料");
  });

  it("asks for a rollback preview and says so when the reply has none", async () => {
    const api = fakeApi();
    const { controller, state } = setUp({}, api);
    await startByGet(controller);
    expect(await controller.prepareRollback()).toBeNull();
    expect(state().chatError).toBe("回退预检没有返回可确认的信息，请重试。");
    expect(api.rollback).toHaveBeenCalledWith(SID, false);
  });

  it("starts exactly one automatic scan on a draft session, however many snapshots arrive", async () => {
    const api = fakeApi({
      getSession: vi.fn(() => Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "draft" }) })),
    });
    const { controller } = setUp({ view: "progress", autoScan: true }, api);
    await startByGet(controller);
    const source = FakeEventSource.latest();
    source.send("session.snapshot", { session_snapshot: snap({ stage: "draft" }) });
    source.send("session.snapshot", { session_snapshot: snap({ stage: "draft" }) });
    await vi.advanceTimersByTimeAsync(0);
    expect(api.scanSession).toHaveBeenCalledTimes(1);
  });

  it("starts no automatic scan on a session that already scans", async () => {
    const api = fakeApi({
      getSession: vi.fn(() => Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "scanning" }) })),
    });
    const { controller } = setUp({ view: "progress", autoScan: true }, api);
    await startByGet(controller);
    expect(api.scanSession).not.toHaveBeenCalled();
  });
});

describe("address and stored context", () => {
  it("replaces a plan address with the review address for a session ready to execute", async () => {
    const api = fakeApi({
      getSession: vi.fn(() =>
        Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "ready_to_execute" }) }),
      ),
    });
    const { controller, replaced } = setUp({ view: "plan" }, api);
    await startByGet(controller);
    expect(replaced).toEqual([`/workspace/review?session_id=${SID}&dir=%2Fdata%2Fdownloads`]);
    expect(controller.isSwitching()).toBe("review");
    // The same target is not replaced twice.
    FakeEventSource.latest().send("session.snapshot", { session_snapshot: snap({ stage: "ready_to_execute" }) });
    expect(replaced).toHaveLength(1);
  });

  it("drops the journal it holds once a rollback changes it, so the page reads it again", async () => {
    const api = fakeApi({
      getSession: vi.fn(() =>
        Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "completed", last_journal_id: "j1" }) }),
      ),
      getJournal: vi.fn(() => Promise.resolve({ journal_id: "j1", restore_items: [] })),
    });
    const { controller, state } = setUp({ view: "result" }, api);
    await startByGet(controller);
    await controller.loadJournal();
    expect(state().journal).not.toBeNull();
    FakeEventSource.latest().send("rollback.completed", {
      session_snapshot: snap({
        stage: "stale",
        last_journal_id: "j1",
        rollback_report: { success_count: 3, failure_count: 0 },
      }),
    });
    expect(state().journal).toBeNull();
  });

  it("follows the replaced address in place: the same stream and state serve the next view", async () => {
    const api = fakeApi({
      getSession: vi.fn(() => Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "scanning" }) })),
    });
    const { controller, replaced } = setUp({ view: "progress" }, api);
    await startByGet(controller);
    expect(replaced).toEqual([]);
    const stream = FakeEventSource.latest();
    stream.send("precheck.ready", { session_snapshot: snap({ stage: "ready_to_execute" }) });
    expect(replaced).toEqual([`/workspace/review?session_id=${SID}&dir=%2Fdata%2Fdownloads`]);
    expect(controller.isSwitching()).toBe("review");
    controller.follow({ sessionId: SID, view: "review", dir: "/data/downloads", readonly: false, autoScan: false });
    expect(controller.view).toBe("review");
    expect(controller.isSwitching()).toBeNull();
    expect(FakeEventSource.latest()).toBe(stream);
    expect(api.getSession).toHaveBeenCalledTimes(1);
    // Further stages go on over the same stream.
    stream.send("execution.completed", { session_snapshot: snap({ stage: "completed" }) });
    expect(replaced[1]).toMatch(/^\/workspace\/result\?/);
    // Another session's address is not this controller's to follow.
    controller.follow({ sessionId: "other", view: "plan", dir: null, readonly: false, autoScan: false });
    expect(controller.view).toBe("review");
  });

  it("keeps what the stream brought over a reply built before it: a scan's late reply leaves the plan in view", async () => {
    const api = fakeApi({
      getSession: vi.fn(() => Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "draft" }) })),
    });
    let answer!: (reply: unknown) => void;
    api.scanSession.mockImplementation(() => new Promise((done) => (answer = done)));
    const { controller, replaced, state } = setUp({ view: "progress" }, api);
    await startByGet(controller);
    const stream = FakeEventSource.latest();
    const scanning = controller.startScan();
    stream.send("scan.started", { session_snapshot: snap({ stage: "scanning" }) });
    const planned = snap({
      stage: "ready_for_precheck",
      scanner_progress: { status: "completed", total_count: 3, processed_count: 3 },
      plan_snapshot: { stats: { move_count: 3 }, items: [], groups: [], target_slots: [], readiness: {} },
    });
    stream.send("plan.updated", { session_snapshot: planned });
    controller.follow({ sessionId: SID, view: "plan", dir: null, readonly: false, autoScan: false });
    answer({ session_id: SID, session_snapshot: snap({ stage: "scanning" }) });
    await scanning;
    expect(state().stage).toBe("ready_for_precheck");
    expect(state().display.showProgress).toBe(false);
    expect(replaced).toEqual([`/workspace/plan?session_id=${SID}&dir=%2Fdata%2Fdownloads`]);
    expect(controller.isSwitching()).toBeNull();
  });

  it("takes a reply's snapshot when the stream sent none while the call ran", async () => {
    const { controller, api, state } = setUp();
    await startByGet(controller);
    api.runPrecheck.mockImplementation(() =>
      Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "ready_to_execute" }) }),
    );
    await controller.runPrecheck();
    expect(state().stage).toBe("ready_to_execute");
  });

  it("takes back only its own message when a send fails after the stream moved on", async () => {
    const api = fakeApi();
    let refuse!: (error: unknown) => void;
    api.sendMessage.mockImplementation(() => new Promise((_, reject) => (refuse = reject)));
    const { controller, state } = setUp({}, api);
    await startByGet(controller);
    const sending = controller.sendMessage("按年份整理");
    FakeEventSource.latest().send("plan.updated", {
      session_snapshot: snap({
        stage: "ready_for_precheck",
        messages: [{ id: "a1", role: "assistant", content: "好的" }],
      }),
    });
    refuse(new UserFacingError("x", 502, "raw"));
    expect(await sending).toBe(false);
    expect(state().stage).toBe("ready_for_precheck");
    expect(state().chatMessages.map((m) => m.content)).toEqual(["好的"]);
  });

  it("keeps the active route and the header context; a read-only page never writes the route", async () => {
    const { controller } = setUp({ view: "plan", dir: "/data/downloads" });
    await startByGet(controller);
    expect(window.localStorage.getItem(ACTIVE_ROUTE_KEY)).toContain(`session_id=${SID}`);
    expect(JSON.parse(window.localStorage.getItem(WORKSPACE_CONTEXT_KEY)!)).toEqual({
      dirName: "downloads",
      stage: "完善方案",
      sessionId: SID,
      hasTargetPath: true,
    });
    window.localStorage.clear();
    const readonly = setUp({ view: "plan", readonly: true });
    await startByGet(readonly.controller);
    expect(window.localStorage.getItem(ACTIVE_ROUTE_KEY)).toBeNull();
  });

  it("moves nowhere and announces no finished scan while its own stop abandons the scanning session", async () => {
    let answer: (value: unknown) => void = () => {};
    const api = fakeApi({
      getSession: vi.fn(() =>
        Promise.resolve({
          session_id: SID,
          session_snapshot: snap({ stage: "scanning", scanner_progress: { status: "running" } }),
        }),
      ),
      abandonSession: vi.fn(
        () =>
          new Promise((done) => {
            answer = done;
          }),
      ),
    });
    const { controller, replaced, notices } = setUp({ view: "progress" }, api);
    await startByGet(controller);
    const stopping = controller.abandonSession();
    // The service's event comes before its reply.
    FakeEventSource.latest().send("session.abandoned", { session_snapshot: snap({ stage: "abandoned" }) });
    answer({ session_id: SID, session_snapshot: snap({ stage: "abandoned" }) });
    expect(await stopping).toBe(true);
    expect(replaced).toEqual([]);
    expect(notices).toEqual([]);
  });

  it("clears the active route of an abandoned session", async () => {
    window.localStorage.setItem(ACTIVE_ROUTE_KEY, `/workspace/progress?session_id=${SID}`);
    const api = fakeApi({
      getSession: vi.fn(() => Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "abandoned" }) })),
    });
    const { controller, replaced } = setUp({ view: "progress" }, api);
    await startByGet(controller);
    expect(window.localStorage.getItem(ACTIVE_ROUTE_KEY)).toBeNull();
    expect(replaced[0]).toMatch(/^\/workspace\/recovery\?/);
  });
});

describe("notifications at the end of a run", () => {
  it("notifies once when a scan ends, once per plan start, and nothing on opening a finished session", async () => {
    const api = fakeApi({
      getSession: vi.fn(() => Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "scanning" }) })),
    });
    const { controller, notices } = setUp({ view: "progress" }, api);
    await startByGet(controller);
    const source = FakeEventSource.latest();
    expect(notices).toEqual([]);
    const scanned = snap({
      stage: "planning",
      scanner_progress: { status: "completed", processed_count: 3, total_count: 3 },
    });
    source.send("scan.completed", { session_snapshot: scanned });
    source.send("scan.completed", { session_snapshot: scanned });
    expect(notices).toEqual([
      {
        title: "Quorvane 方案已准备好",
        body: "已读取 3/3 项。可以回到工作台查看整理建议。",
        tag: `quorvane-scan-${SID}`,
      },
    ]);

    source.send("plan.action", {
      action: { message: "m" },
      session_snapshot: snap({ planner_progress: running({ started_at: "T1" }) }),
    });
    source.send("plan.updated", {
      session_snapshot: snap({ plan_snapshot: { stats: { unresolved_count: 2 } } as never }),
    });
    expect(notices[1]).toEqual({
      title: "Quorvane 方案已更新",
      body: "方案已更新，仍有 2 项需要确认。",
      tag: `quorvane-plan-${SID}-T1`,
    });
    expect(notices).toHaveLength(2);

    const finished = setUp(
      { view: "result" },
      fakeApi({
        getSession: vi.fn(() => Promise.resolve({ session_id: SID, session_snapshot: snap({ stage: "completed" }) })),
      }),
    );
    await startByGet(finished.controller);
    expect(finished.notices).toEqual([]);
  });
});

describe("planner clock", () => {
  it("counts the planner's time every second and reassures after 30 s", async () => {
    const api = fakeApi({
      getSession: vi.fn(() =>
        Promise.resolve({
          session_id: SID,
          session_snapshot: snap({ planner_progress: running({ started_at: "2026-01-01T00:00:00Z" }) }),
        }),
      ),
    });
    const { controller, state } = setUp({}, api);
    await startByGet(controller);
    expect(state().plannerStatus.elapsedLabel).toBe("已耗时 13 秒");
    expect(state().plannerStatus.reassureText).toBeNull();
    await vi.advanceTimersByTimeAsync(61_000);
    expect(state().plannerStatus.elapsedLabel).toBe("已耗时 1 分 14 秒");
    expect(state().plannerStatus.reassureText).toBe("系统仍在处理中，请不要重复提交");
    expect(state().composerStatus?.detail).toBe("已耗时 1 分 14 秒");
    controller.dispose();
  });
});
