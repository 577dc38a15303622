// IconsController: the state of the icon workbench page and the operations
// its panels call. It restores the stored workspace, follows the open icon
// session's event stream, runs the analyse -> template -> generate chain,
// keeps the style templates and their drafts, the history drawer, and the
// desktop-only actions (applying, restoring, background removal) that carry
// tasks, results and images between the service and the host.
//
// React reads it through useSyncExternalStore: `subscribe` and `getState`,
// where every change produces a new state object. Single-threaded (the
// page's UI thread); nothing is published after `dispose`.

import type { ApiClient } from "../../lib/api";
import type {
  FolderIconCandidate,
  IconConfigPayload,
  IconPreviewVersion,
  IconSession,
  IconTemplate,
} from "../../lib/api-types";
import { isUnreachableError, UserFacingError } from "../../lib/errors";
import type { EventStreamHandle, SessionEventStreamOptions } from "../../lib/event-stream";
import { ICONS_CONTEXT_KEY, writeStoredContext } from "../../lib/header-context";
import type { HostOutcome, invokeCommand } from "../../lib/host-commands";
import { StreamReopener, StreamStatusTracker, type StreamStatus, type Timers } from "../../lib/stream-status";
import {
  appendPlaceholder,
  batchApplyDetail,
  batchRemovalHint,
  batchRemovalNotice,
  configReason as configReasonOf,
  decodeDataUrl,
  firstAppliedPath,
  generationBlockReason,
  generationOutcome,
  iconErrorText,
  importPathsOf,
  isReadyForApply,
  owningFolder,
  parseStoredWorkspace,
  progressFromEvent,
  progressView,
  removalCandidates,
  removalFailureText,
  restoreSkipNote,
  runSteps,
  runWorkers,
  selectionAfterReload,
  singleApplyNotice,
  withVersionIds,
  WORKSPACE_KEY,
  type BatchRemovalProgress,
  type HistoryState,
  type Notice,
  type ProgressRecord,
  type ProgressView,
  type TemplateDrafts,
} from "./icon-model";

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

export interface IconsState {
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
  singleApply: { folderId: string; versionId: string } | null;
  batchApplying: boolean;
  restoreFolder: FolderIconCandidate | null;
  removalKeys: ReadonlySet<string>;
  batchRemoval: BatchRemovalProgress | null;
  resetOpen: boolean;
  /** Until the stored workspace has been handled and the first template load has ended. */
  starting: boolean;
  templates: IconTemplate[];
  templatesLoading: boolean;
  selectedTemplateId: string;
  drafts: TemplateDrafts;
  templateActing: boolean;
  pickerOpen: boolean;
  managerOpen: boolean;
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

const NO_DRAFTS: TemplateDrafts = { name: "", description: "", prompt: "" };
const EMPTY_HISTORY: HistoryState = { items: [], loading: false, error: "", openingId: "", deletingId: "" };

export const NOTICE_FADE_MS = 2600;
export const NOTICE_GONE_MS = 2960;

interface RemovalResult {
  ok: boolean;
  text: string;
}

interface RemovalOptions {
  folderName?: string;
  successNotice: boolean;
  errorNotice: boolean;
}

export class IconsController {
  private readonly deps: IconsDeps;
  private listeners = new Set<() => void>();
  private state: IconsState;
  private disposed = false;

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
  private singleApply: { folderId: string; versionId: string } | null = null;
  private batchApplying = false;
  private batchApplyStarted = false;
  private restoreFolder: FolderIconCandidate | null = null;
  private removalKeys: ReadonlySet<string> = new Set();
  private batchRemoval: BatchRemovalProgress | null = null;
  private resetOpen = false;
  private restoring = true;
  private templates: IconTemplate[] = [];
  private templatesLoading = true;
  private templatesReady = false;
  private selectedTemplateId = "";
  private drafts: TemplateDrafts = NO_DRAFTS;
  private templateActing = false;
  private pickerOpen = false;
  private managerOpen = false;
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
    this.deps = deps;
    this.connection = new StreamStatusTracker(() => this.emit(), deps.timers);
    this.reopener = new StreamReopener(() => this.connect(), deps.timers);
    this.state = this.build();
  }

  // ---- store protocol ---------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): IconsState => this.state;

  private selectedTemplate(): IconTemplate | null {
    return this.templates.find((t) => t.template_id === this.selectedTemplateId) ?? null;
  }

  private build(): IconsState {
    const session = this.session;
    const processing = this.busy !== null || this.progress !== null;
    const selectedTemplate = this.selectedTemplate();
    const configReason = configReasonOf(this.config);
    const blockReason = generationBlockReason({
      session,
      templates: this.templates,
      selectedTemplateId: this.selectedTemplateId,
      configReason,
      processing,
    });
    const view = this.progress ? progressView(this.progress) : null;
    return {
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
      singleApply: this.singleApply,
      batchApplying: this.batchApplying,
      restoreFolder: this.restoreFolder,
      removalKeys: this.removalKeys,
      batchRemoval: this.batchRemoval,
      resetOpen: this.resetOpen,
      starting: this.restoring || !this.templatesReady,
      templates: this.templates,
      templatesLoading: this.templatesLoading,
      selectedTemplateId: this.selectedTemplateId,
      drafts: this.drafts,
      templateActing: this.templateActing,
      pickerOpen: this.pickerOpen,
      managerOpen: this.managerOpen,
      processing,
      selectedTemplate,
      configReason,
      blockReason,
      progressView: view,
      hint: this.hint(view, blockReason),
      readyCount: session?.folders.filter(isReadyForApply).length ?? 0,
      batchRunning: this.progress !== null || this.batchApplying || this.batchRemoval !== null,
      zoomOwner: this.zoomed ? owningFolder(session, this.zoomed.version_id) : null,
    };
  }

  private hint(view: ProgressView | null, blockReason: string | null): string {
    if (this.progress) return view?.detail || "正在分析语义并生成图标方案...";
    if (this.batchRemoval) return batchRemovalHint(this.batchRemoval);
    if (this.batchApplying) return "正在将图标应用至本地文件夹...";
    if (blockReason === "先选择风格模板") return "请先在右上角选择风格模板，再开始生成。";
    return blockReason ?? "生成预览满意后点击应用，将自动替换为您电脑上的文件夹图标。";
  }

  private emit(): void {
    if (this.disposed) return;
    this.keepStored();
    this.followStream();
    this.state = this.build();
    for (const listener of [...this.listeners]) listener();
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
      selectedTemplateId: this.selectedTemplateId,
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
    api
      .listIconTemplates()
      .then(
        (list) => (this.templates = list),
        (e) => (this.error = e instanceof Error && e.message ? e.message : "加载模板失败"),
      )
      .finally(() =>
        this.update(() => {
          this.templatesLoading = false;
          this.templatesReady = true;
        }),
      );
    const stored = parseStoredWorkspace(window.localStorage.getItem(WORKSPACE_KEY));
    if (stored === null || stored === "unreadable") {
      this.restored();
      return;
    }
    if (stored.selectedTemplateId) this.selectedTemplateId = stored.selectedTemplateId;
    this.expandedId = stored.expandedFolderId;
    this.emit();
    api
      .getIconSession(stored.sessionId)
      .then(
        (record) => {
          if (this.disposed) return;
          this.takeSession(record);
          if (record.folders.length > 0 && !this.batchApplyStarted)
            this.showNotice("已恢复上次图标工作区，目标列表和展开状态已还原。");
        },
        () => !this.disposed && window.localStorage.removeItem(WORKSPACE_KEY),
      )
      .finally(() => this.restored());
  }

  dispose(): void {
    this.disposed = true;
    this.clearNoticeTimers();
    this.closeStream();
    this.listeners.clear();
  }

  /** The host gave (or gave again) the service's address and token: the stream follows them. */
  runtimeChanged(): void {
    this.streamSessionId = null;
    this.emit();
  }

  private update(change: () => void): void {
    if (this.disposed) return;
    change();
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
    const templateId = this.selectedTemplateId;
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

  // ---- applying and restoring ---------------------------------------------------------

  private async reportClientAction(
    actionType: string,
    results: unknown[],
    skipped: unknown[] = [],
  ): Promise<IconSession | null> {
    const open = this.session;
    if (!open) return null;
    try {
      return await this.deps.api.reportIconClientAction(open.session_id, {
        action_type: actionType,
        results: results as never,
        skipped_items: skipped as never,
      });
    } catch {
      return null;
    }
  }

  /** A failed report never shows an error by itself: the session is read again instead. */
  private async resyncAfterReport(message: string, failureText: string, actionPath?: string): Promise<void> {
    const open = this.session;
    if (!open) {
      this.setError(failureText);
      return;
    }
    try {
      this.takeSession(await this.deps.api.scanIconSession(open.session_id));
      this.showNotice(message, "服务端动作记录失败，已重新扫描当前工作区。", actionPath);
    } catch (e) {
      this.setError(`${failureText}：${iconErrorText(e, "重新同步失败")}`);
    }
  }

  async applyVersion(folderId: string, version: IconPreviewVersion): Promise<void> {
    const open = this.session;
    if (!this.deps.isDesktop() || !open) return;
    this.update(() => (this.singleApply = { folderId, versionId: version.version_id }));
    try {
      const folder = open.folders.find((f) => f.folder_id === folderId);
      if (!folder) return;
      const applied = await this.deps.invoke("apply_folder_icon", {
        folderPath: folder.folder_path,
        imagePath: version.image_path,
      });
      if (applied === null) {
        this.error = "应用失败";
        return;
      }
      try {
        this.takeSession(await this.deps.api.selectIconVersion(open.session_id, folderId, version.version_id));
        this.showNotice(singleApplyNotice(folder.folder_name, applied), undefined, folder.folder_path);
      } catch {
        this.takeSession(await this.deps.api.scanIconSession(open.session_id));
        this.showNotice(`「${folder.folder_name}」图标已应用，工作区状态已重新同步。`, undefined, folder.folder_path);
      }
    } catch (e) {
      this.error = iconErrorText(e, "应用失败");
    } finally {
      this.update(() => (this.singleApply = null));
    }
  }

  async applyAll(): Promise<void> {
    const open = this.session;
    if (!open) return;
    if (!this.deps.isDesktop()) {
      this.setError("批量应用图标需要在桌面版中使用。");
      return;
    }
    this.batchApplyStarted = true;
    this.update(() => {
      this.error = "";
      this.batchApplying = true;
    });
    try {
      const list = await this.deps.api.prepareIconApply(
        open.session_id,
        open.folders.map((f) => f.folder_id),
      );
      const answer = await this.deps.invoke("apply_ready_icons", { tasks: list.tasks });
      const results = withVersionIds(Array.isArray(answer) ? answer : [], list.tasks);
      const reported = await this.reportClientAction("apply_icons", results, list.skipped_items);
      const actionPath = firstAppliedPath(results);
      if (reported) {
        this.takeSession(reported);
        this.showNotice(
          reported.last_client_action?.summary?.message || "批量应用已完成",
          batchApplyDetail(results),
          actionPath,
        );
      } else {
        await this.resyncAfterReport(
          "批量应用已执行，工作区状态已重新同步。",
          "图标已应用，但服务端记录动作失败且重新同步失败",
          actionPath,
        );
      }
    } catch (e) {
      this.error = iconErrorText(e, "批量应用失败");
    } finally {
      this.update(() => (this.batchApplying = false));
    }
  }

  /** The host's failure (nothing here opens folders) carries the path, for the user to open it by hand. */
  async openFolder(path: string): Promise<void> {
    const failure = await this.deps.openDirectory(path);
    if (failure) this.setError(failure);
  }

  askRestore(folder: FolderIconCandidate | null): void {
    this.update(() => (this.restoreFolder = folder));
  }

  /** The confirmed restore of the folder the dialog asked about; the dialog closes at the end. */
  async confirmRestore(): Promise<void> {
    const folder = this.restoreFolder;
    if (!folder) return;
    try {
      await this.restoreIcon(folder);
    } finally {
      this.askRestore(null);
    }
  }

  private async restoreIcon(folder: FolderIconCandidate): Promise<void> {
    if (!this.deps.isDesktop()) return;
    this.update(() => {
      this.busy = "正在恢复...";
      this.error = "";
    });
    try {
      const restored = await this.deps.invoke("restore_last_folder_icon", { folderPath: folder.folder_path });
      if (restored === null) {
        this.error = "恢复失败";
        return;
      }
      // a backup that lost a copy: the rest is restored, and the host names what was skipped
      const note = restoreSkipNote(restored);
      const reported = await this.reportClientAction("restore_icons", [
        {
          folder_id: folder.folder_id,
          status: "restored",
          message: note ? `已恢复上一次图标状态；${note}` : "已恢复上一次图标状态",
        },
      ]);
      if (reported) {
        this.takeSession(reported);
        this.showNotice(`「${folder.folder_name}」已恢复`, note ? `${note}。` : undefined);
      } else if (this.session) {
        await this.resyncAfterReport(
          `「${folder.folder_name}」已恢复上一次图标状态${note ? `；${note}` : ""}，工作区状态已重新同步。`,
          "图标已恢复，但工作区状态同步失败",
          folder.folder_path,
        );
      }
    } catch (e) {
      this.error = iconErrorText(e, "恢复失败");
    } finally {
      this.update(() => (this.busy = null));
    }
  }

  // ---- background removal -------------------------------------------------------------

  private setRemoving(key: string, on: boolean): void {
    const keys = new Set(this.removalKeys);
    if (on) keys.add(key);
    else keys.delete(key);
    this.update(() => (this.removalKeys = keys));
  }

  async removeBackground(
    folderId: string,
    version: IconPreviewVersion,
    options: RemovalOptions,
  ): Promise<RemovalResult> {
    const open = this.session;
    if (!this.deps.isDesktop() || !open) {
      const text = "抠图功能目前仅支持桌面端。";
      if (options.errorNotice) this.setError(text);
      return { ok: false, text };
    }
    const key = `${folderId}-${version.version_id}`;
    this.setRemoving(key, true);
    try {
      await this.deps.waitForRuntime();
      const api = this.deps.api;
      const settings = await api.getSettingsRuntime("bg_removal");
      const answer = await this.deps.invoke("remove_background_for_image", {
        imagePath: version.image_path,
        config: {
          modelId: String(settings.model_id ?? ""),
          apiType: String(settings.api_type ?? ""),
          payloadTemplate: String(settings.payload_template ?? ""),
          apiToken: typeof settings.api_token === "string" ? settings.api_token : null,
        },
      });
      if (typeof answer !== "string" || !answer) throw new Error("移除背景返回的结果为空");
      const bytes = decodeDataUrl(answer);
      let next: IconSession;
      try {
        next = await api.addProcessedIconVersion(open.session_id, folderId, version.version_id, bytes, "nobg");
      } catch (e) {
        if (e instanceof UserFacingError && !isUnreachableError(e)) {
          const detail = (e.refusal as { detail?: unknown } | null)?.detail;
          throw new Error(typeof detail === "string" && detail ? detail : "注册新版本失败");
        }
        throw e;
      }
      if (next) this.takeSession(next);
      const text = options.folderName
        ? `已为「${options.folderName}」基于 v${version.version_number} 生成去背景版本。`
        : `已基于 v${version.version_number} 生成了移除背景的新版本。`;
      if (options.successNotice) this.showNotice(text);
      return { ok: true, text };
    } catch (e) {
      console.error("抠图异常详情 (Trace):", e);
      const text = removalFailureText(e);
      if (options.errorNotice) this.setError(text);
      return { ok: false, text };
    } finally {
      this.setRemoving(key, false);
    }
  }

  async removeBackgrounds(): Promise<void> {
    const open = this.session;
    if (!open || open.folders.length === 0 || !this.deps.isDesktop()) return;
    const candidates = removalCandidates(open);
    if (candidates.length === 0) {
      this.showNotice("没有可去除背景的就绪版本。");
      return;
    }
    let tally: BatchRemovalProgress = {
      total: candidates.length,
      completed: 0,
      success: 0,
      failed: 0,
      activeFolderNames: [],
    };
    const track = (change: (p: BatchRemovalProgress) => BatchRemovalProgress) => {
      tally = change(tally);
      this.update(() => (this.batchRemoval = tally));
    };
    track((p) => p);
    try {
      await runWorkers(candidates, 2, async (c) => {
        track((p) => ({
          ...p,
          activeFolderNames: p.activeFolderNames.includes(c.folderName)
            ? p.activeFolderNames
            : [...p.activeFolderNames, c.folderName],
        }));
        const result = await this.removeBackground(c.folderId, c.version, {
          folderName: c.folderName,
          successNotice: false,
          errorNotice: false,
        });
        track((p) => ({
          ...p,
          completed: p.completed + 1,
          success: p.success + (result.ok ? 1 : 0),
          failed: p.failed + (result.ok ? 0 : 1),
          activeFolderNames: p.activeFolderNames.filter((n) => n !== c.folderName),
        }));
      });
      this.showNotice(batchRemovalNotice(tally.success, tally.failed));
    } finally {
      this.update(() => (this.batchRemoval = null));
    }
  }

  // ---- templates: picker and manager ---------------------------------------------------

  private async reloadTemplates(preferred?: string): Promise<void> {
    this.update(() => (this.templatesLoading = true));
    try {
      const list = await this.deps.api.listIconTemplates();
      this.templates = list;
      this.selectedTemplateId = selectionAfterReload(list, this.selectedTemplateId, preferred);
    } catch {
      this.error = "刷新模板失败";
    } finally {
      this.update(() => (this.templatesLoading = false));
    }
  }

  refreshTemplates(): Promise<void> {
    return this.reloadTemplates(this.selectedTemplateId || undefined);
  }

  openPicker(open: boolean): void {
    this.update(() => (this.pickerOpen = open));
  }

  /** The picker's card: the template for the next generation. */
  pickTemplate(id: string): void {
    this.update(() => {
      this.selectedTemplateId = id;
      this.pickerOpen = false;
    });
  }

  /** "编辑" on a picker card, or "创建新模板" there (`id` null): the manager takes over. */
  editFromPicker(id: string | null): void {
    if (id === null) this.newTemplate();
    else this.selectInManager(id);
    this.update(() => {
      this.pickerOpen = false;
      this.managerOpen = true;
    });
  }

  openManager(open: boolean): void {
    if (open) this.selectInManager(this.selectedTemplateId);
    this.update(() => (this.managerOpen = open));
  }

  selectInManager(id: string): void {
    const t = this.templates.find((x) => x.template_id === id);
    this.update(() => {
      this.selectedTemplateId = id;
      this.drafts = t ? { name: t.name, description: t.description, prompt: t.prompt_template } : NO_DRAFTS;
    });
  }

  /** "创建新模板": no style is selected while a new one is drafted. */
  newTemplate(): void {
    this.update(() => {
      this.selectedTemplateId = "";
      this.drafts = NO_DRAFTS;
    });
  }

  setDrafts(drafts: TemplateDrafts): void {
    this.update(() => (this.drafts = drafts));
  }

  insertPlaceholder(placeholder: string): void {
    this.setDrafts({ ...this.drafts, prompt: appendPlaceholder(this.drafts.prompt, placeholder) });
  }

  private trimmedDrafts() {
    return {
      name: this.drafts.name.trim(),
      description: this.drafts.description.trim(),
      prompt_template: this.drafts.prompt.trim(),
    };
  }

  private async templateAction(failure: string, run: () => Promise<void>): Promise<void> {
    this.update(() => (this.templateActing = true));
    try {
      await run();
    } catch {
      this.error = failure;
    } finally {
      this.update(() => (this.templateActing = false));
    }
  }

  async createTemplate(): Promise<void> {
    const body = this.trimmedDrafts();
    if (!body.name || !body.prompt_template) {
      this.setError("名称和提示词不能为空");
      return;
    }
    await this.templateAction("创建模板失败", async () => {
      const created = await this.deps.api.createIconTemplate(body);
      await this.reloadTemplates(created.template_id);
      this.drafts = { name: created.name, description: created.description, prompt: created.prompt_template };
      this.showNotice("模板创建成功");
    });
  }

  async updateTemplate(): Promise<void> {
    const selected = this.selectedTemplate();
    if (!selected) return;
    await this.templateAction("更新模板失败", async () => {
      await this.deps.api.updateIconTemplate(selected.template_id, this.trimmedDrafts());
      await this.reloadTemplates(selected.template_id);
      this.showNotice("模板更新成功");
    });
  }

  async deleteTemplate(): Promise<void> {
    const selected = this.selectedTemplate();
    if (!selected) return;
    await this.templateAction("删除模板失败", async () => {
      await this.deps.api.deleteIconTemplate(selected.template_id);
      await this.reloadTemplates("");
      this.drafts = NO_DRAFTS;
      this.showNotice("模板已删除");
    });
  }
}
