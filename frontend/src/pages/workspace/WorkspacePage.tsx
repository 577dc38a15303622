// The workspace page of one organising session: it reads the query, wires
// the session controller, and arranges the chat and preview columns, the
// status banner, the error strip, the main area and the way out.

import {
  Component,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ErrorInfo,
  type ReactNode,
} from "react";
import {
  AlertTriangle,
  Check,
  ChevronsLeft,
  ChevronsRight,
  CircleDot,
  Loader2,
  LogOut,
  ScanSearch,
  TriangleAlert,
} from "lucide-react";
import { useApiClient } from "../../lib/api-context";
import { openSessionEventStream } from "../../lib/event-stream";
import { clearActiveRoute, clearActiveRouteForSession } from "../../lib/header-context";
import { isDesktopApp } from "../../lib/host-commands";
import { useMediaQuery } from "../../lib/media-query";
import { getApiBaseUrl, getApiToken, resolveRuntimeConfig } from "../../lib/runtime";
import { useOwnStore, useStoreState } from "../../lib/store";
import { hasPlanContent, type WorkspaceView } from "../../lib/workspace-routes";
import { useRouter } from "../../router";
import { ChatPanel } from "./ChatPanel";
import { EarlyStreamContext } from "./early-stream";
import {
  autoCollapse,
  buildBanner,
  chooseMainArea,
  DEFAULT_SIDEBAR_WIDTH,
  dragPercent,
  NARROW_QUERY,
  parseSidebarWidth,
  SIDEBAR_WIDTH_KEY,
  type Banner,
  type BannerActionId,
} from "./layout-model";
import { notifyWhenAway, requestNotificationPermission } from "./notifications";
import { KeptReviewContext, KeptReviewItems } from "./kept-review";
import { canRunPrecheck, indexPlan, withAccepted } from "./plan-model";
import { PlanView } from "./PlanView";
import { scannerViewOf } from "./progress-model";
import { ReviewArea, takeFocusRequest } from "./ReviewArea";
import { ScanProgress, ScopeSelection } from "./ScanProgress";
import { WorkspaceSessionController, type WorkspaceState } from "./session-controller";
import { ConfirmDialog } from "../../components/Dialog";
import "./workspace.css";

const SWITCH_TITLES: Partial<Record<WorkspaceView, string>> = {
  review: "正在打开安全检查",
  plan: "正在返回方案工作区",
  result: "正在打开整理结果",
  recovery: "正在打开恢复入口",
};

class Boundary extends Component<{ title?: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, _info: ErrorInfo) {
    console.error("Uncaught error:", error);
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="ws-boundary" role="alert">
        <strong>{this.props.title ?? "这里出了点问题"}</strong>
        <p>这一块暂时没有正常显示出来。你可以先试试重新加载。</p>
        <button type="button" className="qv-button" onClick={() => this.setState({ failed: false })}>
          重新加载
        </button>
      </div>
    );
  }
}

interface WorkspaceQueryInput {
  sessionId: string | null;
  view: WorkspaceView;
  dir: string | null;
  readonly: boolean;
  autoScan: boolean;
}

function queryOf(view: WorkspaceView, search: string): WorkspaceQueryInput {
  const q = new URLSearchParams(search);
  return {
    sessionId: q.get("session_id") || null,
    view,
    dir: q.get("dir"),
    readonly: q.get("readonly") === "1",
    autoScan: q.get("auto_scan") === "1",
  };
}

/**
 * One controller per session id (so a second mount gets a fresh one). A
 * change of view keeps it, with its stream and the session it holds: the
 * stage's own view is reached in place, not by a reload.
 */
function useController(
  query: WorkspaceQueryInput,
  navigate: (url: string) => void,
  replace: (url: string) => void,
): WorkspaceSessionController | null {
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  const replaceRef = useRef(replace);
  replaceRef.current = replace;
  const queryRef = useRef(query);
  queryRef.current = query;
  const early = useContext(EarlyStreamContext);
  const api = useApiClient();
  const controller = useOwnStore(() => {
    const made = new WorkspaceSessionController(queryRef.current, {
      api,
      openStream: (options) => early?.take(options) ?? openSessionEventStream(options),
      baseUrl: getApiBaseUrl,
      token: getApiToken,
      isDesktop: isDesktopApp,
      waitForRuntime: () => resolveRuntimeConfig(),
      notify: (title, body, tag) =>
        void notifyWhenAway(title, body, tag).catch((error) => console.warn("notification failed", error)),
      requestPermission: () => void requestNotificationPermission(),
      replaceLocation: (url) => replaceRef.current(url),
      goHome: () => navigateRef.current("/"),
      search: () => window.location.search,
      now: Date.now,
      random: Math.random,
    });
    void made.start();
    return made;
  }, [query.sessionId, query.readonly, early, api]);
  useLayoutEffect(() => {
    controller?.follow(query);
  }, [controller, query]);
  return controller;
}

function useTextConfigured(): boolean {
  const client = useApiClient();
  const [configured, setConfigured] = useState(true);
  useEffect(() => {
    let live = true;
    client
      .getSettings()
      .then((reply) => {
        if (live) setConfigured(!reply?.status || reply.status.text_configured === true);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [client]);
  return configured;
}

/** The page's store of kept review items; a workspace rendered without one keeps its own. */
function useKeptReviewItems(): KeptReviewItems {
  const [own] = useState(() => new KeptReviewItems());
  return useContext(KeptReviewContext) ?? own;
}

function StepIcon({ state }: { state: string }) {
  if (state === "done") return <Check size={12} aria-hidden />;
  if (state === "active") return <Loader2 size={12} className="spin" aria-hidden />;
  if (state === "blocked") return <TriangleAlert size={12} aria-hidden />;
  return <CircleDot size={12} aria-hidden />;
}

function StatusBanner({
  banner,
  narrow,
  onAction,
  noticeOnly = false,
}: {
  banner: Banner;
  narrow: boolean;
  onAction: (a: BannerActionId) => void;
  noticeOnly?: boolean;
}) {
  if (noticeOnly && !banner.isNotice) return null;
  return (
    <div className={`ws-banner tone-${banner.tone}`} data-testid="status-banner">
      <div className="ws-banner-main">
        <div className="ws-banner-text">
          <div className="ws-banner-title">
            <span className="qv-chip">{banner.stageLabel}</span>
            <strong>{banner.title}</strong>
          </div>
          <p>{banner.description}</p>
        </div>
        <div className="ws-banner-actions">
          {banner.secondary && (
            <button type="button" className="qv-button" onClick={() => onAction(banner.secondary!.action)}>
              {banner.secondary.label}
            </button>
          )}
          {banner.primary && (
            <button type="button" className="qv-button is-primary" onClick={() => onAction(banner.primary!.action)}>
              {banner.primary.label}
            </button>
          )}
        </div>
      </div>
      {!narrow && !noticeOnly && (
        <ol className="ws-steps">
          {banner.steps.map((step, index) => (
            <li key={step.id} className={`is-${step.state}`}>
              {index > 0 && (
                <span className="ws-step-arrow" aria-hidden>
                  →
                </span>
              )}
              <span className="ws-step">
                <StepIcon state={step.state} />
                {step.label}
              </span>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

function ErrorStrip({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div className="ws-error" role="alert" data-testid="error-strip">
      <AlertTriangle size={15} aria-hidden />
      <strong>操作失败</strong>
      <span>{text}</span>
    </div>
  );
}

function EmptyState({ title, text, action }: { title: string; text: string; action?: ReactNode }) {
  return (
    <div className="ws-empty">
      <ScanSearch size={36} aria-hidden />
      <h2>{title}</h2>
      <p>{text}</p>
      {action}
    </div>
  );
}

export function WorkspacePage({ view }: { view: WorkspaceView }) {
  const { search, navigate, replace } = useRouter();
  const query = useMemo(() => queryOf(view, search), [view, search]);
  const controller = useController(query, navigate, replace);
  if (!controller || controller.getState().sessionId !== query.sessionId) return null;
  return (
    <WorkspaceFrame
      key={`${query.sessionId}|${view}`}
      view={view}
      query={query}
      controller={controller}
      navigate={navigate}
    />
  );
}

function WorkspaceFrame({
  view,
  query,
  controller,
  navigate,
}: {
  view: WorkspaceView;
  query: WorkspaceQueryInput;
  controller: WorkspaceSessionController;
  navigate: (url: string) => void;
}) {
  const state = useStoreState(controller);
  const textConfigured = useTextConfigured();
  const narrow = useMediaQuery(NARROW_QUERY);
  const readonly = query.readonly;
  const snapshot = state.snapshot;
  const keptStore = useKeptReviewItems();
  const sessionId = query.sessionId;
  const accepted = useSyncExternalStore(keptStore.subscribe, () => keptStore.of(sessionId));
  const onAccepted = useCallback(
    (change: (now: ReadonlySet<string>) => ReadonlySet<string>) =>
      keptStore.set(sessionId, change(keptStore.of(sessionId))),
    [keptStore, sessionId],
  );
  const [focusRequest] = useState(() => {
    const request = view === "plan" ? takeFocusRequest() : null;
    return request ? { token: 1, itemIds: request.itemIds, filter: request.filter } : null;
  });
  const [input, setInput] = useState("");
  const [exitOpen, setExitOpen] = useState(false);
  const [sidebar, setSidebar] = useState(DEFAULT_SIDEBAR_WIDTH);
  const [widthReady, setWidthReady] = useState(view !== "plan");
  const [chatFront, setChatFront] = useState(false);
  const [collapsed, setCollapsed] = useState(false);
  const [dragging, setDragging] = useState(false);
  const container = useRef<HTMLDivElement>(null);

  useEffect(() => {
    try {
      setSidebar(parseSidebarWidth(window.localStorage.getItem(SIDEBAR_WIDTH_KEY)));
    } catch {
      // storage unavailable: the default width stays
    }
    setWidthReady(true);
  }, []);
  useEffect(() => {
    if (narrow) setChatFront(false);
  }, [narrow]);

  const incremental = snapshot?.strategy?.organize_mode === "incremental";
  const plan = useMemo(() => indexPlan(snapshot?.plan_snapshot, incremental), [snapshot?.plan_snapshot, incremental]);
  const plannerRunning = state.plannerStatus.isRunning;
  const pendingReview = useMemo(() => withAccepted(plan, accepted).pendingReview.length, [plan, accepted]);
  const canPrecheck = canRunPrecheck(state.stage, plan.data.readiness.can_precheck, plannerRunning, pendingReview);
  const display = state.display;
  const banner = buildBanner({
    snapshot,
    streamStatus: state.streamStatus,
    readonly,
    canRunPrecheck: canPrecheck,
    plannerRunning,
    display,
    journal: state.journal,
  });
  const switching = controller.isSwitching();
  const busy = state.loading || ["scanning", "executing", "rolling_back"].includes(state.stage);

  const leave = useCallback(() => {
    if (query.sessionId) clearActiveRouteForSession(query.sessionId);
    clearActiveRoute();
    setExitOpen(false);
    navigate("/");
  }, [navigate, query.sessionId]);

  const exit = useCallback(() => {
    if (readonly || state.stage === "completed" || snapshot?.rollback_report || state.stage === "stale") leave();
    else setExitOpen(true);
  }, [readonly, state.stage, snapshot, leave]);

  const startScan = useCallback(() => void controller.startScan(), [controller]);
  const onBannerAction = (action: BannerActionId) => {
    if (action === "retry") void controller.retryStream();
    else if (action === "scan") startScan();
    else if (action === "exit") exit();
    else if (action === "precheck") void controller.runPrecheck();
  };

  // The chat folds away by itself on the plan view as the session moves on.
  useEffect(() => {
    if (view !== "plan") return;
    const fold = autoCollapse(snapshot?.stage, display, state.scanStartState, plannerRunning);
    if (fold === true) {
      setCollapsed(true);
      setChatFront(false);
    } else if (fold === false) {
      setCollapsed(false);
    }
  }, [
    view,
    snapshot?.stage,
    display.progressPending,
    display.hasPlanResult,
    display.stranded,
    state.scanStartState,
    plannerRunning,
  ]); // eslint-disable-line react-hooks/exhaustive-deps

  const expandChat = useCallback(() => {
    setCollapsed(false);
    setChatFront(true);
    controller.markScanStartDone();
  }, [controller]);

  useEffect(() => {
    if (view !== "plan") return;
    const onKey = (event: KeyboardEvent) => {
      if (
        !(event.ctrlKey || event.metaKey || event.altKey) ||
        (event.key.toLowerCase() !== "b" && event.code !== "KeyB")
      )
        return;
      event.preventDefault();
      setCollapsed((now) => {
        if (now) {
          setChatFront(true);
          controller.markScanStartDone();
        } else setChatFront(false);
        return !now;
      });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [view, controller]);

  // Dragging the split.
  const widthRef = useRef(sidebar);
  widthRef.current = sidebar;
  useEffect(() => {
    if (!dragging) return;
    const body = document.body;
    body.style.cursor = "col-resize";
    body.style.userSelect = "none";
    const onMove = (event: MouseEvent) => {
      const box = container.current?.getBoundingClientRect();
      if (!box) return;
      const percent = dragPercent(event.clientX - box.left, box.width);
      if (percent !== null) setSidebar(percent);
    };
    const onUp = () => {
      setDragging(false);
      try {
        window.localStorage.setItem(SIDEBAR_WIDTH_KEY, String(widthRef.current));
      } catch {
        // the width only lives for this page then
      }
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
      body.style.cursor = "";
      body.style.userSelect = "";
    };
  }, [dragging]);

  const send = () => {
    if (readonly || !input.trim() || busy || state.isComposerLocked) return;
    void requestNotificationPermission();
    const text = input;
    setInput("");
    controller.markScanStartDone();
    void controller.sendMessage(text);
  };

  const showBanner = !(display.showProgress && state.streamStatus !== "offline");

  const mainArea = () => {
    const area = chooseMainArea(view, snapshot, display, hasPlanContent(snapshot));
    const scanner = scannerViewOf(snapshot);
    const stop = readonly ? undefined : () => controller.abandonSession();
    switch (area) {
      case "scope":
        return (
          <ScopeSelection
            options={snapshot?.incremental_selection?.root_directory_options}
            entries={snapshot?.source_tree_entries ?? []}
            loading={state.loading}
            readonly={readonly}
            onConfirm={(dirs) => {
              void requestNotificationPermission();
              void controller.confirmTargetDirectories(dirs);
            }}
            onExit={exit}
          />
        );
      case "waiting_scan":
        return <EmptyState title="等待读取目录" text="开始后会先只读扫描目录，再生成第一版整理方案。" />;
      case "opening_recovery":
        return <EmptyState title="正在打开恢复页" text="这次任务需要恢复处理，稍后会自动切换到恢复入口。" />;
      case "plan_ready":
        return (
          <div className="ws-ready">
            <Loader2 size={20} className="spin" aria-hidden />
            <h2>方案已准备好</h2>
            <p>正在打开方案工作区...</p>
          </div>
        );
      case "progress":
      case "progress_planning": {
        const phase =
          area === "progress_planning"
            ? "planning"
            : display.progressPhase === "stranded" && view === "progress"
              ? "planning"
              : display.progressPhase;
        return (
          <ScanProgress
            scanner={scanner}
            phase={phase}
            onStop={stop}
            textConfigured={textConfigured}
            onStopped={() => {
              clearActiveRoute();
              navigate("/");
            }}
          />
        );
      }
      case "start_scan":
        return (
          <EmptyState
            title="等待读取待整理目录"
            text="点击下方按钮开始只读分析文件结构，稍后将在此生成智能整理方案。"
            action={
              !readonly && (
                <button type="button" className="qv-button is-primary" onClick={startScan}>
                  开始读取目录
                </button>
              )
            }
          />
        );
      case "plan":
        return (
          <PlanView
            base={plan}
            stage={state.stage}
            busy={busy}
            syncing={plannerRunning}
            preservingPreviousPlan={state.plannerStatus.preservingPreviousPlan}
            runKey={state.plannerStatus.startedAt}
            readonly={readonly}
            precheck={snapshot?.precheck_summary}
            sourceEntries={snapshot?.source_tree_entries}
            sourceOrigins={snapshot?.source_origins}
            incrementalSelection={snapshot?.incremental_selection}
            onPrecheck={() => void controller.runPrecheck()}
            onApplyConflicts={() => void controller.applyTargetConflictSuggestions()}
            onUpdateItem={(change) => (readonly ? Promise.resolve(false) : controller.updateItem(change))}
            onRestoreAi={(id) => void (readonly || controller.restoreAiSuggestion(id))}
            accepted={accepted}
            onAccepted={onAccepted}
            focusRequest={focusRequest}
          />
        );
      default:
        return (
          <ReviewArea
            area={area}
            state={state}
            controller={controller}
            readonly={readonly}
            onExit={exit}
            onStartScan={startScan}
            navigate={navigate}
          />
        );
    }
  };

  if (!widthReady) {
    return (
      <div className="ws ws-placeholder-split">
        <div />
        <div />
      </div>
    );
  }
  if (switching) {
    return (
      <div className="ws ws-switching" data-testid="ws-switching">
        <Loader2 size={22} className="spin" aria-hidden />
        <h2>{SWITCH_TITLES[switching] ?? "正在切换工作区"}</h2>
        <p>正在同步任务阶段，请稍等</p>
      </div>
    );
  }

  const dialog = (
    <ConfirmDialog
      open={exitOpen}
      tone="primary"
      title={state.stage === "completed" ? "结束本次整理？" : "暂存并退出当前任务？"}
      description={
        state.stage === "completed"
          ? "本次整理已顺利执行完毕，进度已安全归档，现在可以安全关闭工作台并返回首页。"
          : "当前的整理进度会自动保存。之后你可以随时从首页恢复并继续这项任务。"
      }
      confirmLabel={state.stage === "completed" ? "结束并返回" : "暂存并退出"}
      cancelLabel="留在工作台"
      busy={state.loading}
      onConfirm={leave}
      onCancel={() => setExitOpen(false)}
    />
  );

  if (view !== "plan") {
    const bannerHere = view === "progress" || view === "review" ? state.streamStatus === "offline" : true;
    return (
      <Boundary title="页面加载出错了">
        <div className="ws ws-single" data-view={view}>
          {bannerHere && showBanner && <StatusBanner banner={banner} narrow={narrow} onAction={onBannerAction} />}
          <ErrorStrip text={state.chatError} />
          <Boundary title="预览区加载失败">
            <div className="ws-main">{mainArea()}</div>
          </Boundary>
          {dialog}
        </div>
      </Boundary>
    );
  }

  const chatShown = !collapsed && (!narrow || chatFront);
  const previewShown = !(narrow && chatFront);
  // "Chat in front" only matters in the narrow layout: side by side, the split's width holds.
  const previewWidth = narrow || collapsed ? 100 : 100 - sidebar;
  const openCount = plan.invalidated.length + plan.unresolved.length + pendingReview;
  const runtime = state.assistantRuntime;

  return (
    <Boundary title="页面加载出错了">
      <div className={`ws ws-split${narrow ? " is-narrow" : ""}`} ref={container} data-view={view}>
        {narrow && (
          <div className="ws-narrow-switch">
            <button
              type="button"
              className="qv-button"
              onClick={() => (chatFront ? setChatFront(false) : expandChat())}
            >
              {chatFront ? "返回预览" : "查看会话"}
            </button>
            <button type="button" className="qv-button" onClick={exit}>
              退出
            </button>
          </div>
        )}
        {chatShown && (
          <aside className="ws-chat" style={{ width: narrow ? "100%" : `${sidebar}%` }} data-testid="chat-column">
            <div className="ws-chat-head">
              <span className={`ws-stage-pill${state.stage === "completed" ? " is-done" : ""}`}>
                <span className="ws-dot" />
                {banner.stageLabel}
              </span>
              {runtime && (
                <span className="ws-runtime" data-testid="runtime-label">
                  <Loader2 size={12} className="spin slow" aria-hidden />
                  {runtime.label}
                </span>
              )}
              {state.streamStatus !== "connected" && (
                <span className={`ws-conn is-${state.streamStatus}`} data-testid="connection-pill">
                  {state.streamStatus === "connecting"
                    ? "连接中"
                    : state.streamStatus === "reconnecting"
                      ? "重连中"
                      : "离线"}
                </span>
              )}
              {!narrow && (
                <div className="ws-chat-tools">
                  <button
                    type="button"
                    className="qv-button is-icon is-small"
                    title="收起聊天区 (Alt+B)"
                    onClick={() => {
                      setCollapsed(true);
                      setChatFront(false);
                    }}
                  >
                    <ChevronsLeft size={15} aria-hidden />
                  </button>
                  <button type="button" className="qv-button" onClick={exit}>
                    <LogOut size={14} aria-hidden />
                    退出
                  </button>
                </div>
              )}
            </div>
            <ChatPanel
              messages={state.chatMessages}
              draft={state.assistantDraft}
              chatError={state.chatError}
              composerMode={readonly ? "hidden" : state.composerMode}
              busy={busy}
              locked={state.isComposerLocked}
              composerStatus={state.composerStatus}
              plannerStatus={state.plannerStatus}
              stage={state.stage}
              input={input}
              onInput={setInput}
              onSend={send}
              onStartScan={startScan}
              openCount={openCount}
              canRunPrecheck={canPrecheck}
              notice={
                narrow && chatFront ? (
                  <StatusBanner banner={banner} narrow onAction={onBannerAction} noticeOnly />
                ) : null
              }
              scanner={scannerViewOf(snapshot)}
              readonly={readonly}
            />
          </aside>
        )}
        {collapsed && !narrow && (
          <div className="ws-rail">
            <button
              type="button"
              className="qv-button is-icon is-small"
              title="展开聊天区 (Alt+B)"
              onClick={expandChat}
            >
              <ChevronsRight size={15} aria-hidden />
            </button>
            <span className="ws-rail-label">会话记录</span>
          </div>
        )}
        {!narrow && !collapsed && (
          <div
            className={`ws-handle${dragging ? " is-dragging" : ""}`}
            title="拖拽调整左右分栏比例，双击恢复默认"
            onMouseDown={(event) => {
              event.preventDefault();
              setDragging(true);
            }}
            onDoubleClick={() => {
              setSidebar(DEFAULT_SIDEBAR_WIDTH);
              try {
                window.localStorage.setItem(SIDEBAR_WIDTH_KEY, String(DEFAULT_SIDEBAR_WIDTH));
              } catch {
                // kept for this page only
              }
            }}
          />
        )}
        {previewShown && (
          <section className="ws-preview" style={{ width: `${previewWidth}%` }}>
            {showBanner && <StatusBanner banner={banner} narrow={narrow} onAction={onBannerAction} />}
            {(collapsed || (narrow && !chatFront)) && <ErrorStrip text={state.chatError} />}
            <Boundary title="预览区加载失败">
              <div className="ws-main">{mainArea()}</div>
            </Boundary>
          </section>
        )}
        {dialog}
      </div>
    </Boundary>
  );
}

export type { WorkspaceState };
