import { describe, expect, it } from "vitest";
import type { JournalItem } from "./api-types";
import { journalCounts, restoredCount, sourceWasGone, wasNotMoved } from "./journal-counts";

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
      notMoved: 0,
      folders: 5,
      failures: 1,
    });
  });

  it("tells a planned move the run skipped from an item the plan kept in place", () => {
    const at = (source: string, target: string | null, message = ""): JournalItem => ({
      ...step("MOVE", "skipped"),
      source,
      target,
      message,
    });
    const kept = at("/w/a.txt", "/w/a.txt", "未命中任何目标分类规则，选择留在原地");
    const taken = at("/w/b.txt", "/w/Docs/b.txt", "目标已有同名文件，跳过并留在原地");
    const gone = at("/w/c.txt", "/w/Docs/c.txt", "来源已不存在，跳过");
    expect([kept, taken, gone, at("/W/d.txt/", "/w/d.txt")].map(wasNotMoved)).toEqual([false, true, true, false]);
    expect([kept, taken, gone].map(sourceWasGone)).toEqual([false, false, true]);
    expect(journalCounts({ items: [kept, taken, gone], failure_count: 0 })).toMatchObject({
      moves: 3,
      skipped: 3,
      notMoved: 2,
    });
  });

  it("a folder that was there already is no folder the run made", () => {
    const made = { ...step("MKDIR", "success"), message: "目录已创建" };
    const there = { ...step("MKDIR", "success"), message: "目录已存在" };
    expect(journalCounts({ items: [made, there], failure_count: 0 }).folders).toBe(1);
  });

  it("reads the restored items of the last rollback, or none when it lists none", () => {
    const restore_items = [step("MOVE", "success"), step("MOVE", "success"), step("MOVE", "failed")];
    expect(restoredCount({ restore_items })).toBe(2);
    expect(restoredCount({ restore_items: [] })).toBeNull();
    expect(restoredCount(null)).toBeNull();
  });
});
