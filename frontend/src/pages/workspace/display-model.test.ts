// @vitest-environment jsdom
// The scan progress wording, the workspace arrangement rules, the reveal
// choice and the Markdown of model text.

import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { createElement } from "react";
import type { ChatMessage, SessionSnapshot } from "../../lib/api-types";
import { buildChatMessages } from "./chat-model";
import { buildBanner, chooseMainArea, dragPercent, parseSidebarWidth } from "./layout-model";
import { Markdown } from "./Markdown";
import { buildProgressModel, progressDisplayState, scannerViewOf } from "./progress-model";
import { pickReveal, revealStep, REVEAL_KEY_PREFIX } from "./reveal";
import { ScanProgress } from "./ScanProgress";

const view = (p: Record<string, unknown>) => scannerViewOf({ scanner_progress: p } as Partial<SessionSnapshot>);

describe("progress model", () => {
  it.each([
    [
      "a hidden current item",
      { status: "running", total_count: 5, processed_count: 1, current_item: "第 1 批" },
      { currentItem: null },
    ],
    [
      "a waiting current item",
      { status: "running", total_count: 5, processed_count: 1, current_item: "正在等待模型响应" },
      { currentItem: null },
    ],
    [
      "a shown current item",
      { status: "running", total_count: 5, processed_count: 1, current_item: "正在等待模型服务恢复" },
      { currentItem: "正在等待模型服务恢复" },
    ],
    [
      "an api retry",
      { is_retrying: true, retry_kind: "api", total_count: 3 },
      { eyebrow: "模型服务重试中", title: "模型服务暂时没有响应" },
    ],
    ["a plain retry", { is_retrying: true, total_count: 3 }, { eyebrow: "自动校验中" }],
    [
      "4 of 10",
      { status: "running", total_count: 10, processed_count: 4 },
      { progressText: "约 4 / 10", countLabel: "4 / 10 项" },
    ],
    ["12 of 10", { status: "running", total_count: 10, processed_count: 12 }, { progressText: "约 10 / 10" }],
    [
      "batch 2 of 3",
      { status: "running", total_count: 10, processed_count: 2, batch_count: 3, completed_batches: 1 },
      { description: "系统正在并行处理第 2 / 3 批结果。" },
    ],
  ])("%s", (_name, progress, expected) => {
    expect(buildProgressModel(view(progress))).toMatchObject(expected);
  });

  it("lists pending items only while no item has completed", () => {
    const waiting = {
      item_id: "F1",
      display_name: "a",
      summary: "等待分配并进行文件内容分析...",
      suggested_purpose: "",
    };
    const done = { item_id: "F2", display_name: "b", summary: "季度报告", suggested_purpose: "报告" };
    expect(buildProgressModel(view({ recent_analysis_items: [waiting] })).scanLogItems.map((i) => i.item_id)).toEqual([
      "F1",
    ]);
    expect(
      buildProgressModel(view({ recent_analysis_items: [waiting, done] })).scanLogItems.map((i) => i.item_id),
    ).toEqual(["F2"]);
  });

  // A slow model: the scan found 243 items, three batches run side by side, none has answered.
  const slow = {
    status: "running",
    total_count: 243,
    processed_count: 0,
    batch_count: 3,
    completed_batches: 0,
    current_item: "已启动 3 个并行分析线程",
    message: "正在分析批次 3/3",
  };

  it.each([
    [
      "the directory is read, no batch has answered",
      slow,
      {
        currentHeading: "正在建立第一批分析结果",
        discoveredLabel: "243 项",
        countLabel: "0 / 243 项",
        backendMessage: null,
        batchDetail: "0 个批次已完成，最多会并行处理多个批次",
      },
    ],
    [
      "the directory is still being read",
      { status: "running", total_count: 0, processed_count: 0 },
      { currentHeading: "正在准备读取目录", discoveredLabel: "正在统计项目" },
    ],
    [
      "a message of the service's own that is no batch count",
      { ...slow, message: "文件较多，已拆分为 3 个批次并行分析" },
      { backendMessage: "文件较多，已拆分为 3 个批次并行分析" },
    ],
  ])("while the model is slow: %s", (_name, progress, expected) => {
    expect(buildProgressModel(view(progress))).toMatchObject(expected);
  });

  it("says one thing at a time while the first batch is awaited", () => {
    const html = renderToStaticMarkup(
      createElement(ScanProgress, {
        scanner: view({ ...slow, ai_thinking: true }),
        phase: "analyzing",
        textConfigured: true,
        onStopped: () => {},
      }),
    );
    const text = html.replace(/<[^>]+>/g, "\n");
    expect(text).toContain("目录结构已读取");
    expect(text).not.toContain("正在准备读取目录");
    expect(text).toContain("已发现 243 个待分析项目");
    expect(text).not.toMatch(/已发现文件\s*0 \/ 243/);
    expect(text).not.toContain("批次 3/3");
  });

  it("lists the scan record in natural order of names", () => {
    const names = ["note_100", "note_1000", "note_1006", "note_1003", "Note_2", "note_10"];
    const items = names.map((name, i) => ({ item_id: `F${i}`, display_name: name, summary: "摘要" }));
    expect(buildProgressModel(view({ recent_analysis_items: items })).scanLogItems.map((i) => i.display_name)).toEqual([
      "Note_2",
      "note_10",
      "note_100",
      "note_1000",
      "note_1003",
      "note_1006",
    ]);
  });

  it("counts a scan that ended without a plan as stranded once the hold is over", () => {
    const snapshot = {
      stage: "planning",
      scanner_progress: { status: "completed", total_count: 3, processed_count: 3 },
      plan_snapshot: { stats: {} },
    } as unknown as SessionSnapshot;
    const base = {
      snapshot,
      plannerRunning: false,
      scanStartState: "pending" as const,
      previousScannerStatus: "completed",
      autoScan: false,
      readonly: false,
    };
    expect(progressDisplayState({ ...base, holdArmed: true })).toMatchObject({
      stranded: false,
      progressPhase: "planning",
      showProgress: true,
    });
    expect(progressDisplayState({ ...base, holdArmed: false })).toMatchObject({
      stranded: true,
      progressPhase: "stranded",
    });
  });
});

describe("layout", () => {
  it.each([
    ["32", 50],
    ["72", 50],
    ["31.9", 50],
    ["45.5", 45.5],
    ["abc", 50],
    [null, 50],
  ])("stored width %s opens at %s", (stored, width) => {
    expect(parseSidebarWidth(stored)).toBe(width);
  });

  it.each([
    // container, pointer, percent
    [1000, 0, 38],
    [1000, 900, 58],
    [1000, 500, 50],
    [700, 100, (380 / 700) * 100],
    [700, 650, (380 / 700) * 100],
  ])("a %s px container clamps %s px to %s %%", (w, x, percent) => {
    expect(dragPercent(x, w)).toBeCloseTo(percent);
  });
  it("does nothing in a container without width", () => expect(dragPercent(10, 0)).toBeNull());

  const display = progressDisplayState({
    snapshot: null,
    plannerRunning: false,
    scanStartState: "idle",
    holdArmed: false,
    previousScannerStatus: null,
    autoScan: false,
    readonly: false,
  });

  it("names a stale session's way out, and an interrupted one's error", () => {
    const stale = buildBanner({
      snapshot: { stage: "stale" } as SessionSnapshot,
      streamStatus: "connected",
      readonly: false,
      canRunPrecheck: false,
      plannerRunning: false,
      display,
    });
    expect([stale.title, stale.primary?.label, stale.secondary?.label]).toEqual([
      "目录内容已变化",
      "重新扫描",
      "结束本次任务",
    ]);
    const stopped = buildBanner({
      snapshot: { stage: "interrupted", last_error: "scanning_interrupted" } as SessionSnapshot,
      streamStatus: "connected",
      readonly: false,
      canRunPrecheck: false,
      plannerRunning: false,
      display,
    });
    expect([stopped.tone, stopped.description]).toEqual(["danger", "扫描过程中已中断，请重新扫描后再继续。"]);
    const offline = buildBanner({
      snapshot: { stage: "completed" } as SessionSnapshot,
      streamStatus: "offline",
      readonly: false,
      canRunPrecheck: false,
      plannerRunning: false,
      display,
    });
    expect([offline.title, offline.primary?.label]).toEqual(["实时连接已断开", "重新连接"]);
  });

  it("shows a rolled-back session as a finished undo: its result, no warning, no blocked step", () => {
    const rolledBack = (failures: number) =>
      ({
        stage: "stale",
        rollback_report: { success_count: 4, failure_count: failures, skipped_count: 0, status: "success" },
      }) as unknown as SessionSnapshot;
    const banner = buildBanner({
      snapshot: rolledBack(0),
      streamStatus: "connected",
      readonly: false,
      canRunPrecheck: false,
      plannerRunning: false,
      display,
    });
    expect([banner.tone, banner.title, banner.description, banner.stageLabel]).toEqual([
      "info",
      "文件整理已成功还原回退",
      "已成功将 4 项文件还原到整理前的位置。",
      "已回退",
    ]);
    expect([banner.primary?.label, banner.secondary]).toEqual(["重新扫描", undefined]);
    expect(banner.steps.map((step) => step.state)).toEqual(["done", "done", "done", "done"]);
    const partial = buildBanner({
      snapshot: rolledBack(1),
      streamStatus: "connected",
      readonly: true,
      canRunPrecheck: false,
      plannerRunning: false,
      display,
    });
    expect([partial.tone, partial.title, partial.stageLabel, partial.primary]).toEqual([
      "warning",
      "整理回退部分完成",
      "回退部分失败",
      undefined,
    ]);
  });

  it("counts the moves that stay in the review area on a passed check", () => {
    const snapshot = {
      stage: "ready_to_execute",
      precheck_summary: { move_preview: [{ target: "Docs/a" }, { target: "Review\\b" }] },
    } as unknown as SessionSnapshot;
    const banner = buildBanner({
      snapshot,
      streamStatus: "connected",
      readonly: false,
      canRunPrecheck: false,
      plannerRunning: false,
      display,
    });
    expect([banner.tone, banner.description]).toEqual([
      "warning",
      "安全检查通过，待移动 2 项，其中 1 项会留在待确认区。",
    ]);
  });

  it.each([
    ["progress", { stage: "selecting_incremental_scope" }, "scope"],
    ["progress", { stage: "abandoned" }, "opening_recovery"],
    ["plan", { stage: "planning", plan_snapshot: { stats: {} } }, "progress_planning"],
    ["review", { stage: "executing" }, "execution"],
    ["result", { stage: "completed", integrity_flags: { empty_scan_result: true } }, "empty_folder"],
    ["recovery", { stage: "interrupted", integrity_flags: { interrupted_during: " Scanning " } }, "interrupted_scan"],
  ])("%s view of %o shows %s", (v, snapshot, area) => {
    expect(chooseMainArea(v, snapshot as unknown as SessionSnapshot, display, false)).toBe(area);
  });
});

describe("reveal", () => {
  const reply = (content: string): ChatMessage => ({ id: "assistant-1", role: "assistant", content });
  const base = {
    draft: "",
    previousDraft: "",
    stage: "planning",
    composerMode: "editable",
    revealingId: null,
    revealed: new Set<string>(),
    justFinished: new Set<string>(),
  };

  it.each([
    [110, 2],
    [1000, 19],
  ])("a reply of %s characters grows by %s", (length, step) => expect(revealStep(length)).toBe(step));

  it("types a new reply once, never one that was streamed, and none on a finished session", () => {
    expect(pickReveal({ ...base, messages: [reply("好的")] }).choose).toBe("assistant-1");
    expect(pickReveal({ ...base, messages: [reply("好的  方案")], draft: "好的 方案" })).toEqual({
      choose: null,
      mark: "assistant-1",
    });
    expect(pickReveal({ ...base, messages: [reply("好的")], previousDraft: "好" })).toEqual({
      choose: null,
      mark: "assistant-1",
    });
    expect(pickReveal({ ...base, messages: [reply("好的")], stage: "interrupted" }).choose).toBeNull();
    window.sessionStorage.setItem(`${REVEAL_KEY_PREFIX}assistant-1`, "1");
    expect(pickReveal({ ...base, messages: [reply("好的")] })).toEqual({ choose: null, mark: "assistant-1" });
  });
});

describe("markdown of model text", () => {
  const html = (text: string) => renderToStaticMarkup(createElement(Markdown, { text, compact: true }));

  it("never renders raw HTML or script links, and opens only web links", () => {
    const out = html(
      '<img src=x onerror="alert(1)"><script>alert(2)</script> [a](javascript:alert(3)) [b](file:///etc/passwd) [c](https://example.com/?a=1&b=2)',
    );
    expect(out).not.toMatch(/<img|<script|onerror="|href="javascript|href="file/);
    expect(out).toContain("&lt;script&gt;"); // shown as text
    expect(out).toContain('href="https://example.com/?a=1&amp;b=2"');
    expect(out).toContain('rel="noopener noreferrer"');
  });

  it("renders GitHub tables and read-only task lists", () => {
    const out = html("| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done");
    expect(out).toContain('<div class="md-table-frame"><table>');
    expect(out).toMatch(
      /<input type="checkbox"[^>]*checked=""[^>]*readOnly=""|<input type="checkbox"[^>]*readonly=""/i,
    );
  });
});

describe("chat messages", () => {
  const m = (id: string, role: string, content: string, extra: Record<string, unknown> = {}) =>
    ({ id, role, content, ...extra }) as ChatMessage;
  const merged = (snapshot: Record<string, unknown>, draft = "") =>
    buildChatMessages({ stage: "planning", ...snapshot } as Partial<SessionSnapshot>, draft).map((x) => [
      x.id,
      x.content,
    ]);

  it("hides the opening request, internal, tool and blank messages, and merges the assistant message", () => {
    const messages = [
      m("s", "system", "prompt"),
      m("u0", "user", "请根据以上扫描结果和规则生成整理方案，按系统提示要求的 Markdown 结构简要说明你的判断"),
      m("u00", "user", "请基于上述目录扫描结果与整理规则生成整理建议，用 Markdown 回答"),
      m("u1", "user", "照片单独放"),
      m("t", "tool", "{}"),
      m("i", "assistant", "内部", { visibility: " internal " }),
      m("a1", "assistant", "旧回复"),
      m("b", "assistant", "   "),
    ];
    expect(merged({ messages, assistant_message: m("a1", "assistant", "新回复") })).toEqual([
      ["u1", "照片单独放"],
      ["a1", "新回复"],
    ]);
    expect(
      merged({ messages: [m("a1", "assistant", "同样")], assistant_message: m("x", "assistant", "同样") }),
    ).toEqual([["x", "同样"]]);
  });

  it("lets a repeated reply take the earlier one's place", () => {
    expect(merged({ messages: [m("a1", "assistant", "好的  方案"), m("a2", "assistant", "好的 方案 ")] })).toEqual([
      ["a2", "好的 方案 "],
    ]);
  });

  it("falls back to a local reply for a plan without any", () => {
    const plan = { items: [{}], stats: {} };
    expect(merged({ messages: [], plan_snapshot: plan })).toEqual([
      ["local-plan-fallback", "我已经更新了整理计划，请您查看。"],
    ]);
    expect(merged({ messages: [], plan_snapshot: plan }, "正在写")).toEqual([]);
    expect(merged({ messages: [], plan_snapshot: plan, stage: "scanning" })).toEqual([]);
  });
});
