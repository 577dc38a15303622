// The icon workbench page's derived values and texts: version choices,
// configuration and generation blocks, the progress record and its display,
// card status labels, history lines, counts of a finished run, image
// addresses and the small parsers of stored state and host answers. Pure
// functions and the records the page shows; IconsController holds the state.

import type {
  ApplyIconTask,
  FolderIconCandidate,
  IconConfigPayload,
  IconPreviewVersion,
  IconSession,
  IconSessionHistoryItem,
  IconTaskResult,
  IconTemplate,
} from "../../lib/api-types";
import { joinApiUrl } from "../../lib/api";
import { isUnreachableError, toUserMessage, UserFacingError } from "../../lib/errors";
import { ICON_NOT_SHOWN_TEXT, iconNotShown } from "../../lib/host-commands";

export type ProgressStage = "analyzing" | "applying_template" | "generating";

export interface ProgressRecord {
  stage: ProgressStage;
  totalFolders: number;
  completedFolders: number;
  currentFolderId: string | null;
  currentFolderName: string | null;
  steps: ProgressStage[];
}

export const STAGE_NAMES: Record<ProgressStage, string> = {
  analyzing: "分析目录",
  applying_template: "套用风格",
  generating: "生成预览",
};

export interface Notice {
  message: string;
  detail?: string;
  actionPath?: string;
}

export interface StoredWorkspace {
  sessionId: string;
  selectedTemplateId: string;
  expandedFolderId: string | null;
}

export const WORKSPACE_KEY = "icons_workspace_state";

/** The history drawer: the listed sessions and what runs on them. */
export interface HistoryState {
  items: IconSessionHistoryItem[];
  loading: boolean;
  error: string;
  openingId: string;
  deletingId: string;
}

/** The template manager's drafts of the selected or a new template. */
export interface TemplateDrafts {
  name: string;
  description: string;
  prompt: string;
}

// ---- versions -------------------------------------------------------------------

export function currentVersion(folder: FolderIconCandidate): IconPreviewVersion | null {
  if (!folder.current_version_id) return null;
  return folder.versions.find((v) => v.version_id === folder.current_version_id) ?? null;
}

/** The current version when ready, else the newest ready one. */
export function displayVersion(folder: FolderIconCandidate): IconPreviewVersion | null {
  const current = currentVersion(folder);
  if (current?.status === "ready") return current;
  let best: IconPreviewVersion | null = null;
  for (const v of folder.versions)
    if (v.status === "ready" && (!best || v.version_number > best.version_number)) best = v;
  return best;
}

export const isReadyForApply = (folder: FolderIconCandidate) => currentVersion(folder)?.status === "ready";

/** The folder that holds the version, or null. */
export function owningFolder(session: IconSession | null, versionId: string): FolderIconCandidate | null {
  return session?.folders.find((f) => f.versions.some((v) => v.version_id === versionId)) ?? null;
}

/** The version's image at the service, with the token in the query (an <img> cannot send headers). */
export function versionImageUrl(
  version: Pick<IconPreviewVersion, "image_url">,
  baseUrl: string,
  token: string,
): string {
  const url = new URL(joinApiUrl(baseUrl, version.image_url));
  if (token) url.searchParams.set("access_token", token);
  return url.toString();
}

// ---- configuration and blocks ---------------------------------------------------

type IconConfig = IconConfigPayload["config"];

export function configReason(config: IconConfig | null): string | null {
  if (!config) return null;
  const text = config.text_model;
  const textReady = text?.configured === true || (text?.secret_state === "stored" && Boolean(text?.model?.trim()));
  if (!textReady) return "请先在设置中配置文本模型";
  const image = config.image_model as IconConfig["image_model"] & { configured?: boolean };
  const imageReady =
    typeof image?.configured === "boolean"
      ? image.configured
      : image?.secret_state === "stored" && Boolean(image?.model?.trim());
  if (!imageReady) return "请先在设置中配置图标生图模型";
  return null;
}

export function generationBlockReason(args: {
  session: IconSession | null;
  templates: IconTemplate[];
  selectedTemplateId: string;
  configReason: string | null;
  processing: boolean;
}): string | null {
  if (!args.session || args.session.folders.length === 0) return "先选择目标文件夹";
  if (!args.templates.some((t) => t.template_id === args.selectedTemplateId)) return "先选择风格模板";
  if (args.configReason) return args.configReason;
  if (args.processing) return "正在生成...";
  return null;
}

// ---- progress -------------------------------------------------------------------

export function runSteps(needsAnalysis: boolean): ProgressStage[] {
  return needsAnalysis ? ["analyzing", "applying_template", "generating"] : ["applying_template", "generating"];
}

const STAGES: readonly string[] = ["analyzing", "applying_template", "generating"];

const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const textOrNull = (value: unknown) => (typeof value === "string" && value ? value : null);

/** The record after one progress event; creates one when there was none. */
export function progressFromEvent(previous: ProgressRecord | null, progress: Record<string, unknown>): ProgressRecord {
  const stage = (STAGES.includes(String(progress.stage)) ? progress.stage : "generating") as ProgressStage;
  return {
    stage,
    totalFolders: count(progress.totalFolders),
    completedFolders: count(progress.completedFolders),
    currentFolderId: textOrNull(progress.currentFolderId),
    currentFolderName: textOrNull(progress.currentFolderName),
    steps: previous && previous.steps.length > 0 ? previous.steps : [stage],
  };
}

export interface ProgressView {
  title: string;
  detail: string;
  percent: number;
  counter: string;
}

export function progressView(record: ProgressRecord): ProgressView {
  const T = record.totalFolders;
  const C = record.completedFolders;
  const S = Math.max(T, 1);
  const L = Math.max(record.steps.length, 1);
  const n = Math.max(record.steps.indexOf(record.stage), 0);
  const reuse = !record.steps.includes("analyzing");
  if (record.stage === "analyzing") {
    return {
      title: `正在分析 ${T} 个目标文件夹`,
      detail: "先读取目录结构，整理每个文件夹的图标主题。",
      percent: Math.round(Math.max(12, ((n + 0.35) / L) * 100)),
      counter: `${C} / ${T}`,
    };
  }
  if (record.stage === "applying_template") {
    return {
      title: reuse ? "正在更新当前风格并准备生成" : "正在套用当前风格模板",
      detail: reuse ? "已复用目录分析结果，只更新本轮风格与提示词。" : "把你选择的风格写入每个目标的生成提示词。",
      percent: Math.round(Math.max(28, ((n + 0.5) / L) * 100)),
      counter: `${T} 个目标`,
    };
  }
  const i = Math.min(Math.max(C, 0), T);
  const k = Math.min(T, i + 1);
  const done = i >= T;
  const title = done
    ? "图标预览已全部生成"
    : reuse
      ? `正在重新生成第 ${k} / ${T} 个图标`
      : `正在生成第 ${k} / ${T} 个图标`;
  const detail = done
    ? `${T} 个目标文件夹都已经完成本轮预览生成。`
    : record.currentFolderName
      ? `当前目标：${record.currentFolderName}`
      : reuse
        ? `已复用目录分析结果，已完成 ${i} / ${T}。`
        : `已完成 ${i} / ${T} 个目标文件夹。`;
  return {
    title,
    detail,
    percent: Math.round(Math.max(reuse ? 36 : 48, ((n + i / S) / L) * 100)),
    counter: `${i} / ${T}`,
  };
}

const CURRENT_LABELS: Record<ProgressStage, string> = {
  analyzing: "分析目录结构",
  applying_template: "套用风格预设",
  generating: "正在绘制图标",
};

export function folderStatusLabel(folder: FolderIconCandidate, progress: ProgressRecord | null): string {
  if (progress && progress.currentFolderId === folder.folder_id) return CURRENT_LABELS[progress.stage] ?? "正在处理";
  const current = currentVersion(folder);
  if (current?.status === "error") return "错误";
  if (current?.status === "ready") return "已就绪";
  if (folder.last_error) return "存在问题";
  if (folder.versions.some((v) => v.status === "ready")) return "有可用预览";
  if (folder.analysis_status === "ready") return "已分析";
  return "等待处理";
}

// ---- a finished generation --------------------------------------------------------

export interface GenerationOutcome {
  notice: string;
  error: string | null;
}

export function generationOutcome(session: IconSession, folderIds: string[]): GenerationOutcome {
  const listed = session.folders.filter((f) => folderIds.includes(f.folder_id));
  const ready = listed.filter((f) => currentVersion(f)?.status === "ready").length;
  const failedFolders = listed.filter((f) => currentVersion(f)?.status === "error");
  const failed = failedFolders.length;
  const skipped = Math.max(folderIds.length - ready - failed, 0);
  return {
    notice: `图标生成已完成：成功 ${ready}，失败 ${failed}，跳过 ${skipped}。`,
    error: failed > 0 ? `生成失败：${failedFolders.map((f) => `「${f.folder_name}」`).join("、")}。` : null,
  };
}

// ---- errors ---------------------------------------------------------------------

export const ICON_UNREACHABLE_TEXT = "无法连接到后端服务，请确认应用已正常启动。";

export function iconErrorText(error: unknown, fallback: string): string {
  if (isUnreachableError(error)) return ICON_UNREACHABLE_TEXT;
  if (error instanceof Error && !(error instanceof UserFacingError)) {
    const message = error.message.toLowerCase();
    if (["failed to fetch", "networkerror", "load failed"].some((s) => message.includes(s))) {
      return ICON_UNREACHABLE_TEXT;
    }
  }
  return toUserMessage(error, fallback);
}

/** The text of a failed background removal; a request that reached no service says so in Chinese. */
export function removalFailureText(error: unknown): string {
  const message = isUnreachableError(error)
    ? "无法连接至本地服务，请确认后端 API 是否连接正常且 Token 正确"
    : error instanceof Error
      ? error.message
      : String(error);
  return `抠图失败: ${message}`;
}

// ---- history drawer ---------------------------------------------------------------

const two = (n: number) => String(n).padStart(2, "0");

export function historyTime(value: string | null | undefined): string {
  const raw = value ?? "";
  const time = new Date(raw);
  if (!raw || Number.isNaN(time.getTime())) return raw || "未知时间";
  return `${two(time.getMonth() + 1)}/${two(time.getDate())} ${two(time.getHours())}:${two(time.getMinutes())}`;
}

export function historyPaths(item: IconSessionHistoryItem): string {
  return item.target_paths.length > 0 ? item.target_paths.join(" · ") : "尚未记录目标路径";
}

export function historyCounts(item: IconSessionHistoryItem): string {
  const parts = [`${item.folder_count} 个文件夹`, `${item.ready_count} 个预览图`, `${item.applied_count} 个已应用`];
  if (item.error_count > 0) parts.push(`${item.error_count} 异常`);
  return parts.join(" · ");
}

// ---- stored workspace --------------------------------------------------------------

/** The stored workspace, "unreadable" for broken JSON (which is left as it is), or null. */
export function parseStoredWorkspace(raw: string | null): StoredWorkspace | "unreadable" | null {
  if (raw === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return "unreadable";
  }
  if (!parsed || typeof parsed !== "object") return null;
  const record = parsed as Record<string, unknown>;
  if (typeof record.sessionId !== "string" || !record.sessionId) return null;
  return {
    sessionId: record.sessionId,
    selectedTemplateId: typeof record.selectedTemplateId === "string" ? record.selectedTemplateId : "",
    expandedFolderId: typeof record.expandedFolderId === "string" ? record.expandedFolderId : null,
  };
}

// ---- templates --------------------------------------------------------------------

/** The selection after a reload of the list. */
export function selectionAfterReload(list: IconTemplate[], current: string, preferred?: string): string {
  const exists = (id: string) => list.some((t) => t.template_id === id);
  if (preferred !== undefined) return exists(preferred) ? preferred : "";
  return exists(current) ? current : "";
}

export function appendPlaceholder(prompt: string, placeholder: string): string {
  return prompt ? `${prompt}\n${placeholder}` : placeholder;
}

// ---- applying and background removal ------------------------------------------------

/** Host results with the version id each one was applied from. */
export function withVersionIds(
  results: Array<Omit<IconTaskResult, "version_id"> & { version_id?: string | null }>,
  tasks: ApplyIconTask[],
): IconTaskResult[] {
  return results.map((r) => ({
    ...r,
    version_id:
      r.version_id || (r.folder_id ? tasks.find((t) => t.folder_id === r.folder_id)?.version_id : null) || null,
  }));
}

/** The notice after one folder's apply: what the host answered, in the page's words. */
export function singleApplyNotice(folderName: string, answer: string): string {
  return iconNotShown(answer) ? `「${folderName}」${ICON_NOT_SHOWN_TEXT}` : `「${folderName}」图标已更新`;
}

/** The notice's second line after a batch: set when this desktop does not show the icons it wrote. */
export function batchApplyDetail(results: IconTaskResult[]): string | undefined {
  return results.some((r) => r.status === "applied" && iconNotShown(r.message))
    ? `${ICON_NOT_SHOWN_TEXT}。`
    : undefined;
}

const MISSING_COPY_MARK = "；备份中缺少";

/**
 * The host's note after a restore's path when the backup lacked a copy
 * ("备份中缺少 quorvane-icon.ico 的副本，已跳过"); undefined when nothing was missing.
 */
export function restoreSkipNote(answer: unknown): string | undefined {
  if (typeof answer !== "string") return undefined;
  const at = answer.lastIndexOf(MISSING_COPY_MARK);
  return at < 0 ? undefined : answer.slice(at + 1).trim() || undefined;
}

export function firstAppliedPath(results: IconTaskResult[]): string | undefined {
  return results.find((r) => r.status === "applied" && r.folder_path)?.folder_path ?? undefined;
}

/** The bytes of a data address (the part after the first ","; the whole text without one). */
export function decodeDataUrl(answer: string): Uint8Array {
  const comma = answer.indexOf(",");
  const text = comma >= 0 ? answer.slice(comma + 1) : answer;
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export interface RemovalCandidate {
  folderId: string;
  folderName: string;
  version: IconPreviewVersion;
}

export function removalCandidates(session: IconSession | null): RemovalCandidate[] {
  const out: RemovalCandidate[] = [];
  for (const folder of session?.folders ?? []) {
    const version = currentVersion(folder);
    if (version?.status === "ready") out.push({ folderId: folder.folder_id, folderName: folder.folder_name, version });
  }
  return out;
}

export interface BatchRemovalProgress {
  total: number;
  completed: number;
  success: number;
  failed: number;
  activeFolderNames: string[];
}

export function batchRemovalHint(progress: BatchRemovalProgress): string {
  if (progress.activeFolderNames.length === 0) return "正在批量去除背景...";
  const names = progress.activeFolderNames.map((n) => `「${n}」`).join("、");
  return `正在同时为 ${names} 去除背景，已完成 ${progress.completed}/${progress.total}。`;
}

export function batchRemovalNotice(success: number, failed: number): string {
  return failed > 0
    ? `批量去除背景完成：成功 ${success}，失败 ${failed}。`
    : `批量去除背景完成：已为 ${success} 个目标生成去背景版本。`;
}

/** Runs `work` over the items with at most `limit` at a time, in item order. */
export async function runWorkers<T>(items: T[], limit: number, work: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const item = items[next];
      next += 1;
      await work(item);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}

/** Folders handed over in the address (`import_paths` = a JSON list of paths); anything else gives none. */
export function importPathsOf(search: string): string[] {
  const raw = new URLSearchParams(search).get("import_paths");
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const paths = parsed
    .filter((path): path is string => typeof path === "string" && path.trim() !== "")
    .map((path) => path.trim());
  return [...new Set(paths)];
}
