// How pages read a history entry: an unfinished task (a session still open)
// or a finished execution, its label, and where a click on it leads.

import type { HistoryEntry } from "./api-types";
import { historyStatusLabel, stageLabel } from "./labels";
import { workspaceUrlForHistoryEntry } from "./workspace-routes";

const FINISHED_STATUSES = new Set(["success", "completed", "partial_failure", "rolled_back", "rollback_partial_failure"]);

type EntryLike = Pick<HistoryEntry, "execution_id" | "target_dir" | "status"> & Partial<Pick<HistoryEntry, "is_session" | "item_count">>;

export function isActiveHistoryEntry(entry: EntryLike): boolean {
  return entry.is_session === true || !FINISHED_STATUSES.has((entry.status ?? "").trim().toLowerCase());
}

export function historyEntryLabel(entry: EntryLike): string {
  return isActiveHistoryEntry(entry) ? stageLabel(entry.status) : historyStatusLabel(entry.status);
}

function entryLink(entry: EntryLike, readonly: boolean): string {
  if (!isActiveHistoryEntry(entry)) return `/history?entry_id=${encodeURIComponent(entry.execution_id)}`;
  return workspaceUrlForHistoryEntry({
    sessionId: entry.execution_id,
    targetDir: entry.target_dir,
    status: entry.status,
    itemCount: entry.item_count,
    readonly,
  });
}

export const historyEntryLink = (entry: EntryLike) => entryLink(entry, false);
export const historyEntryReadonlyLink = (entry: EntryLike) => entryLink(entry, true);
