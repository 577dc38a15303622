// The scan progress display's data: the scanner view of a snapshot, the
// wording, counts and steps of the display, and the state that decides
// whether the display is shown at all (the scan-start hold keeps it on for a
// moment after a scan ends, while the service starts the first plan).

import { toSlashes, withoutLeadingSeparators, withoutTrailingSeparators } from "../../lib/path-text";
import type { ScanProgressItem, ScannerProgress, SessionSnapshot } from "../../lib/api-types";
import { NATURAL_NAME_ORDER } from "../../lib/labels";
import { describeStage } from "../../lib/workspace-routes";

export type ScanStartState = "idle" | "pending" | "done";
export type ProgressPhase = "discovering" | "analyzing" | "planning" | "stranded" | "ready";
export type StepState = "pending" | "active" | "done" | "aborted";

export interface ScannerView {
  status: string;
  processedCount: number;
  totalCount: number;
  currentItem: string | null;
  recentItems: ScanProgressItem[];
  batchCount: number;
  completedBatches: number;
  message: string | null;
  isRetrying: boolean;
  retryKind: string | null;
  aiThinking: boolean;
}

const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const str = (value: unknown) => (typeof value === "string" ? value : null);

export function scannerViewOf(snapshot: Partial<SessionSnapshot> | null | undefined): ScannerView {
  const p = (snapshot?.scanner_progress ?? {}) as ScannerProgress;
  return {
    status: str(p.status) ?? "idle",
    processedCount: num(p.processed_count),
    totalCount: num(p.total_count),
    currentItem: str(p.current_item),
    recentItems: Array.isArray(p.recent_analysis_items) ? p.recent_analysis_items : [],
    batchCount: num(p.batch_count),
    completedBatches: num(p.completed_batches),
    message: str(p.message),
    isRetrying: p.is_retrying === true,
    retryKind: str(p.retry_kind),
    aiThinking: p.ai_thinking === true,
  };
}

export const progressPercentOf = (view: ScannerView) =>
  view.totalCount > 0 ? (view.processedCount / view.totalCount) * 100 : 0;

export function hasPlanResult(snapshot: Partial<SessionSnapshot> | null | undefined): boolean {
  if (!snapshot) return false;
  const stats = snapshot.plan_snapshot?.stats ?? {};
  return (
    (snapshot.assistant_message !== undefined && snapshot.assistant_message !== null) ||
    (stats.move_count ?? 0) > 0 ||
    (stats.unresolved_count ?? 0) > 0 ||
    (stats.directory_count ?? 0) > 0
  );
}

export interface DisplayInputs {
  snapshot: Partial<SessionSnapshot> | null;
  plannerRunning: boolean;
  scanStartState: ScanStartState;
  holdArmed: boolean;
  previousScannerStatus: string | null;
  autoScan: boolean;
  readonly: boolean;
}

export interface DisplayState {
  hasPlanResult: boolean;
  firstPlanPending: boolean;
  scanDoneWithoutPlan: boolean;
  holdingForPlan: boolean;
  stranded: boolean;
  waitingForPlan: boolean;
  progressPending: boolean;
  progressPhase: ProgressPhase;
  autoScanRequested: boolean;
  showProgress: boolean;
}

export function progressDisplayState(inputs: DisplayInputs): DisplayState {
  const { snapshot, plannerRunning, scanStartState } = inputs;
  const d = describeStage(snapshot?.stage);
  const scanner = scannerViewOf(snapshot);
  const planResult = hasPlanResult(snapshot);
  const planningStage = d.stage === "planning" || d.stage === "ready_for_precheck";
  const noAssistant = snapshot?.assistant_message === undefined || snapshot?.assistant_message === null;
  const firstPlanPending =
    planningStage &&
    plannerRunning &&
    scanner.status !== "idle" &&
    scanner.totalCount > 0 &&
    noAssistant &&
    (snapshot?.plan_snapshot?.stats?.move_count ?? 0) === 0;
  const scanDoneWithoutPlan =
    planningStage && scanner.status === "completed" && scanner.totalCount > 0 && !plannerRunning && !planResult;
  const holdingForPlan = scanDoneWithoutPlan && (inputs.holdArmed || inputs.previousScannerStatus === "running");
  const stranded = scanDoneWithoutPlan && !holdingForPlan;
  const waitingForPlan =
    planningStage &&
    !planResult &&
    !stranded &&
    scanner.totalCount > 0 &&
    scanner.status !== "idle" &&
    scanStartState !== "done";
  const settled = ["stale", "interrupted", "abandoned", "completed", "ready_to_execute"].includes(d.stage);
  const progressPending = !settled && !stranded && (scanStartState === "pending" || firstPlanPending || waitingForPlan);
  let progressPhase: ProgressPhase;
  if (stranded) progressPhase = "stranded";
  else if (
    holdingForPlan ||
    firstPlanPending ||
    (planningStage && plannerRunning && scanner.status === "completed" && !planResult)
  ) {
    progressPhase = "planning";
  } else if (d.isScanning) progressPhase = scanner.totalCount <= 0 ? "discovering" : "analyzing";
  else if (planResult) progressPhase = "ready";
  else progressPhase = "analyzing";
  const autoScanRequested = inputs.autoScan && !inputs.readonly && (!snapshot || d.isDraftLike);
  const showProgress =
    !d.isRecovery && !d.isInactive && (d.isScanning || progressPending || holdingForPlan || autoScanRequested);
  return {
    hasPlanResult: planResult,
    firstPlanPending,
    scanDoneWithoutPlan,
    holdingForPlan,
    stranded,
    waitingForPlan,
    progressPending,
    progressPhase,
    autoScanRequested,
    showProgress,
  };
}

/** The next scan-start state after a change of the stage, the scanner view or the plan. */
export function nextScanStartState(
  current: ScanStartState,
  snapshot: Partial<SessionSnapshot> | null,
  plannerRunning: boolean,
  display: DisplayState,
): ScanStartState {
  const stage = describeStage(snapshot?.stage).stage;
  if (["stale", "interrupted", "abandoned", "completed", "ready_to_execute"].includes(stage)) return "idle";
  const planningStage = stage === "planning" || stage === "ready_for_precheck";
  if (planningStage && plannerRunning) return current;
  const scanner = scannerViewOf(snapshot);
  if (
    (stage === "scanning" && scanner.totalCount > 0 && !display.hasPlanResult) ||
    display.waitingForPlan ||
    display.firstPlanPending
  ) {
    return "pending";
  }
  if (current === "pending" && (display.stranded || (planningStage && !plannerRunning && display.hasPlanResult)))
    return "done";
  return current;
}

// ---- the display's wording -------------------------------------------------------

export interface ProgressStep {
  id: "discover" | "analyze" | "summarize";
  title: string;
  detail: string;
  state: StepState;
}

export interface ProgressModel {
  phase: ProgressPhase;
  eyebrow: string;
  title: string;
  description: string;
  backendMessage: string | null;
  stageLabel: string;
  totalCount: number;
  processedCount: number;
  progressPercent: number;
  progressText: string | null;
  batchDetail: string | null;
  countLabel: string;
  currentItem: string | null;
  /** The left card's heading: the current item, else what the display's own title says. */
  currentHeading: string;
  /** "已发现文件": how many items the scan found (the analysed share is the count label's). */
  discoveredLabel: string;
  recentCompletedItems: ScanProgressItem[];
  recentObservedItems: ScanProgressItem[];
  scanLogItems: ScanProgressItem[];
  steps: ProgressStep[];
}

const HIDDEN_CURRENT_ITEMS = new Set(["当前目录", "正在准备扫描任务", "正在等待模型响应", "正在读取目录..."]);
// The service's wait text names the batch last started; batches run side by side, so
// "批次 3/3" can stand at 0 %. The display counts finished batches itself (batchDetail).
const BATCH_WAIT_MESSAGE = /^正在分析批次 \d+\/\d+$/;
const PENDING_MARKS = ["准备分析", "等待分配", "等待分析", "排队等待", "提取语义特征"];

export function isCompletedItem(item: ScanProgressItem): boolean {
  const text = `${item.suggested_purpose ?? ""}\n${item.summary ?? ""}`;
  return !PENDING_MARKS.some((mark) => text.includes(mark));
}

function wording(
  phase: ProgressPhase,
  flags: { apiRetry: boolean; retrying: boolean; completed: boolean; thinking: boolean },
  total: number,
  processed: number,
  batches: number,
  doneBatches: number,
): [string, string, string, string] {
  if (phase === "planning")
    return [
      "生成方案中",
      "正在生成第一版整理方案",
      "目录读取和内容分析已经完成，Quorvane 正在整理可执行建议。",
      "生成方案",
    ];
  if (phase === "stranded")
    return [
      "需要处理",
      "目录读取已完成",
      "自动方案没有继续生成，可以补充一句整理要求继续规划，或重新扫描。",
      "等待指令",
    ];
  if (flags.apiRetry)
    return [
      "模型服务重试中",
      "模型服务暂时没有响应",
      "目录读取没有丢失，Quorvane 正在重试模型请求；如果连续失败，会自动结束并显示错误。",
      "等待模型",
    ];
  if (flags.retrying)
    return [
      "自动校验中",
      "正在补齐少量未完成结果",
      "系统发现个别结果需要重新确认，正在自动处理，不需要重新开始。",
      "自动重试",
    ];
  if (flags.completed)
    return ["扫描完成", "目录读取已完成", "目录分析已经完成，正在汇总结果并准备进入整理方案。", "准备进入方案"];
  if (phase === "discovering" || total <= 0)
    return ["扫描进行中", "正在读取目录结构", "系统先梳理目录范围，再把需要分析的项目加入队列。", "读取目录"];
  if (processed <= 0) {
    return [
      flags.thinking ? "等待首批结果" : "扫描进行中",
      "正在建立第一批分析结果",
      flags.thinking
        ? "目录结构已读取，正在等待模型返回第一批分析结果。"
        : "目录结构已读取，系统正在分配首批分析任务。",
      batches > 0 ? "建立分析批次" : "开始内容分析",
    ];
  }
  if (batches > 0 && doneBatches < batches) {
    return [
      "内容分析中",
      "正在分析文件内容",
      `系统正在并行处理第 ${Math.min(doneBatches + 1, batches)} / ${batches} 批结果。`,
      "并行分析",
    ];
  }
  if (total > 0 && processed >= total)
    return ["准备生成方案", "正在汇总扫描结果", "主要分析已经完成，正在整理输出并准备生成整理方案。", "汇总结果"];
  return ["内容分析中", "正在分析文件内容", "Quorvane 会持续读取、归纳，并在完成后生成整理建议。", "分析内容"];
}

export function buildProgressModel(view: ScannerView, phase: ProgressPhase = "analyzing"): ProgressModel {
  const total = Math.max(0, view.totalCount);
  const processed = Math.max(0, view.processedCount);
  const batches = Math.max(0, view.batchCount);
  const doneBatches = Math.max(0, view.completedBatches);
  const status = (view.status ?? "").trim().toLowerCase() || "running";
  const message = view.message?.trim() ?? "";
  const backendMessage = message && !BATCH_WAIT_MESSAGE.test(message) ? message : null;
  const current = view.currentItem?.trim() ?? "";
  const currentItem =
    !current || HIDDEN_CURRENT_ITEMS.has(current) || current.startsWith("已启动 ") || current.startsWith("第 ")
      ? null
      : current;
  const retrying = view.isRetrying;
  const flags = {
    retrying,
    apiRetry: retrying && view.retryKind === "api",
    thinking: view.aiThinking,
    completed: status === "completed",
  };
  const failed = status === "failed" || status === "interrupted" || status === "cancelled";

  const seen = new Set<string>();
  const observed: ScanProgressItem[] = [];
  for (let i = view.recentItems.length - 1; i >= 0 && observed.length < 8; i--) {
    const item = view.recentItems[i];
    const key =
      (typeof item?.item_id === "string" ? item.item_id.trim() : "") ||
      (typeof item?.display_name === "string" ? item.display_name.trim() : "");
    if (!key || seen.has(key)) continue;
    seen.add(key);
    observed.push(item);
  }
  const completedItems = observed.filter(isCompletedItem).slice(0, 8);
  const [eyebrow, title, description, stageLabel] = wording(phase, flags, total, processed, batches, doneBatches);
  const shown = Math.min(processed, total);
  const progressText = total <= 0 || processed <= 0 ? null : `${flags.completed ? "" : "约 "}${shown} / ${total}`;
  const countLabel = total > 0 ? `${shown} / ${total} 项` : "正在统计项目";
  const batchDetail = batches > 0 ? `${Math.min(doneBatches, batches)} 个批次已完成，最多会并行处理多个批次` : null;
  const percent = Math.min(100, Math.max(0, Math.round(progressPercentOf(view))));
  const planned = phase === "planning" || phase === "ready";

  const discover: StepState =
    phase === "discovering"
      ? "active"
      : total > 0 || flags.completed || planned
        ? "done"
        : failed
          ? "aborted"
          : "active";
  const analyze: StepState =
    planned || flags.completed ? "done" : failed && total > 0 ? "aborted" : total > 0 ? "active" : "pending";
  const summarize: StepState =
    phase === "planning"
      ? "active"
      : phase === "ready"
        ? "done"
        : phase === "stranded"
          ? "aborted"
          : flags.completed
            ? "done"
            : retrying
              ? "active"
              : "pending";
  const summarizeDetail =
    phase === "planning"
      ? "正在根据扫描结果生成整理建议"
      : phase === "stranded"
        ? "需要继续规划或重新扫描"
        : flags.completed
          ? "扫描分析完成，正在切换到方案视图"
          : retrying
            ? "正在自动重试未完成的部分"
            : "分析完成后会自动显示整理方案";

  return {
    phase,
    eyebrow,
    title,
    description,
    backendMessage,
    stageLabel,
    totalCount: total,
    processedCount: processed,
    progressPercent: percent,
    progressText,
    batchDetail,
    countLabel,
    currentItem,
    recentCompletedItems: completedItems,
    recentObservedItems: observed,
    currentHeading: currentItem ?? (total > 0 ? title : "正在准备读取目录"),
    discoveredLabel: total > 0 ? `${total} 项` : "正在统计项目",
    scanLogItems: [...(completedItems.length > 0 ? completedItems : observed)].sort((a, b) =>
      NATURAL_NAME_ORDER.compare(a.display_name ?? "", b.display_name ?? ""),
    ),
    steps: [
      {
        id: "discover",
        title: "读取目录结构",
        detail: total > 0 ? `已发现 ${total} 个待分析项目` : "正在确认目录范围",
        state: discover,
      },
      {
        id: "analyze",
        title: "分析项目内容",
        detail:
          progressText ??
          (currentItem ? `当前处理：${currentItem}` : flags.thinking ? "正在等待分析结果返回" : "准备开始分析"),
        state: analyze,
      },
      { id: "summarize", title: retrying ? "校验少量结果" : "生成整理方案", detail: summarizeDetail, state: summarize },
    ],
  };
}

/** The options of the scope selection: slashes normalised, empties and repeats dropped. */
export function scopeOptionsOf(options: unknown[] | undefined): string[] {
  const out: string[] = [];
  for (const option of options ?? []) {
    if (typeof option !== "string") continue;
    const value = withoutLeadingSeparators(withoutTrailingSeparators(toSlashes(option.trim()))).trim();
    if (value && !out.includes(value)) out.push(value);
  }
  return out;
}
