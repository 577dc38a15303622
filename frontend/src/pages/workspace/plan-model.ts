// The plan view's data, derived from a plan snapshot: where each item goes,
// the queue of items that still need a decision, the trees before and after
// the moves (flattened into rows for a virtualised list), the target choices
// of the edit dialog and the checks of a typed target path. Pure functions.

import type { PlanItem, PlanSnapshot, PrecheckSummary, SourceTreeEntry, TargetSlot } from "../../lib/api-types";
import {
  escapesRoot,
  isAbsolutePath,
  isInsideFolder,
  joinPath,
  lastPathPart,
  normalizePath,
  parentPath,
  pathParts,
  relativePath,
  toSlashes,
  withoutTrailingSeparators,
} from "../../lib/path-text";

export const REVIEW = "Review";
export const CURRENT_DIR = "当前目录";
const collator = new Intl.Collator("zh-CN");

// ---- paths -----------------------------------------------------------------------

export const isReviewRooted = (path: string) => pathParts(normalizePath(path))[0]?.toLowerCase() === "review";

const lastPart = (path: string) => lastPathPart(normalizePath(path));
const parentOf = (path: string) => parentPath(normalizePath(path));

// ---- the plan with its defaults --------------------------------------------------

export interface PlanData {
  summary: string;
  placement: { new_directory_root: string; review_root: string };
  items: PlanItem[];
  groups: { directory: string }[];
  target_slots: TargetSlot[];
  invalidated_items: PlanItem[];
  stats: { directory_count: number; move_count: number; unresolved_count: number };
  readiness: { can_precheck: boolean };
}

export function planWithDefaults(plan: Partial<PlanSnapshot> | null | undefined): PlanData {
  const p = plan ?? {};
  const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
  return {
    summary: typeof p.summary === "string" ? p.summary : "",
    placement: {
      new_directory_root: p.placement?.new_directory_root ?? "",
      review_root: p.placement?.review_root ?? "",
    },
    items: list(p.items),
    groups: list(p.groups),
    target_slots: list(p.target_slots),
    invalidated_items: list(p.invalidated_items),
    stats: {
      directory_count: p.stats?.directory_count ?? 0,
      move_count: p.stats?.move_count ?? 0,
      unresolved_count: p.stats?.unresolved_count ?? 0,
    },
    readiness: { can_precheck: p.readiness?.can_precheck === true },
  };
}

// ---- where an item goes ----------------------------------------------------------

export function isReviewSlot(slot: Partial<TargetSlot> | undefined): boolean {
  if (!slot) return false;
  return (
    slot.is_review === true ||
    slot.kind === "review" ||
    slot.slot_id === REVIEW ||
    (!!slot.relpath && isReviewRooted(slot.relpath))
  );
}

export type SlotIndex = Map<string, TargetSlot>;
export const indexSlots = (slots: TargetSlot[]): SlotIndex => new Map(slots.map((s) => [s.slot_id, s]));

export function inReviewArea(item: PlanItem, slots: SlotIndex): boolean {
  return (
    item.status === "review" ||
    item.mapping_status === "review" ||
    item.target_slot_id === REVIEW ||
    isReviewSlot(slots.get(item.target_slot_id))
  );
}

export function targetFolder(item: PlanItem, slots: SlotIndex): string {
  if (inReviewArea(item, slots)) return REVIEW;
  const slot = slots.get(item.target_slot_id);
  const rel = normalizePath(slot?.relpath);
  return rel || CURRENT_DIR;
}

export const targetLabel = (folder: string, incremental: boolean) =>
  folder === REVIEW ? (incremental ? "保留在原地" : "待确认区") : folder;
export const itemName = (item: Pick<PlanItem, "display_name" | "source_relpath">) =>
  item.display_name || lastPart(item.source_relpath ?? "");

/** The full target path; `dialog` asks for the incremental form of the edit dialog. */
export function fullTargetPath(item: PlanItem, folder: string, incremental: boolean, dialog = false): string {
  const name = itemName(item);
  if (folder === CURRENT_DIR) return name;
  if (folder === REVIEW && incremental && dialog) return `保留在原地/${name}`;
  return `${targetLabel(folder, incremental)}/${name}`;
}

export const isChanged = (item: PlanItem, folder: string, incremental: boolean) =>
  normalizePath(item.source_relpath) !== normalizePath(fullTargetPath(item, folder, incremental));

// ---- icons and types -------------------------------------------------------------

export type IconKind = "folder" | "image" | "video" | "audio" | "sheet" | "code" | "archive" | "shortcut" | "document";
const KINDS: [IconKind, string[]][] = [
  ["image", ["jpg", "jpeg", "png", "gif", "svg", "webp", "bmp", "ico", "heic"]],
  ["video", ["mp4", "mkv", "avi", "mov", "flv", "wmv", "webm"]],
  ["audio", ["mp3", "wav", "flac", "aac", "ogg", "m4a", "wma"]],
  ["sheet", ["xls", "xlsx", "csv", "ods"]],
  [
    "code",
    [
      "html",
      "css",
      "js",
      "jsx",
      "ts",
      "tsx",
      "json",
      "py",
      "java",
      "cpp",
      "c",
      "cs",
      "go",
      "rs",
      "php",
      "rb",
      "sh",
      "bat",
      "cmd",
      "yaml",
      "yml",
      "xml",
      "ini",
    ],
  ],
  ["archive", ["zip", "rar", "7z", "tar", "gz", "bz2", "xz", "iso"]],
  ["shortcut", ["lnk", "url"]],
];
const EXTENSION_KIND = new Map(KINDS.flatMap(([kind, exts]) => exts.map((e) => [e, kind] as const)));

export const isFolderType = (entryType: unknown) =>
  typeof entryType === "string" && ["dir", "directory", "folder"].includes(entryType.toLowerCase());

export function iconKindOf(name: string, entryType: unknown): IconKind {
  if (isFolderType(entryType)) return "folder";
  const dot = name.lastIndexOf(".");
  return (dot >= 0 && EXTENSION_KIND.get(name.slice(dot + 1).toLowerCase())) || "document";
}

export function typeLabelOf(entry: { display_name?: string; source_relpath?: string; entry_type?: string }): string {
  if (isFolderType(entry.entry_type)) return "目录";
  const name = entry.display_name || entry.source_relpath || "";
  const dot = name.lastIndexOf(".");
  return dot >= 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : "无后缀";
}

// ---- the queue -------------------------------------------------------------------

/** A plan snapshot indexed once: its items in order, each one's folder, the slots and the item lists by status. */
export interface IndexedPlan {
  data: PlanData;
  slots: SlotIndex;
  incremental: boolean;
  allItems: PlanItem[];
  folderOf: Map<string, string>;
  unresolved: PlanItem[];
  review: PlanItem[];
  invalidated: PlanItem[];
}

/** The indexed plan with the queue of items that still need a decision, the review items the user kept left out. */
export interface PlanWithQueue extends IndexedPlan {
  pendingReview: PlanItem[];
  queueCount: number;
}

/** Once per snapshot: the workspace and its plan view share it. */
export function indexPlan(raw: Partial<PlanSnapshot> | null | undefined, incremental: boolean): IndexedPlan {
  const plan = planWithDefaults(raw);
  const slots = indexSlots(plan.target_slots);
  const byId = new Map<string, PlanItem>();
  const order: string[] = [];
  const invalidated = plan.invalidated_items.map((item) => ({ ...item, status: "invalidated" as const }));
  for (const item of [...plan.items, ...invalidated]) {
    if (!byId.has(item.item_id)) order.push(item.item_id);
    byId.set(item.item_id, item);
  }
  const allItems = order.map((id) => byId.get(id)!);
  // targetFolder, with each slot's folder worked out once rather than once per item.
  const slotFolder = new Map<string | undefined, string>();
  const folderOf = new Map<string, string>();
  for (const item of allItems) {
    let folder: string | undefined;
    if (item.status === "review" || item.mapping_status === "review" || item.target_slot_id === REVIEW) folder = REVIEW;
    else {
      folder = slotFolder.get(item.target_slot_id);
      if (folder === undefined) {
        folder = targetFolder(item, slots);
        slotFolder.set(item.target_slot_id, folder);
      }
    }
    folderOf.set(item.item_id, folder);
  }
  const unresolved = allItems.filter((i) => i.status === "unresolved");
  const review = allItems.filter((i) => i.status === "review" || i.mapping_status === "review");
  return { data: plan, slots, incremental, allItems, folderOf, unresolved, review, invalidated };
}

export function withAccepted(base: IndexedPlan, accepted: ReadonlySet<string>): PlanWithQueue {
  const pendingReview = base.review.filter((i) => !accepted.has(i.item_id));
  return {
    ...base,
    pendingReview,
    queueCount: base.invalidated.length + base.unresolved.length + pendingReview.length,
  };
}

export function derivePlan(
  raw: Partial<PlanSnapshot> | null | undefined,
  incremental: boolean,
  accepted: ReadonlySet<string>,
): PlanWithQueue {
  return withAccepted(indexPlan(raw, incremental), accepted);
}

export function canRunPrecheck(
  stage: string,
  planReady: boolean,
  plannerRunning: boolean,
  pendingReview: number,
): boolean {
  return (
    (stage === "planning" || stage === "ready_for_precheck") && planReady && !plannerRunning && pendingReview === 0
  );
}

/** "全部保留在待确认区": the unresolved items that need an update first, and every id that joins the accepted list. */
export function keepInReview(plan: PlanWithQueue): { updates: string[]; accept: string[] } {
  const toReview = plan.unresolved.filter((i) => plan.folderOf.get(i.item_id) === REVIEW).map((i) => i.item_id);
  return { updates: toReview, accept: [...plan.pendingReview.map((i) => i.item_id), ...toReview] };
}

export type StatusFilter = "all" | "changed" | "unresolved" | "review" | "invalidated";

export function statusChip(item: PlanItem, accepted: ReadonlySet<string>): string {
  if (accepted.has(item.item_id) && (item.status === "review" || item.mapping_status === "review")) return "已保留";
  if (item.status === "unresolved") return "待决策";
  if (item.status === "review") return "待核对";
  if (item.status === "invalidated") return "需重确认";
  return "已就绪";
}

export function mappingChip(item: PlanItem, accepted: ReadonlySet<string>): string {
  if (accepted.has(item.item_id) && (item.status === "review" || item.mapping_status === "review")) return "已保留";
  switch (item.mapping_status || item.status) {
    case "review":
      return "待核对";
    case "unresolved":
      return "待决策";
    case "assigned":
      return "已分配";
    case "skipped":
      return "保留原位";
    default:
      return "已规划";
  }
}

/** The chip a tree row shows, or none. */
export function treeChip(item: PlanItem, accepted: ReadonlySet<string>): string | null {
  if (item.status === ("assigned" as string) || item.status === "skipped") return null;
  const chip = statusChip(item, accepted);
  return chip === "已就绪" ? null : chip;
}

// ---- filtering ---------------------------------------------------------------------

export interface Filters {
  status: StatusFilter;
  search: string;
  type: string;
}

function passesStatus(item: PlanItem | undefined, plan: PlanWithQueue, status: StatusFilter): boolean {
  if (status === "all") return true;
  if (!item) return false;
  const folder = plan.folderOf.get(item.item_id) ?? CURRENT_DIR;
  switch (status) {
    case "changed":
      return isChanged(item, folder, plan.incremental);
    case "unresolved":
      return item.status === "unresolved";
    case "review":
      return inReviewArea(item, plan.slots);
    case "invalidated":
      return item.status === "invalidated";
  }
}

const has = (value: unknown, q: string) => typeof value === "string" && value.toLowerCase().includes(q);

export function filterItems(plan: PlanWithQueue, f: Filters): PlanItem[] {
  const q = f.search.trim().toLowerCase();
  return plan.allItems.filter((item) => {
    if (!passesStatus(item, plan, f.status)) return false;
    if (f.type !== "all" && typeLabelOf(item) !== f.type) return false;
    if (!q) return true;
    const folder = plan.folderOf.get(item.item_id) ?? CURRENT_DIR;
    return (
      has(item.display_name, q) ||
      has(item.source_relpath, q) ||
      has(fullTargetPath(item, folder, plan.incremental), q) ||
      has(targetLabel(folder, plan.incremental), q) ||
      has(item.suggested_purpose, q) ||
      has(item.content_summary, q)
    );
  });
}

export function itemsByPath(plan: Pick<IndexedPlan, "allItems">): Map<string, PlanItem> {
  return new Map(plan.allItems.map((item) => [normalizePath(item.source_relpath).toLowerCase(), item]));
}

export function filterEntries(
  entries: SourceTreeEntry[],
  plan: PlanWithQueue,
  byPath: Map<string, PlanItem>,
  f: Filters,
): SourceTreeEntry[] {
  const q = f.search.trim().toLowerCase();
  return entries.filter((entry) => {
    const item = byPath.get(normalizePath(entry.source_relpath).toLowerCase());
    if (f.status !== "all" && !passesStatus(item, plan, f.status)) return false;
    if (f.type !== "all" && typeLabelOf(entry) !== f.type) return false;
    if (!q) return true;
    const folder = item ? (plan.folderOf.get(item.item_id) ?? CURRENT_DIR) : "";
    return (
      has(entry.display_name, q) ||
      has(entry.source_relpath, q) ||
      (!!item &&
        (has(targetLabel(folder, plan.incremental), q) ||
          has(item.suggested_purpose, q) ||
          has(item.content_summary, q)))
    );
  });
}

export function typeChoices(plan: PlanWithQueue, entries: SourceTreeEntry[]): string[] {
  const labels = new Set<string>();
  for (const item of plan.allItems) labels.add(typeLabelOf(item));
  for (const entry of entries) labels.add(typeLabelOf(entry));
  return ["all", ...[...labels].sort(collator.compare)];
}

// ---- trees -------------------------------------------------------------------------

export interface FolderNode {
  kind: "folder";
  path: string;
  name: string;
  children: TreeNode[];
}
export interface LeafNode {
  kind: "leaf";
  path: string;
  name: string;
  entry?: SourceTreeEntry;
  item?: PlanItem;
}
export type TreeNode = FolderNode | LeafNode;

class TreeBuilder {
  readonly root: FolderNode = { kind: "folder", path: "", name: "", children: [] };
  private folders = new Map<string, FolderNode>([["", this.root]]);

  folder(path: string, name?: string): FolderNode {
    const key = path.toLowerCase();
    const found = this.folders.get(key);
    if (found) {
      if (name) found.name = name;
      return found;
    }
    const parent = this.folder(parentOf(path));
    const node: FolderNode = { kind: "folder", path, name: name || lastPart(path), children: [] };
    parent.children.push(node);
    this.folders.set(key, node);
    return node;
  }

  leaf(path: string, leaf: Omit<LeafNode, "kind" | "path">): void {
    this.folder(parentOf(path)).children.push({ kind: "leaf", path, ...leaf });
  }

  sorted(): TreeNode[] {
    const sort = (nodes: TreeNode[]) => {
      nodes.sort((a, b) => (a.kind === b.kind ? collator.compare(a.name, b.name) : a.kind === "folder" ? -1 : 1));
      for (const node of nodes) if (node.kind === "folder") sort(node.children);
    };
    sort(this.root.children);
    return this.root.children;
  }
}

function atomicFolders(entries: SourceTreeEntry[]): string[] {
  return entries.filter((e) => e.source_mode === "atomic").map((e) => normalizePath(e.source_relpath));
}

const insideAny = (path: string, folders: string[]) => folders.some((folder) => isInsideFolder(path, folder));

export function buildBeforeTree(
  entries: SourceTreeEntry[],
  byPath: Map<string, PlanItem>,
  allEntries: SourceTreeEntry[] = entries,
): TreeNode[] {
  const atomic = atomicFolders(allEntries);
  const builder = new TreeBuilder();
  const paths = entries.map((e) => normalizePath(e.source_relpath));
  for (let i = 0; i < entries.length; i++) {
    const entry = entries[i];
    const path = paths[i];
    if (!path || insideAny(path, atomic)) continue;
    const item = byPath.get(path.toLowerCase());
    if (isFolderType(entry.entry_type)) {
      const whole = entry.source_mode === "atomic";
      const empty = !!item && !paths.some((other) => isInsideFolder(other, path));
      if (!whole && !empty) {
        builder.folder(path, entry.display_name || lastPart(path));
        continue;
      }
    }
    builder.leaf(path, { name: entry.display_name || lastPart(path), entry, item });
  }
  return builder.sorted();
}

export function buildAfterTree(
  items: PlanItem[],
  plan: PlanWithQueue,
  mkdirPreview: string[],
  entries: SourceTreeEntry[],
): TreeNode[] {
  const atomic = atomicFolders(entries);
  const entryOf = new Map(entries.map((e) => [normalizePath(e.source_relpath).toLowerCase(), e]));
  const builder = new TreeBuilder();
  for (const path of mkdirPreview) {
    const p = normalizePath(path);
    if (p) builder.folder(p);
  }
  for (const item of items) {
    const source = normalizePath(item.source_relpath);
    if (insideAny(source, atomic)) continue;
    const folder = plan.folderOf.get(item.item_id) ?? CURRENT_DIR;
    const path = normalizePath(fullTargetPath(item, folder, plan.incremental)) || source;
    builder.leaf(path, { name: itemName(item), item, entry: entryOf.get(source.toLowerCase()) });
  }
  return builder.sorted();
}

export interface TreeRow {
  node: TreeNode;
  depth: number;
  open: boolean;
}

/** The visible rows: folders without an entry in `expanded` count as open. */
export function flattenTree(
  nodes: TreeNode[],
  expanded: ReadonlyMap<string, boolean>,
  depth = 0,
  out: TreeRow[] = [],
): TreeRow[] {
  for (const node of nodes) {
    const open = node.kind === "folder" ? expanded.get(node.path) !== false : false;
    out.push({ node, depth, open });
    if (node.kind === "folder" && open) flattenTree(node.children, expanded, depth + 1, out);
  }
  return out;
}

export function folderPaths(nodes: TreeNode[], out: FolderNode[] = []): FolderNode[] {
  for (const node of nodes) {
    if (node.kind === "folder") {
      out.push(node);
      folderPaths(node.children, out);
    }
  }
  return out;
}

/** The open and closed folders carried into a new tree: by path, else by the first folder of the same name. */
export function carryExpanded(
  oldTree: TreeNode[],
  oldState: ReadonlyMap<string, boolean>,
  newTree: TreeNode[],
): Map<string, boolean> {
  const byName = new Map<string, boolean>();
  for (const folder of folderPaths(oldTree)) {
    const state = oldState.get(folder.path);
    if (state !== undefined && !byName.has(folder.name)) byName.set(folder.name, state);
  }
  const next = new Map<string, boolean>();
  for (const folder of folderPaths(newTree)) {
    const state = oldState.get(folder.path) ?? byName.get(folder.name);
    if (state !== undefined) next.set(folder.path, state);
  }
  return next;
}

// ---- target choices of the edit dialog ---------------------------------------------

export interface TargetChoice {
  label: string;
  folder: string;
  slotId?: string;
}

const joinRoot = (root: string, folder: string) => toSlashes(joinPath(root, folder));

export function targetChoices(
  plan: PlanWithQueue,
  selection: { target_directories?: unknown[] } | null | undefined,
): TargetChoice[] {
  const root = plan.data.placement.new_directory_root;
  const seen = new Set<string>();
  const choices: TargetChoice[] = [];
  const keyOf = (folder: string, realPath?: string) => {
    if (realPath) return `abs:${toSlashes(realPath).toLowerCase()}`;
    if (isAbsolutePath(folder)) return `abs:${toSlashes(folder).toLowerCase()}`;
    if (root) return `abs:${joinRoot(root, folder).toLowerCase()}`;
    return `rel:${folder.toLowerCase()}`;
  };
  const add = (choice: TargetChoice, realPath?: string) => {
    const key = keyOf(choice.folder, realPath);
    if (seen.has(key)) return;
    seen.add(key);
    choices.push(choice);
  };
  add({ label: "待确认区", folder: REVIEW, slotId: REVIEW }, "\u0000review");
  for (const slot of plan.data.target_slots) {
    const rel = normalizePath(slot.relpath);
    if (isReviewSlot(slot) || !rel) continue;
    add({ label: rel, folder: rel, slotId: slot.slot_id }, slot.real_path || undefined);
  }
  if (plan.incremental) {
    const base = normalizePath(root);
    for (const raw of selection?.target_directories ?? []) {
      if (typeof raw !== "string" || !raw.trim()) continue;
      let folder = toSlashes(raw.trim());
      if (isAbsolutePath(folder) && base) {
        const n = normalizePath(folder);
        const rel = relativePath(n, base);
        if (rel !== null) folder = rel || n;
      }
      add({ label: folder, folder });
    }
  } else {
    const folders = [...plan.data.groups.map((g) => normalizePath(g.directory)), ...[...plan.folderOf.values()]];
    for (const folder of folders) {
      if (!folder || folder === CURRENT_DIR || folder === REVIEW || isReviewRooted(folder)) continue;
      add({ label: folder, folder });
    }
  }
  return choices.sort((a, b) => collator.compare(a.folder, b.folder));
}

/** Why a typed target path is refused, or null when it may be sent. */
export function manualPathProblem(text: string, incremental: boolean, choices: TargetChoice[]): string | null {
  const value = text.trim();
  if (!value) return "empty";
  if (isAbsolutePath(value)) return "absolute";
  if (escapesRoot(value)) return "escapes";
  if (isReviewRooted(value)) return "review";
  if (incremental && !choices.some((c) => normalizePath(c.folder).toLowerCase() === normalizePath(value).toLowerCase()))
    return "not_a_target";
  return null;
}

/**
 * The folder a typed target path names for `item`. A path that ends in the
 * item's own name is where the item itself should end up, so its folder is
 * the part before (归档/旧资料 for 旧资料 is 归档, not 归档/旧资料/旧资料). A bare
 * name is still a folder: nothing would be left of it.
 */
export function typedTargetFolder(text: string, item: Pick<PlanItem, "display_name" | "source_relpath">): string {
  const value = withoutTrailingSeparators(text.trim());
  const folder = parentPath(value);
  const name = itemName(item).toLowerCase();
  if (folder && name && lastPathPart(value).trim().toLowerCase() === name) return withoutTrailingSeparators(folder);
  return text.trim();
}

export function pathSuggestions(text: string, choices: TargetChoice[]): string[] {
  const value = text.trim().toLowerCase();
  if (!value) return [];
  return choices
    .map((c) => c.folder)
    .filter(
      (folder) =>
        folder !== REVIEW &&
        !isReviewRooted(folder) &&
        folder.toLowerCase().includes(value) &&
        folder.toLowerCase() !== value,
    )
    .slice(0, 8);
}

export function isCurrentChoice(item: PlanItem, choice: TargetChoice, plan: PlanWithQueue): boolean {
  if (choice.slotId)
    return (
      item.target_slot_id === choice.slotId || (choice.folder === REVIEW && plan.folderOf.get(item.item_id) === REVIEW)
    );
  const label = targetLabel(plan.folderOf.get(item.item_id) ?? CURRENT_DIR, plan.incremental);
  return label === (choice.folder === REVIEW ? "待确认区" : choice.folder);
}

// ---- footer ------------------------------------------------------------------------

export function conflictCount(precheck: Partial<PrecheckSummary> | null | undefined): number {
  return (precheck?.target_conflict_suggestions ?? []).reduce((n, s) => n + (s.items?.length ?? 0), 0);
}

export function footerNotice(plan: PlanWithQueue, canPrecheck: boolean, conflicts: number, syncing: boolean): string {
  if (canPrecheck) return "待确认项已清空，可以进行移动前检查。";
  if (conflicts > 0) return `检测到 ${conflicts} 个同名目标，可应用建议后重新检查。`;
  if (plan.invalidated.length > 0) return `仍有 ${plan.invalidated.length} 项分类变动需确认。`;
  if (plan.unresolved.length > 0) return `仍有 ${plan.unresolved.length} 项未分配分类。`;
  if (plan.pendingReview.length > 0) return `仍有 ${plan.pendingReview.length} 项暂放待确认。`;
  if (syncing) return "方案正在更新，稍后即可进行检查。";
  return "方案还没准备好进行检查。";
}

export function mainButton(
  plan: PlanWithQueue,
  canPrecheck: boolean,
  busy: boolean,
  syncing: boolean,
): { label: string; goesToQueue: boolean; enabled: boolean } {
  const goesToQueue = !canPrecheck && plan.queueCount > 0 && !busy;
  const label = busy
    ? "正在更新方案"
    : canPrecheck
      ? "检查移动风险"
      : plan.queueCount > 0
        ? `去处理待确认项（${plan.queueCount}）`
        : syncing
          ? "等待方案更新完成"
          : "等待方案准备好";
  return { label, goesToQueue, enabled: !busy && (canPrecheck || goesToQueue) };
}
