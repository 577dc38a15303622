import { describe, expect, test } from "vitest";
import type { JournalItem, JournalSummary, PlanItem, PrecheckSummary } from "../../../lib/api-types";
import {
  executeDialogModel,
  iconImportUrl,
  joinFolderPath,
  moveRows,
  resultModel,
  reviewCounts,
  reviewTone,
  shouldLoadJournal,
} from "./review-model";
import { buildTree } from "./tree-model";

const item = (id: string, name: string): PlanItem =>
  ({ item_id: id, display_name: name, source_relpath: name, target_slot_id: "D001" }) as PlanItem;
const move = (id: string, target: string, extra: Partial<PrecheckSummary["move_preview"][number]> = {}) => ({
  item_id: id,
  source: `${id}.txt`,
  target,
  target_slot_id: "D001",
  target_kind: "directory" as const,
  is_review: false,
  ...extra,
});
const summary = (moves: PrecheckSummary["move_preview"], extra: Partial<PrecheckSummary> = {}): PrecheckSummary => ({
  can_execute: true,
  blocking_errors: [],
  warnings: [],
  item_skips: [],
  mkdir_preview: ["Docs"],
  move_preview: moves,
  target_conflict_suggestions: [],
  issues: [],
  ...extra,
});

describe("review", () => {
  test.each([
    [{ blocking_errors: ["x"], warnings: ["w"] }, "danger", "当前不能执行"],
    [{ blocking_errors: [], warnings: ["w"] }, "warning", "可以执行，建议先看提醒"],
    [{ blocking_errors: [], warnings: [] }, "success", "安全检查通过"],
  ])("tone %j", (s, tone, headline) => expect(reviewTone(s)).toEqual({ tone, headline }));

  test("counts show the kept items, else the review moves", () => {
    const moves = [move("F001", "Docs/F001.txt"), move("F002", "Review/F002.txt")];
    expect(
      reviewCounts(summary(moves), [item("F001", "a"), item("F002", "b")]).map((c) => `${c.label}${c.value}`),
    ).toEqual(["将移动2", "将新建目录1", "待确认1"]);
    expect(reviewCounts(summary(moves), [item("F001", "a"), item("F002", "b"), item("F003", "c")]).at(-1)).toEqual({
      label: "保留在原地",
      value: 1,
    });
  });

  test("a move is marked important when a high-impact warning names it", () => {
    const s = summary([move("F001", "Docs/F001.txt"), move("F002", "Docs/F002.txt")], {
      issues: [
        { id: "i1", severity: "warning", message: "高影响移动：整个目录", related_item_ids: ["F002"] },
        { id: "i2", severity: "review", message: "高影响移动", related_item_ids: ["F001"] },
      ],
    });
    expect(moveRows(s, [], []).map((row) => row.important)).toEqual([[], ["高影响移动：整个目录"]]);
    expect(moveRows(s, [], [])[0].name).toBe("F001.txt");
  });

  test("five moves list three names and the total", () => {
    const items = ["A", "B", "C", "D", "E"].map((name, i) => item(`F00${i + 1}`, name));
    const model = executeDialogModel(
      summary(items.map((it) => move(it.item_id, `Docs/${it.display_name}`))),
      items,
      "categorize_into_new_structure",
    );
    expect(model.description).toBe(
      "执行后会真实移动本地文件。本次涉及 5 项，其中 5 项将移动至目标目录。涉及条目：A、B、C 等 5 项。",
    );
    expect(model.verificationText).toBeUndefined();
  });

  test("the review-area moves are told apart from the moves to target folders, so the parts add up", () => {
    const items = [item("F001", "a"), item("F002", "b"), item("F003", "c")];
    const model = executeDialogModel(
      summary([move("F001", "Docs/a"), move("F002", "Review/b"), move("F003", "Review/c")], {
        mkdir_preview: ["Docs", "Review"],
      }),
      items,
      "categorize_into_new_structure",
    );
    expect(model.description).toBe(
      "执行后会真实移动本地文件。本次涉及 3 项，其中 1 项将移动至目标目录，2 项将留在待确认区。涉及条目：a、b、c。",
    );
    expect(model.rows.map((row) => row.label + row.value)).toEqual([
      "本次将移动1 项",
      "本次将创建目录2 个",
      "留在待确认区2 项",
    ]);
  });

  test.each([
    // warnings, targets, method, word, last row
    [["w"], ["Docs/a"], "categorize_into_new_structure", "YES", "留在待确认区0 项"],
    [[], ["Review/a", "Docs/b"], "categorize_into_new_structure", "YES", "留在待确认区1 项"],
    [[], ["Review/a"], "assign_into_existing_categories", undefined, "保留在原地1 项"],
  ])("the typed YES (warnings %j, targets %j, %s)", (warnings, targets, method, word, lastRow) => {
    const items = [item("F001", "a"), item("F002", "b")];
    const model = executeDialogModel(
      summary(
        targets.map((t, i) => move(`F00${i + 1}`, t)),
        { warnings },
      ),
      items,
      method,
    );
    expect(model.verificationText).toBe(word);
    expect(model.rows.at(-1)!.label + model.rows.at(-1)!.value).toBe(lastRow);
  });
});

const journalItem = (
  source: string,
  target: string | null,
  status = "success",
  action = "MOVE",
  extra: Partial<JournalItem> = {},
): JournalItem => ({
  action_type: action,
  status,
  message: "",
  source,
  target,
  display_name: source.split("/").pop() ?? "",
  item_id: null,
  source_ref_id: null,
  target_slot_id: null,
  target_kind: "directory",
  is_review: false,
  ...extra,
});
const journal = (items: JournalItem[], extra: Partial<JournalSummary> = {}): JournalSummary => ({
  journal_id: "j",
  execution_id: "j",
  target_dir: "/data/in",
  status: "completed",
  created_at: "",
  item_count: items.length,
  success_count: items.filter((i) => i.status === "success").length,
  failure_count: items.filter((i) => i.status === "failed").length,
  rollback_attempt_count: 0,
  restore_items: [],
  items,
  ...extra,
});

describe("result", () => {
  test("a categorised result offers its new top folders to the icon workbench", () => {
    const j = journal([
      journalItem("", "/data/in/Docs", "success", "MKDIR"),
      journalItem("", "/data/in/docs", "success", "MKDIR"),
      journalItem("", "/data/in/Docs/2026", "success", "MKDIR"),
      journalItem("", "/data/in/Review", "success", "MKDIR"),
      journalItem("/data/in/a.pdf", "/data/in/Docs/a.pdf"),
      journalItem("/data/in/b.txt", "/data/in/Review/b.txt", "success", "MOVE", {
        target_kind: "review",
        is_review: true,
      }),
      journalItem("/data/in/c.txt", "/data/in/Docs/c.txt", "failed"),
      journalItem("/data/in/d.txt", null, "skipped"),
    ]);
    const model = resultModel(j, "/data/in", {
      rollback_report: null,
      strategy: { organize_method: "categorize_into_new_structure" },
    });
    expect(model.iconFolders).toEqual(["/data/in/Docs"]);
    // the four folders made are no moved items: moved, left, in review and failed add up to the total
    expect(model.counts.map((c) => `${c.label}${c.value}`)).toEqual([
      "成功移动1",
      "留在原地1",
      "待确认区1",
      "新建目录4",
      "执行失败1",
      "处理总数4",
    ]);
    expect(model.headline.title).toBe("整理已完成，但有部分项目需要处理");
    expect(iconImportUrl(model.iconFolders)).toBe("/icons?import_paths=" + encodeURIComponent('["/data/in/Docs"]'));
  });

  test("an assignment result shows no review count and counts successes per first folder below the common base", () => {
    const j = journal([
      journalItem("/data/in/a", "/lib/Work/Docs/a"),
      journalItem("/data/in/b", "/lib/work/docs/2026/b"),
      journalItem("/data/in/c", "/lib/Work/Pics/c"),
      journalItem("/data/in/d", "/lib/Work/Pics/d", "failed"),
      journalItem("/data/in/e", "/lib/Work/Review/e", "success", "MOVE", { is_review: true }),
    ]);
    const model = resultModel(j, "/data/in", {
      rollback_report: null,
      strategy: { organize_method: "assign_into_existing_categories" },
    });
    expect(model.archiveBase).toBe("/lib/Work");
    expect(model.archiveCards).toEqual([
      { name: "Docs", count: 2, path: "/lib/Work/Docs" },
      { name: "Pics", count: 1, path: "/lib/Work/Pics" },
      { name: "Review", count: 1, path: "/lib/Work/Review" },
    ]);
    expect(model.counts.map((c) => c.label)).not.toContain("待确认区");
    expect(model.iconFolders).toEqual([]);
  });

  test.each([
    [{ success_count: 3, failure_count: 0 }, "文件整理已成功还原回退", "已成功将 3 项文件还原到整理前的位置。"],
    [{ success_count: 2, failure_count: 1 }, "整理回退部分完成", "已恢复 2 项，仍有 1 项失败。"],
  ])("the headline after a rollback %j", (report, title, text) => {
    const model = resultModel(journal([]), "/d", { rollback_report: { ...report } as never });
    expect(model.headline).toEqual({ title, text });
  });

  test("a rollback's restored count is of the moved items, not of the folders it removed", () => {
    // five steps undone: three moves and the removal of the two folders the run made
    const restored = journal([], {
      restore_items: [
        journalItem("/d/Docs/a", "/d/a", "success"),
        journalItem("/d/Docs/b", "/d/b", "success"),
        journalItem("/d/Pics/c", "/d/c", "success"),
      ],
    });
    const model = resultModel(restored, "/d", { rollback_report: { success_count: 5, failure_count: 0 } as never });
    expect(model.headline).toEqual({ title: "文件整理已成功还原回退", text: "已成功将 3 项文件还原到整理前的位置。" });
  });

  test.each([
    ["D:/Lib/Work", "Docs", "D:\\Lib\\Work\\Docs"],
    ["D:\\Lib\\Work\\", "Docs/2026", "D:\\Lib\\Work\\Docs\\2026"],
    ["/home/me/Work", "Docs", "/home/me/Work/Docs"],
    ["/home/me/Work", "", "/home/me/Work"],
  ])("joinFolderPath(%j, %j): backslashes only for drive paths", (base, rel, joined) =>
    expect(joinFolderPath(base, rel)).toBe(joined),
  );

  test("the journal is asked for once per need", () => {
    const base = { journal: null, journalLoading: false, journalError: null, loading: false };
    const completed = { stage: "completed", rollback_report: null, integrity_flags: {} } as never;
    expect(shouldLoadJournal({ ...base, snapshot: completed })).toBe(true);
    expect(
      shouldLoadJournal({
        ...base,
        snapshot: { stage: "completed", rollback_report: null, integrity_flags: { empty_scan_result: true } } as never,
      }),
    ).toBe(false);
    expect(
      shouldLoadJournal({
        ...base,
        snapshot: { stage: "stale", rollback_report: { success_count: 1 }, integrity_flags: {} } as never,
      }),
    ).toBe(true);
    expect(shouldLoadJournal({ ...base, journalError: "x", snapshot: completed })).toBe(false);
    expect(shouldLoadJournal({ ...base, loading: true, snapshot: completed })).toBe(false);
  });
});

describe("trees", () => {
  const names = (nodes: ReturnType<typeof buildTree>): unknown =>
    nodes.map((n) => (n.isFolder ? { [n.name]: names(n.children) } : `${n.name}:${n.status}`));

  test("paths sit under the base label; folders first, by name; a path outside the base stays whole", () => {
    const tree = buildTree(
      {
        title: "整理后目录树",
        basePath: "D:\\Data",
        baseLabel: "Data",
        folders: ["d:/data/Empty"],
        leaves: [
          { path: "D:/Data/z.txt", status: "success" },
          { path: "d:\\data\\Docs\\a.pdf", status: "success" },
          { path: "D:/Data/Docs/a.pdf", status: "failed" },
          { path: "E:/other/b.txt" },
        ],
      },
      "all",
    );
    expect(names(tree)).toEqual([
      { Data: [{ Docs: ["a.pdf:failed"] }, { "E:": [{ other: ["b.txt:pending"] }] }, { Empty: [] }, "z.txt:success"] },
    ]);
    expect(tree[0].leafCount).toBe(3);
    expect(tree[0].children[0].path).toBe("Docs");
  });

  test("a leaf keeps its entry type, so a folder moved whole is drawn as a folder", () => {
    const tree = buildTree(
      {
        title: "t",
        leaves: [{ path: "归档/旧资料", status: "pending", entryType: "directory" }, { path: "归档/a.txt" }],
      },
      "all",
    );
    expect(tree[0].children.map((n) => [n.name, n.isFolder, n.entryType])).toEqual([
      ["旧资料", false, "directory"],
      ["a.txt", false, undefined],
    ]);
  });

  test("a filter drops folders without kept leaves and marks review folders", () => {
    const column = {
      title: "t",
      leaves: [
        { path: "Review/a", status: "review" as const },
        { path: "Docs/b", status: "pending" as const },
      ],
      folders: ["Empty"],
    };
    expect(names(buildTree(column, "review"))).toEqual([{ Review: ["a:review"] }]);
    expect(names(buildTree(column, "added"))).toEqual([{ Docs: ["b:pending"] }]);
    expect(buildTree(column, "all").find((n) => n.name === "Review")?.hasReview).toBe(true);
  });
});
