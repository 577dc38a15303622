// What a history entry is (an open task or a finished execution), its label,
// its links and its deletion texts; shared by the history page and the
// launcher's recent list.

import type { HistoryEntry } from "./api-types";
import { historyStatusLabel, stageLabel } from "./labels";
import { workspaceUrlForHistoryEntry } from "./workspace-routes";

export type HistoryEntryLike = Pick<HistoryEntry, "execution_id" | "status" | "is_session"> &
  Partial<Pick<HistoryEntry, "target_dir" | "item_count">>;

export type HistoryEntryKind =
  "active" | "completed" | "partial_failure" | "rolled_back" | "rollback_partial_failure" | "finished";

const FINISHED = new Set(["success", "completed", "partial_failure", "rolled_back", "rollback_partial_failure"]);

const statusOf = (entry: HistoryEntryLike) => (entry.status ?? "").trim().toLowerCase();

export function isActiveHistoryEntry(entry: HistoryEntryLike): boolean {
  return entry.is_session === true || !FINISHED.has(statusOf(entry));
}

export function historyEntryKind(entry: HistoryEntryLike): HistoryEntryKind {
  if (isActiveHistoryEntry(entry)) return "active";
  const status = statusOf(entry);
  if (status === "success" || status === "completed") return "completed";
  if (status === "partial_failure" || status === "rolled_back" || status === "rollback_partial_failure") return status;
  return "finished";
}

export function historyEntryLabel(entry: HistoryEntryLike): string {
  return isActiveHistoryEntry(entry) ? stageLabel(entry.status) : historyStatusLabel(entry.status);
}

function entryLink(entry: HistoryEntryLike, readonly: boolean): string {
  if (!isActiveHistoryEntry(entry)) return `/history?entry_id=${encodeURIComponent(entry.execution_id)}`;
  return workspaceUrlForHistoryEntry({
    sessionId: entry.execution_id,
    targetDir: entry.target_dir,
    status: entry.status,
    itemCount: entry.item_count,
    readonly,
  });
}

export const historyEntryLink = (entry: HistoryEntryLike) => entryLink(entry, false);
export const historyEntryReadonlyLink = (entry: HistoryEntryLike) => entryLink(entry, true);

export function historyDeleteTexts(entry: HistoryEntryLike | null | undefined): { title: string; text: string } {
  if (entry && isActiveHistoryEntry(entry)) {
    return {
      title: "删除这个任务？",
      text: "这是一个未完成任务。删除后将无法从工作区继续它，当前任务入口也会同步清除，操作无法撤销。",
    };
  }
  return { title: "删除这条历史记录？", text: "删除后，这条执行记录将不会再出现在历史列表中，操作无法撤销。" };
}
