// The user-facing error record and the tables that turn service codes,
// HTTP statuses and session errors into the Chinese texts the pages show.

import type { Refusal, SessionSnapshot } from "./api-types";

export class UserFacingError extends Error {
  readonly code?: string;
  readonly status: number;
  readonly rawMessage: string;
  /** The refusal's JSON object as the service sent it; null for any other body. */
  readonly refusal: Refusal | null;

  constructor(message: string, status: number, rawMessage: string, code?: string, refusal: Refusal | null = null) {
    super(message);
    this.name = "UserFacingError";
    this.status = status;
    this.rawMessage = rawMessage;
    this.refusal = refusal;
    if (code !== undefined) this.code = code;
  }
}

const CODE_TEXTS: Record<string, string> = {
  SESSION_NOT_FOUND: "这条任务记录已不存在或已被删除。",
  SESSION_STAGE_CONFLICT: "当前任务状态已变化，请刷新后重试。",
  SESSION_LOCKED: "当前任务正在被其他操作占用，请稍后再试。",
  SESSION_FOLDER_CHANGED: "整理目录在预检后已被移动、替换或变成链接，未执行任何移动。请返回规划后重新预检。",
  // a rollback of a run that was rolled back already: nothing changed
  NOTHING_TO_ROLL_BACK: "本次整理已经还原过，没有需要再还原的内容，文件保持现状。",
  STORED_FILE_UNREADABLE: "Quorvane 的一个数据文件已损坏或无法读写。文件已原样保留，运行日志中记有它的位置。",
  CONFIRMATION_REQUIRED: "请先确认当前操作，再继续执行。",
  OUTPUT_DIR_REQUIRED: "请先指定新目录生成位置，再开始整理。",
  NEW_DIRECTORY_ROOT_REQUIRED: "请先指定新目录生成位置，再开始整理。",
  REVIEW_ROOT_REQUIRED: "请先指定待确认区位置，再开始整理。",
  REVIEW_ROOT_CONFLICT: "待确认区位置不能与新目录生成位置或目标目录重合、互相包含。请改选一个独立目录。",
  TARGET_DIRECTORIES_REQUIRED: "归入已有目录时，请先选择至少一个目标目录。",
  TARGET_PROFILE_NOT_FOUND: "当前目录配置已不存在，请重新选择目标目录配置。",
  SOURCE_PATH_DRIVE_ROOT: "不能直接整理磁盘根目录。请改选下载、桌面、照片或某个明确的个人资料文件夹。",
  SOURCE_PATH_SYSTEM_PROTECTED: "这个位置属于系统或软件配置目录，Quorvane 已阻止本次整理以避免破坏系统或应用。",
  SOURCE_PATH_PROJECT_ROOT: "不能直接整理 Quorvane 当前项目目录。请改选一个明确的待整理文件夹或单个文件。",
  SOURCE_PATH_EMPTY: "请先选择有效的整理来源。",
  SOURCE_PATH_NOT_FOUND: "找不到这个整理来源，它可能已被移动、改名或删除。请检查路径后重新选择。",
  SOURCE_PATH_NOT_A_DIRECTORY: "这个整理来源是一个文件，不是文件夹。请改选它所在的文件夹，或把它作为单个文件添加。",
  SOURCE_PATH_RELATIVE: "整理来源需要是完整的文件夹路径，请重新选择整理来源。",
  TARGET_PATH_RELATIVE: "目标位置需要是完整的文件夹路径，请重新选择目标位置。",
  TARGET_PATH_DRIVE_ROOT: "不能把磁盘根目录作为整理目标。请改选一个明确的文件夹。",
  TARGET_PATH_SYSTEM_PROTECTED: "这个目标位置属于系统或软件配置目录，Quorvane 已阻止本次整理以避免破坏系统或应用。",
  TARGET_PATH_PROJECT_ROOT: "目标位置不能是 Quorvane 自己的数据目录，也不能包含它。请改选其他文件夹。",
  INCREMENTAL_TARGET_NOT_ALLOWED: "归入已有目录时，只能移动到已选择的目标目录。",
  ABSOLUTE_TARGET_DIR_NOT_ALLOWED: "目标路径需要填写相对目录，不能直接填写绝对路径。",
  TARGET_DIR_OUTSIDE_ROOT: "目标路径不能跳出新目录生成位置，请填写它下面的相对目录。",
  REVIEW_SUBDIRECTORY_NOT_ALLOWED: "待确认区只作为统一暂存位置，不能再指定它的子目录。",
  // launcher: the other codes a session creation or the service's folder chooser refuses with
  SOURCES_REQUIRED: "请先添加至少一个有效的整理来源。",
  TASK_TYPE_CONFLICT: "整理方式与任务类型不一致，请重新选择整理方式后再开始。",
  TARGET_RULES_INCOMPLETE: "这组目录还有规则没写完，请先到「分类规则」补全。",
  UNATTENDED_REQUIRES_EXISTING_CATEGORIES: "一键整理只能归入现有目录，请选择一组分类规则后再试。",
  SELECT_DIR_UNAVAILABLE: "当前环境无法打开目录选择器，请在桌面端中选择目录，或手动输入完整路径。",
  RULE_DRAFTS_THINKING_TOOL_UNSUPPORTED:
    "当前模型处于思考模式，不支持强制工具调用。请关闭 thinking，或换用支持工具调用的非思考模型。",
  RULE_DRAFTS_TOOL_UNSUPPORTED:
    "当前模型不支持工具调用，无法自动生成规则初稿。请在设置中换用支持 function calling 的文本模型。",
  RULE_DRAFTS_MODEL_AUTH: "模型服务认证失败，请检查设置中的 API 密钥。",
  RULE_DRAFTS_MODEL_RATE_LIMIT: "模型服务请求过于频繁，请稍后再试。",
  RULE_DRAFTS_MODEL_TIMEOUT: "模型服务响应超时，请稍后重试。",
  RULE_DRAFTS_MODEL_NETWORK: "无法连接到模型服务，请检查网络与接口地址。",
  RULE_DRAFTS_MODEL_REJECTED: "模型服务拒绝了规则生成请求，请稍后再试。",
  RULE_DRAFTS_MODEL_ERROR: "生成规则初稿失败，请确认模型配置后重试。",
  RULE_DRAFTS_MISSING_TOOL_CALL: "模型未返回可用的规则初稿，请稍后重试。",
  RULE_DRAFTS_PATHS_NOT_IN_PROFILE: "指定的目录不在当前规则配置中。",
  // a chat turn whose model request failed; the model's own words follow (MODEL_WORDS_CODES)
  PLANNING_MODEL_FAILED: "模型服务未能完成这次调整，方案保持不变。",
};

// Codes whose refusal's `message` is the model's own failure text: shown after the code's text.
const MODEL_WORDS_CODES = new Set(["PLANNING_MODEL_FAILED"]);

// A rollback's own texts where a code means something else than for an execute.
const ROLLBACK_CODE_TEXTS: Record<string, string> = {
  SESSION_FOLDER_CHANGED: "整理目录在执行后已被移动、替换或变成链接，未回退任何移动；请把它放回原处后再回退。",
};

const INVALID_RULE_JSON_PREFIX = "RULE_DRAFTS_INVALID_JSON";
const INVALID_RULE_JSON_TEXT = "模型返回的规则格式无效，请稍后重试。";
const SERVER_ERROR_TEXT = "本地服务处理请求时出错，请稍后再试。";
const CLIENT_ERROR_TEXT = "当前请求暂时无法完成，请刷新后重试。";
const GENERIC_TEXT = "操作失败，请稍后再试。";
const GENERIC_TEXTS = new Set([SERVER_ERROR_TEXT, CLIENT_ERROR_TEXT, GENERIC_TEXT]);

export const UNREACHABLE_SERVICE_TEXT = "暂时无法连接本地服务，请确认 Quorvane 后台仍在运行。";
export const SESSION_ERROR_FALLBACK = "任务处理中断，请重新扫描后再继续。";

/** A folder the file manager could not open (on some machines nothing opens folders): its path, to copy and open by hand. */
export function openFolderFailureText(path: string): string {
  return `暂时无法打开该目录，请手动打开：${path}`;
}

export function messageFor(status: number, key: string | undefined): string {
  const code = (key ?? "").trim().toUpperCase();
  if (code in CODE_TEXTS) return CODE_TEXTS[code];
  if (code.startsWith(INVALID_RULE_JSON_PREFIX)) return INVALID_RULE_JSON_TEXT;
  if (status === 401 || status === 403) return "当前连接已失效，请重新启动应用后再试。";
  if (status === 404) return "这条任务记录已不存在或已被删除。";
  if (status === 409) return "当前任务状态已变化，请刷新后重试。";
  if (status >= 500) return SERVER_ERROR_TEXT;
  if (status >= 400) return CLIENT_ERROR_TEXT;
  return GENERIC_TEXT;
}

interface ErrorBody {
  detail?: string;
  message?: string;
  error_code?: string;
  refusal?: Refusal;
}

function readErrorBody(bodyText: string): ErrorBody {
  const text = bodyText.trim();
  if (!text) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { detail: text };
  }
  if (typeof parsed === "string") return { detail: parsed };
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
  const record = parsed as Record<string, unknown>;
  const body: ErrorBody = { refusal: record as unknown as Refusal };
  for (const key of ["detail", "message", "error_code"] as const) {
    if (typeof record[key] === "string") body[key] = record[key] as string;
  }
  return body;
}

export function buildRequestError(status: number, statusText: string, bodyText: string): UserFacingError {
  const body = readErrorBody(bodyText);
  const code = body.error_code || body.detail || "";
  const bodyMessage = body.message?.trim() ?? "";
  let text = messageFor(status, code || body.message);
  if (GENERIC_TEXTS.has(text) && bodyMessage) text = bodyMessage;
  else if (MODEL_WORDS_CODES.has(code.trim().toUpperCase()) && bodyMessage) text = `${text}模型返回：${bodyMessage}`;
  const raw = `Request failed (${status} ${statusText}): ${bodyText}`;
  return new UserFacingError(text, status, raw, code || bodyMessage || undefined, body.refusal ?? null);
}

/** The session snapshot a refusal carries (a session that still loads), else null. */
export function snapshotOfRefusal(error: unknown): SessionSnapshot | null {
  if (!(error instanceof UserFacingError) || !error.refusal) return null;
  const snapshot = (error.refusal as { session_snapshot?: unknown }).session_snapshot;
  return snapshot && typeof snapshot === "object" ? (snapshot as SessionSnapshot) : null;
}

/**
 * A request that got no answer at all (the service is gone, the address is
 * wrong): the browser only says "Failed to fetch", so the client turns it
 * into an error of the table like any refusal, with status 0 and no code.
 */
export function unreachableError(cause: unknown): UserFacingError {
  const detail = cause instanceof Error ? cause.message : String(cause);
  return new UserFacingError(UNREACHABLE_SERVICE_TEXT, 0, `Request failed (no response): ${detail}`);
}

/** True when a request never reached the service (as the client reports it, or a bare network error). */
export function isUnreachableError(error: unknown): boolean {
  return error instanceof TypeError || (error instanceof UserFacingError && error.status === 0);
}

export function toUserMessage(error: unknown, fallback: string): string {
  if (error instanceof UserFacingError) return error.message || fallback;
  if (error instanceof TypeError) return UNREACHABLE_SERVICE_TEXT;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}

export function errorCodeOf(error: unknown): string | null {
  return error instanceof UserFacingError && error.code ? error.code : null;
}

/** A refused rollback in words: the rollback's own text where the code has one, else as any refusal. */
export function rollbackErrorMessage(error: unknown, fallback: string): string {
  const code = (errorCodeOf(error) ?? "").trim().toUpperCase();
  return code in ROLLBACK_CODE_TEXTS ? ROLLBACK_CODE_TEXTS[code] : toUserMessage(error, fallback);
}

export function describeSessionError(lastError: string | null | undefined, fallback = SESSION_ERROR_FALLBACK): string {
  const value = (lastError ?? "").trim().toLowerCase();
  if (!value) return fallback;
  if (value === "scanning_interrupted") return "扫描过程中已中断，请重新扫描后再继续。";
  // The service stopped (quit or restarted) while the scan ran.
  if (value === "scan_cancelled") return "扫描因本地服务停止而中断，请重新扫描后再继续。";
  if (value === "missing_execution_journal") return "没有找到这次整理的执行记录。";
  if (value === "directory_changed") return "目录内容已变化，请重新扫描后再继续。";
  if (["504", "gateway timeout", "gateway time-out", "api timeout", "apitimeouterror"].some((s) => value.includes(s))) {
    return "模型服务响应超时，扫描已经停止。建议稍后重试，或在设置中切换到更稳定的模型服务。";
  }
  if (value.includes("rate limit") || value.includes("429")) return "模型服务请求过于频繁，扫描已经停止。请稍后重试。";
  return fallback;
}
