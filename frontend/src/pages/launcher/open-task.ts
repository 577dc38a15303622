// The launcher's way back into an open task: the stored workspace route, else
// the newest unfinished task of the recent list (both sit on one face, so
// they must not disagree), with the stage label the recent list shows too.

import type { HistoryEntry } from "../../lib/api-types";
import { historyEntryLink, isActiveHistoryEntry } from "../../lib/history-entries";
import { stageLabel } from "../../lib/labels";
import { displayNameOfPath } from "../../lib/path-text";
import { ACTIVE_ROUTE_KEY, getActiveRoute, sessionIdFromRoute } from "../../lib/header-context";

export interface OpenTask {
  route: string;
  sessionId: string | null;
  /** The session's stage when the recent list knows it. */
  stage?: string;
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

/** The stored task (with its stage from the recent list), else the recent list's newest unfinished task. */
export function openTaskOf(stored: OpenTask | null, recent: HistoryEntry[]): OpenTask | null {
  const active = recent.filter(isActiveHistoryEntry);
  if (stored) {
    const entry = active.find((e) => e.execution_id === stored.sessionId);
    return entry?.status ? { ...stored, stage: entry.status } : stored;
  }
  const newest = active[0];
  if (!newest) return null;
  return { route: historyEntryLink(newest), sessionId: newest.execution_id, stage: newest.status || undefined };
}

function routePhase(pathname: string): string {
  if (pathname.includes("/review")) return "安全检查";
  if (pathname.includes("/plan")) return "方案调整";
  if (pathname.includes("/recovery")) return "等待恢复";
  return "整理进行中";
}

/** The summary line ("folder · stage") and the tooltip (the folder's path, not the route). */
export function describeOpenTask(task: OpenTask): { summary: string; tooltip: string } {
  try {
    const url = new URL(task.route, "http://page.invalid");
    const phase = task.stage ? stageLabel(task.stage) : routePhase(url.pathname);
    const dir = url.searchParams.get("dir");
    if (!dir) return { summary: phase, tooltip: phase };
    return { summary: `${displayNameOfPath(dir, dir)} · ${phase}`, tooltip: dir };
  } catch {
    return { summary: "整理任务进行中", tooltip: "整理任务进行中" };
  }
}
