// The header-context store in local storage through which pages tell the
// application shell what to show and which task runs, with its change event.

export const ACTIVE_ROUTE_KEY = "workspace_active_route";
export const WORKSPACE_CONTEXT_KEY = "workspace_header_context";
export const RULES_CONTEXT_KEY = "rules_header_context";
export const HISTORY_CONTEXT_KEY = "history_header_context";
export const SETTINGS_CONTEXT_KEY = "settings_header_context";
export const ICONS_CONTEXT_KEY = "icons_header_context";
export const CONTEXT_CHANGE_EVENT = "quorvane-context-change";

export interface WorkspaceHeaderContext {
  dirName?: string;
  stage?: string;
  sessionId?: string;
  hasTargetPath?: boolean;
}

export interface DetailHeaderContext {
  title?: string;
  detail?: string;
}

export function notifyContextChange(): void {
  window.dispatchEvent(new Event(CONTEXT_CHANGE_EVENT));
}

export function getActiveRoute(): string | null {
  return window.localStorage.getItem(ACTIVE_ROUTE_KEY);
}

export function setActiveRoute(route: string): void {
  window.localStorage.setItem(ACTIVE_ROUTE_KEY, route);
  notifyContextChange();
}

export function clearActiveRoute(): void {
  window.localStorage.removeItem(ACTIVE_ROUTE_KEY);
  notifyContextChange();
}

export function sessionIdFromRoute(route: string | null | undefined): string | null {
  if (!route || !route.startsWith("/workspace")) return null;
  const mark = route.indexOf("?");
  if (mark < 0) return null;
  return new URLSearchParams(route.slice(mark + 1)).get("session_id");
}

export function clearActiveRouteForSession(sessionId: string): boolean {
  const stored = sessionIdFromRoute(getActiveRoute());
  if (!stored || stored !== sessionId) return false;
  clearActiveRoute();
  return true;
}

export function subscribeContextChange(listener: () => void): () => void {
  window.addEventListener(CONTEXT_CHANGE_EVENT, listener);
  window.addEventListener("storage", listener);
  return () => {
    window.removeEventListener(CONTEXT_CHANGE_EVENT, listener);
    window.removeEventListener("storage", listener);
  };
}

/** A stored JSON context; missing or unparseable values count as none. */
export function readStoredContext<T extends object>(key: string): T | null {
  const raw = window.localStorage.getItem(key);
  if (raw === null) return null;
  try {
    const parsed: unknown = JSON.parse(raw);
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as T) : null;
  } catch {
    return null;
  }
}

export function writeStoredContext(key: string, value: object): void {
  window.localStorage.setItem(key, JSON.stringify(value));
  notifyContextChange();
}
