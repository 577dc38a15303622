// The stream of the session the page's first address names, opened as the
// page starts and handed to the workspace through a context (see
// EarlySessionStream). Loaded with the page's first script, so it stays small.

import { createContext } from "react";
import { EarlySessionStream } from "../../lib/event-stream";
import { getApiBaseUrl, getApiToken } from "../../lib/runtime";
import { sessionOfWorkspaceAddress } from "../../lib/workspace-routes";

export const EarlyStreamContext = createContext<EarlySessionStream | null>(null);

/** The early stream for a workspace address, once the host has given the service's address; else null. */
export function openEarlySessionStream(location: { pathname: string; search: string }): EarlySessionStream | null {
  const sessionId = sessionOfWorkspaceAddress(location.pathname, location.search);
  if (!sessionId || typeof EventSource === "undefined" || !window.__QUORVANE_RUNTIME__?.base_url?.trim()) return null;
  return new EarlySessionStream({ baseUrl: getApiBaseUrl(), sessionId, accessToken: getApiToken() });
}
