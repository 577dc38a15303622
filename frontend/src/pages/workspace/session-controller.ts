// WorkspaceSessionController: the state of the one session a workspace page
// follows, and the operations its views call. It loads the snapshot, follows
// the session's event stream (reopening it when the browser gives up),
// merges the conversation, keeps the canonical address and the shell's
// stored context current, holds the scan-start state of the progress display
// and raises a notification when a scan or a plan run ends.
//
// A Store (src/lib/store.ts): every change publishes a new state object.
// Single-threaded (the page's UI thread); results of a load for a session
// id the controller no longer follows, and everything after `dispose`, are
// dropped.

import type { ApiClient } from "../../lib/api";
import type {
  ChatMessage,
  JournalSummary,
  RollbackPreview,
  SessionSnapshot,
  UpdateItemRequest,
} from "../../lib/api-types";
import {
  describeSessionError,
  errorCodeOf,
  openFolderFailureText,
  rollbackErrorMessage,
  snapshotOfRefusal,
  toUserMessage,
} from "../../lib/errors";
import type { EventStreamHandle, SessionEventStreamOptions } from "../../lib/event-stream";
import { Store } from "../../lib/store";
import { StreamReopener, StreamStatusTracker, type StreamStatus } from "../../lib/stream-status";
import {
  clearActiveRoute,
  clearActiveRouteForSession,
  getActiveRoute,
  setActiveRoute,
  writeStoredContext,
  WORKSPACE_CONTEXT_KEY,
} from "../../lib/header-context";
import { displayNameOfPath } from "../../lib/path-text";
import {
  describeStage,
  isRolledBack,
  sessionStageLabel,
  workspaceUrlForSnapshot,
  workspaceViewForSnapshot,
  type ComposerMode,
  type WorkspaceView,
} from "../../lib/workspace-routes";
import {
  buildChatMessages,
  buildComposerStatus,
  buildPlannerStatus,
  hasVisibleAssistantMessage,
  PLAN_FALLBACK_TEXT,
  plannerProgressOf,
  runtimeOfAction,
  type PlannerStatus,
  type RuntimeStatus,
} from "./chat-model";
import {
  nextScanStartState,
  progressDisplayState,
  scannerViewOf,
  type DisplayState,
  type ScanStartState,
} from "./progress-model";

export interface WorkspaceState {
  sessionId: string | null;
  snapshot: SessionSnapshot | null;
  stage: string;
  journal: JournalSummary | null;
  journalLoading: boolean;
  journalError: string | null;
  loading: boolean;
  assistantDraft: string;
  assistantRuntime: RuntimeStatus | null;
  plannerStatus: PlannerStatus;
  composerStatus: RuntimeStatus | null;
  isComposerLocked: boolean;
  chatError: string | null;
  chatErrorCode: string | null;
  streamStatus: StreamStatus;
  composerMode: ComposerMode;
  chatMessages: ChatMessage[];
  scanStartState: ScanStartState;
  display: DisplayState;
}

export type WorkspaceApi = Pick<
  ApiClient,
  | "getSession"
  | "sendMessage"
  | "scanSession"
  | "refreshSession"
  | "confirmTargetDirectories"
  | "runPrecheck"
  | "applyTargetConflictSuggestions"
  | "returnToPlanning"
  | "updateItem"
  | "restoreAiSuggestion"
  | "execute"
  | "rollback"
  | "cleanupEmptyDirs"
  | "abandonSession"
  | "openDir"
  | "getJournal"
>;

export interface WorkspaceDeps {
  api: WorkspaceApi;
  openStream: (options: SessionEventStreamOptions) => EventStreamHandle;
  baseUrl: () => string;
  token: () => string;
  isDesktop: () => boolean;
  waitForRuntime: () => Promise<unknown>;
  notify: (title: string, body: string, tag: string) => void;
  requestPermission: () => void;
  /** Replaces the address without a history entry. */
  replaceLocation: (url: string) => void;
  goHome: () => void;
  /** The page's current query string ("?a=b" or ""). */
  search: () => string;
  now: () => number;
  random: () => number;
}

export interface WorkspaceQuery {
  sessionId: string | null;
  view: WorkspaceView;
  dir: string | null;
  readonly: boolean;
  autoScan: boolean;
}

export const SCAN_HOLD_MS = 1200;
/** How long the first snapshot may take by the stream before the page asks for it by GET. */
export const SNAPSHOT_FALLBACK_MS = 3000;

type Event = Record<string, unknown> & {
  event_type?: string;
  session_snapshot?: SessionSnapshot;
  content?: unknown;
  action?: unknown;
};

/** Words a failed call for the user. */
type Describe = (error: unknown, fallback: string) => string;

const journalKeyOf = (s: SessionSnapshot) => JSON.stringify([s.last_journal_id ?? null, s.rollback_report ?? null]);

const SETTLED_STAGES = ["stale", "interrupted", "abandoned", "completed", "ready_to_execute"];

export class WorkspaceSessionController extends Store<WorkspaceState> {
  private readonly deps: WorkspaceDeps;
  private query: WorkspaceQuery;

  // Raw fields; the derived ones are rebuilt by emit().
  private snapshot: SessionSnapshot | null = null;
  private journal: JournalSummary | null = null;
  private journalLoading = false;
  private journalError: string | null = null;
  private pending = 0;
  private draft = "";
  private runtime: RuntimeStatus | null = null;
  private chatError: string | null = null;
  private chatErrorCode: string | null = null;
  private readonly streamStatus = new StreamStatusTracker(() => this.emit());
  private readonly reopener = new StreamReopener(() => {
    this.stream?.close();
    this.connect();
  });
  private awaitingPlanReply = false;
  private scanStartState: ScanStartState = "idle";
  private holdUntil: number | null = null;
  private previousScannerStatus: string | null = null;
  private clock: number;

  private stream: EventStreamHandle | null = null;
  // Snapshots the stream has delivered: a GET sent before one of them answers with an older state.
  private streamSnapshots = 0;
  // The current stream's connection is open: its first snapshot is on the way.
  private streamOpened = false;
  private firstSnapshot: { settle: (error?: unknown) => void; fallback: () => void } | null = null;
  private holdTimer: ReturnType<typeof setTimeout> | null = null;
  private ticker: ReturnType<typeof setInterval> | null = null;
  // The session no longer exists: the page is on its way out.
  private gone = false;
  private autoScanDone = false;
  private redirectTarget: string | null = null;
  /** Set from our own abandon on (cleared when it fails): the page is going home, so the abandoned stage sends it nowhere. */
  private leaving = false;
  private lastRouteKey: string | null = null;
  private lastHeaderKey: string | null = null;
  private tracking: {
    initialised: boolean;
    wasScanning: boolean;
    wasPlanning: boolean;
    lastPlanStartedAt: string | null;
  } = {
    initialised: false,
    wasScanning: false,
    wasPlanning: false,
    lastPlanStartedAt: null,
  };

  constructor(query: WorkspaceQuery, deps: WorkspaceDeps) {
    super();
    this.query = query;
    this.deps = deps;
    this.clock = deps.now();
  }

  /** The view of the page this controller serves. */
  get view(): WorkspaceView {
    return this.query.view;
  }

  /**
   * The page's address moved within the same session (the canonical view
   * replaced it, or the user went to another view): the controller keeps its
   * stream and state and follows the new view.
   */
  follow(query: WorkspaceQuery): void {
    if (this.disposed || query.sessionId !== this.query.sessionId) return;
    const q = this.query;
    if (q.view === query.view && q.dir === query.dir && q.readonly === query.readonly && q.autoScan === query.autoScan)
      return;
    this.query = { ...query };
    if (this.snapshot && this.query.sessionId) this.keepCanonicalAddress(this.snapshot, this.query.sessionId);
    this.afterChange();
    this.emit();
  }

  protected build(): WorkspaceState {
    const stage = this.snapshot?.stage ?? "idle";
    const composerMode = describeStage(stage).composerMode;
    const plannerStatus = buildPlannerStatus(this.snapshot, this.clock);
    const loading = this.pending > 0;
    const composerStatus = buildComposerStatus(plannerStatus, this.runtime, loading, composerMode);
    return {
      sessionId: this.query.sessionId,
      snapshot: this.snapshot,
      stage,
      journal: this.journal,
      journalLoading: this.journalLoading,
      journalError: this.journalError,
      loading,
      assistantDraft: this.draft,
      assistantRuntime: this.runtime,
      plannerStatus,
      composerStatus,
      isComposerLocked: composerMode === "editable" && composerStatus !== null,
      chatError: this.chatError,
      chatErrorCode: this.chatErrorCode,
      streamStatus: this.streamStatus.status,
      composerMode,
      chatMessages: buildChatMessages(this.snapshot, this.draft),
      scanStartState: this.scanStartState,
      display: this.displayState(plannerStatus.isRunning),
    };
  }

  private displayState(plannerRunning: boolean): DisplayState {
    return progressDisplayState({
      snapshot: this.snapshot,
      plannerRunning,
      scanStartState: this.scanStartState,
      holdArmed: this.holdUntil !== null,
      previousScannerStatus: this.previousScannerStatus,
      autoScan: this.query.autoScan,
      readonly: this.query.readonly,
    });
  }

  // ---- life --------------------------------------------------------------------

  /** Opens the session: the stream first, then the snapshot. */
  async start(): Promise<void> {
    if (!this.query.sessionId) {
      this.streamStatus.stopped();
      this.afterChange();
      this.emit();
      return;
    }
    this.pending += 1;
    this.emit();
    try {
      if (this.deps.isDesktop()) await this.deps.waitForRuntime();
      if (this.disposed) return;
      this.openStream("connecting");
      await this.firstSnapshotArrives();
    } catch (error) {
      if (this.disposed) return;
      this.fail(error, "读取任务失败，请稍后再试。");
    } finally {
      this.pending -= 1;
      if (!this.disposed) {
        this.afterChange();
        this.emit();
      }
    }
  }

  dispose(): void {
    super.dispose();
    this.firstSnapshot?.settle();
    this.closeStream();
    if (this.holdTimer) clearTimeout(this.holdTimer);
    if (this.ticker) clearInterval(this.ticker);
  }

  // ---- the first snapshot ------------------------------------------------------

  /**
   * A large session's snapshot is costly to build, and the stream sends one
   * as its first event: the page asks for it by GET only when the stream
   * fails before that event, or has neither opened nor sent it within
   * SNAPSHOT_FALLBACK_MS (an open stream is building it). Resolves with
   * whichever comes first; rejects when the GET fails and the stream has
   * not answered either.
   */
  private firstSnapshotArrives(): Promise<void> {
    this.firstSnapshot?.settle();
    return new Promise<void>((resolve, reject) => {
      let asked = false;
      const timer = setTimeout(() => {
        if (!this.streamOpened) wait.fallback();
      }, SNAPSHOT_FALLBACK_MS);
      const wait = {
        settle: (error?: unknown) => {
          if (this.firstSnapshot !== wait) return;
          this.firstSnapshot = null;
          clearTimeout(timer);
          if (error === undefined) resolve();
          else reject(error);
        },
        fallback: () => {
          const id = this.query.sessionId;
          if (asked || this.firstSnapshot !== wait || !id) return;
          asked = true;
          const seen = this.streamSnapshots;
          this.deps.api.getSession(id).then(
            (reply) => {
              if (this.firstSnapshot !== wait || this.disposed) return;
              if (reply?.session_snapshot && this.streamSnapshots === seen) this.setSnapshot(reply.session_snapshot);
              wait.settle();
            },
            (error) => wait.settle(error),
          );
        },
      };
      this.firstSnapshot = wait;
    });
  }

  // ---- the event stream --------------------------------------------------------

  private closeStream(): void {
    this.stream?.close();
    this.stream = null;
    this.streamStatus.closed();
    this.reopener.cancel();
  }

  private openStream(initial: StreamStatus): void {
    this.closeStream();
    this.streamOpened = false;
    this.streamStatus.opened(initial);
    this.connect();
    this.emit();
  }

  private connect(): void {
    const sessionId = this.query.sessionId;
    if (!sessionId || this.disposed) return;
    const handle = this.deps.openStream({
      baseUrl: this.deps.baseUrl(),
      sessionId,
      accessToken: this.deps.token(),
      onEvent: (payload) => {
        if (this.stream === handle) this.handleEvent(payload as Event);
      },
      onError: (event) => {
        if (this.stream === handle) this.handleStreamError(event);
      },
      onOpen: () => {
        if (this.stream !== handle) return;
        this.streamOpened = true;
        // The service answered: a large session's first snapshot may take
        // longer than the offline delay to build, and that is no outage.
        this.streamStatus.answered();
      },
    });
    this.stream = handle;
  }

  private handleStreamError(event: globalThis.Event | undefined): void {
    this.streamStatus.failed();
    this.streamOpened = false;
    this.firstSnapshot?.fallback();
    this.reopener.failed(event);
    this.emit();
  }

  /** The "重新连接" action: a new stream, and with it the snapshot again. */
  async retryStream(): Promise<void> {
    const sessionId = this.query.sessionId;
    if (!sessionId) return;
    if (this.deps.isDesktop()) await this.deps.waitForRuntime();
    if (this.disposed) return;
    this.openStream("connecting");
    try {
      await this.firstSnapshotArrives();
      this.afterChange();
      this.emit();
    } catch (error) {
      this.fail(error, "重新连接后仍无法同步当前任务。");
      this.emit();
    }
  }

  // ---- events ------------------------------------------------------------------

  private handleEvent(event: Event): void {
    if (!event || typeof event !== "object") throw new Error("event is not an object");
    // 1. a sign of life
    this.streamStatus.eventArrived();

    const type = typeof event.event_type === "string" ? event.event_type : "";
    const eventSnapshot =
      event.session_snapshot && typeof event.session_snapshot === "object" ? event.session_snapshot : null;
    if (eventSnapshot) {
      this.streamSnapshots += 1;
      this.firstSnapshot?.settle();
    }
    const progress = plannerProgressOf(eventSnapshot);
    const running = progress.status === "running";
    const streamingReply = running && progress.phase === "streaming_reply";
    const phase: "scan" | "plan" = type.startsWith("scan.") ? "scan" : "plan";
    if (running && phase === "plan") this.awaitingPlanReply = true;

    if (type === "scan.action" || type === "plan.action" || type === "scan.ai_typing" || type === "plan.ai_typing") {
      this.handleRunEvent(type, phase, event, eventSnapshot);
      this.afterChange();
      this.emit();
      return;
    }

    if (type === "scan.started") {
      this.runtime = {
        phase: "scan",
        mode: "waiting",
        label: "初始化扫描会话",
        detail: "正在连接后端并准备文件索引...",
      };
    }
    // 6. the snapshot of any other event stands
    if (eventSnapshot) {
      this.setSnapshot(eventSnapshot);
      if (eventSnapshot.stage !== "interrupted" && type !== "session.error") this.clearError();
    }
    // 7.
    if (type === "session.error" || type === "session.interrupted") {
      this.runtime = null;
      const lastError = this.snapshot?.last_error;
      if (lastError) {
        this.chatError = describeSessionError(lastError);
        this.chatErrorCode = null;
      } else if (type === "session.error") {
        this.chatError = "会话处理失败";
        this.chatErrorCode = null;
      }
    } else if (type === "scan.completed") {
      if (this.runtime?.phase === "scan") this.runtime = null;
    } else if (type === "plan.updated") {
      if (this.runtime?.phase === "plan") this.runtime = null;
    } else {
      this.clearError();
    }
    // 8.
    if (!streamingReply) {
      if (
        type === "plan.updated" &&
        this.awaitingPlanReply &&
        !hasVisibleAssistantMessage(eventSnapshot ?? this.snapshot)
      ) {
        if (!this.draft.trim()) this.draft = PLAN_FALLBACK_TEXT;
      } else {
        this.draft = "";
      }
    }
    // 9.
    if (type === "plan.updated" || type === "session.error" || type === "session.interrupted")
      this.awaitingPlanReply = false;
    this.afterChange();
    this.emit();
  }

  /**
   * Tool actions and streamed text. An event of a run that has already
   * finished (it arrives late, or says so in its own snapshot) changes
   * nothing that would show the page as busy again.
   */
  private handleRunEvent(
    type: string,
    phase: "scan" | "plan",
    event: Event,
    eventSnapshot: SessionSnapshot | null,
  ): void {
    const live = phase === "plan" ? this.planRunIsLive(eventSnapshot) : this.scanRunIsLive();
    const typing = type.endsWith(".ai_typing");
    if (typing) {
      if (eventSnapshot && this.differsInSubstance(eventSnapshot)) this.setSnapshot(eventSnapshot);
    } else if (eventSnapshot) {
      this.setSnapshot(eventSnapshot);
    }
    if (!live) return;
    if (phase === "plan") this.awaitingPlanReply = true;
    if (typing) {
      this.runtime =
        phase === "scan"
          ? { phase: "scan", mode: "streaming", label: "正在输出扫描结果", detail: "正在整理结果" }
          : { phase: "plan", mode: "streaming", label: "正在生成整理建议", detail: "内容会持续更新到对话区" };
      if (phase === "plan" && typeof event.content === "string") this.draft += event.content;
      return;
    }
    const next = runtimeOfAction(phase, event.action);
    if (next) this.runtime = next;
  }

  private planRunIsLive(eventSnapshot: SessionSnapshot | null): boolean {
    if (eventSnapshot) return plannerProgressOf(eventSnapshot).status === "running";
    return this.awaitingPlanReply || plannerProgressOf(this.snapshot).status === "running";
  }

  private scanRunIsLive(): boolean {
    const d = describeStage(this.snapshot?.stage);
    return !this.snapshot || d.isScanning || d.isDraftLike;
  }

  private differsInSubstance(next: SessionSnapshot): boolean {
    const current = this.snapshot;
    if (!current) return true;
    const a = plannerProgressOf(current);
    const b = plannerProgressOf(next);
    return (
      current.stage !== next.stage ||
      a.status !== b.status ||
      a.phase !== b.phase ||
      a.attempt !== b.attempt ||
      (current.messages?.length ?? 0) !== (next.messages?.length ?? 0)
    );
  }

  // ---- snapshot changes ----------------------------------------------------------

  private setSnapshot(next: SessionSnapshot): void {
    const before = this.snapshot?.stage;
    this.previousScannerStatus = scannerViewOf(this.snapshot).status;
    // A new execution or rollback changes the journal: the one held is read again (the page stays, it no longer reloads).
    if (this.snapshot && journalKeyOf(this.snapshot) !== journalKeyOf(next)) {
      this.journal = null;
      this.journalError = null;
    }
    this.snapshot = next;
    if (before !== next.stage) this.dropStaleRuntime();
    this.onSnapshot();
  }

  private dropStaleRuntime(): void {
    const stage = this.snapshot?.stage ?? "idle";
    if (this.runtime?.phase === "scan" && stage !== "scanning") this.runtime = null;
    if (this.runtime?.phase === "plan" && stage !== "planning" && stage !== "ready_for_precheck") this.runtime = null;
  }

  private onSnapshot(): void {
    const snapshot = this.snapshot;
    const sessionId = this.query.sessionId;
    if (!snapshot || !sessionId) return;
    this.keepCanonicalAddress(snapshot, sessionId);
    this.notifyRunEnds(snapshot, sessionId);
  }

  private keepCanonicalAddress(snapshot: SessionSnapshot, sessionId: string): void {
    if (this.leaving) return;
    const target = workspaceUrlForSnapshot(snapshot, { dir: this.query.dir, readonly: this.query.readonly });
    const stage = snapshot.stage;
    if (this.query.readonly || stage === "abandoned" || stage === "completed" || isRolledBack(snapshot))
      clearActiveRouteForSession(sessionId);
    else if (getActiveRoute() !== target) setActiveRoute(target);
    if (target.startsWith(`/workspace/${this.query.view}`)) {
      this.redirectTarget = null;
    } else if (target !== this.redirectTarget) {
      this.redirectTarget = target;
      this.deps.replaceLocation(target);
    }
  }

  /** Whether the page's view is the one the session's stage calls for. */
  isSwitching(): WorkspaceView | null {
    if (!this.snapshot) return null;
    const view = workspaceViewForSnapshot(this.snapshot);
    return view === this.query.view ? null : view;
  }

  private notifyRunEnds(snapshot: SessionSnapshot, sessionId: string): void {
    const planner = buildPlannerStatus(snapshot, this.clock);
    const scanning = snapshot.stage === "scanning";
    const startedAt = plannerProgressOf(snapshot).started_at ?? null;
    const t = this.tracking;
    if (t.initialised) {
      if (t.wasScanning && !scanning && !planner.isRunning && !this.leaving) {
        const scanner = scannerViewOf(snapshot);
        const total = scanner.totalCount;
        const counted = total > 0 ? `已读取 ${scanner.processedCount || total}/${total} 项。` : "已完成目录读取。";
        this.deps.notify(
          "Quorvane 方案已准备好",
          `${counted}可以回到工作台查看整理建议。`,
          `quorvane-scan-${sessionId}`,
        );
      }
      if (t.wasPlanning && !planner.isRunning && t.lastPlanStartedAt && !t.wasScanning) {
        const stats = snapshot.plan_snapshot?.stats ?? {};
        const unresolved = stats.unresolved_count ?? 0;
        const body =
          unresolved > 0
            ? `方案已更新，仍有 ${unresolved} 项需要确认。`
            : `方案已更新，已规划 ${stats.move_count ?? 0} 项，可以进行移动风险检查。`;
        this.deps.notify("Quorvane 方案已更新", body, `quorvane-plan-${sessionId}-${t.lastPlanStartedAt}`);
      }
    }
    this.tracking = {
      initialised: true,
      wasScanning: scanning,
      wasPlanning: planner.isRunning,
      lastPlanStartedAt: startedAt,
    };
  }

  /** Work that follows any change: stored context, the scan-start state, the automatic scan, the clock. */
  private afterChange(): void {
    if (this.disposed || this.gone) return;
    this.keepStoredContext();
    this.updateScanStart();
    this.maybeAutoScan();
    this.keepTicker();
  }

  private keepStoredContext(): void {
    const sessionId = this.query.sessionId;
    const stage = this.snapshot?.stage ?? "idle";
    const settled = stage === "abandoned" || stage === "completed" || isRolledBack(this.snapshot);
    const routeKey = `${sessionId}|${this.query.readonly}|${this.query.view}|${settled}`;
    if (routeKey !== this.lastRouteKey) {
      this.lastRouteKey = routeKey;
      if (sessionId && !this.query.readonly && !settled) {
        const query = new URLSearchParams(this.deps.search());
        query.delete("auto_scan");
        const rest = query.toString();
        setActiveRoute(`/workspace/${this.query.view}${rest ? `?${rest}` : ""}`);
      } else if (sessionId) {
        clearActiveRouteForSession(sessionId);
      }
    }
    const targetDir = this.snapshot?.target_dir ?? "";
    const title = this.snapshot?.session_title ?? "";
    const headerKey = JSON.stringify([targetDir, title, this.query.dir, sessionId, stage, settled]);
    if (headerKey !== this.lastHeaderKey) {
      this.lastHeaderKey = headerKey;
      const context: Record<string, unknown> = {
        dirName: title || displayNameOfPath(targetDir || this.query.dir, "当前任务"),
        stage: sessionStageLabel(this.snapshot),
        hasTargetPath: !!(targetDir || this.query.dir),
      };
      if (sessionId) context.sessionId = sessionId;
      writeStoredContext(WORKSPACE_CONTEXT_KEY, context);
    }
  }

  private updateScanStart(): void {
    const planner = buildPlannerStatus(this.snapshot, this.clock);
    const stage = this.snapshot?.stage ?? "idle";
    if (SETTLED_STAGES.includes(stage)) {
      this.scanStartState = "idle";
      this.disarmHold();
      return;
    }
    if (stage === "scanning" && this.previousStage !== "scanning") this.armHold();
    let display = this.displayState(planner.isRunning);
    if (display.scanDoneWithoutPlan && this.previousScannerStatus === "running" && !this.heldAfterScan) {
      this.heldAfterScan = true;
      this.armHold();
      display = this.displayState(planner.isRunning);
    }
    this.previousStage = stage;
    this.scanStartState = nextScanStartState(this.scanStartState, this.snapshot, planner.isRunning, display);
    this.settleHold(display.showProgress);
  }

  private previousStage: string | null = null;
  private heldAfterScan = false;

  private armHold(): void {
    this.holdUntil = this.deps.now() + SCAN_HOLD_MS;
    if (this.holdTimer) clearTimeout(this.holdTimer);
    this.holdTimer = null;
  }

  private disarmHold(): void {
    this.holdUntil = null;
    if (this.holdTimer) clearTimeout(this.holdTimer);
    this.holdTimer = null;
  }

  private settleHold(showProgress: boolean): void {
    if (this.holdUntil === null) return;
    const left = this.holdUntil - this.deps.now();
    if (!showProgress || left <= 0) {
      this.disarmHold();
      return;
    }
    if (this.holdTimer) return;
    this.holdTimer = setTimeout(() => {
      this.holdTimer = null;
      this.holdUntil = null;
      this.afterChange();
      this.emit();
    }, left);
  }

  private maybeAutoScan(): void {
    if (this.autoScanDone || !this.query.autoScan || this.query.readonly || !this.snapshot || this.pending > 0) return;
    if (!describeStage(this.snapshot.stage).isDraftLike) return;
    this.autoScanDone = true;
    void this.startScan();
  }

  private keepTicker(): void {
    const planner = buildPlannerStatus(this.snapshot, this.clock);
    const wanted = planner.isRunning && !!planner.startedAt;
    if (wanted && !this.ticker) {
      this.ticker = setInterval(() => {
        this.clock = this.deps.now();
        this.emit();
      }, 1000);
    } else if (!wanted && this.ticker) {
      clearInterval(this.ticker);
      this.ticker = null;
    }
    this.clock = this.deps.now();
  }

  // ---- operations ----------------------------------------------------------------

  private clearError(): void {
    this.chatError = null;
    this.chatErrorCode = null;
  }

  private clearChatState(): void {
    this.draft = "";
    this.runtime = null;
    this.clearError();
  }

  private fail(error: unknown, fallback: string, describe: Describe = toUserMessage): void {
    this.chatError = describe(error, fallback);
    this.chatErrorCode = errorCodeOf(error);
    if (this.chatErrorCode === "SESSION_NOT_FOUND") {
      this.gone = true;
      clearActiveRoute();
      this.deps.goHome();
    }
  }

  /**
   * One operation: `before` runs first, the call replaces the snapshot with
   * its reply's, `failed` undoes what `before` did. Resolves with the reply,
   * or null when there is no session or the call failed.
   *
   * The reply's snapshot stands only when the stream delivered none while
   * the call ran: the service builds it at some point of the call, so a
   * stream snapshot that came meanwhile may be newer (a scan's reply can
   * arrive after the plan it led to), and the stream brings the call's own
   * change as well. `describe` words the failure.
   */
  private async run<T extends { session_snapshot?: unknown }>(
    fallback: string,
    call: (id: string) => Promise<T>,
    before?: () => void,
    failed?: (error: unknown) => void,
    describe?: Describe,
  ): Promise<T | null> {
    const id = this.query.sessionId;
    if (!id) return null;
    before?.();
    this.pending += 1;
    this.emit();
    const seen = this.streamSnapshots;
    try {
      const reply = await call(id);
      if (this.disposed) return null;
      if (reply?.session_snapshot && typeof reply.session_snapshot === "object" && this.streamSnapshots === seen)
        this.setSnapshot(reply.session_snapshot as SessionSnapshot);
      return reply;
    } catch (error) {
      if (this.disposed) return null;
      failed?.(error);
      this.fail(error, fallback, describe);
      return null;
    } finally {
      this.pending -= 1;
      if (!this.disposed) {
        this.afterChange();
        this.emit();
      }
    }
  }

  async sendMessage(text: string): Promise<boolean> {
    const previous = this.snapshot;
    let optimistic: SessionSnapshot | null = null;
    const reply = await this.run(
      "发送调整意见失败，请重试。",
      (id) => this.deps.api.sendMessage(id, text),
      () => {
        if (this.snapshot) {
          const suffix = Array.from({ length: 6 }, () => Math.floor(this.deps.random() * 36).toString(36)).join("");
          const message: ChatMessage = { id: `user-${this.deps.now()}-${suffix}`, role: "user", content: text };
          optimistic = { ...this.snapshot, messages: [...(this.snapshot.messages ?? []), message] };
          this.snapshot = optimistic;
        }
        this.clearError();
        this.draft = "";
        this.awaitingPlanReply = true;
        this.runtime = {
          phase: "plan",
          mode: "waiting",
          label: "正在整理新的调整意见",
          detail: "正在结合目录状态与最新要求更新方案",
        };
      },
      (error) => {
        this.runtime = null;
        this.awaitingPlanReply = false;
        // A failed turn is recorded without an event: the snapshot its refusal
        // carries is the session as the turn left it (the message kept, the run over).
        const refused = snapshotOfRefusal(error);
        if (refused) this.setSnapshot(refused);
        // Else only the message is taken back: a snapshot the stream brought meanwhile stays.
        else if (this.snapshot === optimistic) this.snapshot = previous;
      },
    );
    if (reply) this.draft = "";
    return reply !== null;
  }

  /** The start-scan action of every view: permission, the hold, then the scan. */
  async startScan(): Promise<void> {
    this.deps.requestPermission();
    this.armHold();
    await this.scan();
  }

  async scan(): Promise<void> {
    await this.run(
      "启动扫描失败，请重试。",
      (id) => this.deps.api.scanSession(id),
      () => {
        this.clearChatState();
        this.runtime = {
          phase: "scan",
          mode: "waiting",
          label: "正在建立扫描任务",
          detail: "正在读取目录结构并建立文件索引",
        };
      },
      () => {
        this.runtime = null;
      },
    );
  }

  async refreshPlan(): Promise<void> {
    await this.run(
      "刷新当前任务失败，请重试。",
      (id) => this.deps.api.refreshSession(id),
      () => {
        this.clearChatState();
        this.awaitingPlanReply = true;
      },
    );
  }

  async confirmTargetDirectories(dirs: string[]): Promise<void> {
    const reply = await this.run(
      "确认目标目录失败，请重试。",
      (id) => this.deps.api.confirmTargetDirectories(id, { selected_target_dirs: dirs }),
      () => {
        this.clearError();
        this.draft = "";
        this.awaitingPlanReply = true;
        this.runtime = {
          phase: "plan",
          mode: "waiting",
          label: "正在确认目标目录",
          detail: "系统会按显式目标目录配置扫描剩余待整理项",
        };
      },
      () => {
        this.runtime = null;
      },
    );
    if (reply) this.draft = "";
  }

  private simple(fallback: string, call: (id: string) => Promise<{ session_snapshot?: unknown }>) {
    return this.run(fallback, call, () => this.clearError());
  }

  async runPrecheck(): Promise<void> {
    await this.simple("执行检查失败，请重试。", (id) => this.deps.api.runPrecheck(id));
  }

  async applyTargetConflictSuggestions(): Promise<void> {
    await this.simple("应用冲突建议失败，请重试。", (id) => this.deps.api.applyTargetConflictSuggestions(id));
  }

  async returnToPlanning(): Promise<void> {
    await this.simple("返回方案调整阶段失败，请重试。", (id) => this.deps.api.returnToPlanning(id));
  }

  async updateItem(change: UpdateItemRequest): Promise<boolean> {
    return (await this.simple("更新条目去向失败，请重试。", (id) => this.deps.api.updateItem(id, change))) !== null;
  }

  async restoreAiSuggestion(itemId: string): Promise<void> {
    await this.simple("恢复 AI 建议失败，请重试。", (id) => this.deps.api.restoreAiSuggestion(id, itemId));
  }

  async execute(): Promise<boolean> {
    const reply = await this.run(
      "执行整理失败，请重试。",
      (id) => this.deps.api.execute(id, true),
      () => {
        this.clearError();
        this.draft = "";
      },
    );
    return reply !== null;
  }

  async prepareRollback(): Promise<RollbackPreview | null> {
    const reply = await this.run(
      "回退预检失败，请重试。",
      (id) => this.deps.api.rollback(id, false),
      () => this.clearError(),
      undefined,
      rollbackErrorMessage,
    );
    if (!reply) return null;
    const preview = (reply as { rollback_precheck?: RollbackPreview }).rollback_precheck;
    if (!preview) {
      this.chatError = "回退预检没有返回可确认的信息，请重试。";
      this.emit();
      return null;
    }
    return preview;
  }

  async confirmRollback(): Promise<boolean> {
    const reply = await this.run(
      "执行回退失败，请重试。",
      (id) => this.deps.api.rollback(id, true),
      () => {
        this.clearError();
        this.draft = "";
      },
      undefined,
      rollbackErrorMessage,
    );
    return reply !== null;
  }

  async cleanupEmptyDirs(): Promise<void> {
    await this.simple("清理空目录失败，请重试。", (id) => this.deps.api.cleanupEmptyDirs(id));
  }

  async abandonSession(): Promise<boolean> {
    const id = this.query.sessionId;
    if (!id) return true;
    this.pending += 1;
    this.leaving = true;
    this.emit();
    try {
      await this.deps.api.abandonSession(id);
      this.clearChatState();
      return true;
    } catch (error) {
      this.leaving = false;
      this.fail(error, "结束当前任务失败，请重试。");
      return false;
    } finally {
      this.pending -= 1;
      this.emit();
    }
  }

  async openExplorer(path: string): Promise<void> {
    if (!this.query.sessionId) return;
    try {
      await this.deps.api.openDir(path);
    } catch {
      this.chatError = openFolderFailureText(path);
      this.emit();
    }
  }

  async loadJournal(): Promise<void> {
    const id = this.query.sessionId;
    if (!id) return;
    this.journalLoading = true;
    this.journalError = null;
    const asked = this.snapshot && journalKeyOf(this.snapshot);
    this.emit();
    try {
      const journal = await this.deps.api.getJournal(id);
      // read before the execution or rollback the snapshot now shows: the page asks again
      if (!this.disposed && (this.snapshot && journalKeyOf(this.snapshot)) === asked) this.journal = journal;
    } catch (error) {
      this.journalError = toUserMessage(error, "读取执行记录失败。");
    } finally {
      this.journalLoading = false;
      this.emit();
    }
  }

  /** Sending a message or bringing the chat forward ends the scan-start wait. */
  markScanStartDone(): void {
    if (this.scanStartState === "done") return;
    this.scanStartState = "done";
    this.emit();
  }
}
