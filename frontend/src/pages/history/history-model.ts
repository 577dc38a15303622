// The history page's pure rules: list filtering and chip counts, path
// display, the task card texts by stage, the rollback banner, the detail
// list and the file search's badges.

import type { FileHistoryMatch, HistoryEntry, JournalItem, JournalSummary } from "../../lib/api-types";
import { historyEntryKind, isActiveHistoryEntry } from "../../lib/history-entries";
import { movedAnything, journalCounts, staysInPlace } from "../../lib/journal-counts";
import {
  displayNameOfPath,
  parentFolder,
  splitAtSeparators,
  toSlashes,
  withoutOneTrailingSeparator,
} from "../../lib/path-text";

export type HistoryFilter = "all" | "active" | "completed" | "partial_failure" | "rolled_back";

export const FILTER_CHIPS: { id: HistoryFilter; label: string }[] = [
  { id: "all", label: "全部" },
  { id: "active", label: "进行中" },
  { id: "completed", label: "已完成" },
  { id: "partial_failure", label: "部分失败" },
  { id: "rolled_back", label: "已回退" },
];

export function passesFilter(entry: HistoryEntry, filter: HistoryFilter): boolean {
  if (filter === "all") return true;
  if (filter === "active") return isActiveHistoryEntry(entry);
  return historyEntryKind(entry) === filter;
}

export function chipCounts(entries: HistoryEntry[]): Record<HistoryFilter, number> {
  const counts: Record<HistoryFilter, number> = { all: 0, active: 0, completed: 0, partial_failure: 0, rolled_back: 0 };
  for (const entry of entries) {
    for (const chip of FILTER_CHIPS) if (passesFilter(entry, chip.id)) counts[chip.id] += 1;
  }
  return counts;
}

const LIST_TIME = new Intl.DateTimeFormat("zh-CN", {
  year: "numeric",
  month: "2-digit",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  hour12: false,
});

/** The time text the list filter searches: "2026/03/05 14:07", or the folder name without a valid time. */
export function entryTimeText(entry: Pick<HistoryEntry, "created_at" | "target_dir">): string {
  const time = new Date(entry.created_at);
  if (!entry.created_at || Number.isNaN(time.getTime())) return displayNameOfPath(entry.target_dir, "未命名记录");
  return LIST_TIME.format(time);
}

export function filterHistory(entries: HistoryEntry[], filter: HistoryFilter, query: string): HistoryEntry[] {
  const needle = query.trim().toLowerCase();
  return entries.filter((entry) => {
    if (!passesFilter(entry, filter)) return false;
    if (!needle) return true;
    return [entry.target_dir ?? "", entryTimeText(entry), entry.status ?? ""].some((text) =>
      text.toLowerCase().includes(needle),
    );
  });
}

export function shortenPath(path: string | null | undefined): string {
  const value = path ?? "";
  const parts = splitAtSeparators(value);
  return parts.length > 4 ? `.../${parts.slice(-4).join("/")}` : value;
}

export function pathRelativeToRoot(path: string | null | undefined, root: string | null | undefined): string {
  if (!path) return "—";
  const slashed = toSlashes(path);
  const base = withoutOneTrailingSeparator(toSlashes(root ?? ""));
  if (base && slashed.toLowerCase().startsWith(base.toLowerCase())) {
    const rest = slashed.slice(base.length);
    // "/data/a" is no root of "/data/ab": the rest must start at a separator
    if (rest === "" || rest.startsWith("/")) return rest.replace(/^\/+/, "") || ".";
  }
  return shortenPath(path);
}

export interface TaskCardTexts {
  title: string;
  text: string;
  primary: string;
}

const INTERRUPTED_TEXT = "建议回到工作区重新扫描，先确认目录状态再继续。";

const TASK_CARDS: Record<string, TaskCardTexts> = {
  draft: { title: "任务还没开始扫描", text: "可以回到工作区继续读取目录并生成第一版整理方案。", primary: "继续并扫描" },
  idle: { title: "任务还没开始扫描", text: "可以回到工作区继续读取目录并生成第一版整理方案。", primary: "继续并扫描" },
  scanning: {
    title: "任务正在读取目录",
    text: "打开工作区可查看当前扫描进度；如果后台已中断，工作区会给出恢复动作。",
    primary: "查看进度",
  },
  planning: {
    title: "方案仍在整理或可继续调整",
    text: "回到工作区后可以继续生成、修改方案，或在方案就绪后进行移动前检查。",
    primary: "继续处理任务",
  },
  ready_for_precheck: {
    title: "方案已准备好检查",
    text: "建议先做移动前安全检查，确认无冲突后再执行整理。",
    primary: "去做安全检查",
  },
  ready_to_execute: {
    title: "安全检查已通过",
    text: "可以回到工作区复核检查结果，并输入确认后执行移动。",
    primary: "继续执行前确认",
  },
  interrupted: { title: "任务曾经中断", text: INTERRUPTED_TEXT, primary: "恢复任务" },
  stale: { title: "目录内容已变化", text: INTERRUPTED_TEXT, primary: "恢复任务" },
};

export function taskCardTexts(stage: string | null | undefined): TaskCardTexts {
  const key = (stage ?? "").trim().toLowerCase();
  return Object.hasOwn(TASK_CARDS, key)
    ? TASK_CARDS[key]
    : { title: "任务尚未完成", text: "可以继续之前的工作区状态，或只读查看这条任务记录。", primary: "继续处理任务" };
}

export interface RollbackResult {
  successCount: number | null;
  attemptedCount: number | null;
  failureCount: number;
}

export function rollbackBanner(result: RollbackResult): { title: string; text: string } {
  const title = result.failureCount > 0 ? "回退部分完成" : result.successCount !== null ? "回退完成" : "回退已执行";
  const head =
    result.successCount !== null
      ? "成功恢复 " + result.successCount + " 项"
      : result.attemptedCount !== null
        ? "已尝试回退 " + result.attemptedCount + " 项，请在目录中确认结果"
        : "已执行回退，请在目录中确认结果";
  return { title, text: head + (result.failureCount > 0 ? "，仍有 " + result.failureCount + " 项失败。" : "。") };
}

export const DETAIL_LIMIT = 200;

export function detailItems(journal: Pick<JournalSummary, "restore_items" | "items">): JournalItem[] {
  if (journal.restore_items && journal.restore_items.length > 0) return journal.restore_items;
  return (journal.items ?? []).filter((item) => item.action_type === "MOVE");
}

/** The items the detail filter keeps (the filter text is compared lower-cased, untrimmed). */
export function filterDetailItems(items: JournalItem[], filter: string): JournalItem[] {
  if (!filter) return items;
  const needle = filter.toLowerCase();
  return items.filter((item) =>
    [item.display_name, item.source, item.target].some((text) => (text ?? "").toLowerCase().includes(needle)),
  );
}

/** A finished run that moved something: a run that moved nothing has nothing to take back. */
export const canRollBackJournal = (journal: Pick<JournalSummary, "status" | "items" | "failure_count"> | null) =>
  (journal?.status === "completed" || journal?.status === "partial_failure") && movedAnything(journalCounts(journal));

export type DetailRowKind = "moved" | "kept" | "not_moved" | "failed";

/** How a detail row reads: a move, an item the plan left where it is (no "a → a"), a planned move the run skipped, a failure. */
export function detailRowKind(item: JournalItem): DetailRowKind {
  if (item.status === "failed") return "failed";
  if (item.status === "skipped") return staysInPlace(item) ? "kept" : "not_moved";
  return staysInPlace(item) ? "kept" : "moved";
}

export const DETAIL_ROW_CHIPS: Record<DetailRowKind, string | null> = {
  moved: null,
  kept: "留在原地",
  not_moved: "未移动",
  failed: "移动失败",
};

const MATCH_BADGES: Record<string, string> = {
  success: "已归位",
  rolled_back: "已回退",
  skipped: "跳过未动",
  failed: "移动失败",
  pending: "去向待核实",
};

export const matchStatusBadge = (status: string) =>
  Object.hasOwn(MATCH_BADGES, status) ? MATCH_BADGES[status] : status;

export const matchIsGone = (match: Pick<FileHistoryMatch, "current_path" | "current_path_exists">) =>
  Boolean(match.current_path) && match.current_path_exists === false;

/** The folder "打开所在文件夹" opens, with forward slashes. */
export function folderOfPath(path: string): string {
  return parentFolder(toSlashes(path));
}
