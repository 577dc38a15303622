import { describe, expect, test } from "vitest";
import {
  historyDeleteTexts,
  historyEntryKind,
  historyEntryLabel,
  historyEntryLink,
  historyEntryReadonlyLink,
  isActiveHistoryEntry,
} from "./history-entries";

const entry = (status: string, is_session = false) => ({
  execution_id: "E1",
  status,
  is_session,
  target_dir: "/data/in",
  item_count: 3,
});

describe("history entry kinds", () => {
  test.each([
    // status, is_session, active, kind
    ["completed", false, false, "completed"],
    [" Success ", false, false, "completed"],
    ["partial_failure", false, false, "partial_failure"],
    ["ROLLED_BACK", false, false, "rolled_back"],
    ["rollback_partial_failure", false, false, "rollback_partial_failure"],
    ["planning", false, true, "active"],
    ["completed", true, true, "active"],
    ["", false, true, "active"],
  ])("%j (session %s)", (status, isSession, active, kind) => {
    expect(isActiveHistoryEntry(entry(status, isSession))).toBe(active);
    expect(historyEntryKind(entry(status, isSession))).toBe(kind);
  });

  test("labels use the stage table for open tasks and the status table for executions", () => {
    expect(historyEntryLabel(entry("planning", true))).toBe("完善方案");
    expect(historyEntryLabel(entry("completed"))).toBe("整理完成");
    expect(historyEntryLabel(entry("rolled_back"))).toBe("已回退");
  });

  test("links: an open task goes to its workspace view, a finished one stays on the history page", () => {
    expect(historyEntryLink(entry("planning", true))).toBe("/workspace/plan?session_id=E1&dir=%2Fdata%2Fin");
    expect(historyEntryReadonlyLink(entry("ready_to_execute", true))).toBe(
      "/workspace/review?session_id=E1&dir=%2Fdata%2Fin&readonly=1",
    );
    expect(historyEntryLink(entry("completed"))).toBe("/history?entry_id=E1");
    expect(historyEntryReadonlyLink(entry("completed"))).toBe("/history?entry_id=E1");
  });

  test("deletion texts differ for an open task", () => {
    expect(historyDeleteTexts(entry("draft", true)).title).toBe("删除这个任务？");
    expect(historyDeleteTexts(entry("completed")).title).toBe("删除这条历史记录？");
    expect(historyDeleteTexts(null).title).toBe("删除这条历史记录？");
  });
});
