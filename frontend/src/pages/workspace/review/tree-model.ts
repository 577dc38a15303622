// The before/after trees of the review and result views: paths made
// relative to a base (a path outside it drawn from its own root), folders
// created along the way, statuses on leaves, folders first and by name, and
// the filter that keeps some leaves.

import { pathParts, relativePath } from "../../../lib/path-text";

/** "skipped": a planned move that does not or did not happen; "restored": moved back by a rollback. */
export type LeafStatus = "pending" | "success" | "failed" | "review" | "skipped" | "restored";
export type TreeFilter = "all" | "failed" | "review" | "added";

export interface TreeLeafInput {
  path: string;
  status?: LeafStatus;
  /** The plan item's (a folder moved whole is a leaf too). */
  entryType?: string;
  /** The chip's text where the status's own does not say it; `hint` is its tooltip. */
  chip?: string;
  hint?: string;
}

export interface TreeColumnInput {
  title: string;
  leaves: TreeLeafInput[];
  folders?: string[];
  basePath?: string;
  baseLabel?: string;
  emptyText?: string;
}

export interface TreeNode {
  name: string;
  /** Path below the base label (what the open action joins to the base path), or the whole path when `outside`. */
  path: string;
  /** The node lies outside the base path, drawn from its own root. */
  outside: boolean;
  isFolder: boolean;
  status?: LeafStatus;
  entryType?: string;
  chip?: string;
  hint?: string;
  children: TreeNode[];
  leafCount: number;
  hasReview: boolean;
}

const COLLATOR = new Intl.Collator("zh-CN");

function keeps(filter: TreeFilter, status: LeafStatus): boolean {
  if (filter === "all") return true;
  if (filter === "failed") return status === "failed";
  if (filter === "review") return status === "review";
  return status === "pending" || status === "success";
}

type Placed = Omit<TreeLeafInput, "path" | "status"> & { status: LeafStatus };

export function buildTree(column: TreeColumnInput, filter: TreeFilter): TreeNode[] {
  const root: TreeNode = {
    name: "",
    path: "",
    outside: false,
    isFolder: true,
    children: [],
    leafCount: 0,
    hasReview: false,
  };
  const label = column.baseLabel ? [column.baseLabel] : [];
  const place = (path: string, leaf: Placed | null) => {
    const rel = column.basePath ? relativePath(path, column.basePath) : path;
    // A path outside the base (a source in another folder) is drawn from its own root, not inside the base.
    const outside = rel === null;
    const parts = pathParts(rel ?? path);
    if (parts.length === 0) return;
    const prefix = outside ? [] : label;
    const rootText = outside && /^[\\/]/.test(path) ? "/" : "";
    let node = root;
    const all = [...prefix, ...parts];
    all.forEach((name, index) => {
      const last = index === all.length - 1;
      const isFolder = !(last && leaf);
      let child = node.children.find(
        (c) => c.name.toLowerCase() === name.toLowerCase() && c.isFolder === isFolder && c.outside === outside,
      );
      if (!child) {
        const below = all.slice(prefix.length, index + 1).join("/");
        child = {
          name,
          path: index < prefix.length ? "" : outside ? rootText + below : below,
          outside,
          isFolder,
          children: [],
          leafCount: 0,
          hasReview: false,
        };
        node.children.push(child);
      }
      if (!isFolder && leaf) {
        child.status = leaf.status;
        if (leaf.entryType) child.entryType = leaf.entryType;
        child.chip = leaf.chip;
        child.hint = leaf.hint;
      }
      node = child;
    });
  };
  for (const folder of column.folders ?? []) place(folder, null);
  for (const leaf of column.leaves) {
    const status = leaf.status ?? "pending";
    if (!keeps(filter, status)) continue;
    place(leaf.path, { status, entryType: leaf.entryType, chip: leaf.chip, hint: leaf.hint });
  }
  const finish = (node: TreeNode): TreeNode | null => {
    if (!node.isFolder) return node;
    const children = node.children.map(finish).filter((c): c is TreeNode => c !== null);
    children.sort((a, b) => Number(b.isFolder) - Number(a.isFolder) || COLLATOR.compare(a.name, b.name));
    node.children = children;
    node.leafCount = children.reduce((sum, c) => sum + (c.isFolder ? c.leafCount : 1), 0);
    node.hasReview = children.some((c) => (c.isFolder ? c.hasReview : c.status === "review"));
    if (filter !== "all" && node !== root && node.leafCount === 0) return null;
    return node;
  };
  return finish(root)?.children ?? [];
}

export const isReviewFolderPath = (path: string) => {
  const lower = path.toLowerCase();
  return lower === "review" || lower.startsWith("review/");
};

export const folderDisplayName = (name: string) => (name.toLowerCase() === "review" ? "待确认区" : name);

export const LEAF_CHIPS: Partial<Record<LeafStatus, string>> = {
  review: "待核对",
  failed: "阻断",
  success: "已完成",
  skipped: "未移动",
  restored: "已还原",
};

export const LEAF_CHIP_TONES: Record<LeafStatus, string> = {
  pending: "",
  review: "is-review",
  failed: "is-danger",
  success: "is-success",
  skipped: "is-warning",
  restored: "is-accent",
};
