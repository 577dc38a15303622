// What the workspace derives from a session snapshot for the chat column:
// the visible conversation, the planner's status with its clock, and the
// composer's busy line. Pure functions; the controller calls them on every
// change.

import { lastPathPart } from "../../lib/path-text";
import type { ChatMessage, PlannerProgress, SessionSnapshot } from "../../lib/api-types";

export interface RuntimeStatus {
  phase: "scan" | "plan";
  mode: "waiting" | "tool" | "streaming";
  label: string;
  detail: string | null;
}

export interface PlannerStatus {
  status: string;
  phase: string | null;
  label: string;
  detail: string | null;
  attempt: number;
  elapsedLabel: string | null;
  reassureText: string | null;
  preservingPreviousPlan: boolean;
  isRunning: boolean;
  startedAt: string | null;
}

export const PLAN_FALLBACK_TEXT = "我已经更新了整理计划，请您查看。";
const HIDDEN_REQUEST_PREFIXES = [
  "请基于上述的目录扫描结果和整理规则，为我生成整理计划。简要聊聊你为何这样计划，以及你对此目录的理解和分析。",
  // The opening request as this service words it (organizer_prompt.cpp).
  "请根据以上扫描结果和规则生成整理方案",
];

export const collapseSpace = (text: unknown): string =>
  typeof text === "string" ? text.replace(/\s+/g, " ").trim() : "";
const textOf = (value: unknown): string => (typeof value === "string" ? value : "");

/** The planner progress of a snapshot laid over the idle defaults. */
export function plannerProgressOf(snapshot: Partial<SessionSnapshot> | null | undefined): PlannerProgress {
  const given = (snapshot?.planner_progress ?? {}) as Partial<PlannerProgress>;
  const attempt = typeof given.attempt === "number" && Number.isFinite(given.attempt) ? given.attempt : 1;
  return {
    status: "idle",
    phase: null,
    message: "",
    detail: null,
    started_at: null,
    updated_at: null,
    last_completed_at: null,
    ...given,
    attempt: Math.max(1, attempt || 1),
    preserving_previous_plan: Boolean(given.preserving_previous_plan),
  } as PlannerProgress;
}

function isHiddenPlanningRequest(message: ChatMessage): boolean {
  if (textOf(message.role).trim() !== "user") return false;
  const content = textOf(message.content).trim();
  if (HIDDEN_REQUEST_PREFIXES.some((prefix) => content.startsWith(prefix))) return true;
  return (
    content.includes("请基于上述") &&
    content.includes("目录扫描结果") &&
    content.includes("整理规则") &&
    (content.includes("生成整理计划") || content.includes("生成整理建议")) &&
    content.includes("Markdown")
  );
}

export function isVisibleMessage(message: ChatMessage | null | undefined): message is ChatMessage {
  if (!message || typeof message !== "object") return false;
  const visibility = typeof message.visibility === "string" ? message.visibility.trim() : "public";
  const role = textOf(message.role).trim();
  if (visibility === "internal" || (role !== "assistant" && role !== "user")) return false;
  if (!textOf(message.content).trim()) return false;
  return !isHiddenPlanningRequest(message);
}

function planHasContent(snapshot: Partial<SessionSnapshot>): boolean {
  const plan = snapshot.plan_snapshot;
  if (!plan) return false;
  const stats = plan.stats ?? {};
  return (
    (plan.items?.length ?? 0) > 0 ||
    (plan.groups?.length ?? 0) > 0 ||
    (plan.target_slots?.length ?? 0) > 0 ||
    (stats.move_count ?? 0) > 0 ||
    (stats.unresolved_count ?? 0) > 0
  );
}

/** The snapshot's messages with the assistant message merged in, visible ones only. */
function mergedVisibleMessages(snapshot: Partial<SessionSnapshot>): ChatMessage[] {
  const messages = Array.isArray(snapshot.messages) ? [...snapshot.messages] : [];
  const assistant = snapshot.assistant_message;
  if (assistant && typeof assistant === "object") {
    let at = messages.findIndex((m) => m?.id !== undefined && m.id === assistant.id);
    if (at < 0) at = messages.findIndex((m) => m?.role === "assistant" && m.content === assistant.content);
    if (at >= 0) messages[at] = assistant;
    else messages.push(assistant);
  }
  const visible: ChatMessage[] = [];
  for (const message of messages) {
    if (!isVisibleMessage(message)) continue;
    const last = visible[visible.length - 1];
    if (
      last &&
      last.role === "assistant" &&
      message.role === "assistant" &&
      collapseSpace(last.content) === collapseSpace(message.content)
    ) {
      visible[visible.length - 1] = message;
    } else {
      visible.push(message);
    }
  }
  return visible;
}

export function hasVisibleAssistantMessage(snapshot: Partial<SessionSnapshot> | null | undefined): boolean {
  return !!snapshot && mergedVisibleMessages(snapshot).some((m) => m.role === "assistant");
}

export function buildChatMessages(snapshot: Partial<SessionSnapshot> | null, draft: string): ChatMessage[] {
  if (!snapshot) return [];
  const visible = mergedVisibleMessages(snapshot);
  const stage = snapshot.stage ?? "";
  if (
    !draft.trim() &&
    planHasContent(snapshot) &&
    !visible.some((m) => m.role === "assistant") &&
    (stage === "planning" || stage === "ready_for_precheck" || stage === "ready_to_execute")
  ) {
    visible.push({ id: "local-plan-fallback", role: "assistant", content: PLAN_FALLBACK_TEXT });
  }
  return visible;
}

export function elapsedLabelOf(seconds: number): string {
  return seconds < 60 ? `已耗时 ${seconds} 秒` : `已耗时 ${Math.floor(seconds / 60)} 分 ${seconds % 60} 秒`;
}

export function buildPlannerStatus(snapshot: Partial<SessionSnapshot> | null, now: number): PlannerStatus {
  const stage = snapshot?.stage;
  const planning = stage === "planning" || stage === "ready_for_precheck";
  const progress = plannerProgressOf(planning ? snapshot : null);
  const isRunning = progress.status === "running";
  let elapsedLabel: string | null = null;
  let reassureText: string | null = null;
  if (isRunning && progress.started_at) {
    const started = Date.parse(progress.started_at);
    if (!Number.isNaN(started)) {
      const seconds = Math.max(0, Math.floor((now - started) / 1000));
      elapsedLabel = elapsedLabelOf(seconds);
      if (seconds >= 30) reassureText = "系统仍在处理中，请不要重复提交";
    }
  }
  return {
    status: progress.status || "idle",
    phase: progress.phase ?? null,
    label: progress.message ?? "",
    detail: progress.detail ?? null,
    attempt: progress.attempt,
    elapsedLabel,
    reassureText,
    preservingPreviousPlan: progress.preserving_previous_plan,
    isRunning,
    startedAt: progress.started_at ?? null,
  };
}

export function buildComposerStatus(
  planner: PlannerStatus,
  runtime: RuntimeStatus | null,
  loading: boolean,
  composerMode: string,
): RuntimeStatus | null {
  if (planner.isRunning && composerMode === "editable") {
    const detail = [planner.detail, planner.elapsedLabel].filter((part): part is string => !!part).join(" · ");
    return {
      phase: "plan",
      mode: planner.phase === "streaming_reply" ? "streaming" : "waiting",
      label: planner.label,
      detail: detail || null,
    };
  }
  if (runtime?.phase === "plan") return runtime;
  if (loading && composerMode === "editable") {
    return { phase: "plan", mode: "waiting", label: "正在处理当前调整", detail: "完成后会自动恢复输入" };
  }
  return null;
}

/** The last part of a path for a status line: none for blanks, "当前目录" for ".". */
export function shortNameOf(value: unknown): string | null {
  if (typeof value !== "string" || !value.trim()) return null;
  if (value.trim() === ".") return "当前目录";
  return lastPathPart(value) || null;
}

/** What a tool action of the scan or the planner says about the model's work; null changes nothing. */
export function runtimeOfAction(phase: "scan" | "plan", action: unknown): RuntimeStatus | null {
  if (!action || typeof action !== "object") return null;
  const record = action as { name?: unknown; args?: unknown; message?: unknown };
  const args = (record.args && typeof record.args === "object" ? record.args : {}) as Record<string, unknown>;
  if (record.name === "read_local_file") {
    return {
      phase,
      mode: "tool",
      label: phase === "scan" ? "正在读取文件内容" : "正在补充文件证据",
      detail: shortNameOf(args.filename) ?? "正在读取文件内容",
    };
  }
  if (record.name === "list_local_files") {
    return {
      phase,
      mode: "tool",
      label: phase === "scan" ? "正在读取目录结构" : "正在检查目录上下文",
      detail: shortNameOf(args.directory) ?? "当前目录",
    };
  }
  if (typeof record.message === "string" && record.message) {
    const file = shortNameOf(args.filename);
    const detail =
      phase === "scan" ? (file ? `正在处理 ${file}` : "正在处理文件，请稍候") : "正在整理目录结构与最新要求";
    return { phase, mode: "waiting", label: record.message, detail };
  }
  return null;
}
