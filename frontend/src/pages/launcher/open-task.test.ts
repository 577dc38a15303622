// The landing face's open task agrees with its recent list.
import { describe, expect, it } from "vitest";
import type { HistoryEntry } from "../../lib/api-types";
import { historyEntryLabel } from "../../lib/history-entries";
import { describeOpenTask, openTaskOf, type OpenTask } from "./open-task";

const entry = (id: string, status: string, is_session: boolean, target_dir = "/home/u/Desktop"): HistoryEntry => ({
  execution_id: id,
  target_dir,
  status,
  created_at: "2026-03-05T06:07:00+00:00",
  item_count: 4,
  failure_count: 0,
  is_session,
});

const planning = entry("S1", "planning", true);
const finished = entry("E1", "completed", false);
const stored: OpenTask = { route: "/workspace/plan?session_id=S1&dir=%2Fhome%2Fu%2FDesktop", sessionId: "S1" };

describe("open task", () => {
  it.each<[string, OpenTask | null, HistoryEntry[], string | null, string | null]>([
    [
      "no stored route, a session in planning below",
      null,
      [finished, planning],
      "Desktop · 完善方案",
      "/home/u/Desktop",
    ],
    ["the stored route takes the stage the list shows", stored, [planning], "Desktop · 完善方案", "/home/u/Desktop"],
    [
      "a stored route the list does not know keeps the route's word",
      stored,
      [finished],
      "Desktop · 方案调整",
      "/home/u/Desktop",
    ],
    ["nothing open anywhere", null, [finished], null, null],
  ])("%s", (_name, task, recent, summary, tooltip) => {
    const open = openTaskOf(task, recent);
    expect(open && describeOpenTask(open)).toEqual(summary === null ? null : { summary, tooltip });
  });

  it("names the stage as the recent list does", () => {
    const open = openTaskOf(null, [planning])!;
    expect(describeOpenTask(open).summary.endsWith(historyEntryLabel(planning))).toBe(true);
    expect(open.route).toBe("/workspace/plan?session_id=S1&dir=%2Fhome%2Fu%2FDesktop");
  });
});
