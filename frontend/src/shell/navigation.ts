// Navigation entries of the header and the target of the task entry.

export type NavKey = "task" | "rules" | "history" | "icons" | "settings";

export interface NavEntry {
  key: NavKey;
  target: string;
  label: string;
}

/**
 * The task entry's target: the open workspace less auto_scan, else the stored
 * task route, else "/". On the launcher itself the entry is the launcher
 * ("开始整理"): the launcher offers the open task on its own face.
 */
export function computeTaskRoute(route: string, search: string, storedRoute: string | null, mounted: boolean): string {
  if (!mounted || route === "/") return "/";
  if (route.startsWith("/workspace")) {
    const query = new URLSearchParams(search);
    query.delete("auto_scan");
    const rest = query.toString();
    return rest ? `${route}?${rest}` : route;
  }
  return storedRoute || "/";
}

export function navEntries(taskRoute: string): NavEntry[] {
  return [
    { key: "task", target: taskRoute, label: taskRoute === "/" ? "开始整理" : "当前任务" },
    { key: "rules", target: "/rules", label: "分类规则" },
    { key: "history", target: "/history", label: "整理历史" },
    { key: "icons", target: "/icons", label: "图标工坊" },
    { key: "settings", target: "/settings", label: "设置" },
  ];
}

export function isNavActive(entry: NavEntry, route: string): boolean {
  if (entry.key === "task") return route === "/" || route.startsWith("/workspace");
  return route.startsWith(entry.target);
}
