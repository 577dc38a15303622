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
  const skip = (id: string, message = "计划内多个项目指向同一目标: Docs/a.txt") => ({
    reason: "duplicate_target",
    message,
    item_id: id,
    display_name: null,
    source: null,
    target: null,
  });

  test.each([
    [{ blocking_errors: ["x"], warnings: ["w"], item_skips: [] }, "danger", "当前不能执行"],
    [{ blocking_errors: [], warnings: ["w"], item_skips: [] }, "warning", "可以执行，建议先看提醒"],
    // a move that will be skipped is a warning, though no warning text names it
    [{ blocking_errors: [], warnings: [], item_skips: [skip("F002")] }, "warning", "可以执行，建议先看提醒"],
    [{ blocking_errors: [], warnings: [], item_skips: [] }, "success", "安全检查通过"],
  ])("tone %j", (s, tone, headline) => expect(reviewTone(s)).toEqual({ tone, headline }));

  test("counts show the kept items, else the review moves; the moves count says how many go to the review area", () => {
    const moves = [move("F001", "Docs/F001.txt"), move("F002", "Review/F002.txt")];
    expect(
      reviewCounts(summary(moves), [item("F001", "a"), item("F002", "b")]).map((c) => `${c.label}${c.value}`),
    ).toEqual(["将移动（含待确认区 1）2", "将新建目录1", "待确认1"]);
    expect(reviewCounts(summary(moves), [item("F001", "a"), item("F002", "b"), item("F003", "c")]).at(-1)).toEqual({
      label: "保留在原地",
      value: 1,
    });
  });

  test("a move the precheck skips is marked on its row and counted apart, in the review and the execute dialog", () => {
    // two notes.md from two sources into Docs: the second is skipped and stays where it is
    const items = [item("F001", "notes.md"), item("F002", "notes.md_2"), item("F003", "a.txt")];
    const s = summary([move("F001", "Docs/notes.md"), move("F002", "Docs/notes.md"), move("F003", "Docs/a.txt")], {
      item_skips: [skip("F002", "计划内多个项目指向同一目标: Docs/notes.md")],
    });
    expect(moveRows(s, items, []).map((row) => row.skip)).toEqual([
      null,
      "计划内多个项目指向同一目标: Docs/notes.md",
      null,
    ]);
    expect(reviewCounts(s, items).map((c) => `${c.label}${c.value}`)).toEqual([
      "将移动2",
      "将新建目录1",
      "待确认0",
      "将跳过1",
    ]);
    const dialog = executeDialogModel(s, items, "categorize_into_new_structure");
    expect(dialog.description).toBe(
      "执行后会真实移动本地文件。本次涉及 3 项，其中 2 项将移动至目标目录，1 项将跳过（留在原地）。涉及条目：notes.md、a.txt。",
    );
    expect(dialog.rows.map((row) => row.label + row.value)).toEqual([
      "本次将移动2 项",
      "本次将创建目录1 个",
      "留在待确认区0 项",
      "将跳过（留在原地）1 项",
    ]);
    // a skip asks for the typed YES as a warning does
    expect(dialog.verificationText).toBe("YES");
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

// Moves the run skipped: the target was taken (the file stays), the source had gone (the journal names none).
const targetTaken = (source: string, target: string) =>
  journalItem(source, target, "skipped", "MOVE", { message: "目标已有同名文件，跳过并留在原地" });
const sourceGone = (source: string, target: string) =>
  journalItem(source, target, "skipped", "MOVE", {
    message: "来源已不存在，跳过",
    source: null,
    item_id: source.split("/").pop() ?? null,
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
      journalItem("/data/in/e.txt", "/data/in/e.txt", "skipped"),
    ]);
    const model = resultModel(j, "/data/in", {
      rollback_report: null,
      strategy: { organize_method: "categorize_into_new_structure" },
    });
    expect(model.iconFolders).toEqual(["/data/in/Docs"]);
    // the four folders made are no moved items: moved, left, in review and failed add up to the total
    expect(model.counts.map((c) => `${c.label}${c.value}`)).toEqual([
      "成功移动1",
      "留在原地2",
      "待确认区1",
      "新建目录4",
      "执行失败1",
      "处理总数5",
    ]);
    expect(model.headline.title).toBe("整理已完成，但有部分项目需要处理");
    expect(iconImportUrl(model.iconFolders)).toBe("/icons?import_paths=" + encodeURIComponent('["/data/in/Docs"]'));
  });

  test("planned moves the run skipped are said in the header, counted, and left at their source in the after-tree", () => {
    const j = journal([
      journalItem("", "/data/out/Docs", "success", "MKDIR"),
      journalItem("/data/in/a.txt", "/data/out/Docs/a.txt"),
      targetTaken("/data/in/b.txt", "/data/out/Docs/b.txt"),
      sourceGone("/data/in/c.txt", "/data/out/Docs/c.txt"),
      journalItem("/data/in/d.txt", "/data/in/d.txt", "skipped", "MOVE", {
        message: "未命中任何目标分类规则，选择留在原地",
      }),
    ]);
    const model = resultModel(j, "/data/out", {
      rollback_report: null,
      // the run recorded no source for c.txt; the precheck's preview says where it was
      precheck_summary: {
        move_preview: [{ item_id: "c.txt", source: "c.txt", target: "/data/out/Docs/c.txt" }] as never,
        mkdir_preview: [],
        base_folder: { path: "/data/in" },
      },
    });
    expect(model.headline).toEqual({
      title: "整理已完成，但有部分项目需要处理",
      text: "2 项未移动，原因见下方“未移动”。",
    });
    expect(model.needsAttention).toBe(true);
    expect(model.counts.map((c) => `${c.label}${c.value}`)).toEqual([
      "成功移动1",
      "未移动2",
      "留在原地1",
      "新建目录1",
      "执行失败0",
      "处理总数4",
    ]);
    expect(model.notMoved.map((i) => i.display_name)).toEqual(["b.txt", "c.txt"]);
    expect(model.keptInPlace.map((i) => i.display_name)).toEqual(["d.txt"]);
    // b.txt is drawn where it still is; c.txt is drawn where it was, marked that it is not there now,
    // and never at the target it did not reach
    expect(model.before.map((leaf) => `${leaf.path}:${leaf.status}:${leaf.chip ?? ""}`)).toEqual([
      "/data/in/a.txt:success:",
      "/data/in/b.txt:skipped:",
      "/data/in/c.txt:skipped:",
      "/data/in/d.txt:undefined:",
    ]);
    expect(model.after.map((leaf) => `${leaf.path}:${leaf.status}:${leaf.chip ?? ""}`)).toEqual([
      "/data/out/Docs/a.txt:success:",
      "/data/in/d.txt:pending:",
      "/data/in/b.txt:skipped:",
      "/data/in/c.txt:skipped:原位置已没有这个文件",
    ]);
    expect(model.after[2].hint).toBe("目标已有同名文件，跳过并留在原地");
    expect(model.after[3].hint).toBe("来源已不存在，跳过");
    // the tree is drawn from where its items lie, the files left at their source among them
    expect(model.afterBase).toBe("/data");
  });

  test("the folders made count the parents the precheck did not list, and the label says how many", () => {
    const j = journal([
      journalItem("", "/w/其他", "success", "MKDIR"),
      journalItem("", "/w/图片", "success", "MKDIR"),
      journalItem("", "/w/图片/旅行", "success", "MKDIR"),
      journalItem("", "/w/文档", "success", "MKDIR"),
      journalItem("", "/w/文档/合同", "success", "MKDIR"),
      journalItem("/w/a.pdf", "/w/文档/合同/a.pdf"),
      journalItem("/w/b.jpg", "/w/图片/旅行/b.jpg"),
      journalItem("/w/c.dat", "/w/其他/c.dat"),
    ]);
    const summary = {
      mkdir_preview: ["其他", "图片/旅行", "文档/合同"],
      move_preview: [],
      base_folder: { path: "/w" },
    };
    const counts = (s: typeof summary | null) =>
      resultModel(j, "/w", { rollback_report: null, precheck_summary: s }).counts.map((c) => `${c.label}${c.value}`);
    // the precheck said 3; the run made 5, two of them the parents of those 3
    expect(counts(summary)).toContain("新建目录（含上级 2）5");
    expect(counts({ ...summary, mkdir_preview: ["其他", "图片", "图片/旅行", "文档", "文档/合同"] })).toContain(
      "新建目录5",
    );
    expect(counts(null)).toContain("新建目录5");
  });

  test("a skipped move never takes the place of the item that moved there", () => {
    const j = journal([
      journalItem("/a/notes.md", "/out/Docs/notes.md"),
      targetTaken("/b/notes.md", "/out/Docs/notes.md"),
      sourceGone("/c/notes.md", "/out/Docs/notes.md"),
    ]);
    expect(resultModel(j, "/out", { rollback_report: null }).after.map((l) => `${l.path}:${l.status}`)).toEqual([
      "/out/Docs/notes.md:success",
      "/b/notes.md:skipped",
    ]);
  });

  test("a run that moved nothing offers nothing to take back", () => {
    const model = resultModel(
      journal([sourceGone("/w/a.txt", "/w/Docs/a.txt"), sourceGone("/w/b.txt", "/w/Docs/b.txt")]),
      "/w",
      {
        rollback_report: null,
      },
    );
    expect(model.movedAnything).toBe(false);
    expect(model.counts.map((c) => `${c.label}${c.value}`)).toEqual(["成功移动0", "未移动2", "执行失败0", "处理总数2"]);
  });

  test("after a rollback the counts, both trees and the folders show the rolled-back state", () => {
    const j = journal(
      [
        journalItem("", "/w/Docs", "success", "MKDIR"),
        journalItem("/w/a.txt", "/w/Docs/a.txt", "success", "MOVE", { item_id: "F001" }),
        journalItem("/w/b.txt", "/w/Docs/b.txt", "success", "MOVE", { item_id: "F002" }),
        targetTaken("/w/c.txt", "/w/Docs/c.txt"),
      ],
      {
        status: "rolled_back",
        // b.txt could not go back: its old place was taken meanwhile
        restore_items: [
          journalItem("/w/Docs/a.txt", "/w/a.txt", "success", "MOVE", { item_id: "F001" }),
          journalItem("/w/Docs/b.txt", "/w/b.txt", "skipped", "MOVE", { item_id: "F002" }),
        ],
      },
    );
    const model = resultModel(j, "/w", { rollback_report: { success_count: 2, failure_count: 0 } as never });
    expect(model.counts.map((c) => `${c.label}${c.value}`)).toEqual([
      "已还原1",
      "未能还原1",
      "未移动1",
      "执行失败0",
      "处理总数3",
    ]);
    expect(model.before.map((leaf) => `${leaf.path}:${leaf.status}:${leaf.chip ?? ""}`)).toEqual([
      "/w/a.txt:restored:",
      "/w/b.txt:success:未还原",
      "/w/c.txt:skipped:",
    ]);
    // a.txt is back, so only what is still at a target is drawn there; the run's folders are not drawn
    expect(model.after.map((leaf) => `${leaf.path}:${leaf.status}`)).toEqual([
      "/w/Docs/b.txt:success",
      "/w/c.txt:skipped",
    ]);
    expect(model.afterFolders).toEqual([]);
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

  test("paths sit under the base label; folders first, by name; a path outside the base is drawn from its own root", () => {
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
      { Data: [{ Docs: ["a.pdf:failed"] }, { Empty: [] }, "z.txt:success"] },
      { "E:": [{ other: ["b.txt:pending"] }] },
    ]);
    expect(tree[0].leafCount).toBe(2);
    expect(tree[0].children[0].path).toBe("Docs");
    // the open action gets the whole path of a folder outside the base
    expect([tree[1].children[0].path, tree[1].children[0].outside]).toEqual(["E:/other", true]);
    const posix = buildTree({ title: "t", basePath: "/w/out", leaves: [{ path: "/w/Phone/notes.md" }] }, "all");
    expect(posix[0].children[0].path).toBe("/w/Phone");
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
