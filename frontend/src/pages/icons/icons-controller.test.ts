// @vitest-environment jsdom
// The icon page's controller over a scripted client, a fake stream and a
// clock of our own: the connection states and the offline timer, the
// disconnect notice, a stream the browser closed for good, late progress events, the stored workspace, a session
// record replacing the page's copy, and a generation that fails part-way.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FolderIconCandidate, IconSession } from "../../lib/api-types";
import type { SessionEventStreamOptions } from "../../lib/event-stream";
import { OFFLINE_AFTER_MS, STREAM_REOPEN_MS, type Timers } from "../../lib/stream-status";
import { WORKSPACE_KEY } from "./icon-model";
import { IconsController, NOTICE_FADE_MS, NOTICE_GONE_MS, type IconsApi, type IconsDeps } from "./icons-controller";

class Clock implements Timers {
  private now = 0;
  private nextId = 1;
  private due = new Map<number, { at: number; run: () => void }>();
  setTimeout(run: () => void, ms: number): unknown {
    this.due.set(this.nextId, { at: this.now + ms, run });
    return this.nextId++;
  }
  clearTimeout(handle: unknown): void {
    this.due.delete(handle as number);
  }
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      const [id, next] = [...this.due].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0] ?? [];
      if (id === undefined || !next) break;
      this.due.delete(id);
      this.now = next.at;
      next.run();
    }
    this.now = end;
  }
}

const SID = "a".repeat(32);

function folder(id: string, over: Partial<FolderIconCandidate> = {}): FolderIconCandidate {
  return {
    folder_id: id,
    folder_path: `/data/${id}`,
    folder_name: id,
    analysis_status: "idle",
    analysis: null,
    versions: [],
    current_version_id: null,
    applied_version_id: null,
    last_error: null,
    ...over,
  } as FolderIconCandidate;
}

const ready = (id: string, versionId: string, status = "ready") =>
  folder(id, {
    analysis_status: "ready",
    versions: [{ version_id: versionId, version_number: 1, status, image_path: `/p/${versionId}.png`, image_url: "" }],
    current_version_id: versionId,
  } as Partial<FolderIconCandidate>);

const session = (...folders: FolderIconCandidate[]): IconSession =>
  ({
    session_id: SID,
    target_paths: folders.map((f) => f.folder_path),
    folders,
    last_client_action: null,
  }) as IconSession;

const TEMPLATE = {
  template_id: "clay",
  name: "黏土",
  description: "",
  prompt_template: "{{subject}}",
  is_builtin: true,
};

/** Methods answer what the test gives them; unscripted ones never answer. */
function scriptedApi(over: Partial<Record<keyof IconsApi, (...args: never[]) => unknown>> = {}) {
  const never = () => new Promise(() => {});
  const api: Record<string, ReturnType<typeof vi.fn>> = {};
  const defaults: Partial<Record<keyof IconsApi, (...args: never[]) => unknown>> = {
    getIconConfig: () => Promise.resolve({ config: null }),
    listIconTemplates: () => Promise.resolve([TEMPLATE]),
  };
  for (const name of Object.keys({ ...defaults, ...over }) as (keyof IconsApi)[])
    api[name] = vi.fn(over[name] ?? defaults[name]);
  return new Proxy(api, { get: (target, name: string) => (target[name] ??= vi.fn(never)) }) as unknown as IconsApi &
    Record<keyof IconsApi, ReturnType<typeof vi.fn>>;
}

function setUp(api = scriptedApi()) {
  const clock = new Clock();
  const streams: (SessionEventStreamOptions & { closed: boolean })[] = [];
  const deps: IconsDeps = {
    api,
    openStream: (options) => {
      const stream = { ...options, closed: false };
      streams.push(stream);
      return { close: () => (stream.closed = true) };
    },
    baseUrl: () => "http://127.0.0.1:9",
    token: () => "tok",
    isDesktop: () => true,
    waitForRuntime: () => Promise.resolve(),
    invoke: vi.fn() as unknown as IconsDeps["invoke"],
    pickDirectories: () => Promise.resolve({ status: "cancelled" }),
    openDirectory: () => Promise.resolve(null),
    timers: clock,
  };
  const controller = new IconsController(deps);
  return {
    controller,
    api,
    clock,
    streams,
    state: () => controller.getState(),
    stream: () => streams[streams.length - 1],
  };
}

type Made = ReturnType<typeof setUp>;

const settle = () => new Promise((done) => setTimeout(done, 0));

/** A controller with the stored workspace's session open. */
async function opened(
  record = session(folder("music")),
  api = scriptedApi({ getIconSession: () => Promise.resolve(record) }),
) {
  window.localStorage.setItem(
    WORKSPACE_KEY,
    JSON.stringify({ sessionId: SID, selectedTemplateId: "clay", expandedFolderId: null }),
  );
  const made = setUp(api);
  made.controller.start();
  await settle();
  return made;
}

beforeEach(() => {
  window.localStorage.clear();
});

describe("the event stream", () => {
  it("connects with the open session, goes offline 5 s after the first error of an outage, and back with an event", async () => {
    const { state, stream, clock, streams } = await opened();
    expect(streams).toHaveLength(1);
    expect(stream().sessionId).toBe(SID);
    expect(state().connection).toBe("connecting");
    stream().onEvent({ event_type: "icon.session.snapshot", session_snapshot: session(folder("music")) });
    expect(state().connection).toBe("connected");
    clock.advance(NOTICE_GONE_MS); // the restore notice is gone

    stream().onError!(new Event("error"));
    expect(state().connection).toBe("reconnecting");
    expect(state().notice?.message).toBe("图标工坊实时连接已断开，当前进度可能不是最新状态。");
    // The browser retries every few seconds; that neither keeps it "reconnecting" nor repeats the notice.
    clock.advance(3000);
    stream().onError!(new Event("error"));
    expect(state().notice).toBeNull();
    clock.advance(OFFLINE_AFTER_MS - 3000 - 1);
    expect(state().connection).toBe("reconnecting");
    clock.advance(1);
    expect(state().connection).toBe("offline");
    stream().onError!(new Event("error"));
    expect(state().connection).toBe("offline");
    stream().onEvent({ event_type: "icon.targets.updated" });
    expect(state().connection).toBe("connected");
  });

  it("goes offline 5 s after opening when nothing arrives, unless the service answered", async () => {
    const silent = await opened();
    silent.clock.advance(OFFLINE_AFTER_MS);
    expect(silent.state().connection).toBe("offline");

    const answering = await opened();
    answering.stream().onOpen!();
    answering.clock.advance(OFFLINE_AFTER_MS * 2);
    expect(answering.state().connection).toBe("connecting");
  });

  it("reconnects by hand without a notice, and says so when the session cannot be read", async () => {
    let reads = 0;
    const api = scriptedApi({
      getIconSession: () =>
        reads++ === 0 ? Promise.resolve(session(folder("music"))) : Promise.reject(new Error("down")),
    });
    const { controller, state, stream, streams, clock } = await opened(undefined, api);
    clock.advance(NOTICE_GONE_MS);
    const first = stream();
    await controller.reconnect();
    expect(first.closed).toBe(true);
    expect(streams).toHaveLength(2);
    expect(state().error).toBe("重新连接失败");
    stream().onError!(new Event("error"));
    expect(state().notice).toBeNull();
    expect(state().session?.folders).toHaveLength(1);
  });

  it("closes the stream when the open session is deleted, and stays offline", async () => {
    const api = scriptedApi({
      getIconSession: () => Promise.resolve(session(folder("music"))),
      deleteIconSession: () => Promise.resolve({ status: "deleted", session_id: SID }),
    });
    const { controller, state, stream } = await opened(undefined, api);
    await controller.deleteHistory(SID);
    expect(stream().closed).toBe(true);
    expect(state()).toMatchObject({ session: null, connection: "offline" });
    expect(window.localStorage.getItem(WORKSPACE_KEY)).toBeNull();
  });

  // The error event of a source in the given readyState (2: closed for good, 0: the browser retries).
  const errorOf = (readyState: number) => ({ type: "error", target: { readyState } }) as unknown as Event;

  it("opens a stream the browser closed for good again after the pause, within the same outage, until an event comes", async () => {
    const { state, stream, streams, clock } = await opened();
    stream().onEvent({ event_type: "icon.session.snapshot", session_snapshot: session(folder("music")) });
    clock.advance(NOTICE_GONE_MS);

    const first = stream();
    first.onError!(errorOf(2));
    first.onError!(errorOf(2)); // told twice: still one reopening
    expect(state().notice?.message).toBe("图标工坊实时连接已断开，当前进度可能不是最新状态。");
    clock.advance(STREAM_REOPEN_MS - 1);
    expect(streams).toHaveLength(1);
    clock.advance(1);
    expect(streams).toHaveLength(2);
    expect(first.closed).toBe(true);
    expect(stream().sessionId).toBe(SID);
    expect(state().connection).toBe("reconnecting");

    // The service is still down: offline 5 s after the first error, and the next try after another pause.
    clock.advance(OFFLINE_AFTER_MS - STREAM_REOPEN_MS);
    expect(state().connection).toBe("offline");
    clock.advance(NOTICE_GONE_MS);
    stream().onError!(errorOf(2));
    expect(state().notice).toBeNull();
    clock.advance(STREAM_REOPEN_MS);
    expect(streams).toHaveLength(3);

    // Back: the new stream's first event is the session's record.
    stream().onOpen!();
    stream().onEvent({
      event_type: "icon.session.snapshot",
      session_snapshot: session(folder("music"), folder("photos")),
    });
    expect(state().connection).toBe("connected");
    expect(state().session?.folders).toHaveLength(2);
  });

  it.each([
    ["a source the browser retries itself", (made: Made) => made.stream().onError!(errorOf(0))],
    [
      "a stream the user reconnected meanwhile",
      async (made: Made) => {
        made.stream().onError!(errorOf(2));
        await made.controller.reconnect();
      },
    ],
    [
      "an error of a stream already replaced",
      async (made: Made) => {
        const old = made.stream();
        await made.controller.reconnect();
        old.onError!(errorOf(2));
      },
    ],
  ])("opens nothing again for %s", async (_, act) => {
    const made = await opened();
    await act(made);
    const count = made.streams.length;
    made.clock.advance(STREAM_REOPEN_MS * 3);
    expect(made.streams).toHaveLength(count);
    expect(made.stream().closed).toBe(false);
  });
});

describe("session records", () => {
  it("keeps the expanded card and the preview only while they still exist, and stores the workspace", async () => {
    const record = session(ready("music", "v1"), folder("photos"));
    const { controller, state, stream } = await opened(record);
    controller.toggleFolder("music");
    controller.zoom(record.folders[0].versions[0]);
    expect(JSON.parse(window.localStorage.getItem(WORKSPACE_KEY)!)).toEqual({
      sessionId: SID,
      selectedTemplateId: "clay",
      expandedFolderId: "music",
    });
    expect(state().zoomOwner?.folder_id).toBe("music");

    stream().onEvent({ event_type: "icon.targets.updated", session_snapshot: session(folder("photos")) });
    expect(state()).toMatchObject({ expandedId: null, zoomed: null });
    expect(JSON.parse(window.localStorage.getItem(WORKSPACE_KEY)!).expandedFolderId).toBeNull();
    expect(JSON.parse(window.localStorage.getItem("icons_header_context")!).detail).toBe("1 个目标");
    // Another session's snapshot is not this page's.
    stream().onEvent({ session_snapshot: { ...session(folder("x")), session_id: "b".repeat(32) } });
    expect(state().session?.folders[0].folder_id).toBe("photos");
  });

  it("drops a stored session that can no longer be read, and leaves unreadable JSON alone", async () => {
    window.localStorage.setItem(
      WORKSPACE_KEY,
      JSON.stringify({ sessionId: SID, selectedTemplateId: "", expandedFolderId: null }),
    );
    const gone = setUp(scriptedApi({ getIconSession: () => Promise.reject(new Error("SESSION_NOT_FOUND")) }));
    gone.controller.start();
    expect(gone.state().starting).toBe(true);
    await settle();
    expect(gone.state()).toMatchObject({ starting: false, session: null, notice: null });
    expect(window.localStorage.getItem(WORKSPACE_KEY)).toBeNull();

    window.localStorage.setItem(WORKSPACE_KEY, "{broken");
    const broken = setUp();
    broken.controller.start();
    await settle();
    expect(broken.state().starting).toBe(false);
    expect(window.localStorage.getItem(WORKSPACE_KEY)).toBe("{broken");
  });

  it("shows a notice that fades at 2.6 s and is gone at 2.96 s", async () => {
    const { controller, state, clock } = await opened();
    controller.showNotice("已删除该图标版本");
    clock.advance(NOTICE_FADE_MS - 1);
    expect(state().notice).toMatchObject({ message: "已删除该图标版本", fading: false });
    clock.advance(1);
    expect(state().notice?.fading).toBe(true);
    clock.advance(NOTICE_GONE_MS - NOTICE_FADE_MS);
    expect(state().notice).toBeNull();
  });
});

describe("generation", () => {
  it("moves the progress only during its own run, and a failure part-way sends nothing more and ends the run", async () => {
    let failTemplate!: (error: Error) => void;
    const api = scriptedApi({
      getIconSession: () => Promise.resolve(session(ready("music", "v1"), folder("photos"))),
      analyzeIconFolders: () => Promise.resolve(session(ready("music", "v1"), ready("photos", "v2"))),
      applyIconTemplate: () => new Promise((_, reject) => (failTemplate = reject)),
    });
    const { controller, state, stream } = await opened(undefined, api);
    const progress = { stage: "generating", totalFolders: 1, completedFolders: 0, currentFolderId: "music" };
    stream().onEvent({ event_type: "icon.generation.progress", progress });
    expect(state()).toMatchObject({ progress: null, processing: false });

    const run = controller.generateIcons(["music", "photos"]);
    expect(state().progress).toMatchObject({
      stage: "analyzing",
      steps: ["analyzing", "applying_template", "generating"],
    });
    expect(state().blockReason).toBe("正在生成...");
    await settle();
    expect(api.analyzeIconFolders).toHaveBeenCalledWith(SID, ["photos"]);
    stream().onEvent({ event_type: "icon.generation.progress", progress });
    expect(state().progress).toMatchObject({ stage: "generating", currentFolderId: "music" });
    expect(state().progress?.steps).toEqual(["analyzing", "applying_template", "generating"]);

    failTemplate(new Error("quota"));
    await run;
    expect(api.generateIconPreviews).not.toHaveBeenCalled();
    expect(state()).toMatchObject({ progress: null, error: "quota", processing: false });
    stream().onEvent({ event_type: "icon.generation.progress", progress });
    expect(state().progress).toBeNull();
  });

  it("blocks generation once the selected template is deleted", async () => {
    const user = { ...TEMPLATE, template_id: "mine", name: "水墨", is_builtin: false };
    let list = [TEMPLATE, user];
    const api = scriptedApi({
      getIconSession: () => Promise.resolve(session(folder("music"))),
      listIconTemplates: () => Promise.resolve(list),
      deleteIconTemplate: () => {
        list = [TEMPLATE];
        return Promise.resolve();
      },
    });
    const { controller, state } = await opened(undefined, api);
    controller.templateActions.selectInManager("mine");
    expect(state().drafts.name).toBe("水墨");
    await controller.templateActions.deleteTemplate();
    expect(state()).toMatchObject({ selectedTemplateId: "", blockReason: "先选择风格模板" });
    expect(state().drafts).toEqual({ name: "", description: "", prompt: "" });
    expect(state().hint).toBe("请先在右上角选择风格模板，再开始生成。");
  });
});
