// What an execution journal counts, each number of one kind. The journal
// lists the folders the run made (MKDIR) beside the moved items (MOVE), and
// the summary adds the items left in place as skipped moves: the item
// counts are of moves only, the folders are counted on their own. A skipped
// move is either one the plan kept in place (its target is its source) or a
// planned move the run refused (a target taken, a source gone): that one did
// not happen and is told apart.

import type { JournalItem, JournalSummary } from "./api-types";
import { pathKey } from "./path-text";

export interface JournalCounts {
  /** Moves of the journal, the ones left in place included. */
  moves: number;
  /** Moves that ran: succeeded or failed, not skipped. */
  executed: number;
  /** Moves that succeeded. */
  moved: number;
  skipped: number;
  /** Skipped moves the plan meant to run: they did not happen. */
  notMoved: number;
  /** Folders the run made (not those that were there already). */
  folders: number;
  /** Failed steps of any kind. */
  failures: number;
}

export const isMove = (item: Pick<JournalItem, "action_type">) => item.action_type === "MOVE";

/** A source may come as an object with a path. */
export function journalSource(item: Pick<JournalItem, "source">): string {
  const source = item.source as unknown;
  if (source && typeof source === "object" && typeof (source as { path?: unknown }).path === "string")
    return (source as { path: string }).path;
  return typeof source === "string" ? source : "";
}

/** A move whose target is its source: the plan left the item where it is. */
export const staysInPlace = (item: Pick<JournalItem, "source" | "target">) =>
  !item.target || pathKey(item.target) === pathKey(journalSource(item));

/** A planned move the run skipped: the item was not moved. */
export const wasNotMoved = (item: Pick<JournalItem, "action_type" | "status" | "source" | "target">) =>
  isMove(item) && item.status === "skipped" && !staysInPlace(item);

/** A folder the run made; one that was there already ("目录已存在", the execution's own text) is none. */
export const madeFolder = (item: Pick<JournalItem, "action_type" | "status" | "message">) =>
  item.action_type === "MKDIR" && item.status === "success" && item.message !== "目录已存在";

/** The run found nothing at the source (the execution's own text for it): no file is left at the original place. */
export const sourceWasGone = (item: Pick<JournalItem, "message">) => (item.message ?? "").startsWith("来源已不存在");

export function journalCounts(journal: Pick<JournalSummary, "items" | "failure_count">): JournalCounts {
  const items = journal.items ?? [];
  const moves = items.filter(isMove);
  const moved = moves.filter((item) => item.status === "success").length;
  const skipped = moves.filter((item) => item.status === "skipped").length;
  const notMoved = moves.filter(wasNotMoved).length;
  const folders = items.filter(madeFolder).length;
  const failures = journal.failure_count ?? items.filter((item) => item.status === "failed").length;
  return { moves: moves.length, executed: moves.length - skipped, moved, skipped, notMoved, folders, failures };
}

/**
 * Whether the run moved an item, so that a rollback has something to put back
 * (an empty folder it made is what "清理空目录" takes away).
 */
export const movedAnything = (counts: Pick<JournalCounts, "moved">) => counts.moved > 0;

/** The moved items the latest rollback put back, or null when the journal lists none (a report then counts every step). */
export function restoredCount(journal: Pick<JournalSummary, "restore_items"> | null | undefined): number | null {
  const items = (journal?.restore_items ?? []).filter(isMove);
  return items.length > 0 ? items.filter((item) => item.status === "success").length : null;
}
