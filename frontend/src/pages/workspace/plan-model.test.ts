import { describe, expect, it } from "vitest";
import type { PlanItem, PlanSnapshot, SourceTreeEntry, TargetSlot } from "../../lib/api-types";
import {
  buildAfterTree,
  buildBeforeTree,
  canRunPrecheck,
  carryExpanded,
  derivePlan,
  flattenTree,
  footerNotice,
  fullTargetPath,
  itemsByPath,
  keepInReview,
  mainButton,
  manualPathProblem,
  targetChoices,
  targetFolder,
  targetLabel,
  typedTargetFolder,
} from "./plan-model";

const item = (id: string, over: Partial<PlanItem> = {}): PlanItem =>
  ({
    item_id: id,
    display_name: `${id}.txt`,
    source_relpath: `${id}.txt`,
    entry_type: "file",
    status: "planned",
    mapping_status: "assigned",
    target_slot_id: "D001",
    ...over,
  }) as PlanItem;
const slot = (id: string, relpath: string, over: Partial<TargetSlot> = {}): TargetSlot =>
  ({
    slot_id: id,
    relpath,
    display_name: relpath,
    real_path: "",
    kind: "directory",
    is_review: false,
    depth: 1,
    is_new: true,
    ...over,
  }) as TargetSlot;
const REVIEW_SLOT = slot("Review", "Review", { kind: "review", is_review: true });

function plan(items: PlanItem[], over: Partial<PlanSnapshot> = {}): Partial<PlanSnapshot> {
  return {
    items,
    target_slots: [slot("D001", "Docs"), REVIEW_SLOT],
    groups: [],
    invalidated_items: [],
    readiness: { can_precheck: true },
    ...over,
  };
}

describe("where an item goes", () => {
  it.each([
    // case, item, incremental, folder, label, full path (the dialog's form)
    ["review slot, initial", item("F1", { target_slot_id: "Review" }), false, "Review", "待确认区", "待确认区/F1.txt"],
    [
      "review slot, incremental",
      item("F1", { target_slot_id: "Review" }),
      true,
      "Review",
      "保留在原地",
      "保留在原地/F1.txt",
    ],
    ["review status", item("F1", { status: "review" }), false, "Review", "待确认区", "待确认区/F1.txt"],
    ["a slot", item("F1"), false, "Docs", "Docs", "Docs/F1.txt"],
    ["no slot", item("F1", { target_slot_id: "" }), false, "当前目录", "当前目录", "F1.txt"],
  ] as const)("%s", (_case, it_, incremental, folder, label, full) => {
    const d = derivePlan(plan([it_]), incremental, new Set());
    expect(targetFolder(it_, d.slots)).toBe(folder);
    expect(targetLabel(folder, incremental)).toBe(label);
    expect(fullTargetPath(it_, folder, incremental, true)).toBe(full);
  });
});

describe("typed target paths", () => {
  const d = derivePlan(plan([item("F1")], { groups: [{ directory: "Docs" }] as never }), false, new Set());
  const choices = targetChoices(d, null);
  it.each([
    ["../x", "escapes"],
    ["C:/x", "absolute"],
    ["/x", "absolute"],
    ["review/a", "review"],
    ["Review", "review"],
    ["a/../b", null],
    ["新专题/归档", null],
    ["   ", "empty"],
  ])("%s -> %s", (text, problem) => {
    expect(manualPathProblem(text, false, choices)).toBe(problem);
  });

  it("refuses a folder outside the target choices in the incremental mode", () => {
    const inc = derivePlan(
      plan([item("F1")], { placement: { new_directory_root: "/data", review_root: "" } }),
      true,
      new Set(),
    );
    const incChoices = targetChoices(inc, { target_directories: ["/data/Docs", "/data/Music"] });
    expect(manualPathProblem("Music", true, incChoices)).toBeNull();
    expect(manualPathProblem("Other", true, incChoices)).toBe("not_a_target");
  });
});

describe("the folder a typed path names", () => {
  const folderItem = item("F7", { display_name: "旧资料", source_relpath: "旧资料", entry_type: "directory" });
  it.each([
    ["归档/旧资料", "归档"],
    ["归档\\旧资料\\", "归档"],
    [" 归档/子目录/旧资料 ", "归档/子目录"],
    ["归档/旧资料/旧资料", "归档/旧资料"],
    ["归档", "归档"],
    // a bare name has nothing before it; an absolute or review path stays refusable
    ["旧资料", "旧资料"],
    ["/旧资料", "/旧资料"],
    ["C:/旧资料", "C:"],
    ["review/旧资料", "review"],
    ["归档/旧资料2", "归档/旧资料2"],
  ])("%j -> %j", (text, folder) => expect(typedTargetFolder(text, folderItem)).toBe(folder));

  it("keeps what the checks refuse refused", () => {
    for (const text of ["/旧资料", "C:/旧资料", "review/旧资料", "../旧资料"])
      expect(manualPathProblem(typedTargetFolder(text, folderItem), false, [])).not.toBeNull();
  });
});

describe("target choices", () => {
  it("gives one choice for a slot whose real path is a group folder under the new root, review included and sorted", () => {
    const d = derivePlan(
      plan([item("F1"), item("F2", { target_slot_id: "" })], {
        placement: { new_directory_root: "/data/out", review_root: "" },
        target_slots: [slot("D001", "Docs", { real_path: "/data/out/Docs" }), REVIEW_SLOT],
        groups: [{ directory: "Docs" }, { directory: "Archive" }, { directory: "review/x" }] as never,
      }),
      false,
      new Set(),
    );
    const choices = targetChoices(d, null);
    expect(choices.map((c) => [c.label, c.slotId ?? null])).toEqual([
      ["Archive", null],
      ["Docs", "D001"],
      ["待确认区", "Review"],
    ]);
  });
});

describe("the queue", () => {
  const items = [
    item("F1", { status: "review", mapping_status: "review", target_slot_id: "Review" }),
    item("F2", { status: "review", mapping_status: "review", target_slot_id: "Review" }),
    item("F3", { status: "unresolved", mapping_status: "unresolved", target_slot_id: "Review" }),
    item("F4"),
  ];

  it("keeping the review area sends one update, for the unresolved item, and then allows the precheck", () => {
    const d = derivePlan(plan(items), false, new Set());
    expect(d.queueCount).toBe(3);
    expect(canRunPrecheck("planning", true, false, d.pendingReview.length)).toBe(false);
    const { updates, accept } = keepInReview(d);
    expect(updates).toEqual(["F3"]);
    // After the update F3 is a review item; with all accepted nothing is pending.
    const after = items.map((i) =>
      i.item_id === "F3" ? { ...i, status: "review" as const, mapping_status: "review" } : i,
    );
    const d2 = derivePlan(plan(after), false, new Set(accept));
    expect(d2.queueCount).toBe(0);
    expect(canRunPrecheck("planning", true, false, d2.pendingReview.length)).toBe(true);
    expect(mainButton(d2, true, false, false)).toEqual({ label: "检查移动风险", goesToQueue: false, enabled: true });
  });

  it("names the invalidated count first in the notice and the whole queue on the button", () => {
    const d = derivePlan(plan(items, { invalidated_items: [item("F9")] }), false, new Set());
    expect(footerNotice(d, false, 0, false)).toBe("仍有 1 项分类变动需确认。");
    expect(mainButton(d, false, false, false)).toEqual({
      label: "去处理待确认项（4）",
      goesToQueue: true,
      enabled: true,
    });
  });
});

describe("trees", () => {
  const entries: SourceTreeEntry[] = [
    {
      source_relpath: "photos",
      display_name: "photos",
      entry_type: "directory",
      source_mode: "atomic",
      child_count: 12,
    },
    { source_relpath: "photos/a.jpg", display_name: "a.jpg", entry_type: "file" },
    { source_relpath: "docs", display_name: "docs", entry_type: "directory" },
    { source_relpath: "docs/b.pdf", display_name: "b.pdf", entry_type: "file" },
  ];
  const items = [
    item("F1", { source_relpath: "photos", display_name: "photos", entry_type: "dir" }),
    item("F2", { source_relpath: "photos/a.jpg", display_name: "a.jpg" }),
    item("F3", { source_relpath: "docs/b.pdf", display_name: "b.pdf" }),
  ];
  const d = derivePlan(plan(items), false, new Set());

  it("leaves entries inside a folder moved whole out of both trees", () => {
    const before = flattenTree(buildBeforeTree(entries, itemsByPath(d)), new Map()).map((r) => r.node.path);
    expect(before).toEqual(["docs", "docs/b.pdf", "photos"]);
    const after = flattenTree(buildAfterTree(d.allItems, d, ["Docs"], entries), new Map()).map((r) => r.node.path);
    expect(after).toEqual(["Docs", "Docs/b.pdf", "Docs/photos"]);
  });

  it("carries open folders into the other tree by path, else by the first folder of the same name", () => {
    const after = buildAfterTree(d.allItems, d, [], entries);
    const carriedByName = carryExpanded(
      after,
      new Map([["Docs", false]]),
      buildAfterTree(d.allItems, d, ["Archive/Docs"], entries),
    );
    expect(carriedByName.get("Docs")).toBe(false);
    expect(carriedByName.get("Archive/Docs")).toBe(false);
  });

  it("puts ten thousand items under one folder", () => {
    const many = Array.from({ length: 10_000 }, (_, i) =>
      item(`F${i}`, { source_relpath: `f${i}.txt`, display_name: `f${i}.txt` }),
    );
    const big = derivePlan(plan(many), false, new Set());
    const rows = flattenTree(buildAfterTree(big.allItems, big, [], []), new Map());
    expect(rows).toHaveLength(10_001);
  });
});
