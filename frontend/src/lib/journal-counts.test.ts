import { describe, expect, it } from "vitest";
import type { JournalItem } from "./api-types";
import { journalCounts, restoredCount } from "./journal-counts";

const step = (action: string, status: string): JournalItem => ({
  action_type: action,
  status,
  source: null,
  target: null,
  display_name: "",
  item_id: null,
  source_ref_id: null,
  target_slot_id: null,
  target_kind: "directory",
  is_review: false,
});

describe("journal counts", () => {
  it("counts moves apart from the folders the run made and the items left in place", () => {
    // eight moves (one failed, one left in place) into five new folders: 13 steps, 12 of them successful
    const items = [
      ...Array.from({ length: 5 }, () => step("MKDIR", "success")),
      ...Array.from({ length: 6 }, () => step("MOVE", "success")),
      step("MOVE", "failed"),
      step("MOVE", "skipped"),
    ];
    expect(journalCounts({ items, failure_count: 1 })).toEqual({
      moves: 8,
      executed: 7,
      moved: 6,
      skipped: 1,
      folders: 5,
      failures: 1,
    });
  });

  it("reads the restored items of the last rollback, or none when it lists none", () => {
    const restore_items = [step("MOVE", "success"), step("MOVE", "success"), step("MOVE", "failed")];
    expect(restoredCount({ restore_items })).toBe(2);
    expect(restoredCount({ restore_items: [] })).toBeNull();
    expect(restoredCount(null)).toBeNull();
  });
});
