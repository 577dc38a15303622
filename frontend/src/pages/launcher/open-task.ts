// The launcher's view of a stored workspace route: a task to go back to, or none.

import { displayNameOfPath } from "../../lib/path-text";
import { ACTIVE_ROUTE_KEY, getActiveRoute, sessionIdFromRoute } from "../../lib/header-context";

export interface OpenTask {
  route: string;
  sessionId: string | null;
}

/** Finished or read-only routes are dropped from storage (without a change event). */
export function readOpenTask(): OpenTask | null {
  const route = getActiveRoute();
  if (!route || !route.startsWith("/workspace")) return null;
  const query = new URLSearchParams(route.includes("?") ? route.slice(route.indexOf("?") + 1) : "");
  const path = route.split("?")[0];
  if (query.get("readonly") === "1" || path.includes("/workspace/result") || path.includes("/result")) {
    window.localStorage.removeItem(ACTIVE_ROUTE_KEY);
    return null;
  }
  return { route, sessionId: sessionIdFromRoute(route) };
}

export function openTaskSummary(route: string): string {
  try {
    const url = new URL(route, "http://page.invalid");
    const phase = url.pathname.includes("/review")
      ? "安全检查"
      : url.pathname.includes("/plan")
        ? "方案调整"
        : url.pathname.includes("/recovery")
          ? "等待恢复"
          : "整理进行中";
    const dir = url.searchParams.get("dir");
    if (!dir) return phase;
    return `${displayNameOfPath(dir, dir)} · ${phase}`;
  } catch {
    return "整理任务进行中";
  }
}
