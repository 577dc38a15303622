// The REST client of the local service: URL joining, the token header, JSON
// requests that throw UserFacingError on a non-2xx answer, and one typed
// method per route the pages call (reply shapes in api-types.ts). A request
// that gets no answer rejects with the table's UserFacingError too (status 0,
// "暂时无法连接本地服务…"), never with the browser's bare "Failed to fetch".

import type {
  ApplyTaskList,
  AssistantReply,
  CleanupReply,
  CommonDir,
  CreateSessionReply,
  CreateSessionRequest,
  DeletedHistoryReply,
  DeletedProfileReply,
  FileHistorySearch,
  HealthReply,
  HistoryEntry,
  IconClientActionReport,
  IconConfigPayload,
  IconConfigUpdate,
  IconSession,
  IconSessionHistoryItem,
  IconTemplate,
  IconTemplateRequest,
  IconWorkbenchConfig,
  JournalSummary,
  ModelListReply,
  PresetCreateReply,
  PresetCreateRequest,
  ProfileRuleDrafts,
  RollbackReply,
  SessionReply,
  SessionRuleDrafts,
  SettingsFamily,
  SettingsProbeRequest,
  SettingsRuntime,
  SettingsSnapshot,
  SettingsTestReply,
  SettingsUpdate,
  StatusOk,
  TargetProfile,
  TargetProfileRequest,
  UpdateItemRequest,
} from "./api-types";
import { buildRequestError, unreachableError } from "./errors";
import { resolveRuntimeConfig } from "./runtime";

export interface Connection {
  baseUrl: string;
  apiToken: string;
}

export function joinApiUrl(baseUrl: string, path: string): string {
  return new URL(path.replace(/^\//, ""), `${baseUrl.replace(/\/$/, "")}/`).toString();
}

export function withAuthHeaders(token: string, headers?: HeadersInit): Headers {
  const result = new Headers(headers);
  if (token) result.set("Authorization", `Bearer ${token}`);
  return result;
}

export async function resolveConnection(fallbackBaseUrl: string, fallbackToken?: string): Promise<Connection> {
  const runtime = await resolveRuntimeConfig();
  return {
    baseUrl: runtime.base_url?.trim() || fallbackBaseUrl,
    apiToken: runtime.api_token?.trim() || fallbackToken || "",
  };
}

async function send(
  fallbackBaseUrl: string,
  path: string,
  init: RequestInit,
  fallbackToken?: string,
): Promise<Response> {
  const connection = await resolveConnection(fallbackBaseUrl, fallbackToken);
  try {
    return await fetch(joinApiUrl(connection.baseUrl, path), {
      ...init,
      headers: withAuthHeaders(connection.apiToken, init.headers),
    });
  } catch (error) {
    if (error instanceof DOMException && error.name === "AbortError") throw error;
    throw unreachableError(error);
  }
}

export async function requestJson<T = unknown>(
  fallbackBaseUrl: string,
  path: string,
  init: RequestInit = {},
  fallbackToken?: string,
): Promise<T> {
  const response = await send(fallbackBaseUrl, path, init, fallbackToken);
  if (!response.ok) throw buildRequestError(response.status, response.statusText, await response.text());
  return (await response.json()) as T;
}

// Connection tests answer their own error bodies ({status: "error", ...}); only
// other failures throw.
async function requestReport<T extends { status?: unknown }>(
  fallbackBaseUrl: string,
  path: string,
  body: unknown,
  fallbackToken?: string,
): Promise<T> {
  const response = await send(fallbackBaseUrl, path, jsonBody("POST", body), fallbackToken);
  const parsed = (await response.json()) as T;
  if (!response.ok && parsed?.status !== "error") {
    throw buildRequestError(response.status, response.statusText, JSON.stringify(parsed));
  }
  return parsed;
}

function jsonBody(method: string, body: unknown): RequestInit {
  return { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
}

const seg = (value: string | null | undefined) => encodeURIComponent(value ?? "");

export type ApiClient = ReturnType<typeof createApiClient>;

export function createApiClient(fallbackBaseUrl: string, fallbackToken?: string) {
  const get = <T>(path: string) => requestJson<T>(fallbackBaseUrl, path, { method: "GET" }, fallbackToken);
  const post = <T>(path: string, body?: unknown) =>
    requestJson<T>(
      fallbackBaseUrl,
      path,
      body === undefined ? { method: "POST" } : jsonBody("POST", body),
      fallbackToken,
    );
  const patch = <T>(path: string, body: unknown) =>
    requestJson<T>(fallbackBaseUrl, path, jsonBody("PATCH", body), fallbackToken);
  const del = <T>(path: string) => requestJson<T>(fallbackBaseUrl, path, { method: "DELETE" }, fallbackToken);
  const session = (id: string, action = "") => `/api/sessions/${seg(id)}${action ? `/${action}` : ""}`;
  const icon = (id: string, action = "") => `/api/icon-workbench/sessions/${seg(id)}${action ? `/${action}` : ""}`;
  const iconFolder = (id: string, folderId: string, action: string) => icon(id, `folders/${seg(folderId)}/${action}`);
  const iconVersion = (id: string, folderId: string, versionId: string, action = "") =>
    iconFolder(id, folderId, `versions/${seg(versionId)}${action ? `/${action}` : ""}`);

  return {
    getHealth: () => get<HealthReply>("/api/health"),
    createSession: (request: CreateSessionRequest) => post<CreateSessionReply>("/api/sessions", request),
    getSession: (id: string) => get<SessionReply>(session(id)),
    resumeSession: (id: string) => post<SessionReply>(session(id, "resume")),
    abandonSession: (id: string) => post<SessionReply>(session(id, "abandon")),
    scanSession: (id: string) => post<SessionReply>(session(id, "scan")),
    refreshSession: (id: string) => post<SessionReply>(session(id, "refresh")),
    confirmTargetDirectories: (id: string, body: { selected_target_dirs: string[] }) =>
      post<AssistantReply>(session(id, "incremental-selection"), body),
    sendMessage: (id: string, content: string) => post<AssistantReply>(session(id, "messages"), { content }),
    updateItem: (id: string, body: UpdateItemRequest) => post<SessionReply>(session(id, "update-item"), body),
    restoreAiSuggestion: (id: string, itemId: string) =>
      post<SessionReply>(session(id, "restore-ai-suggestion"), { item_id: itemId }),
    applyTargetConflictSuggestions: (id: string) =>
      post<SessionReply>(session(id, "apply-target-conflict-suggestions")),
    runPrecheck: (id: string) => post<SessionReply>(session(id, "precheck")),
    returnToPlanning: (id: string) => post<SessionReply>(session(id, "return-to-planning")),
    execute: (id: string, confirm = true) => post<SessionReply>(session(id, "execute"), { confirm }),
    cleanupEmptyDirs: (id: string) => post<CleanupReply>(session(id, "cleanup-empty-dirs")),
    rollback: (id: string, confirm = true) => post<RollbackReply>(session(id, "rollback"), { confirm }),
    getJournal: (id: string) => get<JournalSummary>(session(id, "journal")),
    generateSessionRuleDrafts: (id: string) => post<SessionRuleDrafts>(session(id, "rule-drafts")),
    openDir: (path: string) => post<StatusOk>("/api/utils/open-dir", { path }),
    selectDir: () => post<{ path: string | null }>("/api/utils/select-dir"),
    getCommonDirs: () => get<CommonDir[]>("/api/utils/common-dirs"),
    getHistory: () => get<HistoryEntry[]>("/api/history"),
    searchFileHistory: (q: string, limit = 50) =>
      get<FileHistorySearch>(`/api/history/search?${new URLSearchParams({ q, limit: String(limit) }).toString()}`),
    deleteHistoryEntry: (id: string) => del<DeletedHistoryReply>(`/api/history/${seg(id)}`),
    getTargetProfiles: async () => (await get<{ items?: TargetProfile[] }>("/api/target-profiles")).items ?? [],
    createTargetProfile: async (body: TargetProfileRequest & { name: string }) =>
      (await post<{ item: TargetProfile }>("/api/target-profiles", body)).item,
    updateTargetProfile: async (id: string, body: TargetProfileRequest) =>
      (await patch<{ item: TargetProfile }>(`/api/target-profiles/${seg(id)}`, body)).item,
    deleteTargetProfile: (id: string) => del<DeletedProfileReply>(`/api/target-profiles/${seg(id)}`),
    generateProfileRuleDrafts: (id: string, paths?: string[]) =>
      post<ProfileRuleDrafts>(
        `/api/target-profiles/${seg(id)}/rule-drafts`,
        paths && paths.length > 0 ? { paths } : {},
      ),
    getSettings: () => get<SettingsSnapshot>("/api/settings"),
    getSettingsRuntime: (family: SettingsFamily) => get<SettingsRuntime>(`/api/settings/runtime/${seg(family)}`),
    updateSettings: (body: SettingsUpdate) => patch<SettingsSnapshot>("/api/settings", body),
    createSettingsPreset: (family: SettingsFamily, body: PresetCreateRequest) =>
      post<PresetCreateReply>(`/api/settings/presets/${seg(family)}`, body),
    activateSettingsPreset: (family: SettingsFamily, presetId: string) =>
      post<StatusOk>(`/api/settings/presets/${seg(family)}/${seg(presetId)}/activate`),
    deleteSettingsPreset: (family: SettingsFamily, presetId: string) =>
      del<StatusOk>(`/api/settings/presets/${seg(family)}/${seg(presetId)}`),
    testSettings: (body: SettingsProbeRequest) =>
      requestReport<SettingsTestReply>(fallbackBaseUrl, "/api/settings/test", body, fallbackToken),
    listSettingsModels: (body: SettingsProbeRequest) =>
      requestReport<ModelListReply>(fallbackBaseUrl, "/api/settings/models", body, fallbackToken),

    // icon workbench
    createIconSession: (targetPaths: string[]) =>
      post<IconSession>("/api/icon-workbench/sessions", { target_paths: targetPaths }),
    listIconSessions: async () =>
      (await get<{ sessions: IconSessionHistoryItem[] }>("/api/icon-workbench/sessions")).sessions,
    getIconSession: (id: string) => get<IconSession>(icon(id)),
    deleteIconSession: (id: string) => del<{ status: "deleted"; session_id: string }>(icon(id)),
    scanIconSession: (id: string) => post<IconSession>(icon(id, "scan")),
    updateIconTargets: (id: string, targetPaths: string[], mode: "append" | "replace" = "append") =>
      post<IconSession>(icon(id, "targets"), { target_paths: targetPaths, mode }),
    removeIconTarget: (id: string, folderId: string) => del<IconSession>(icon(id, `targets/${seg(folderId)}`)),
    analyzeIconFolders: (id: string, folderIds: string[] = []) =>
      post<IconSession>(icon(id, "analyze"), { folder_ids: folderIds }),
    generateIconPreviews: (id: string, folderIds: string[] = []) =>
      post<IconSession>(icon(id, "generate"), { folder_ids: folderIds }),
    updateIconPrompt: (id: string, folderId: string, prompt: string) =>
      post<IconSession>(iconFolder(id, folderId, "prompt"), { prompt }),
    selectIconVersion: (id: string, folderId: string, versionId: string) =>
      post<IconSession>(iconFolder(id, folderId, "select-version"), { version_id: versionId }),
    deleteIconVersion: (id: string, folderId: string, versionId: string) =>
      del<IconSession>(iconVersion(id, folderId, versionId)),
    /** The version's image as a blob (the route needs the token, which an <img> cannot send). */
    getIconVersionImage: async (id: string, folderId: string, versionId: string) => {
      const response = await send(
        fallbackBaseUrl,
        iconVersion(id, folderId, versionId, "image"),
        { method: "GET" },
        fallbackToken,
      );
      if (!response.ok) throw buildRequestError(response.status, response.statusText, await response.text());
      return response.blob();
    },
    /** Stores processed image bytes (a background removal: suffix "nobg") as the folder's new current version. */
    addProcessedIconVersion: async (
      id: string,
      folderId: string,
      versionId: string,
      bytes: Blob | ArrayBuffer | Uint8Array,
      suffix = "processed",
    ) =>
      (
        await requestJson<{ session: IconSession }>(
          fallbackBaseUrl,
          `${iconVersion(id, folderId, versionId, "add-processed")}?${new URLSearchParams({ suffix }).toString()}`,
          { method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: bytes as BodyInit },
          fallbackToken,
        )
      ).session,
    getIconConfig: () => get<IconConfigPayload>("/api/icon-workbench/config"),
    updateIconConfig: (body: IconConfigUpdate) => post<IconWorkbenchConfig>("/api/icon-workbench/config", body),
    switchIconConfigPreset: (presetId: string) =>
      post<IconConfigPayload>("/api/icon-workbench/config/presets/switch", { id: presetId }),
    addIconConfigPreset: (name: string, config?: IconConfigUpdate) =>
      post<IconConfigPayload>("/api/icon-workbench/config/presets", { name, config: config ?? null }),
    deleteIconConfigPreset: (presetId: string) =>
      del<IconConfigPayload>(`/api/icon-workbench/config/presets/${seg(presetId)}`),
    listIconTemplates: async () =>
      (await get<{ templates: IconTemplate[] }>("/api/icon-workbench/templates")).templates,
    createIconTemplate: async (body: IconTemplateRequest) =>
      (await post<{ template: IconTemplate }>("/api/icon-workbench/templates", body)).template,
    updateIconTemplate: async (templateId: string, body: Partial<IconTemplateRequest>) =>
      (await patch<{ template: IconTemplate }>(`/api/icon-workbench/templates/${seg(templateId)}`, body)).template,
    deleteIconTemplate: (templateId: string) =>
      del<{ status: "ok"; template_id: string }>(`/api/icon-workbench/templates/${seg(templateId)}`),
    applyIconTemplate: (id: string, templateId: string, folderIds: string[] = []) =>
      post<IconSession & { template_id: string; template_name: string }>(icon(id, "apply-template"), {
        template_id: templateId,
        folder_ids: folderIds,
      }),
    prepareIconApply: (id: string, folderIds: string[] = []) =>
      post<ApplyTaskList>(icon(id, "apply-ready"), { folder_ids: folderIds }),
    reportIconClientAction: async (id: string, report: IconClientActionReport) =>
      (await post<{ session: IconSession }>(icon(id, "client-actions/report"), report)).session,
  };
}
