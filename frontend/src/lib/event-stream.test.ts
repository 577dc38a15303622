// The compact stream's reader: what the service leaves out of an event is
// put back exactly, and nothing else changes.

import { describe, expect, it } from "vitest";
import { COMPACT_ITEM_FIELDS, restoreCompactEvent } from "./event-stream";

const FULL_ITEM = {
  item_id: "F001",
  display_name: "a.txt",
  source_relpath: "docs/a.txt",
  entry_type: "file",
  suggested_purpose: "资料",
  content_summary: "摘要",
  reason: "资料",
  confidence: null,
  target_slot_id: "D001",
  mapping_status: "assigned",
  status: "planned",
  user_overridden: false,
  original_target_slot_id: null,
  original_status: null,
  overridden_at: null,
  can_restore_ai_suggestion: false,
};

const without = (item: Record<string, unknown>, ...keys: string[]) =>
  Object.fromEntries(Object.entries(item).filter(([k]) => !keys.includes(k)));
const event = (items: unknown[], entries: unknown[] = [], invalidated: unknown[] = []) => ({
  event_type: "session.snapshot",
  session_snapshot: {
    stage: "planning",
    source_tree_entries: entries,
    plan_snapshot: { items, invalidated_items: invalidated, groups: [{ directory: "Docs", count: 1 }] },
  },
});

describe("restoring a compact event", () => {
  it.each([
    [
      "every usual value and the name left out",
      without(FULL_ITEM, "display_name", ...Object.keys(COMPACT_ITEM_FIELDS)),
      FULL_ITEM,
    ],
    ["a full item", FULL_ITEM, FULL_ITEM],
    [
      "values other than the usual ones, and a name of its own",
      {
        ...without(FULL_ITEM, "confidence", "original_status"),
        display_name: "报告",
        user_overridden: true,
        original_target_slot_id: "D002",
        can_restore_ai_suggestion: true,
      },
      {
        ...FULL_ITEM,
        display_name: "报告",
        user_overridden: true,
        original_target_slot_id: "D002",
        can_restore_ai_suggestion: true,
      },
    ],
    [
      "a name at the top of the folder",
      { ...without(FULL_ITEM, "display_name"), source_relpath: "top.pdf" },
      { ...FULL_ITEM, display_name: "top.pdf", source_relpath: "top.pdf" },
    ],
  ])("puts back %s", (_, sent, whole) => {
    const restored = restoreCompactEvent(event([sent], [], [sent])) as ReturnType<typeof event>;
    expect(restored.session_snapshot.plan_snapshot.items).toEqual([whole]);
    expect(restored.session_snapshot.plan_snapshot.invalidated_items).toEqual([whole]);
  });

  it("gives the tree's entries their names back and leaves everything else as it came", () => {
    const entries = [
      { source_relpath: "docs", entry_type: "directory" },
      { source_relpath: "docs/a.txt", entry_type: "file" },
      { source_relpath: "x", display_name: "X 目录", entry_type: "directory" },
    ];
    const restored = restoreCompactEvent(event([], entries)) as ReturnType<typeof event>;
    expect(restored.session_snapshot.source_tree_entries).toEqual([
      { source_relpath: "docs", display_name: "docs", entry_type: "directory" },
      { source_relpath: "docs/a.txt", display_name: "a.txt", entry_type: "file" },
      { source_relpath: "x", display_name: "X 目录", entry_type: "directory" },
    ]);
    // Entries carry no item fields; groups keep their directory and count only.
    expect(restored.session_snapshot.source_tree_entries[0]).not.toHaveProperty("confidence");
    expect(restored.session_snapshot.plan_snapshot.groups).toEqual([{ directory: "Docs", count: 1 }]);
    for (const payload of [
      { event_type: "scan.progress" },
      { event_type: "session.snapshot", session_snapshot: { stage: "idle", plan_snapshot: null } },
    ]) {
      expect(restoreCompactEvent(structuredClone(payload))).toEqual(payload);
    }
  });
});
