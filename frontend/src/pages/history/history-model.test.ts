import { describe, expect, test } from "vitest";
import type { HistoryEntry, JournalItem } from "../../lib/api-types";
import {
  canRollBackJournal,
  chipCounts,
  detailItems,
  detailRowKind,
  entryTimeText,
  filterDetailItems,
  filterHistory,
  folderOfPath,
  matchStatusBadge,
  pathRelativeToRoot,
  rollbackBanner,
  shortenPath,
  taskCardTexts,
} from "./history-model";

const entry = (
  id: string,
  status: string,
  created_at: string,
  target_dir: string,
  is_session = false,
): HistoryEntry => ({
  execution_id: id,
  status,
  created_at,
  target_dir,
  is_session,
  item_count: 1,
  failure_count: 0,
});

const HISTORY = [
  entry("s1", "planning", "2026-04-02T09:00:00", "/data/inbox", true),
  entry("e1", "completed", "2026-03-05T14:07:00", "/data/photos"),
  entry("e2", "rollback_partial_failure", "2026-03-01T08:00:00", "/data/music"),
  entry("e3", "partial_failure", "not a time", "/data/docs"),
  entry("e4", "rolled_back", "2026-02-01T08:00:00", "/srv/old"),
];

describe("history list", () => {
  test("chip counts are over the whole list; a rollback partial failure only counts under all", () => {
    expect(chipCounts(HISTORY)).toEqual({ all: 5, active: 1, completed: 1, partial_failure: 1, rolled_back: 1 });
  });

  test.each([
    ["all", "", ["s1", "e1", "e2", "e3", "e4"]],
    ["active", "", ["s1"]],
    ["completed", "", ["e1"]],
    ["all", "2026/03", ["e1", "e2"]],
    ["all", "  /DATA/  ", ["s1", "e1", "e2", "e3"]],
    ["all", "docs", ["e3"]],
    ["all", "e1", []],
    ["all", "rolled", ["e4"]],
    ["rolled_back", "srv", ["e4"]],
  ] as const)("filter %s with %j", (filter, query, ids) => {
    expect(filterHistory(HISTORY, filter, query).map((e) => e.execution_id)).toEqual(ids);
  });

  test("the time text of an entry without a valid time is its folder name", () => {
    expect(entryTimeText(HISTORY[1])).toBe("2026/03/05 14:07");
    expect(entryTimeText(HISTORY[3])).toBe("docs");
    expect(entryTimeText({ created_at: "", target_dir: "" })).toBe("未命名记录");
  });
});

describe("path display", () => {
  test.each([
    ["/a/b/c/d/e/f.txt", ".../c/d/e/f.txt"],
    ["D:\\a\\b\\c\\d\\e.txt", ".../b/c/d/e.txt"],
    ["a/b/c", "a/b/c"],
  ])("shortenPath(%j)", (path, shown) => expect(shortenPath(path)).toBe(shown));

  test.each([
    ["", "/data", "—"],
    ["/data/in/a.txt", "/data/in/", "a.txt"],
    ["D:\\Data\\In\\a.txt", "d:/data/in", "a.txt"],
    ["/data/in", "/data/in", "."],
    ["/data/inbox/a.txt", "/data/in", "/data/inbox/a.txt"],
    ["/x/y/z/w/v/a.txt", "/data", ".../z/w/v/a.txt"],
  ])("pathRelativeToRoot(%j, %j)", (path, root, shown) => expect(pathRelativeToRoot(path, root)).toBe(shown));

  test.each([
    ["/data/docs/a.txt", "/data/docs"],
    ["D:\\Work\\a.txt", "D:/Work"],
    ["/a.txt", "/"],
    // the drive's root, not "D:" (the drive's current folder on Windows)
    ["D:\\a.txt", "D:/"],
    ["a.txt", "a.txt"],
  ])("folderOfPath(%j)", (path, folder) => expect(folderOfPath(path)).toBe(folder));
});

describe("details", () => {
  test("task card texts by stage, with a fallback", () => {
    expect(taskCardTexts("READY_TO_EXECUTE").primary).toBe("继续执行前确认");
    expect(taskCardTexts("stale").text).toBe(taskCardTexts("interrupted").text);
    expect(taskCardTexts("selecting_incremental_scope").title).toBe("任务尚未完成");
  });

  test.each([
    [{ successCount: 4, attemptedCount: 5, failureCount: 1 }, "回退部分完成", "成功恢复 4 项，仍有 1 项失败。"],
    [{ successCount: 5, attemptedCount: 5, failureCount: 0 }, "回退完成", "成功恢复 5 项。"],
    [{ successCount: null, attemptedCount: 3, failureCount: 0 }, "回退已执行", "已尝试回退 3 项，请在目录中确认结果。"],
    [{ successCount: null, attemptedCount: null, failureCount: 0 }, "回退已执行", "已执行回退，请在目录中确认结果。"],
  ])("rollback banner %j", (result, title, text) => expect(rollbackBanner(result)).toEqual({ title, text }));

  const item = (name: string, action = "MOVE"): JournalItem => ({
    action_type: action,
    status: "success",
    source: `/data/${name}`,
    target: `/data/Docs/${name}`,
    display_name: name,
    item_id: null,
    source_ref_id: null,
    target_slot_id: null,
    target_kind: "directory",
    is_review: false,
  });

  test("restore items win over the moves; the filter is lower-cased and not trimmed", () => {
    const journal = { restore_items: [], items: [item("A.pdf"), item("Docs", "MKDIR"), item("b.txt")] };
    expect(detailItems(journal).map((i) => i.display_name)).toEqual(["A.pdf", "b.txt"]);
    expect(detailItems({ ...journal, restore_items: [item("r.txt")] }).map((i) => i.display_name)).toEqual(["r.txt"]);
    expect(filterDetailItems(detailItems(journal), "a.PDF").map((i) => i.display_name)).toEqual(["A.pdf"]);
    expect(filterDetailItems(detailItems(journal), " b")).toEqual([]);
  });

  test("a row says whether its item moved, stayed by the plan, was skipped or failed; a run that moved nothing offers no rollback", () => {
    const at = (status: string, source: string, target: string): JournalItem => ({
      ...item("a.txt"),
      status,
      source,
      target,
    });
    const kept = at("skipped", "/data/a.txt", "/data/a.txt");
    const notMoved = at("skipped", "/data/b.txt", "/data/Docs/b.txt");
    expect(
      [at("success", "/data/a.txt", "/data/Docs/a.txt"), kept, notMoved, at("failed", "/d/c", "/d/D/c")].map(
        detailRowKind,
      ),
    ).toEqual(["moved", "kept", "not_moved", "failed"]);
    const ran = (items: JournalItem[]) => ({ status: "completed", items, failure_count: 0 });
    expect(canRollBackJournal(ran([kept, notMoved]))).toBe(false);
    expect(canRollBackJournal(ran([kept, at("success", "/data/a.txt", "/data/Docs/a.txt")]))).toBe(true);
    // an empty folder the run made is for "清理空目录", not for a rollback
    expect(canRollBackJournal(ran([{ ...item("Docs", "MKDIR"), status: "success" }, notMoved]))).toBe(false);
    expect(canRollBackJournal({ ...ran([at("success", "/a", "/D/a")]), status: "rolled_back" })).toBe(false);
  });

  test("match badges", () => {
    expect(matchStatusBadge("success")).toBe("已归位");
    expect(matchStatusBadge("pending")).toBe("去向待核实");
    expect(matchStatusBadge("weird")).toBe("weird");
  });
});
