import { describe, expect, it } from "vitest";
import {
  buildRequestError,
  describeSessionError,
  errorCodeOf,
  rollbackErrorMessage,
  snapshotOfRefusal,
  toUserMessage,
  UserFacingError,
} from "./errors";

describe("buildRequestError", () => {
  it.each([
    // status, body, expected text, expected code
    [404, '{"detail":"SESSION_NOT_FOUND"}', "这条任务记录已不存在或已被删除。", "SESSION_NOT_FOUND"],
    [400, '{"error_code":"SOMETHING_NEW"}', "当前请求暂时无法完成，请刷新后重试。", "SOMETHING_NEW"],
    [400, '{"error_code":"SOMETHING_NEW","message":"  具体原因  "}', "具体原因", "SOMETHING_NEW"],
    [
      502,
      '{"error_code":"RULE_DRAFTS_INVALID_JSON_TRUNCATED","message":"raw"}',
      "模型返回的规则格式无效，请稍后重试。",
      "RULE_DRAFTS_INVALID_JSON_TRUNCATED",
    ],
    [500, "Internal explosion", "本地服务处理请求时出错，请稍后再试。", "Internal explosion"],
    [
      500,
      '{"error_code":"STORED_FILE_UNREADABLE","detail":"/data/output/sessions/a1.json"}',
      "Quorvane 的一个数据文件已损坏或无法读写。文件已原样保留，运行日志中记有它的位置。",
      "STORED_FILE_UNREADABLE",
    ],
    [409, '{"error_code":"session_locked"}', "当前任务正在被其他操作占用，请稍后再试。", "session_locked"],
    [
      409,
      '{"error_code":"NOTHING_TO_ROLL_BACK"}',
      "本次整理已经还原过，没有需要再还原的内容，文件保持现状。",
      "NOTHING_TO_ROLL_BACK",
    ],
    // a failed chat turn: the code's text, then the model's own words
    [
      502,
      '{"error_code":"PLANNING_MODEL_FAILED","detail":"PLANNING_MODEL_FAILED","message":"You exceeded your current quota."}',
      "模型服务未能完成这次调整，方案保持不变。模型返回：You exceeded your current quota.",
      "PLANNING_MODEL_FAILED",
    ],
    [
      502,
      '{"error_code":"PLANNING_MODEL_FAILED","message":"  "}',
      "模型服务未能完成这次调整，方案保持不变。",
      "PLANNING_MODEL_FAILED",
    ],
    [400, '{"detail":"review_root_required"}', "请先指定待确认区位置，再开始整理。", "review_root_required"],
    [
      400,
      '{"error_code":"TARGET_PATH_RELATIVE"}',
      "目标位置需要是完整的文件夹路径，请重新选择目标位置。",
      "TARGET_PATH_RELATIVE",
    ],
    [
      400,
      '{"error_code":"TARGET_PATH_DRIVE_ROOT"}',
      "不能把磁盘根目录作为整理目标。请改选一个明确的文件夹。",
      "TARGET_PATH_DRIVE_ROOT",
    ],
    [
      400,
      '{"error_code":"TARGET_PATH_SYSTEM_PROTECTED"}',
      "这个目标位置属于系统或软件配置目录，Quorvane 已阻止本次整理以避免破坏系统或应用。",
      "TARGET_PATH_SYSTEM_PROTECTED",
    ],
    [
      400,
      '{"error_code":"TARGET_PATH_PROJECT_ROOT"}',
      "目标位置不能是 Quorvane 自己的数据目录，也不能包含它。请改选其他文件夹。",
      "TARGET_PATH_PROJECT_ROOT",
    ],
    [401, '{"detail":"UNAUTHORIZED"}', "当前连接已失效，请重新启动应用后再试。", "UNAUTHORIZED"],
    [403, "", "当前连接已失效，请重新启动应用后再试。", undefined],
    [409, "", "当前任务状态已变化，请刷新后重试。", undefined],
    [422, '"OUTPUT_DIR_REQUIRED"', "请先指定新目录生成位置，再开始整理。", "OUTPUT_DIR_REQUIRED"],
    [400, "[1,2]", "当前请求暂时无法完成，请刷新后重试。", undefined],
    [400, '{"message":"只有说明"}', "只有说明", "只有说明"],
    [302, "", "操作失败，请稍后再试。", undefined],
    [302, '{"message":"重定向了"}', "重定向了", "重定向了"],
  ])("status %i body %s", (status, body, text, code) => {
    const error = buildRequestError(status, "Status", body);
    expect(error).toBeInstanceOf(UserFacingError);
    expect(error.name).toBe("UserFacingError");
    expect(error.message).toBe(text);
    expect(error.code).toBe(code);
    expect(error.status).toBe(status);
    expect(error.rawMessage).toBe(`Request failed (${status} Status): ${body}`);
  });
});

describe("session creation refusals", () => {
  // Every code the service refuses POST /api/sessions with has a text of its own.
  it.each([
    "SOURCES_REQUIRED",
    "SOURCE_PATH_EMPTY",
    "SOURCE_PATH_DRIVE_ROOT",
    "SOURCE_PATH_PROJECT_ROOT",
    "SOURCE_PATH_SYSTEM_PROTECTED",
    "SOURCE_PATH_NOT_FOUND",
    "SOURCE_PATH_NOT_A_DIRECTORY",
    "SOURCE_PATH_RELATIVE",
    "TASK_TYPE_CONFLICT",
    "OUTPUT_DIR_REQUIRED",
    "NEW_DIRECTORY_ROOT_REQUIRED",
    "REVIEW_ROOT_REQUIRED",
    "REVIEW_ROOT_CONFLICT",
    "TARGET_PROFILE_NOT_FOUND",
    "TARGET_DIRECTORIES_REQUIRED",
    "TARGET_RULES_INCOMPLETE",
    "UNATTENDED_REQUIRES_EXISTING_CATEGORIES",
    "TARGET_PATH_RELATIVE",
    "TARGET_PATH_DRIVE_ROOT",
    "TARGET_PATH_SYSTEM_PROTECTED",
    "TARGET_PATH_PROJECT_ROOT",
  ])("%s", (code) => {
    const text = buildRequestError(400, "Bad Request", JSON.stringify({ error_code: code })).message;
    expect(text).not.toBe("当前请求暂时无法完成，请刷新后重试。");
    expect(text).toMatch(/[\u4e00-\u9fff]/);
  });
});

describe("the refusal a failed request carries", () => {
  const snapshot = { session_id: "S1", stage: "planning" };
  it.each([
    // status, body, refusal kept, snapshot found
    [409, JSON.stringify({ error_code: "SESSION_LOCKED", session_snapshot: snapshot }), true, snapshot],
    [409, '{"error_code":"SESSION_STAGE_CONFLICT"}', true, null],
    [404, '{"detail":"SESSION_NOT_FOUND"}', true, null],
    [409, '{"error_code":"X","session_snapshot":"not a record"}', true, null],
    [500, "Internal Server Error", false, null],
    [422, '"OUTPUT_DIR_REQUIRED"', false, null],
    [400, "[1,2]", false, null],
  ])("status %i body %s", (status, body, kept, found) => {
    const error = buildRequestError(status, "Status", body);
    expect(error.refusal).toEqual(kept ? JSON.parse(body) : null);
    expect(snapshotOfRefusal(error)).toEqual(found);
  });

  it("is not read from other errors", () => {
    expect(snapshotOfRefusal(new TypeError("Failed to fetch"))).toBeNull();
    expect(snapshotOfRefusal(new UserFacingError("x", 409, "raw"))).toBeNull();
  });
});

describe("toUserMessage and errorCodeOf", () => {
  it.each([
    [
      buildRequestError(404, "Not Found", '{"detail":"SESSION_NOT_FOUND"}'),
      "这条任务记录已不存在或已被删除。",
      "SESSION_NOT_FOUND",
    ],
    [new TypeError("Failed to fetch"), "暂时无法连接本地服务，请确认 Quorvane 后台仍在运行。", null],
    [new Error("自定义"), "自定义", null],
    [new Error(""), "兜底", null],
    ["not an error", "兜底", null],
    [new UserFacingError("", 500, "raw"), "兜底", null],
  ])("%s", (error, text, code) => {
    expect(toUserMessage(error, "兜底")).toBe(text);
    expect(errorCodeOf(error)).toBe(code);
  });
});

describe("rollbackErrorMessage", () => {
  const refused = (code: string) => buildRequestError(409, "Conflict", JSON.stringify({ error_code: code }));
  it.each([
    // a folder changed since the run: nothing was rolled back (the execute's text says nothing was moved)
    [
      refused("SESSION_FOLDER_CHANGED"),
      "整理目录在执行后已被移动、替换或变成链接，未回退任何移动；请把它放回原处后再回退。",
    ],
    [
      refused("session_folder_changed"),
      "整理目录在执行后已被移动、替换或变成链接，未回退任何移动；请把它放回原处后再回退。",
    ],
    [refused("SESSION_LOCKED"), "当前任务正在被其他操作占用，请稍后再试。"],
    [refused("NOTHING_TO_ROLL_BACK"), "本次整理已经还原过，没有需要再还原的内容，文件保持现状。"],
    [new TypeError("Failed to fetch"), "暂时无法连接本地服务，请确认 Quorvane 后台仍在运行。"],
    ["not an error", "兜底"],
  ])("%s", (error, text) => {
    expect(rollbackErrorMessage(error, "兜底")).toBe(text);
  });

  it("leaves the execute's text for the same code as it was", () => {
    expect(refused("SESSION_FOLDER_CHANGED").message).toBe(
      "整理目录在预检后已被移动、替换或变成链接，未执行任何移动。请返回规划后重新预检。",
    );
  });
});

describe("describeSessionError", () => {
  it.each([
    ["", "任务处理中断，请重新扫描后再继续。"],
    [null, "任务处理中断，请重新扫描后再继续。"],
    ["scanning_interrupted", "扫描过程中已中断，请重新扫描后再继续。"],
    ["scan_cancelled", "扫描因本地服务停止而中断，请重新扫描后再继续。"],
    ["MISSING_EXECUTION_JOURNAL", "没有找到这次整理的执行记录。"],
    ["  directory_changed  ", "目录内容已变化，请重新扫描后再继续。"],
    [
      "upstream said Gateway TimeOut",
      "模型服务响应超时，扫描已经停止。建议稍后重试，或在设置中切换到更稳定的模型服务。",
    ],
    ["APITimeoutError: read", "模型服务响应超时，扫描已经停止。建议稍后重试，或在设置中切换到更稳定的模型服务。"],
    ["HTTP 429 Too Many Requests", "模型服务请求过于频繁，扫描已经停止。请稍后重试。"],
    ["Rate limit reached", "模型服务请求过于频繁，扫描已经停止。请稍后重试。"],
    ["directory_changed_again", "任务处理中断，请重新扫描后再继续。"],
  ])("%s", (value, text) => {
    expect(describeSessionError(value)).toBe(text);
  });

  it("uses the caller's fallback", () => {
    expect(describeSessionError("something else", "别的")).toBe("别的");
  });
});
