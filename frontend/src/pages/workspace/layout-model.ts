// The workspace's arrangement rules: the stored split width and its drag
// bounds, the status banner's notice, default text and steps, what the main
// area shows, and when the chat column folds away by itself.

import { splitAtSeparators } from "../../lib/path-text";
import type { JournalSummary, SessionSnapshot } from "../../lib/api-types";
import { describeSessionError } from "../../lib/errors";
import { describeStage, isRolledBack, sessionStageLabel } from "../../lib/workspace-routes";
import { movesToRun, rollbackHeadline } from "./review/review-model";
import type { StreamStatus } from "../../lib/stream-status";
import type { DisplayState, ProgressPhase, ScanStartState } from "./progress-model";

export const SIDEBAR_WIDTH_KEY = "workspace_sidebar_width";
export const DEFAULT_SIDEBAR_WIDTH = 50;
const NARROW_BELOW_PX = 1100;
/** A window narrower than NARROW_BELOW_PX. */
export const NARROW_QUERY = `not all and (min-width: ${NARROW_BELOW_PX}px)`;

/** The stored width when it is a number strictly between 32 and 72, else the default. */
export function parseSidebarWidth(stored: string | null): number {
  if (stored === null || !stored.trim()) return DEFAULT_SIDEBAR_WIDTH;
  const value = Number(stored.trim());
  return Number.isFinite(value) && value > 32 && value < 72 ? value : DEFAULT_SIDEBAR_WIDTH;
}

/** The chat column's width in percent for a pointer `x` px from the container's left edge; null when W ≤ 0. */
export function dragPercent(x: number, containerWidth: number): number | null {
  const w = containerWidth;
  if (w <= 0) return null;
  const lower = Math.max(380, 0.2 * w);
  const upper = Math.max(lower, Math.min(w - 420, 0.7 * w));
  return (Math.min(upper, Math.max(lower, x)) / w) * 100;
}

// ---- the banner ----------------------------------------------------------------------

export type BannerTone = "danger" | "warning" | "info";
export type BannerActionId = "retry" | "scan" | "exit" | "precheck";
export interface BannerAction {
  label: string;
  action: BannerActionId;
}
export interface BannerNotice {
  tone: BannerTone;
  title: string;
  description: string;
  primary?: BannerAction;
  secondary?: BannerAction;
}
export type StepId = "scan" | "plan" | "precheck" | "execute";
export interface BannerStep {
  id: StepId;
  label: string;
  state: "pending" | "active" | "done" | "blocked";
}
export interface Banner extends BannerNotice {
  stageLabel: string;
  steps: BannerStep[];
  isNotice: boolean;
}

export interface BannerInputs {
  snapshot: Partial<SessionSnapshot> | null;
  streamStatus: StreamStatus;
  readonly: boolean;
  canRunPrecheck: boolean;
  plannerRunning: boolean;
  display: DisplayState;
  /** The execution journal once loaded: a rollback's restored count is read from it. */
  journal?: JournalSummary | null;
}

export const scanFoundNothing = (snapshot: Partial<SessionSnapshot> | null) =>
  snapshot?.stage === "completed" &&
  (snapshot.integrity_flags as { empty_scan_result?: unknown } | undefined)?.empty_scan_result === true;

export function bannerNotice(i: BannerInputs): BannerNotice | null {
  const d = describeStage(i.snapshot?.stage);
  const rescan: BannerAction = { label: "重新扫描", action: "scan" };
  const end: BannerAction = { label: "结束本次任务", action: "exit" };
  if (i.streamStatus === "offline") {
    return {
      tone: "warning",
      title: "实时连接已断开",
      description: d.isCompleted
        ? "页面会保留已经收到的记录和结果。你可以先查看右侧结果，或重新连接获取最新状态。"
        : "页面仍可查看已经收到的内容。重新连接后，会继续接收当前任务的更新。",
      primary: { label: "重新连接", action: "retry" },
    };
  }
  if (isRolledBack(i.snapshot)) {
    // A finished undo, not a warning: its result and counts, and the rescan as the way on.
    const report = i.snapshot!.rollback_report!;
    const headline = rollbackHeadline(report, i.journal ?? null);
    return {
      tone: report.failure_count > 0 ? "warning" : "info",
      title: headline.title,
      description: headline.text,
      primary: i.readonly ? undefined : rescan,
    };
  }
  if (i.readonly && !d.isCompleted) {
    return {
      tone: "warning",
      title: "当前只能查看",
      description: "这里保留之前的方案和记录，不能修改或执行。如需继续整理，请返回首页重新打开任务。",
    };
  }
  if (i.canRunPrecheck || d.isReadyToExecute) return null;
  if (i.display.stranded) {
    return {
      tone: "warning",
      title: "目录读取已完成",
      description: "自动方案没有继续生成。可以在下方发送一句整理要求继续规划，或重新扫描。",
      primary: rescan,
    };
  }
  if (d.isStale)
    return {
      tone: "warning",
      title: "目录内容已变化",
      description: "当前方案可能不再准确。建议重新扫描后再继续整理。",
      primary: rescan,
      secondary: end,
    };
  if (d.isInterrupted) {
    const lastError = i.snapshot?.last_error;
    return {
      tone: "danger",
      title: "任务已中断",
      description: lastError ? describeSessionError(lastError) : "建议重新扫描一次，确认目录状态后再继续。",
      primary: rescan,
      secondary: end,
    };
  }
  if (d.isCompleted && scanFoundNothing(i.snapshot)) {
    return i.readonly
      ? {
          tone: "info",
          title: "这是之前的空任务记录",
          description: "这次任务没有发现需要整理的内容，记录会保留为只读。",
        }
      : {
          tone: "info",
          title: "当前目录为空",
          description: "这次任务没有发现需要整理的内容。你可以返回首页，或在目录更新后重新扫描并重建方案。",
        };
  }
  if (d.isCompleted) {
    return i.readonly
      ? {
          tone: "info",
          title: "这是之前的整理结果",
          description: "左侧保留了当时的记录，输入已关闭；右侧可以继续查看这次整理结果。",
        }
      : {
          tone: "info",
          title: "整理完成",
          description: "左侧保留本轮记录供回看，输入已关闭；请在右侧查看结果、失败项和待确认区。",
        };
  }
  return null;
}

/** The moves that will run, those into the review area among them, and the moves the precheck skips. */
function reviewMoves(snapshot: Partial<SessionSnapshot> | null): [number, number, number] {
  const summary = snapshot?.precheck_summary ?? null;
  const moves = movesToRun(summary);
  const review = moves.filter((m) =>
    splitAtSeparators(m.target ?? "").some((part) => part.toLowerCase() === "review"),
  ).length;
  return [moves.length, review, (summary?.move_preview ?? []).length - moves.length];
}

function defaultDescription(i: BannerInputs): string {
  const d = describeStage(i.snapshot?.stage);
  const phase = i.display.progressPhase;
  if (i.readonly && !d.isCompleted) return "当前只能查看记录；如需继续整理，请返回首页重新打开任务。";
  if (d.isDraftLike) return "下一步先读取目录，确认这次要整理的项目。";
  if (d.isScanning) return "正在只读分析文件。文件较多时可能需要几分钟，可以先最小化，完成后会通知你。";
  if (d.isTargetSelection) return "先选择可归入的目标目录，剩余项目会作为本次待整理对象。";
  if (d.stage === "planning") {
    if (i.display.stranded) return "目录读取已完成，但自动方案没有继续生成。可以发送一句整理要求继续规划，或重新扫描。";
    if (phase === "planning") return "目录读取已完成，正在生成第一版整理方案；文件较多时可以先最小化等待通知。";
    if (i.plannerRunning) return "正在按你的要求更新方案；文件较多时可以先最小化等待通知。";
    return "可以继续调整要求，确认后再做移动前检查。";
  }
  if (d.stage === "ready_for_precheck")
    return i.canRunPrecheck ? "方案已就绪，建议先做一次移动前安全检查。" : "方案还在更新，完成后即可检查。";
  if (d.isReadyToExecute) {
    const [moves, review, skipped] = reviewMoves(i.snapshot);
    return `安全检查通过，待移动 ${moves} 项${review > 0 ? `，其中 ${review} 项会留在待确认区` : ""}${skipped > 0 ? `，另有 ${skipped} 项将跳过（留在原地）` : ""}。`;
  }
  if (d.isExecuting) return "正在移动文件，请稍后...";
  if (d.isCompleted)
    return scanFoundNothing(i.snapshot)
      ? "当前目录为空，本次没有需要整理的内容。"
      : "整理已完成。你可以查看结果、处理失败项或清理空目录。";
  if (d.isStale || d.isInterrupted) return "建议先重新扫描，确认目录状态后再继续整理。";
  return "当前任务正在推进。";
}

export function bannerSteps(stage: string | undefined, phase: ProgressPhase, rolledBack = false): BannerStep[] {
  if (rolledBack) {
    // every step was taken before the undo: none of them is blocked
    return STEPS.map(([id, label]) => ({ id, label, state: "done" }));
  }
  const d = describeStage(stage);
  const s = d.stage;
  const recovery = d.isRecovery;
  const scan = d.isDraftLike
    ? "pending"
    : d.isScanning || phase === "discovering" || phase === "analyzing"
      ? "active"
      : recovery
        ? "blocked"
        : "done";
  const plan =
    phase === "planning" || s === "planning"
      ? "active"
      : ["ready_for_precheck", "ready_to_execute", "executing", "completed"].includes(s)
        ? "done"
        : phase === "stranded" || recovery
          ? "blocked"
          : "pending";
  const precheck = ["ready_to_execute", "executing", "completed"].includes(s)
    ? "done"
    : s === "ready_for_precheck"
      ? "active"
      : recovery
        ? "blocked"
        : "pending";
  const execute = s === "completed" ? "done" : s === "executing" ? "active" : recovery ? "blocked" : "pending";
  const states: BannerStep["state"][] = [scan, plan, precheck, execute];
  return STEPS.map(([id, label], index) => ({ id, label, state: states[index] }));
}

const STEPS: [StepId, string][] = [
  ["scan", "读取目录"],
  ["plan", "生成方案"],
  ["precheck", "安全检查"],
  ["execute", "执行整理"],
];

export function buildBanner(i: BannerInputs): Banner {
  const d = describeStage(i.snapshot?.stage);
  const steps = bannerSteps(i.snapshot?.stage, i.display.progressPhase, isRolledBack(i.snapshot));
  const label = sessionStageLabel(i.snapshot);
  const notice = bannerNotice(i);
  if (notice) return { ...notice, stageLabel: label, steps, isNotice: true };
  const title = d.isDraftLike
    ? "等待开始读取目录"
    : d.isReadyToExecute
      ? "安全检查已通过"
      : d.isExecuting
        ? "正在执行整理"
        : d.isCompleted
          ? scanFoundNothing(i.snapshot)
            ? "本次没有需要整理的内容"
            : "整理已完成"
          : i.canRunPrecheck
            ? "方案已准备好检查"
            : d.isPlanningConversation
              ? "可以继续调整方案"
              : label;
  const primary: BannerAction | undefined =
    d.isDraftLike && !i.readonly
      ? { label: "开始读取目录", action: "scan" }
      : i.canRunPrecheck && !i.readonly
        ? { label: "检查移动风险", action: "precheck" }
        : undefined;
  return {
    tone: d.isReadyToExecute ? "warning" : "info",
    title,
    description: defaultDescription(i),
    primary,
    stageLabel: label,
    steps,
    isNotice: false,
  };
}

// ---- the main area -------------------------------------------------------------------

export type MainArea =
  | "scope"
  | "waiting_scan"
  | "opening_recovery"
  | "plan_ready"
  | "progress"
  | "progress_planning"
  | "execution"
  | "empty_folder"
  | "result"
  | "review"
  | "start_scan"
  | "interrupted_scan"
  | "plan";

export function chooseMainArea(
  view: string,
  snapshot: Partial<SessionSnapshot> | null,
  display: DisplayState,
  hasPlanContent: boolean,
): MainArea {
  const d = describeStage(snapshot?.stage);
  if (view === "progress") {
    if (d.isTargetSelection) return "scope";
    if (d.isDraftLike) return "waiting_scan";
    if (d.isRecovery || d.isInactive) return "opening_recovery";
    if (d.isCompleted || d.isReadyToExecute || display.hasPlanResult) return "plan_ready";
    return "progress";
  }
  if (view === "plan" && d.isPlanningConversation && !hasPlanContent) return "progress_planning";
  if (display.showProgress) return "progress";
  if (d.isExecuting || d.isRollingBack) return "execution";
  if (d.isCompleted || snapshot?.rollback_report)
    return scanFoundNothing(snapshot) && !snapshot?.rollback_report ? "empty_folder" : "result";
  if (d.isReadyToExecute) return "review";
  if (d.isDraftLike && !display.autoScanRequested) return "start_scan";
  if (d.isTargetSelection) return "scope";
  const during = (snapshot?.integrity_flags as { interrupted_during?: unknown } | undefined)?.interrupted_during;
  if (d.isInterrupted && typeof during === "string" && during.trim().toLowerCase() === "scanning")
    return "interrupted_scan";
  return "plan";
}

/** Whether the chat column folds (true), unfolds (false) or stays as it is (null) on the plan view. */
export function autoCollapse(
  stage: string | undefined,
  display: DisplayState,
  scanStartState: ScanStartState,
  plannerRunning: boolean,
): boolean | null {
  const d = describeStage(stage);
  const planning = d.stage === "planning" || d.stage === "ready_for_precheck";
  if (d.isScanning || d.isReadyToExecute || d.isCompleted) return true;
  if (planning && (display.progressPending || scanStartState === "pending" || !display.hasPlanResult)) return true;
  if (d.isDraftLike || d.isTargetSelection || d.isRecovery || display.stranded) return false;
  if (planning && scanStartState === "done" && display.hasPlanResult && !plannerRunning && !display.progressPending)
    return false;
  return null;
}
