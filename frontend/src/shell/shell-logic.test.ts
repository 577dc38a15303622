import { describe, expect, it } from "vitest";
import { computeHeaderText, isSuccessDetail, type HeaderContexts } from "./header-text";
import { computeTaskRoute, isNavActive, navEntries } from "./navigation";
import { taskPillModel } from "./task-pill-model";
import { parseThemeMode, resolveTheme } from "./theme";

const none: HeaderContexts = { workspace: null, rules: null, history: null, settings: null, icons: null };
const ws = (workspace: HeaderContexts["workspace"]): HeaderContexts => ({ ...none, workspace });

describe("computeHeaderText", () => {
  it.each<[string, string, string, HeaderContexts | null, string, string]>([
    ["rules default", "/rules", "", null, "分类规则", "规则配置"],
    ["rules context", "/rules", "", { ...none, rules: { detail: "工作资料" } }, "分类规则", "配置: 工作资料"],
    [
      "rules context that is the default",
      "/rules",
      "",
      { ...none, rules: { detail: "规则配置" } },
      "分类规则",
      "规则配置",
    ],
    ["history", "/history", "", { ...none, history: { detail: "共 3 条" } }, "整理历史", "共 3 条"],
    ["history default", "/history", "", none, "整理历史", "历史记录"],
    [
      "settings reads only detail",
      "/settings",
      "",
      { ...none, settings: { title: "x", detail: "文本模型" } },
      "设置",
      "文本模型",
    ],
    ["icons default", "/icons", "", none, "图标工坊", "图标生成"],
    [
      "workspace with dir",
      "/workspace/plan",
      "?session_id=S&dir=D%3A%5CPhotos",
      ws({ stage: "完善方案" }),
      "Photos",
      "完善方案",
    ],
    [
      "workspace with dir: the session's own title once its context is there",
      "/workspace/plan",
      "?session_id=S&dir=%2Fhome%2Fu%2FSorted",
      ws({ sessionId: "S", hasTargetPath: true, dirName: "Desktop 等 2 项", stage: "完善方案" }),
      "Desktop 等 2 项",
      "完善方案",
    ],
    [
      "workspace with dir and another session's context",
      "/workspace/plan",
      "?session_id=S&dir=%2Fhome%2Fu%2FSorted",
      ws({ sessionId: "T", hasTargetPath: true, dirName: "Desktop 等 2 项", stage: "完善方案" }),
      "Sorted",
      "完善方案",
    ],
    ["workspace with dir before mount", "/workspace/plan", "?dir=D%3A%5CPhotos", null, "Photos", "当前整理任务"],
    [
      "workspace context of this session",
      "/workspace/plan",
      "?session_id=S",
      ws({ sessionId: "S", hasTargetPath: true, dirName: "下载", stage: "" }),
      "下载",
      "当前整理任务",
    ],
    [
      "workspace context of another session",
      "/workspace/plan",
      "?session_id=S",
      ws({ sessionId: "T", hasTargetPath: true, dirName: "下载", stage: "完善方案" }),
      "当前任务",
      "正在载入任务",
    ],
    [
      "workspace context without folder",
      "/workspace/plan",
      "?session_id=S",
      ws({ sessionId: "S", hasTargetPath: false, dirName: "下载" }),
      "当前任务",
      "正在载入任务",
    ],
    ["workspace without query", "/workspace", "", ws({ dirName: "下载", stage: "正在扫描" }), "下载", "正在扫描"],
    ["workspace without query or context", "/workspace/progress", "", none, "当前任务", "当前整理任务"],
    ["launcher", "/", "", none, "开始整理", "新建整理任务"],
  ])("%s", (_name, route, search, contexts, title, detail) => {
    expect(computeHeaderText(route, search, contexts)).toEqual({ title, detail });
  });

  it.each([
    ["检查已通过", true],
    ["Precheck SUCCESS", true],
    ["正在扫描", false],
  ])("success detail %s", (detail, expected) => {
    expect(isSuccessDetail(detail)).toBe(expected);
  });
});

describe("task route and navigation", () => {
  it.each<[string, string, string, string | null, boolean, string]>([
    ["before mount", "/settings", "", "/workspace/plan?session_id=S", false, "/"],
    [
      "workspace drops auto_scan",
      "/workspace/plan",
      "?session_id=S&dir=D&auto_scan=1",
      null,
      true,
      "/workspace/plan?session_id=S&dir=D",
    ],
    ["workspace without query", "/workspace/progress", "", null, true, "/workspace/progress"],
    ["elsewhere without stored route", "/settings", "", null, true, "/"],
    ["the launcher itself, with a stored route", "/", "", "/workspace/plan?session_id=S", true, "/"],
    [
      "elsewhere with stored route",
      "/settings",
      "",
      "/workspace/plan?session_id=S",
      true,
      "/workspace/plan?session_id=S",
    ],
  ])("%s", (_name, route, search, stored, mounted, expected) => {
    expect(computeTaskRoute(route, search, stored, mounted)).toBe(expected);
  });

  it("labels the task entry by its target", () => {
    expect(navEntries("/")[0].label).toBe("开始整理");
    expect(navEntries("/workspace/plan?session_id=S")[0].label).toBe("当前任务");
    expect(navEntries("/").map((entry) => entry.label)).toEqual([
      "开始整理",
      "分类规则",
      "整理历史",
      "图标工坊",
      "设置",
    ]);
  });

  it.each([
    ["/", "task"],
    ["/workspace/review", "task"],
    ["/rules", "rules"],
    ["/history", "history"],
    ["/icons", "icons"],
    ["/settings", "settings"],
    ["/404", null],
  ])("active entry on %s", (route, key) => {
    const active = navEntries("/")
      .filter((entry) => isNavActive(entry, route))
      .map((entry) => entry.key);
    expect(active).toEqual(key ? [key] : []);
  });
});

describe("taskPillModel", () => {
  it.each([
    ["no snapshot", null, null],
    [
      "scanning, nothing read yet",
      { stage: "scanning", scanner_progress: { processed_count: 0, total_count: 120 } },
      { label: "正在读取目录", percent: 0, indeterminate: false },
    ],
    [
      "scanning 30 of 120",
      { stage: "scanning", scanner_progress: { processed_count: 30, total_count: 120 } },
      { label: "正在分析内容（30/120）", percent: 25, indeterminate: false },
    ],
    ["scanning without totals", { stage: "scanning" }, { label: "正在读取目录", percent: 0, indeterminate: false }],
    [
      "scanning rounds",
      { stage: "scanning", scanner_progress: { processed_count: 1, total_count: 3 } },
      { label: "正在分析内容（1/3）", percent: 33, indeterminate: false },
    ],
    [
      "planner running",
      { stage: "planning", planner_progress: { status: "running", message: "正在比对目录" } },
      { label: "正在比对目录", percent: 0, indeterminate: true },
    ],
    [
      "planner running without message",
      { stage: "planning", planner_progress: { status: "running" } },
      { label: "正在生成方案", percent: 0, indeterminate: true },
    ],
    ["planner idle", { stage: "planning", planner_progress: { status: "idle" } }, null],
    ["executing", { stage: "executing" }, { label: "正在执行整理", percent: 0, indeterminate: true }],
    ["rolling back", { stage: "rolling_back" }, { label: "正在执行回退", percent: 0, indeterminate: true }],
    ["completed", { stage: "completed" }, null],
  ])("%s", (_name, snapshot, expected) => {
    expect(taskPillModel(snapshot)).toEqual(expected);
  });
});

describe("theme", () => {
  it.each([
    ["light", false, "light"],
    ["dark", false, "dark"],
    ["blue", true, "dark"],
    [null, false, "light"],
    ["system", true, "dark"],
  ])("stored %s with system dark %s", (stored, systemDark, expected) => {
    expect(resolveTheme(parseThemeMode(stored), systemDark)).toBe(expected);
  });
});
