// The header's title and detail for a route, from the contexts that pages
// store (null before the shell has mounted: the fixed defaults).

import type { DetailHeaderContext, WorkspaceHeaderContext } from "../lib/header-context";
import { displayNameOfPath } from "../lib/path-text";

export interface HeaderContexts {
  workspace: WorkspaceHeaderContext | null;
  rules: DetailHeaderContext | null;
  history: DetailHeaderContext | null;
  settings: DetailHeaderContext | null;
  icons: DetailHeaderContext | null;
}

export interface HeaderText {
  title: string;
  detail: string;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

export function computeHeaderText(route: string, search: string, contexts: HeaderContexts | null): HeaderText {
  if (route.startsWith("/rules")) {
    const detail = text(contexts?.rules?.detail);
    return { title: "分类规则", detail: detail && detail !== "规则配置" ? `配置: ${detail}` : "规则配置" };
  }
  if (route.startsWith("/history")) return { title: "整理历史", detail: text(contexts?.history?.detail) || "历史记录" };
  if (route.startsWith("/settings")) return { title: "设置", detail: text(contexts?.settings?.detail) || "模型配置" };
  if (route.startsWith("/icons")) return { title: "图标工坊", detail: text(contexts?.icons?.detail) || "图标生成" };
  if (route.startsWith("/workspace")) {
    const query = new URLSearchParams(search);
    const dir = query.get("dir");
    const sessionId = query.get("session_id");
    const workspace = contexts?.workspace ?? null;
    const stage = text(workspace?.stage);
    const dirName = text(workspace?.dirName);
    // The session's own title, once its workspace has told it: a task of several sources is not named after its output folder.
    const ownTitle = sessionId !== null && workspace?.sessionId === sessionId ? dirName : "";
    if (dir) return { title: ownTitle || displayNameOfPath(dir, "当前任务"), detail: stage || "当前整理任务" };
    if (sessionId) {
      const matches = workspace?.sessionId === sessionId && workspace?.hasTargetPath === true && dirName !== "";
      return matches
        ? { title: dirName, detail: stage || "当前整理任务" }
        : { title: "当前任务", detail: "正在载入任务" };
    }
    return { title: text(workspace?.dirName) || "当前任务", detail: stage || "当前整理任务" };
  }
  return { title: "开始整理", detail: "新建整理任务" };
}

/** Details that read as a passed check get the success style. */
export function isSuccessDetail(detail: string): boolean {
  return detail.includes("通过") || detail.toLowerCase().includes("success");
}
