// IconsController: the state of the icon workbench page and the operations
// its panels call. It restores the stored workspace, follows the open icon
// session's event stream, runs the analyse -> template -> generate chain and
// keeps the history drawer. Two helpers it owns take the rest:
// `templateActions` (the style templates, their picker, manager and drafts,
// icon-template-actions.ts) and `hostActions` (applying, restoring and
// background removal through the desktop host, icon-host-actions.ts).
//
// A Store (src/lib/store.ts): every change publishes a new state object.
// Single-threaded (the page's UI thread); nothing is published after
// `dispose`.

import type { ApiClient } from "../../lib/api";
import type {
  FolderIconCandidate,
  IconConfigPayload,
  IconPreviewVersion,
  IconSession,
  IconTemplate,
} from "../../lib/api-types";
import type { EventStreamHandle, SessionEventStreamOptions } from "../../lib/event-stream";
import { ICONS_CONTEXT_KEY, writeStoredContext } from "../../lib/header-context";
import type { HostOutcome, invokeCommand } from "../../lib/host-commands";
import { Store } from "../../lib/store";
import { StreamReopener, StreamStatusTracker, type StreamStatus, type Timers } from "../../lib/stream-status";
import { IconHostActions, type HostActionState } from "./icon-host-actions";
import {
  batchRemovalHint,
  configReason as configReasonOf,
  generationBlockReason,
  generationOutcome,
  iconErrorText,
  importPathsOf,
  isReadyForApply,
  owningFolder,
  parseStoredWorkspace,
  progressFromEvent,
  progressView,
  runSteps,
  WORKSPACE_KEY,
  type HistoryState,
  type Notice,
  type ProgressRecord,
  type ProgressView,
} from "./icon-model";
import { IconTemplateActions, type TemplateState } from "./icon-template-actions";

export type IconsApi = Pick<
  ApiClient,
  | "getIconConfig"
  | "listIconTemplates"
  | "createIconTemplate"
  | "updateIconTemplate"
  | "deleteIconTemplate"
  | "createIconSession"
  | "getIconSession"
  | "listIconSessions"
  | "deleteIconSession"
  | "scanIconSession"
  | "updateIconTargets"
  | "removeIconTarget"
  | "analyzeIconFolders"
  | "applyIconTemplate"
  | "generateIconPreviews"
  | "selectIconVersion"
  | "deleteIconVersion"
  | "prepareIconApply"
  | "reportIconClientAction"
  | "addProcessedIconVersion"
  | "getSettingsRuntime"
  | "selectDir"
>;

export interface IconsDeps {
  api: IconsApi;
  openStream: (options: SessionEventStreamOptions) => EventStreamHandle;
  baseUrl: () => string;
  token: () => string;
  isDesktop: () => boolean;
  waitForRuntime: () => Promise<unknown>;
  /** A host command: its answer, or null when it failed. */
  invoke: typeof invokeCommand;
  pickDirectories: () => Promise<HostOutcome<string[] | null>>;
  /** The host's failure text, or null when the folder was shown. */
  openDirectory: (path: string) => Promise<string | null>;
  /** The notice timers and the stream's offline timer. */
  timers: Timers;
}

type IconConfig = IconConfigPayload["config"];

export type ShownNotice = Notice & { fading: boolean };

export interface IconsState extends HostActionState, TemplateState {
  desktop: boolean;
  baseUrl: string;
  token: string;
  session: IconSession | null;
  error: string;
  notice: ShownNotice | null;
  busy: string | null;
  progress: ProgressRecord | null;
  expandedId: string | null;
  config: IconConfig | null;
  connection: StreamStatus;
  drawerOpen: boolean;
  history: HistoryState;
  historyDeleteId: string | null;
  zoomed: IconPreviewVersion | null;
  resetOpen: boolean;
  /** Until the stored workspace has been handled and the first template load has ended. */
  starting: boolean;
  // derived
  processing: boolean;
  selectedTemplate: IconTemplate | null;
  configReason: string | null;
  blockReason: string | null;
  progressView: ProgressView | null;
  hint: string;
  readyCount: number;
  /** A generation, a batch apply or a batch background removal runs. */
  batchRunning: boolean;
  /** The folder that holds the zoomed version. */
  zoomOwner: FolderIconCandidate | null;
}

/** What every panel of the page gets: the state to show and the controller to call. */
export interface PanelProps {
  state: IconsState;
  controller: IconsController;
}

/** What the controller's helpers reach in it. */
export interface WorkbenchAccess {
  readonly deps: IconsDeps;
  /** The open session, or null. */
  session(): IconSession | null;
  /** A session record in place of the page's copy. */
  takeSession(next: IconSession): void;
  showNotice(message: string, detail?: string, actionPath?: string): void;
  setError(text: string): void;
  /** The page's error text and busy label: set here, they show with the next `update`. */
  error: string;
  busy: string | null;
  /** Makes a change (to the helper's fields or the two above) and publishes it. */
  update(change: () => void): void;
}

const EMPTY_HISTORY: HistoryState = { items: [], loading: false, error: "", openingId: "", deletingId: "" };

export const NOTICE_FADE_MS = 2600;
export const NOTICE_GONE_MS = 2960;

export class IconsController extends Store<IconsState> {
  readonly templateActions: IconTemplateActions;
  readonly hostActions: IconHostActions;
  private readonly deps: IconsDeps;

  private session: IconSession | null = null;
  private error = "";
  private notice: ShownNotice | null = null;
  private noticeTimers: unknown[] = [];
  private busy: string | null = null;
  private progress: ProgressRecord | null = null;
  private expandedId: string | null = null;
  private config: IconConfig | null = null;
  private drawerOpen = false;
  private history: HistoryState = EMPTY_HISTORY;
  private historyDeleteId: string | null = null;
  private zoomed: IconPreviewVersion | null = null;
  private resetOpen = false;
  private restoring = true;
  // Progress events move the record only while this page's own run is going:
  // a late event of a finished run must not bring "processing" back.
  private runActive = false;

  private stream: EventStreamHandle | null = null;
  private streamSessionId: string | null = null;
  // After "重新连接" the bar says it all: no disconnect notice for that connection.
  private streamQuiet = false;
  private readonly connection: StreamStatusTracker;
  private readonly reopener: StreamReopener;
  private importHandled = false;
  private storedKey: string | null = null;
  private headerCount: number | null = null;

  constructor(deps: IconsDeps) {
    super();
    this.deps = deps;
    this.connection = new StreamStatusTracker(() => this.emit(), deps.timers);
    this.reopener = new StreamReopener(() => this.connect(), deps.timers);
    const controller = this;
    const access: WorkbenchAccess = {
      deps,
      session: () => this.session,
      takeSession: (next) => this.takeSession(next),
      showNotice: (message, detail, actionPath) => this.showNotice(message, detail, actionPath),
      setError: (text) => this.setError(text),
      get error() {
        return controller.error;
      },
      set error(text) {
        controller.error = text;
      },
      get busy() {
        return controller.busy;
      },
      set busy(label) {
        controller.busy = label;
      },
      update: (change) => this.update(change),
    };
    this.templateActions = new IconTemplateActions(access);
    this.hostActions = new IconHostActions(access);
  }

  protected build(): IconsState {
    const session = this.session;
    const processing = this.busy !== null || this.progress !== null;
    const templates = this.templateActions.state();
    const host = this.hostActions.state();
    const configReason = configReasonOf(this.config);
    const blockReason = generationBlockReason({
      session,
      templates: templates.templates,
      selectedTemplateId: templates.selectedTemplateId,
      configReason,
      processing,
    });
    const view = this.progress ? progressView(this.progress) : null;
    return {
      ...templates,
      ...host,
      desktop: this.deps.isDesktop(),
      baseUrl: this.deps.baseUrl(),
      token: this.deps.token(),
      session,
      error: this.error,
      notice: this.notice,
      busy: this.busy,
      progress: this.progress,
      expandedId: this.expandedId,
      config: this.config,
      connection: this.connection.status,
      drawerOpen: this.drawerOpen,
      history: this.history,
      historyDeleteId: this.historyDeleteId,
      zoomed: this.zoomed,
      resetOpen: this.resetOpen,
      starting: this.restoring || !this.templateActions.ready,
      processing,
      selectedTemplate: this.templateActions.selected(),
      configReason,
      blockReason,
      progressView: view,
      hint: this.hint(view, blockReason, host),
      readyCount: session?.folders.filter(isReadyForApply).length ?? 0,
      batchRunning: this.progress !== null || host.batchApplying || host.batchRemoval !== null,
      zoomOwner: this.zoomed ? owningFolder(session, this.zoomed.version_id) : null,
    };
  }

  private hint(view: ProgressView | null, blockReason: string | null, host: HostActionState): string {
    if (this.progress) return view?.detail || "正在分析语义并生成图标方案...";
    if (host.batchRemoval) return batchRemovalHint(host.batchRemoval);
    if (host.batchApplying) return "正在将图标应用至本地文件夹...";
    if (blockReason === "先选择风格模板") return "请先在右上角选择风格模板，再开始生成。";
    return blockReason ?? "生成预览满意后点击应用，将自动替换为您电脑上的文件夹图标。";
  }

  protected emit(): void {
    if (this.disposed) return;
    this.keepStored();
    this.followStream();
    super.emit();
  }

  /** The stored workspace and the shell's header context follow every change. */
  private keepStored(): void {
    const count = this.session?.folders.length ?? 0;
    if (count !== this.headerCount) {
      this.headerCount = count;
      writeStoredContext(ICONS_CONTEXT_KEY, { detail: count > 0 ? `${count} 个目标` : "图标生成" });
    }
    if (!this.session || this.restoring) return;
    const key = JSON.stringify({
      sessionId: this.session.session_id,
      selectedTemplateId: this.templateActions.selectedId,
      expandedFolderId: this.expandedId,
    });
    if (key === this.storedKey) return;
    this.storedKey = key;
    window.localStorage.setItem(WORKSPACE_KEY, key);
  }

  // ---- life --------------------------------------------------------------------

  /** Reads the configuration and the templates and restores the stored workspace. */
  start(): void {
    const api = this.deps.api;
    api.getIconConfig().then(
      (payload) => this.update(() => (this.config = payload.config)),
      () => this.update(() => (this.config = null)),
    );
    this.templateActions.load();
    const stored = parseStoredWorkspace(window.localStorage.getItem(WORKSPACE_KEY));
    if (stored === null || stored === "unreadable") {
      this.restored();
      return;
    }
    if (stored.selectedTemplateId) this.templateActions.restoreSelection(stored.selectedTemplateId);
    this.expandedId = stored.expandedFolderId;
    this.emit();
    api
      .getIconSession(stored.sessionId)
      .then(
        (record) => {
          if (this.disposed) return;
          this.takeSession(record);
          if (record.folders.length > 0 && !this.hostActions.applyStarted)
            this.showNotice("已恢复上次图标工作区，目标列表和展开状态已还原。");
        },
        () => !this.disposed && window.localStorage.removeItem(WORKSPACE_KEY),
      )
      .finally(() => this.restored());
  }

  dispose(): void {
    super.dispose();
    this.clearNoticeTimers();
    this.closeStream();
  }

  /** The host gave (or gave again) the service's address and token: the stream follows them. */
  runtimeChanged(): void {
    this.streamSessionId = null;
    this.emit();
  }

  private restored(): void {
    if (this.disposed) return;
    this.restoring = false;
    this.emit();
    // Once the mount has settled: a controller ended at once (a second mount in development) adds nothing.
    queueMicrotask(() => !this.disposed && this.importHandedOver());
  }

  // Folders an organising result hands over (/icons?import_paths=[...]) are added once,
  // after the stored workspace is back, and leave the address so a reload adds nothing.
  private importHandedOver(): void {
    if (this.importHandled) return;
    this.importHandled = true;
    const paths = importPathsOf(window.location.search);
    if (paths.length === 0) return;
    const url = new URL(window.location.href);
    url.searchParams.delete("import_paths");
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    void this.addTargets(paths);
  }

  // ---- notices, errors and session records ----------------------------------------

  showNotice(message: string, detail?: string, actionPath?: string): void {
    this.clearNoticeTimers();
    if (!message) {
      this.update(() => (this.notice = null));
      return;
    }
    const { timers } = this.deps;
    this.noticeTimers.push(
      timers.setTimeout(
        () => this.update(() => this.notice && (this.notice = { ...this.notice, fading: true })),
        NOTICE_FADE_MS,
      ),
      timers.setTimeout(() => this.update(() => (this.notice = null)), NOTICE_GONE_MS),
    );
    this.update(() => (this.notice = { message, detail, actionPath, fading: false }));
  }

  private clearNoticeTimers(): void {
    for (const timer of this.noticeTimers) this.deps.timers.clearTimeout(timer);
    this.noticeTimers = [];
  }

  dismissError(): void {
    this.update(() => (this.error = ""));
  }

  private setError(text: string): void {
    this.update(() => (this.error = text));
  }

  /** A session record replaces the page's copy; the expanded card and the preview stay while they still exist. */
  private takeSession(next: IconSession): void {
    if (this.disposed) return;
    this.session = next;
    const id = this.expandedId;
    if (id && !next.folders.some((f) => f.folder_id === id)) this.expandedId = null;
    const zoomed = this.zoomed;
    if (zoomed) {
      this.zoomed = null;
      for (const f of next.folders) {
        const found = f.versions.find((x) => x.version_id === zoomed.version_id);
        if (found) {
          this.zoomed = found;
          break;
        }
      }
    }
    this.emit();
  }

  private clearWorkspace(): void {
    this.session = null;
    this.expandedId = null;
    this.zoomed = null;
    this.progress = null;
    this.storedKey = null;
    window.localStorage.removeItem(WORKSPACE_KEY);
    this.emit();
  }

  // ---- the event stream ------------------------------------------------------------

  private closeStream(): void {
    this.stream?.close();
    this.stream = null;
    this.connection.closed();
    this.reopener.cancel();
  }

  /** One connection per open session, replaced when the session changes. */
  private followStream(): void {
    const id = this.session?.session_id ?? null;
    if (id === this.streamSessionId) return;
    this.streamSessionId = id;
    this.closeStream();
    if (!id) {
      this.connection.stopped();
      return;
    }
    this.openStream(false);
  }

  private openStream(quiet: boolean): void {
    this.reopener.cancel();
    this.streamQuiet = quiet;
    this.connection.opened("connecting");
    this.connect();
  }

  /** A connection to the followed session's stream, in place of the one before. */
  private connect(): void {
    const id = this.streamSessionId;
    this.stream?.close();
    this.stream = null;
    if (!id || this.disposed) return;
    const handle = this.deps.openStream({
      baseUrl: this.deps.baseUrl(),
      accessToken: this.deps.token(),
      sessionId: id,
      onEvent: (payload) => {
        if (this.stream === handle) this.handleEvent(payload);
      },
      onError: (event) => {
        if (this.stream !== handle) return;
        this.reopener.failed(event);
        // The notice is for an outage the user has not seen yet.
        if (this.connection.failed() && !this.streamQuiet)
          this.showNotice("图标工坊实时连接已断开，当前进度可能不是最新状态。");
        else this.emit();
      },
      onOpen: () => {
        if (this.stream === handle) this.connection.answered();
      },
    });
    this.stream = handle;
  }

  private handleEvent(payload: Record<string, unknown>): void {
    this.connection.eventArrived();
    const snapshot = payload.session_snapshot as IconSession | undefined;
    const reported = payload.progress;
    if (reported && typeof reported === "object" && this.runActive)
      this.progress = progressFromEvent(this.progress, reported as Record<string, unknown>);
    if (snapshot && typeof snapshot === "object" && snapshot.session_id === this.session?.session_id)
      this.takeSession(snapshot);
    else this.emit();
  }

  /** The "重新连接" action: a new connection, and the session again. */
  async reconnect(): Promise<void> {
    const id = this.session?.session_id;
    if (!id) return;
    this.streamSessionId = id;
    this.openStream(true);
    this.emit();
    try {
      this.takeSession(await this.deps.api.getIconSession(id));
    } catch {
      this.setError("重新连接失败");
    }
  }

  // ---- folders ---------------------------------------------------------------------

  async addTargets(paths: string[]): Promise<void> {
    if (paths.length === 0) return;
    const open = this.session;
    this.update(() => {
      this.error = "";
      this.busy = open ? "正在添加目标..." : "正在创建任务...";
    });
    try {
      this.takeSession(
        open
          ? await this.deps.api.updateIconTargets(open.session_id, paths, "append")
          : await this.deps.api.createIconSession(paths),
      );
    } catch (e) {
      this.setError(iconErrorText(e, "载入文件夹失败"));
    } finally {
      this.update(() => (this.busy = null));
    }
  }

  async chooseFolders(): Promise<void> {
    this.setError("");
    try {
      let paths: string[] = [];
      if (this.deps.isDesktop()) {
        const outcome = await this.deps.pickDirectories();
        if (outcome.status === "done" && Array.isArray(outcome.value)) paths = outcome.value;
      } else {
        const picked = await this.deps.api.selectDir();
        if (picked.path) paths = [picked.path];
      }
      await this.addTargets(paths);
    } catch (e) {
      this.setError(iconErrorText(e, "选择目标失败"));
    }
  }

  /** Files dropped on the folder list by the browser: `paths` are those that carried one. */
  listDropped(fileCount: number, paths: string[]): void {
    if (fileCount > 0 && paths.length === 0) {
      if (!this.deps.isDesktop()) this.showNotice("网页模式暂不支持拖入文件夹，请使用选择按钮。");
      return;
    }
    void this.addTargets(paths);
  }

  toggleFolder(folderId: string): void {
    this.update(() => (this.expandedId = this.expandedId === folderId ? null : folderId));
  }

  askReset(open: boolean): void {
    this.update(() => (this.resetOpen = open));
  }

  async resetFolders(): Promise<void> {
    const open = this.session;
    if (!open) {
      this.askReset(false);
      return;
    }
    this.update(() => (this.busy = "正在重置..."));
    try {
      this.takeSession(await this.deps.api.updateIconTargets(open.session_id, [], "replace"));
      this.resetOpen = false;
    } catch (e) {
      this.error = iconErrorText(e, "重置工作台失败");
    } finally {
      this.update(() => (this.busy = null));
    }
  }

  private async withBusy(
    label: string,
    fallback: string,
    run: (id: string) => Promise<IconSession>,
    done?: () => void,
  ): Promise<void> {
    const open = this.session;
    if (!open) return;
    this.update(() => {
      this.error = "";
      this.busy = label;
    });
    try {
      this.takeSession(await run(open.session_id));
      done?.();
    } catch (e) {
      this.error = iconErrorText(e, fallback);
    } finally {
      this.update(() => (this.busy = null));
    }
  }

  removeFolder(folderId: string): Promise<void> {
    return this.withBusy("正在移除...", "移除失败", (id) => this.deps.api.removeIconTarget(id, folderId));
  }

  selectVersion(folderId: string, version: IconPreviewVersion): Promise<void> {
    return this.withBusy("正在切换版本...", "切换版本失败", (id) =>
      this.deps.api.selectIconVersion(id, folderId, version.version_id),
    );
  }

  deleteVersion(folderId: string, version: IconPreviewVersion): Promise<void> {
    return this.withBusy(
      "正在删除版本...",
      "删除失败",
      (id) => this.deps.api.deleteIconVersion(id, folderId, version.version_id),
      () => this.showNotice("已删除该图标版本"),
    );
  }

  zoom(version: IconPreviewVersion | null): void {
    this.update(() => (this.zoomed = version));
  }

  // ---- generation ------------------------------------------------------------------

  async generateIcons(folderIds: string[]): Promise<void> {
    const open = this.session;
    const templateId = this.templateActions.selectedId;
    if (!open || folderIds.length === 0 || !templateId) return;
    const toAnalyse = open.folders
      .filter((f) => folderIds.includes(f.folder_id) && f.analysis_status !== "ready")
      .map((f) => f.folder_id);
    const steps = runSteps(toAnalyse.length > 0);
    const at = (stage: ProgressRecord["stage"]) =>
      this.update(
        () =>
          (this.progress = {
            stage,
            totalFolders: folderIds.length,
            completedFolders: 0,
            currentFolderId: null,
            currentFolderName: null,
            steps: this.progress?.steps ?? steps,
          }),
      );
    this.error = "";
    this.runActive = true;
    this.progress = null;
    at(steps[0]);
    try {
      const api = this.deps.api;
      if (toAnalyse.length > 0) this.takeSession(await api.analyzeIconFolders(open.session_id, toAnalyse));
      at("applying_template");
      this.takeSession(await api.applyIconTemplate(open.session_id, templateId, folderIds));
      at("generating");
      const last = await api.generateIconPreviews(open.session_id, folderIds);
      this.takeSession(last);
      const outcome = generationOutcome(last, folderIds);
      if (outcome.error) this.error = outcome.error;
      this.showNotice(outcome.notice);
    } catch (e) {
      this.error = iconErrorText(e, "生成失败");
    } finally {
      this.runActive = false;
      this.update(() => (this.progress = null));
    }
  }

  // ---- history drawer ---------------------------------------------------------------

  private setHistory(change: Partial<HistoryState>): void {
    this.update(() => (this.history = { ...this.history, ...change }));
  }

  async loadHistory(): Promise<void> {
    this.setHistory({ loading: true, error: "" });
    try {
      const items = await this.deps.api.listIconSessions();
      this.setHistory({ items, loading: false });
    } catch (e) {
      this.setHistory({ loading: false, error: iconErrorText(e, "读取历史工作区失败") });
    }
  }

  openDrawer(): void {
    this.update(() => (this.drawerOpen = true));
    void this.loadHistory();
  }

  closeDrawer(): void {
    this.update(() => (this.drawerOpen = false));
  }

  async openHistory(id: string): Promise<void> {
    this.setHistory({ openingId: id, error: "" });
    try {
      this.takeSession(await this.deps.api.getIconSession(id));
      this.drawerOpen = false;
      this.showNotice("已打开历史图标工作区。");
    } catch (e) {
      this.setHistory({ error: iconErrorText(e, "打开历史工作区失败") });
    } finally {
      this.setHistory({ openingId: "" });
    }
  }

  askDeleteHistory(id: string | null): void {
    this.update(() => (this.historyDeleteId = id));
  }

  async deleteHistory(id: string): Promise<void> {
    this.setHistory({ deletingId: id, error: "" });
    try {
      await this.deps.api.deleteIconSession(id);
      this.history = { ...this.history, items: this.history.items.filter((i) => i.session_id !== id) };
      if (this.session?.session_id === id) {
        this.clearWorkspace();
        this.showNotice("已删除当前历史工作区，图标工坊已清空。");
      } else {
        this.showNotice("已删除历史工作区。");
      }
      this.historyDeleteId = null;
    } catch (e) {
      this.history = { ...this.history, error: iconErrorText(e, "删除历史工作区失败") };
    } finally {
      this.setHistory({ deletingId: "" });
    }
  }
}
