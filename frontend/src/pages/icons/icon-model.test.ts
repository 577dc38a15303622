import { describe, expect, it, test } from "vitest";
import type {
  FolderIconCandidate,
  IconPreviewVersion,
  IconSession,
  IconTaskResult,
  IconTemplate,
} from "../../lib/api-types";
import { unreachableError, UserFacingError } from "../../lib/errors";
import {
  importPathsOf,
  batchApplyDetail,
  batchRemovalHint,
  configReason,
  decodeDataUrl,
  displayVersion,
  folderStatusLabel,
  generationBlockReason,
  generationOutcome,
  historyTime,
  iconErrorText,
  parseStoredWorkspace,
  progressFromEvent,
  progressView,
  removalFailureText,
  runSteps,
  runWorkers,
  selectionAfterReload,
  restoreSkipNote,
  singleApplyNotice,
  versionImageUrl,
  withVersionIds,
  type ProgressRecord,
} from "./icon-model";

const version = (n: number, status: IconPreviewVersion["status"] = "ready"): IconPreviewVersion => ({
  version_id: `v${n}`,
  version_number: n,
  prompt: "",
  image_path: `/p/v${n}.png`,
  status,
  error_message: null,
  created_at: "",
  image_url: `/api/icon-workbench/sessions/s/folders/f/versions/v${n}/image`,
});

const folder = (
  name: string,
  versions: IconPreviewVersion[] = [],
  current: string | null = null,
  extra: Partial<FolderIconCandidate> = {},
): FolderIconCandidate => ({
  folder_id: name,
  folder_path: `/d/${name}`,
  folder_name: name,
  analysis_status: "idle",
  analysis: null,
  current_prompt: "",
  prompt_customized: false,
  versions,
  current_version_id: current,
  applied_version_id: null,
  applied_at: null,
  last_error: null,
  updated_at: "",
  ...extra,
});

const session = (folders: FolderIconCandidate[]): IconSession => ({
  session_id: "s",
  target_paths: [],
  folders,
  last_client_action: null,
  created_at: "",
  updated_at: "",
  folder_count: folders.length,
  ready_count: 0,
});

const record = (over: Partial<ProgressRecord>): ProgressRecord => ({
  stage: "generating",
  totalFolders: 4,
  completedFolders: 0,
  currentFolderId: null,
  currentFolderName: null,
  steps: runSteps(true),
  ...over,
});

describe("progress display", () => {
  it.each([
    [
      "analysis first",
      record({ stage: "analyzing", totalFolders: 3, completedFolders: 1 }),
      "正在分析 3 个目标文件夹",
      "先读取目录结构，整理每个文件夹的图标主题。",
      12,
      "1 / 3",
    ],
    [
      "template with analysis",
      record({ stage: "applying_template", totalFolders: 3 }),
      "正在套用当前风格模板",
      "把你选择的风格写入每个目标的生成提示词。",
      50,
      "3 个目标",
    ],
    [
      "template reusing analysis",
      record({ stage: "applying_template", steps: runSteps(false) }),
      "正在更新当前风格并准备生成",
      "已复用目录分析结果，只更新本轮风格与提示词。",
      28,
      "4 个目标",
    ],
    [
      "regenerating 3rd of 4",
      record({ completedFolders: 2, steps: runSteps(false) }),
      "正在重新生成第 3 / 4 个图标",
      "已复用目录分析结果，已完成 2 / 4。",
      75,
      "2 / 4",
    ],
    [
      "generating, named folder",
      record({ completedFolders: 1, currentFolderName: "music" }),
      "正在生成第 2 / 4 个图标",
      "当前目标：music",
      75,
      "1 / 4",
    ],
    [
      "generating, early",
      record({ completedFolders: 0 }),
      "正在生成第 1 / 4 个图标",
      "已完成 0 / 4 个目标文件夹。",
      67,
      "0 / 4",
    ],
    [
      "all done (count above total)",
      record({ completedFolders: 9, totalFolders: 2 }),
      "图标预览已全部生成",
      "2 个目标文件夹都已经完成本轮预览生成。",
      100,
      "2 / 2",
    ],
  ])("%s", (_name, input, title, detail, percent, counter) => {
    expect(progressView(input)).toEqual({ title, detail, percent, counter });
  });

  it("takes an event's counts, keeps the run's steps, and creates a record when none exists", () => {
    const before = record({ stage: "analyzing" });
    const next = progressFromEvent(before, {
      stage: "generating",
      totalFolders: 2,
      completedFolders: 1,
      currentFolderId: "f",
      currentFolderName: "n",
    });
    expect(next).toEqual({
      stage: "generating",
      totalFolders: 2,
      completedFolders: 1,
      currentFolderId: "f",
      currentFolderName: "n",
      steps: before.steps,
    });
    expect(progressFromEvent(null, { stage: "odd" })).toEqual({
      stage: "generating",
      totalFolders: 0,
      completedFolders: 0,
      currentFolderId: null,
      currentFolderName: null,
      steps: ["generating"],
    });
  });
});

describe("folders and versions", () => {
  it("shows the current version when ready, else the newest ready one", () => {
    expect(displayVersion(folder("a", [version(1), version(2), version(3, "error")], "v3"))?.version_id).toBe("v2");
    expect(displayVersion(folder("a", [version(1), version(2)], "v1"))?.version_id).toBe("v1");
    expect(displayVersion(folder("a", [version(1, "generating")], "v1"))).toBeNull();
  });

  it.each([
    ["working on it", folder("a"), record({ currentFolderId: "a", stage: "analyzing" }), "分析目录结构"],
    ["current in error", folder("a", [version(1, "error")], "v1"), null, "错误"],
    ["current ready", folder("a", [version(1)], "v1"), null, "已就绪"],
    ["an error noted", folder("a", [], null, { last_error: "x" }), null, "存在问题"],
    ["ready version, none current", folder("a", [version(1)], null), null, "有可用预览"],
    ["analysed", folder("a", [], null, { analysis_status: "ready" }), null, "已分析"],
    ["untouched", folder("a"), null, "等待处理"],
  ])("status label: %s", (_name, f, progress, label) => {
    expect(folderStatusLabel(f, progress)).toBe(label);
  });

  it("counts a finished run over the listed folders and names the failed ones", () => {
    const s = session([
      folder("a", [version(1)], "v1"),
      folder("b", [version(1, "error")], "v1"),
      folder("c"),
      folder("d", [version(1, "error")], "v1"),
    ]);
    expect(generationOutcome(s, ["a", "b", "c"])).toEqual({
      notice: "图标生成已完成：成功 1，失败 1，跳过 1。",
      error: "生成失败：「b」。",
    });
    expect(generationOutcome(s, ["a"]).error).toBeNull();
  });

  it("builds the image address with the token in the query", () => {
    expect(versionImageUrl(version(1), "http://127.0.0.1:5/", "t k")).toBe(
      "http://127.0.0.1:5/api/icon-workbench/sessions/s/folders/f/versions/v1/image?access_token=t+k",
    );
    expect(versionImageUrl(version(1), "http://h:1", "")).toBe(
      "http://h:1/api/icon-workbench/sessions/s/folders/f/versions/v1/image",
    );
  });
});

describe("configuration and blocks", () => {
  const config = (text: object, image: object) => ({ text_model: text, image_model: image }) as never;
  it.each([
    ["nothing read", null, null],
    ["text flagged configured", config({ configured: true }, { secret_state: "stored", model: "m" }), null],
    [
      "text by key and model",
      config({ configured: false, secret_state: "stored", model: "t" }, { secret_state: "stored", model: "m" }),
      null,
    ],
    [
      "text missing",
      config({ configured: false, secret_state: "stored", model: " " }, { secret_state: "stored", model: "m" }),
      "请先在设置中配置文本模型",
    ],
    [
      "image key stored, model empty",
      config({ configured: true }, { secret_state: "stored", model: "" }),
      "请先在设置中配置图标生图模型",
    ],
    ["image flag wins", config({ configured: true }, { secret_state: "empty", model: "", configured: true }), null],
  ])("%s", (_name, value, reason) => {
    expect(configReason(value)).toBe(reason);
  });

  const templates = [{ template_id: "t1" }] as IconTemplate[];
  it.each([
    ["no folders", session([]), "t1", null, false, "先选择目标文件夹"],
    ["stale template id", session([folder("a")]), "gone", null, false, "先选择风格模板"],
    ["configuration", session([folder("a")]), "t1", "请先在设置中配置文本模型", false, "请先在设置中配置文本模型"],
    ["processing", session([folder("a")]), "t1", null, true, "正在生成..."],
    ["free", session([folder("a")]), "t1", null, false, null],
  ])("generation block: %s", (_name, s, selected, reason, processing, expected) => {
    expect(
      generationBlockReason({ session: s, templates, selectedTemplateId: selected, configReason: reason, processing }),
    ).toBe(expected);
  });

  it("keeps, prefers or drops the selection after a template reload", () => {
    const list = [{ template_id: "a" }, { template_id: "b" }] as IconTemplate[];
    expect(selectionAfterReload(list, "a")).toBe("a");
    expect(selectionAfterReload(list, "gone")).toBe("");
    expect(selectionAfterReload(list, "a", "b")).toBe("b");
    expect(selectionAfterReload(list, "a", "")).toBe("");
  });
});

describe("stored state, host answers and texts", () => {
  it.each([
    ["nothing", null, null],
    ["broken JSON", "{", "unreadable"],
    ["no session id", JSON.stringify({ selectedTemplateId: "t" }), null],
    [
      "whole",
      JSON.stringify({ sessionId: "s", selectedTemplateId: "t", expandedFolderId: "f" }),
      { sessionId: "s", selectedTemplateId: "t", expandedFolderId: "f" },
    ],
    ["partial", JSON.stringify({ sessionId: "s" }), { sessionId: "s", selectedTemplateId: "", expandedFolderId: null }],
  ])("stored workspace: %s", (_name, raw, expected) => {
    expect(parseStoredWorkspace(raw)).toEqual(expected);
  });

  it("says when this desktop does not show the icon it wrote, after one apply or a batch", () => {
    const notShown = "图标已写入文件夹，但当前桌面不显示自定义文件夹图标: /d/a";
    expect(singleApplyNotice("a", "已将图标应用到文件夹: /d/a")).toBe("「a」图标已更新");
    expect(singleApplyNotice("a", notShown)).toBe("「a」图标已写入文件夹，但当前桌面不显示自定义文件夹图标");
    const result = (status: string, message: string) =>
      ({ folder_id: "f", folder_name: null, folder_path: "/d/a", status, message, version_id: null }) as IconTaskResult;
    expect(batchApplyDetail([result("applied", "已应用图标: /d/a"), result("failed", notShown)])).toBeUndefined();
    expect(batchApplyDetail([result("applied", "已应用图标: /d/b"), result("applied", notShown)])).toBe(
      "图标已写入文件夹，但当前桌面不显示自定义文件夹图标。",
    );
  });

  it.each([
    ["已恢复最近一次图标状态: /d/a", undefined],
    [
      "已恢复最近一次图标状态: /d/a；备份中缺少 quorvane-icon.ico 的副本，已跳过",
      "备份中缺少 quorvane-icon.ico 的副本，已跳过",
    ],
    [
      "已恢复最近一次图标状态: /d/笔记；草稿；备份中缺少 .directory、desktop.ini 的副本，已跳过",
      "备份中缺少 .directory、desktop.ini 的副本，已跳过",
    ],
    [null, undefined],
  ])("the restore's note of a missing copy: %s", (answer, note) => {
    expect(restoreSkipNote(answer)).toBe(note);
  });

  it("adds each result's version id from its own value, else its task, else null", () => {
    const tasks = [
      { folder_id: "a", version_id: "va" },
      { folder_id: "b", version_id: "vb" },
    ] as never;
    const result = (folder_id: string | null, version_id?: string) => ({
      folder_id,
      folder_name: null,
      folder_path: "/x",
      status: "applied",
      message: "",
      version_id,
    });
    expect(
      withVersionIds([result("a"), result("b", "own"), result(null), result("z")], tasks).map((r) => r.version_id),
    ).toEqual(["va", "own", null, null]);
  });

  it("decodes a data address, or the whole text without a comma", () => {
    expect(Array.from(decodeDataUrl("data:image/png;base64,AQID"))).toEqual([1, 2, 3]);
    expect(Array.from(decodeDataUrl("AQID"))).toEqual([1, 2, 3]);
  });

  it("runs at most two workers and takes the items in order", async () => {
    let running = 0;
    let most = 0;
    const started: number[] = [];
    await runWorkers([1, 2, 3, 4, 5], 2, async (n) => {
      started.push(n);
      running += 1;
      most = Math.max(most, running);
      await new Promise((done) => setTimeout(done, n % 2 ? 5 : 1));
      running -= 1;
    });
    expect(most).toBe(2);
    expect(started).toEqual([1, 2, 3, 4, 5]);
  });

  it("words the batch removal hint", () => {
    expect(batchRemovalHint({ total: 5, completed: 1, success: 1, failed: 0, activeFolderNames: ["a", "b"] })).toBe(
      "正在同时为 「a」、「b」 去除背景，已完成 1/5。",
    );
    expect(batchRemovalHint({ total: 5, completed: 5, success: 5, failed: 0, activeFolderNames: [] })).toBe(
      "正在批量去除背景...",
    );
  });

  it("tells an unreachable service from a refusal", () => {
    expect(iconErrorText(new TypeError("Failed to fetch"), "x")).toBe("无法连接到后端服务，请确认应用已正常启动。");
    expect(iconErrorText(unreachableError(new TypeError("Failed to fetch")), "x")).toBe(
      "无法连接到后端服务，请确认应用已正常启动。",
    );
    expect(iconErrorText(new UserFacingError("当前请求暂时无法完成，请刷新后重试。", 400, "raw"), "x")).toBe(
      "当前请求暂时无法完成，请刷新后重试。",
    );
    expect(iconErrorText("odd", "载入文件夹失败")).toBe("载入文件夹失败");
  });

  it.each([
    [
      unreachableError(new TypeError("Failed to fetch")),
      "抠图失败: 无法连接至本地服务，请确认后端 API 是否连接正常且 Token 正确",
    ],
    [new TypeError("Failed to fetch"), "抠图失败: 无法连接至本地服务，请确认后端 API 是否连接正常且 Token 正确"],
    [new Error("移除背景返回的结果为空"), "抠图失败: 移除背景返回的结果为空"],
  ])("words a failed removal without the browser's English (%s)", (error, text) =>
    expect(removalFailureText(error)).toBe(text),
  );

  it("formats history times, keeping an unreadable one as it is", () => {
    expect(historyTime("2026-03-04T05:06:00")).toBe("03/04 05:06");
    expect(historyTime("yesterday")).toBe("yesterday");
    expect(historyTime("")).toBe("未知时间");
  });
});

describe("folders handed over in the address", () => {
  test.each([
    [
      "?import_paths=" + encodeURIComponent(JSON.stringify(["/data/Docs", " /data/Pics ", "/data/Docs", "", 3])),
      ["/data/Docs", "/data/Pics"],
    ],
    ["?import_paths=" + encodeURIComponent('{"a":1}'), []],
    ["?import_paths=not-json", []],
    ["", []],
  ])("importPathsOf(%j)", (search, paths) => expect(importPathsOf(search)).toEqual(paths));
});
