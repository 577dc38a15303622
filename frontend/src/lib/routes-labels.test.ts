import { describe, expect, it } from "vitest";
import { eventStreamUrl } from "./event-stream";
import { formatShortDateTime, historyStatusLabel, stageLabel } from "./labels";
import {
  buildWorkspaceUrl,
  chooseWorkspaceView,
  describeStage,
  workspaceUrlForHistoryEntry,
  workspaceUrlForSnapshot,
} from "./workspace-routes";

describe("labels", () => {
  it.each([
    ["", "准备中", "状态未知"],
    ["planning", "完善方案", "正在调整方案"],
    ["COMPLETED", "整理完成", "整理完成"],
    ["success", "success", "整理完成"],
    ["failed", "failed", "已中断"],
    ["something_new", "something_new", "something_new"],
    ["constructor", "constructor", "constructor"],
  ])("%s", (value, stage, history) => {
    expect(stageLabel(value)).toBe(stage);
    expect(historyStatusLabel(value)).toBe(history);
  });

  it("formats list dates and leaves what it cannot read", () => {
    expect(formatShortDateTime("2026-03-05T08:07:00")).toMatch(/3月\s*5日\s*08:07/);
    expect(formatShortDateTime("not a date")).toBe("not a date");
  });
});

describe("workspace views and addresses", () => {
  it.each([
    [undefined, false, "progress"],
    ["draft", false, "progress"],
    ["scanning", true, "progress"],
    ["planning", false, "progress"],
    ["planning", true, "plan"],
    ["ready_for_precheck", true, "plan"],
    ["ready_to_execute", false, "review"],
    ["executing", false, "review"],
    ["rolling_back", false, "review"],
    ["completed", false, "result"],
    ["stale", false, "recovery"],
    ["interrupted", true, "recovery"],
    ["abandoned", false, "recovery"],
    ["who_knows", false, "progress"],
  ])("%s with plan %s -> %s", (stage, hasPlan, view) => {
    expect(chooseWorkspaceView(stage, hasPlan)).toBe(view);
  });

  it("describes a stage with its phase and flags", () => {
    expect(describeStage("scanning")).toMatchObject({
      phase: "analyzing",
      composerMode: "readonly",
      isScanning: true,
      isBusyStage: true,
      isPlanning: false,
    });
    expect(describeStage(undefined)).toMatchObject({ stage: "idle", phase: "setup", isDraftLike: true });
  });

  it("builds addresses with the query in a fixed order", () => {
    expect(buildWorkspaceUrl("plan", { autoScan: true, readonly: true, dir: "D:\\资料", sessionId: "S" })).toBe(
      "/workspace/plan?session_id=S&dir=D%3A%5C%E8%B5%84%E6%96%99&readonly=1&auto_scan=1",
    );
    expect(buildWorkspaceUrl("progress")).toBe("/workspace/progress");
    const planned = {
      session_id: "S",
      stage: "planning",
      target_dir: "/t",
      plan_snapshot: { stats: { move_count: 2 } },
    };
    expect(workspaceUrlForSnapshot(planned)).toBe("/workspace/plan?session_id=S&dir=%2Ft");
    expect(workspaceUrlForSnapshot(planned, { dir: "/other", readonly: true })).toBe(
      "/workspace/plan?session_id=S&dir=%2Fother&readonly=1",
    );
    expect(workspaceUrlForHistoryEntry({ sessionId: "S", targetDir: "", status: "planning", itemCount: 3 })).toBe(
      "/workspace/plan?session_id=S",
    );
  });
});

describe("event stream address", () => {
  it.each([
    [
      "http://127.0.0.1:8765/",
      "/api/sessions/S/events",
      "tok en",
      "http://127.0.0.1:8765/api/sessions/S/events?access_token=tok+en",
    ],
    ["http://127.0.0.1:8765", "/api/sessions/S/events", "", "http://127.0.0.1:8765/api/sessions/S/events"],
    [
      "http://host/prefix",
      "/api/icon-workbench/sessions/S/events",
      "t",
      "http://host/prefix/api/icon-workbench/sessions/S/events?access_token=t",
    ],
  ])("%s + %s", (base, path, token, expected) => {
    expect(eventStreamUrl(base, path, token)).toBe(expected);
  });
  it("sends the stream's options in the query", () => {
    expect(eventStreamUrl("http://127.0.0.1:8765", "/api/sessions/S/events", "t", { compact: "1" })).toBe(
      "http://127.0.0.1:8765/api/sessions/S/events?compact=1&access_token=t",
    );
  });
});
