// Stage phases of a session and the workspace view and address that fit it.

import { pageRouteOf } from "../page-routes";
import { historyStatusLabel, stageLabel } from "./labels";

export type WorkspaceView = "progress" | "plan" | "review" | "result" | "recovery";
export type StagePhase =
  "setup" | "analyzing" | "planning" | "reviewing" | "executing" | "completed" | "recovery" | "inactive";
export type ComposerMode = "readonly" | "editable" | "hidden";

export interface StageDescription {
  stage: string;
  phase: StagePhase;
  composerMode: ComposerMode;
  isDraftLike: boolean;
  isTargetSelection: boolean;
  isScanning: boolean;
  isBusyStage: boolean;
  isPlanning: boolean;
  isPlanningConversation: boolean;
  isAwaitingPrecheck: boolean;
  isReadyToExecute: boolean;
  isExecuting: boolean;
  isRollingBack: boolean;
  isCompleted: boolean;
  isStale: boolean;
  isInterrupted: boolean;
  isRecovery: boolean;
  isInactive: boolean;
}

type Flag = Exclude<keyof StageDescription, "stage" | "phase" | "composerMode">;

const STAGES: Record<string, [StagePhase, ComposerMode, Flag[]]> = {
  idle: ["setup", "readonly", ["isDraftLike"]],
  draft: ["setup", "readonly", ["isDraftLike"]],
  selecting_incremental_scope: ["setup", "readonly", ["isTargetSelection"]],
  scanning: ["analyzing", "readonly", ["isScanning", "isBusyStage"]],
  planning: ["planning", "editable", ["isPlanning", "isPlanningConversation"]],
  ready_for_precheck: ["planning", "editable", ["isPlanningConversation", "isAwaitingPrecheck"]],
  ready_to_execute: ["reviewing", "hidden", ["isReadyToExecute"]],
  executing: ["executing", "hidden", ["isExecuting", "isBusyStage"]],
  rolling_back: ["executing", "hidden", ["isRollingBack", "isBusyStage"]],
  completed: ["completed", "hidden", ["isCompleted"]],
  stale: ["recovery", "hidden", ["isStale", "isRecovery"]],
  interrupted: ["recovery", "hidden", ["isInterrupted", "isRecovery"]],
  abandoned: ["inactive", "hidden", ["isInactive"]],
};

const ALL_FLAGS: Flag[] = [
  "isDraftLike",
  "isTargetSelection",
  "isScanning",
  "isBusyStage",
  "isPlanning",
  "isPlanningConversation",
  "isAwaitingPrecheck",
  "isReadyToExecute",
  "isExecuting",
  "isRollingBack",
  "isCompleted",
  "isStale",
  "isInterrupted",
  "isRecovery",
  "isInactive",
];

export function describeStage(stage: string | null | undefined): StageDescription {
  const key = stage || "idle";
  const [phase, composerMode, flags]: [StagePhase, ComposerMode, Flag[]] = Object.hasOwn(STAGES, key)
    ? STAGES[key]
    : ["inactive", "hidden", []];
  const description = { stage: key, phase, composerMode } as StageDescription;
  for (const flag of ALL_FLAGS) description[flag] = flags.includes(flag);
  return description;
}

export interface SnapshotLike {
  session_id?: string;
  stage?: string;
  target_dir?: string;
  assistant_message?: unknown;
  plan_snapshot?: {
    stats?: { move_count?: number; unresolved_count?: number };
    readiness?: { can_precheck?: boolean };
  } | null;
}

/**
 * A session whose execution was rolled back. Its stage stays "stale" until a
 * rescan, yet nothing is left to carry on: the pages show it as a finished undo.
 */
export function isRolledBack(snapshot: { stage?: string; rollback_report?: unknown } | null | undefined): boolean {
  return (
    snapshot?.stage === "stale" && typeof snapshot.rollback_report === "object" && snapshot.rollback_report !== null
  );
}

/** The stage's label, except that a finished undo reads as the history's "已回退" (or its partial form). */
export function sessionStageLabel(
  snapshot: { stage?: string; rollback_report?: { failure_count?: number } | null } | null | undefined,
): string {
  if (!isRolledBack(snapshot)) return stageLabel(snapshot?.stage ?? "idle");
  return historyStatusLabel(
    (snapshot!.rollback_report!.failure_count ?? 0) > 0 ? "rollback_partial_failure" : "rolled_back",
  );
}

export function hasPlanContent(snapshot: SnapshotLike | null | undefined): boolean {
  const plan = snapshot?.plan_snapshot;
  if (!snapshot || !plan) return false;
  return (
    (snapshot.assistant_message !== undefined && snapshot.assistant_message !== null) ||
    (plan.stats?.move_count ?? 0) > 0 ||
    (plan.stats?.unresolved_count ?? 0) > 0 ||
    plan.readiness?.can_precheck === true
  );
}

export function chooseWorkspaceView(stage: string | null | undefined, hasPlan: boolean): WorkspaceView {
  const d = describeStage(stage);
  if (d.isRecovery || d.isInactive) return "recovery";
  if (d.isCompleted) return "result";
  if (d.isReadyToExecute || d.isExecuting || d.isRollingBack) return "review";
  if (d.isPlanningConversation && hasPlan) return "plan";
  return "progress";
}

export function workspaceViewForSnapshot(snapshot: SnapshotLike | null | undefined): WorkspaceView {
  return chooseWorkspaceView(snapshot?.stage, hasPlanContent(snapshot));
}

export interface WorkspaceUrlOptions {
  sessionId?: string | null;
  dir?: string | null;
  readonly?: boolean;
  autoScan?: boolean;
}

export function buildWorkspaceUrl(view: WorkspaceView, options: WorkspaceUrlOptions = {}): string {
  const query = new URLSearchParams();
  if (options.sessionId) query.set("session_id", options.sessionId);
  if (options.dir) query.set("dir", options.dir);
  if (options.readonly) query.set("readonly", "1");
  if (options.autoScan) query.set("auto_scan", "1");
  const text = query.toString();
  return `/workspace/${view}${text ? `?${text}` : ""}`;
}

export function workspaceUrlForSnapshot(
  snapshot: SnapshotLike,
  options: { dir?: string | null; readonly?: boolean; autoScan?: boolean } = {},
): string {
  return buildWorkspaceUrl(workspaceViewForSnapshot(snapshot), {
    sessionId: snapshot.session_id,
    dir: options.dir ?? snapshot.target_dir,
    readonly: options.readonly,
    autoScan: options.autoScan,
  });
}

export function workspaceUrlForHistoryEntry(entry: {
  sessionId: string;
  targetDir?: string | null;
  status?: string | null;
  itemCount?: number | null;
  readonly?: boolean;
}): string {
  const view = chooseWorkspaceView(entry.status || "idle", (entry.itemCount ?? 0) > 0);
  return buildWorkspaceUrl(view, {
    sessionId: entry.sessionId,
    dir: entry.targetDir || undefined,
    readonly: entry.readonly,
  });
}

/** The session a workspace address follows ("/workspace/<view>?session_id=..."), or null for any other address. */
export function sessionOfWorkspaceAddress(pathname: string, search: string): string | null {
  const route = pageRouteOf(pathname);
  if (!route.startsWith("/workspace/")) return null;
  return new URLSearchParams(search).get("session_id") || null;
}
