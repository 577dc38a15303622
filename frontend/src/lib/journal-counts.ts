// What an execution journal counts, each number of one kind. The journal
// lists the folders the run made (MKDIR) beside the moved items (MOVE), and
// the summary adds the items left in place as skipped moves: the item
// counts are of moves only, the folders are counted on their own.

import type { JournalItem, JournalSummary } from "./api-types";

export interface JournalCounts {
  /** Moves of the journal, the ones left in place included. */
  moves: number;
  /** Moves that ran: succeeded or failed, not skipped. */
  executed: number;
  /** Moves that succeeded. */
  moved: number;
  skipped: number;
  /** Folders the run made. */
  folders: number;
  /** Failed steps of any kind. */
  failures: number;
}

export const isMove = (item: Pick<JournalItem, "action_type">) => item.action_type === "MOVE";

export function journalCounts(journal: Pick<JournalSummary, "items" | "failure_count">): JournalCounts {
  const items = journal.items ?? [];
  const moves = items.filter(isMove);
  const moved = moves.filter((item) => item.status === "success").length;
  const skipped = moves.filter((item) => item.status === "skipped").length;
  const folders = items.filter((item) => item.action_type === "MKDIR" && item.status === "success").length;
  const failures = journal.failure_count ?? items.filter((item) => item.status === "failed").length;
  return { moves: moves.length, executed: moves.length - skipped, moved, skipped, folders, failures };
}

/** The moved items the latest rollback put back, or null when the journal lists none (a report then counts every step). */
export function restoredCount(journal: Pick<JournalSummary, "restore_items"> | null | undefined): number | null {
  const items = (journal?.restore_items ?? []).filter(isMove);
  return items.length > 0 ? items.filter((item) => item.status === "success").length : null;
}
