// What the review, result and rollback views show, computed from the
// precheck summary, the plan and the execution journal: tones and
// headlines, counts, move rows, the execute confirmation, the result's
// folders and the addresses the views open.

import type {
  JournalItem,
  JournalSummary,
  PlanItem,
  PrecheckSummary,
  RollbackReport,
  SessionSnapshot,
  TargetSlot,
} from "../../../lib/api-types";
import {
  movedAnything,
  isMove,
  journalCounts,
  journalSource,
  madeFolder,
  sourceWasGone,
  restoredCount,
  wasNotMoved,
  type JournalCounts,
} from "../../../lib/journal-counts";
import {
  displayNameOfPath,
  hasDriveLetter,
  isAbsolutePath,
  joinPath,
  lastPathPart,
  pathKey,
  pathParts,
  relativePath,
  sharedLeadingParts,
  splitAtSeparators,
  withoutTrailingSeparators,
} from "../../../lib/path-text";
import { isReviewTarget } from "../../../components/path-compare";
import type { LeafStatus, TreeLeafInput } from "./tree-model";

type Move = PrecheckSummary["move_preview"][number];

export const REVIEW_SLOT = "Review";

export const isAssignmentMode = (method: string | null | undefined) => method === "assign_into_existing_categories";

/** A planned move that lands in the review area. */
export function goesToReview(move: Pick<Move, "is_review" | "target_kind" | "target_slot_id" | "target">): boolean {
  return move.target_slot_id === REVIEW_SLOT || isReviewTarget(move.target, move.target_kind, move.is_review);
}

/** The target has a "review" part (the execute dialog's own count). */
export const targetHasReviewPart = (target: string | null | undefined) => isReviewTarget(target, null, false);

export type ReviewTone = "danger" | "warning" | "success";

/** A move the precheck will skip stays where it is: that is a warning too. */
export function reviewTone(summary: Pick<PrecheckSummary, "blocking_errors" | "warnings" | "item_skips">): {
  tone: ReviewTone;
  headline: string;
} {
  if ((summary.blocking_errors ?? []).length > 0) return { tone: "danger", headline: "当前不能执行" };
  if ((summary.warnings ?? []).length > 0 || (summary.item_skips ?? []).length > 0)
    return { tone: "warning", headline: "可以执行，建议先看提醒" };
  return { tone: "success", headline: "安全检查通过" };
}

/** The precheck's skip messages by the item they name. */
export function skipsByItem(summary: Pick<PrecheckSummary, "item_skips"> | null): Map<string, string[]> {
  const byItem = new Map<string, string[]>();
  for (const skip of summary?.item_skips ?? []) {
    if (!skip.item_id) continue;
    byItem.set(skip.item_id, [...(byItem.get(skip.item_id) ?? []), skip.message]);
  }
  return byItem;
}

/** The moves that will happen: the preview without the ones the precheck skips. */
export function movesToRun(summary: Pick<PrecheckSummary, "item_skips" | "move_preview"> | null): Move[] {
  const skipped = skipsByItem(summary);
  return (summary?.move_preview ?? []).filter((move) => !skipped.has(move.item_id));
}

export interface MoveRow {
  itemId: string;
  name: string;
  slotId: string;
  slotName: string;
  targetKind: string;
  isReview: boolean;
  toReview: boolean;
  source: string;
  target: string;
  /** The plan item's entry type ("directory" for a folder moved whole). */
  entryType?: string;
  /** Texts of the high-impact warnings that name this item. */
  important: string[];
  /** Why the precheck skips this move (it stays where it is), or null when it runs. */
  skip: string | null;
}

export function moveRows(summary: PrecheckSummary, items: PlanItem[], slots: TargetSlot[]): MoveRow[] {
  const byId = new Map(items.map((item) => [item.item_id, item]));
  const slotById = new Map(slots.map((slot) => [slot.slot_id, slot]));
  const skipped = skipsByItem(summary);
  const highImpact = (summary.issues ?? []).filter(
    (issue) => issue.severity === "warning" && issue.message.includes("高影响移动"),
  );
  return (summary.move_preview ?? []).map((move) => {
    const item = byId.get(move.item_id);
    const slotId = move.target_slot_id || item?.target_slot_id || "";
    return {
      itemId: move.item_id,
      name: item?.display_name || lastPathPart(move.source) || "未知条目",
      slotId,
      slotName: slotById.get(slotId)?.display_name ?? slotId,
      targetKind: move.target_kind,
      isReview: move.is_review,
      toReview: goesToReview(move),
      source: move.source,
      target: move.target,
      entryType: item?.entry_type,
      important: highImpact
        .filter((issue) => (issue.related_item_ids ?? []).includes(move.item_id))
        .map((issue) => issue.message),
      skip: skipped.get(move.item_id)?.join("\n") ?? null,
    };
  });
}

/** Plan items that no move takes: they stay where they are. */
export function keptItems(summary: PrecheckSummary | null, items: PlanItem[]): PlanItem[] {
  const moved = new Set((summary?.move_preview ?? []).map((move) => move.item_id));
  return items.filter((item) => !moved.has(item.item_id));
}

/**
 * The review's counts. "将移动" counts the moves that will run, those into the
 * review area included (the label says how many: the plan and the execute
 * dialog count the moves to target folders apart from them); skipped moves
 * are counted apart.
 */
export function reviewCounts(summary: PrecheckSummary, items: PlanItem[]): { label: string; value: number }[] {
  const moves = movesToRun(summary);
  const skipped = (summary.move_preview ?? []).length - moves.length;
  const kept = keptItems(summary, items).length;
  const toReview = moves.filter(goesToReview).length;
  const counts = [
    { label: toReview > 0 ? "将移动（含待确认区 " + toReview + "）" : "将移动", value: moves.length },
    { label: "将新建目录", value: (summary.mkdir_preview ?? []).length },
    kept > 0 ? { label: "保留在原地", value: kept } : { label: "待确认", value: toReview },
  ];
  if (skipped > 0) counts.push({ label: "将跳过", value: skipped });
  return counts;
}

export const CONFLICT_TYPES: Record<string, string> = { target_exists: "目标已存在", target_name_conflict: "目标重名" };
export const conflictTypeLabel = (type: string) =>
  Object.hasOwn(CONFLICT_TYPES, type) ? CONFLICT_TYPES[type] : "冲突建议";

export const ISSUE_LABELS: Record<string, string> = {
  blocking: "必须先处理",
  warning: "执行前建议",
  review: "核对提醒",
};

export interface ExecuteDialogModel {
  description: string;
  rows: { label: string; value: string }[];
  verificationText: string | undefined;
}

export function executeDialogModel(
  summary: PrecheckSummary | null,
  items: PlanItem[],
  organizeMethod: string | null | undefined,
): ExecuteDialogModel {
  const moves = movesToRun(summary);
  const m = moves.length;
  const skipped = (summary?.move_preview ?? []).length - m;
  const assignment = isAssignmentMode(organizeMethod);
  const r = moves.filter((move) => targetHasReviewPart(move.target)).length;
  const k = assignment ? keptItems(summary, items).length : r;
  const keptLabel = assignment ? "保留在原地" : "留在待确认区";
  const byId = new Map(items.map((item) => [item.item_id, item]));
  const names = moves
    .map((move) => byId.get(move.item_id)?.display_name || displayNameOfPath(move.source, "未知条目"))
    .filter((name) => name !== "");
  const shownNames = names.length > 3 ? names.slice(0, 3).join("、") + " 等 " + names.length + " 项" : names.join("、");
  const total = items.length || m || 0;
  // Outside the assignment mode the review-area moves are among the moves: the two parts add up to M.
  const toTargets = assignment ? m : m - r;
  const description =
    "执行后会真实移动本地文件。本次涉及 " +
    total +
    " 项，其中 " +
    toTargets +
    " 项将移动至目标目录" +
    (k > 0 ? "，" + k + " 项将" + keptLabel : "") +
    (skipped > 0 ? "，" + skipped + " 项将跳过（留在原地）" : "") +
    (shownNames ? "。涉及条目：" + shownNames : "") +
    "。";
  const warned = (summary?.warnings ?? []).length > 0 || skipped > 0;
  const needsWord = summary !== null && (warned || (!assignment && r > 0));
  return {
    description,
    rows: [
      { label: "本次将移动", value: toTargets + " 项" },
      { label: "本次将创建目录", value: (summary?.mkdir_preview ?? []).length + " 个" },
      { label: keptLabel, value: k + " 项" },
      ...(skipped > 0 ? [{ label: "将跳过（留在原地）", value: skipped + " 项" }] : []),
    ],
    verificationText: needsWord ? "YES" : undefined,
  };
}

/** Whether the result view should ask for the journal now. */
export function shouldLoadJournal(state: {
  snapshot: Pick<SessionSnapshot, "stage" | "rollback_report" | "integrity_flags"> | null;
  journal: unknown;
  journalLoading: boolean;
  journalError: string | null;
  loading: boolean;
}): boolean {
  const snapshot = state.snapshot;
  if (!snapshot || state.journal || state.journalLoading || state.journalError || state.loading) return false;
  const emptyScan = snapshot.integrity_flags?.empty_scan_result === true;
  return (snapshot.stage === "completed" && !emptyScan) || Boolean(snapshot.rollback_report);
}

/**
 * A folder inside `base` as the file manager should get it: Windows paths
 * (with a drive letter) in backslashes, every other path as it is.
 */
export function joinFolderPath(base: string, relative: string): string {
  const joined = joinPath(base, relative);
  return hasDriveLetter(joined) ? joined.replace(/\//g, "\\") : joined;
}

export interface ResultModel {
  moves: JournalItem[];
  newFolders: string[];
  failed: JournalItem[];
  skipped: JournalItem[];
  /** Planned moves the run skipped: those items were not moved. */
  notMoved: JournalItem[];
  /** Items the plan left where they are. */
  keptInPlace: JournalItem[];
  /** Moves into the review area; after a rollback only those still there. */
  review: JournalItem[];
  hasFailures: boolean;
  /** Something needs the user's eye: failures, or planned moves that did not happen. */
  needsAttention: boolean;
  /** Whether the run moved an item, so that a rollback has something to put back. */
  movedAnything: boolean;
  /** The journal's numbers, each of one kind (moves apart from the folders made). */
  tally: JournalCounts;
  headline: { title: string; text: string };
  counts: { label: string; value: number }[];
  before: TreeLeafInput[];
  after: TreeLeafInput[];
  afterFolders: string[];
  /** The after-tree's base: the archive base, or where its items lie when some did not move. */
  afterBase: string;
  iconFolders: string[];
  archiveBase: string;
  archiveCards: { name: string; count: number; path: string }[];
}

/** The longest common leading path (parts compared without letter case) of `paths`. */
export function commonBase(paths: string[]): string {
  if (paths.length === 0) return "";
  const lists = paths.map((path) => splitAtSeparators(withoutTrailingSeparators(path)));
  // a target's own name is never its base
  const length = Math.min(sharedLeadingParts(lists), ...lists.map((list) => list.length - 1));
  return lists[0].slice(0, Math.max(0, length)).join("/");
}

/**
 * What a rollback gave back. The report counts every step, the removal of the
 * folders the run made included; the restored count is of the moved items the
 * journal lists, when it lists them. Every failed step stays a failure.
 */
export function rollbackOutcome(
  report: Pick<RollbackReport, "success_count" | "failure_count">,
  journal: Pick<JournalSummary, "restore_items"> | null,
): { restored: number; failed: number } {
  return { restored: restoredCount(journal) ?? report.success_count, failed: report.failure_count };
}

/** The headline of a rolled-back result. */
export function rollbackHeadline(
  report: Pick<RollbackReport, "success_count" | "failure_count">,
  journal: Pick<JournalSummary, "restore_items"> | null,
): { title: string; text: string } {
  const { restored, failed } = rollbackOutcome(report, journal);
  return failed > 0
    ? { title: "整理回退部分完成", text: "已恢复 " + restored + " 项，仍有 " + failed + " 项失败。" }
    : { title: "文件整理已成功还原回退", text: "已成功将 " + restored + " 项文件还原到整理前的位置。" };
}

/**
 * The moved items the rollback put back. The last rollback's results name
 * them by item id, else by the place the run had put them; a report without
 * results and without failures put every moved item back.
 */
function restoredMoves(
  moves: JournalItem[],
  journal: JournalSummary,
  report: Pick<RollbackReport, "failure_count">,
): Set<JournalItem> {
  const moved = moves.filter((item) => item.status === "success");
  const results = (journal.restore_items ?? []).filter(isMove);
  if (results.length === 0) return new Set(report.failure_count === 0 ? moved : []);
  const back = results.filter((result) => result.status === "success");
  const ids = new Set(back.map((result) => result.item_id).filter(Boolean));
  const places = new Set(back.map((result) => pathKey(journalSource(result))));
  return new Set(
    moved.filter(
      (item) => (item.item_id && ids.has(item.item_id)) || (item.target && places.has(pathKey(item.target))),
    ),
  );
}

/**
 * The folders a run made that the precheck did not list among the folders it would make, because they
 * are parents of those: the run makes them on the way. 0 without a precheck summary.
 */
export function parentFoldersMade(
  items: JournalItem[],
  summary: Pick<PrecheckSummary, "mkdir_preview" | "base_folder"> | null | undefined,
): number {
  if (!summary) return 0;
  const base = summary.base_folder?.path ?? "";
  const planned = (summary.mkdir_preview ?? [])
    .map((folder) => (isAbsolutePath(folder) ? folder : base ? joinPath(base, folder) : ""))
    .filter(Boolean)
    .map(pathKey);
  const listed = new Set(planned);
  return items
    .filter(madeFolder)
    .map((item) => pathKey(item.target ?? ""))
    .filter((made) => made && !listed.has(made) && planned.some((folder) => folder.startsWith(made + "/"))).length;
}

export function resultModel(
  journal: JournalSummary,
  targetDir: string,
  snapshot: Pick<SessionSnapshot, "rollback_report"> & {
    strategy?: { organize_method?: string } | null;
    plan_snapshot?: { items?: Pick<PlanItem, "item_id" | "entry_type">[] } | null;
    precheck_summary?: Pick<PrecheckSummary, "move_preview" | "mkdir_preview" | "base_folder"> | null;
  },
): ResultModel {
  const items = journal.items ?? [];
  const moves = items.filter((item) => item.action_type === "MOVE");
  const newFolders = items.filter((item) => item.action_type === "MKDIR" && item.target).map((item) => item.target!);
  const failed = moves.filter((item) => item.status === "failed");
  const skipped = moves.filter((item) => item.status === "skipped");
  const notMoved = skipped.filter(wasNotMoved);
  const keptInPlace = skipped.filter((item) => !wasNotMoved(item));
  const report = snapshot.rollback_report;
  const restored = report ? restoredMoves(moves, journal, report) : new Set<JournalItem>();
  const toReview = moves.filter((item) =>
    goesToReview({
      is_review: item.is_review,
      target_kind: item.target_kind,
      target_slot_id: item.target_slot_id ?? "",
      target: item.target ?? "",
    }),
  );
  const review = toReview.filter((item) => !restored.has(item));
  const hasFailures = (journal.failure_count ?? 0) > 0;
  const needsAttention = hasFailures || notMoved.length > 0;
  const method = snapshot.strategy?.organize_method;
  const assignment = isAssignmentMode(method);

  const headline = report
    ? rollbackHeadline(report, journal)
    : {
        title: needsAttention ? "整理已完成，但有部分项目需要处理" : "文件整理已完成",
        text: notMoved.length > 0 ? notMoved.length + " 项未移动，原因见下方“未移动”。" : "",
      };

  // Moved, not moved, left in place, in the review area and failed add up to the total of moves; the
  // folders the run made are no moved items and get a count of their own. After a rollback the moved
  // items count as restored or not.
  const tally = journalCounts(journal);
  const reviewed = assignment ? 0 : toReview.filter((item) => item.status === "success").length;
  const counts: { label: string; value: number }[] = [];
  if (report) {
    counts.push({ label: "已还原", value: restored.size });
    if (tally.moved - restored.size > 0) counts.push({ label: "未能还原", value: tally.moved - restored.size });
  } else {
    counts.push({ label: "成功移动", value: tally.moved - reviewed });
  }
  if (notMoved.length > 0) counts.push({ label: "未移动", value: notMoved.length });
  if (keptInPlace.length > 0) counts.push({ label: "留在原地", value: keptInPlace.length });
  if (!report && reviewed > 0) counts.push({ label: "待确认区", value: reviewed });
  if (!report && tally.folders > 0) {
    // The precheck counted the target folders it would make; the run also made the parents they needed,
    // and the label says how many of those there are so that both numbers add up.
    const parents = parentFoldersMade(items, snapshot.precheck_summary);
    counts.push({ label: parents > 0 ? "新建目录（含上级 " + parents + "）" : "新建目录", value: tally.folders });
  }
  counts.push({ label: "执行失败", value: failed.length }, { label: "处理总数", value: tally.moves });

  // The trees: where each item was, and where it is now. An item the run did not move stays at its
  // source; after a rollback a restored item is back there, and the folders the run made are gone
  // (those that still hold something come with their items).
  // The journal records no entry type; the plan's item says whether a move was a folder.
  const entryTypes = new Map((snapshot.plan_snapshot?.items ?? []).map((item) => [item.item_id, item.entry_type]));
  const leaf = (item: JournalItem, path: string, rest: Omit<TreeLeafInput, "path" | "entryType">): TreeLeafInput => ({
    path,
    entryType: item.item_id ? entryTypes.get(item.item_id) : undefined,
    ...rest,
  });
  // A run that found no file at the source records no source; the precheck's preview names where it was
  // (relative to the preview's base folder when below it).
  const previewBase = snapshot.precheck_summary?.base_folder?.path ?? "";
  const previewSources = new Map(
    (snapshot.precheck_summary?.move_preview ?? []).map((move) => [
      move.item_id,
      isAbsolutePath(move.source) ? move.source : previewBase ? joinPath(previewBase, move.source) : "",
    ]),
  );
  const sourceOf = (item: JournalItem) =>
    journalSource(item) || (item.item_id ? (previewSources.get(item.item_id) ?? "") : "");
  // (the after-tree says of one whose source had gone that nothing is there now)
  const notMovedLeaf = (item: JournalItem, now = false) =>
    leaf(item, sourceOf(item), {
      status: "skipped",
      chip: now && sourceWasGone(item) ? "原位置已没有这个文件" : undefined,
      hint: item.message ?? undefined,
    });
  const before = moves.map((item) => {
    const path = sourceOf(item);
    if (item.status === "failed") return leaf(item, path, { status: "failed" });
    if (wasNotMoved(item)) return notMovedLeaf(item);
    if (item.status !== "success") return leaf(item, path, {});
    if (!report) return leaf(item, path, { status: "success" });
    return leaf(item, path, restored.has(item) ? { status: "restored" } : { status: "success", chip: "未还原" });
  });
  const after: TreeLeafInput[] = [];
  for (const item of moves) {
    if (wasNotMoved(item) || restored.has(item) || !item.target) continue;
    const status: LeafStatus =
      item.status === "failed"
        ? "failed"
        : review.includes(item)
          ? "review"
          : item.status === "success"
            ? "success"
            : "pending";
    after.push(leaf(item, item.target, { status, chip: report && item.status === "success" ? "未还原" : undefined }));
  }
  // A move that did not happen is drawn where the item still is; one whose source had gone is drawn at the
  // place it was, marked that nothing is there now (never at the target it did not reach).
  const taken = new Set(after.map((entry) => pathKey(entry.path)));
  for (const item of notMoved) {
    const entry = notMovedLeaf(item, true);
    if (!entry.path || taken.has(pathKey(entry.path))) continue;
    taken.add(pathKey(entry.path));
    after.push(entry);
  }

  const iconFolders: string[] = [];
  if (method === "categorize_into_new_structure") {
    const seen = new Set<string>();
    for (const folder of newFolders) {
      const rel = relativePath(folder, targetDir);
      if (rel === null || rel === "" || rel.includes("/") || rel.toLowerCase() === "review") continue;
      const key = pathKey(folder);
      if (seen.has(key)) continue;
      seen.add(key);
      iconFolders.push(folder);
    }
  }

  const targets = moves.map((item) => item.target).filter((target): target is string => Boolean(target));
  const archiveBase = commonBase(targets) || targetDir;
  const archiveCards: ResultModel["archiveCards"] = [];
  if (assignment) {
    const counted = new Map<string, { name: string; count: number }>();
    for (const item of moves) {
      if (item.status !== "success" || !item.target) continue;
      const rel = relativePath(item.target, archiveBase);
      const first = pathParts(rel)[0];
      if (!first || rel === first) continue;
      const key = first.toLowerCase();
      const entry = counted.get(key) ?? { name: first, count: 0 };
      entry.count += 1;
      counted.set(key, entry);
    }
    for (const { name, count } of [...counted.values()].sort((a, b) => b.count - a.count)) {
      archiveCards.push({ name, count, path: joinFolderPath(archiveBase, name) });
    }
  }
  return {
    moves,
    newFolders,
    failed,
    skipped,
    notMoved,
    keptInPlace,
    review,
    hasFailures,
    needsAttention,
    movedAnything: movedAnything(tally),
    tally,
    headline,
    counts,
    before,
    after,
    afterFolders: report ? [] : newFolders,
    afterBase: notMoved.length > 0 ? commonBase(after.map((entry) => entry.path)) || archiveBase : archiveBase,
    iconFolders,
    archiveBase,
    archiveCards,
  };
}

/** The icon workbench's address for folders to bring in. */
export const iconImportUrl = (folders: string[]) =>
  "/icons?import_paths=" + encodeURIComponent(JSON.stringify(folders));
