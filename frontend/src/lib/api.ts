// The REST client of the local service: URL joining, the token header, JSON
// requests that throw UserFacingError on a non-2xx answer, and one method per
// route the pages call. Network failures reject with the browser's TypeError.

import { buildRequestError } from "./errors";
import { resolveRuntimeConfig } from "./runtime";

export type Json = Record<string, unknown>;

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

async function send(fallbackBaseUrl: string, path: string, init: RequestInit, fallbackToken?: string): Promise<Response> {
  const connection = await resolveConnection(fallbackBaseUrl, fallbackToken);
  return fetch(joinApiUrl(connection.baseUrl, path), {
    ...init,
    headers: withAuthHeaders(connection.apiToken, init.headers),
  });
}

export async function requestJson<T = Json>(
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
async function requestReport<T = Json>(fallbackBaseUrl: string, path: string, body: unknown, fallbackToken?: string): Promise<T> {
  const response = await send(fallbackBaseUrl, path, jsonBody("POST", body), fallbackToken);
  const parsed = (await response.json()) as T & { status?: unknown };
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
  const get = <T = Json>(path: string) => requestJson<T>(fallbackBaseUrl, path, { method: "GET" }, fallbackToken);
  const post = <T = Json>(path: string, body?: unknown) =>
    requestJson<T>(fallbackBaseUrl, path, body === undefined ? { method: "POST" } : jsonBody("POST", body), fallbackToken);
  const patch = <T = Json>(path: string, body: unknown) => requestJson<T>(fallbackBaseUrl, path, jsonBody("PATCH", body), fallbackToken);
  const del = <T = Json>(path: string) => requestJson<T>(fallbackBaseUrl, path, { method: "DELETE" }, fallbackToken);
  const session = (id: string, action = "") => `/api/sessions/${seg(id)}${action ? `/${action}` : ""}`;

  return {
    createSession: (request: Json) => post("/api/sessions", request),
    getSession: (id: string) => get(session(id)),
    resumeSession: (id: string) => post(session(id, "resume")),
    abandonSession: (id: string) => post(session(id, "abandon")),
    scanSession: (id: string) => post(session(id, "scan")),
    refreshSession: (id: string) => post(session(id, "refresh")),
    confirmTargetDirectories: (id: string, body: Json) => post(session(id, "incremental-selection"), body),
    sendMessage: (id: string, content: string) => post(session(id, "messages"), { content }),
    updateItem: (id: string, body: Json) => post(session(id, "update-item"), body),
    restoreAiSuggestion: (id: string, itemId: string) => post(session(id, "restore-ai-suggestion"), { item_id: itemId }),
    applyTargetConflictSuggestions: (id: string) => post(session(id, "apply-target-conflict-suggestions")),
    runPrecheck: (id: string) => post(session(id, "precheck")),
    returnToPlanning: (id: string) => post(session(id, "return-to-planning")),
    execute: (id: string, confirm = true) => post(session(id, "execute"), { confirm }),
    cleanupEmptyDirs: (id: string) => post(session(id, "cleanup-empty-dirs")),
    rollback: (id: string, confirm = true) => post(session(id, "rollback"), { confirm }),
    getJournal: (id: string) => get(session(id, "journal")),
    generateSessionRuleDrafts: (id: string) => post(session(id, "rule-drafts")),
    openDir: (path: string) => post("/api/utils/open-dir", { path }),
    selectDir: () => post("/api/utils/select-dir"),
    getCommonDirs: () => get("/api/utils/common-dirs"),
    getHistory: () => get("/api/history"),
    searchFileHistory: (q: string, limit = 50) =>
      get(`/api/history/search?${new URLSearchParams({ q, limit: String(limit) }).toString()}`),
    deleteHistoryEntry: (id: string) => del(`/api/history/${seg(id)}`),
    getTargetProfiles: async () => (await get<{ items?: Json[] }>("/api/target-profiles")).items ?? [],
    createTargetProfile: async (body: Json) => (await post<{ item: Json }>("/api/target-profiles", body)).item,
    updateTargetProfile: async (id: string, body: Json) =>
      (await patch<{ item: Json }>(`/api/target-profiles/${seg(id)}`, body)).item,
    deleteTargetProfile: (id: string) => del(`/api/target-profiles/${seg(id)}`),
    generateProfileRuleDrafts: (id: string, paths?: string[]) =>
      post(`/api/target-profiles/${seg(id)}/rule-drafts`, paths && paths.length > 0 ? { paths } : {}),
    getSettings: () => get("/api/settings"),
    getSettingsRuntime: (family: string) => get(`/api/settings/runtime/${seg(family)}`),
    updateSettings: (body: Json) => patch("/api/settings", body),
    createSettingsPreset: (family: string, body: Json) => post(`/api/settings/presets/${seg(family)}`, body),
    activateSettingsPreset: (family: string, presetId: string) =>
      post(`/api/settings/presets/${seg(family)}/${seg(presetId)}/activate`),
    deleteSettingsPreset: (family: string, presetId: string) => del(`/api/settings/presets/${seg(family)}/${seg(presetId)}`),
    testSettings: (body: Json) => requestReport(fallbackBaseUrl, "/api/settings/test", body, fallbackToken),
    listSettingsModels: (body: Json) => requestReport(fallbackBaseUrl, "/api/settings/models", body, fallbackToken),
  };
}
