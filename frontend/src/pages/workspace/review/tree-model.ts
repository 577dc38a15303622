// The before/after trees of the review and result views: paths made
// relative to a base, folders created along the way, statuses on leaves,
// folders first and by name, and the filter that keeps some leaves.

import { pathParts, relativePath } from "../../../lib/path-text";

export type LeafStatus = "pending" | "success" | "failed" | "review";
export type TreeFilter = "all" | "failed" | "review" | "added";

export interface TreeColumnInput {
  title: string;
  /** `entryType` is the plan item's (a folder moved whole is a leaf too). */
  leaves: { path: string; status?: LeafStatus; entryType?: string }[];
  folders?: string[];
  basePath?: string;
  baseLabel?: string;
  emptyText?: string;
}

export interface TreeNode {
  name: string;
  /** Path below the base label (what the open action joins to the base path). */
  path: string;
  isFolder: boolean;
  status?: LeafStatus;
  entryType?: string;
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

function relativeParts(path: string, base: string | undefined): string[] {
  const rel = base ? relativePath(path, base) : null;
  return pathParts(rel ?? path);
}

export function buildTree(column: TreeColumnInput, filter: TreeFilter): TreeNode[] {
  const root: TreeNode = { name: "", path: "", isFolder: true, children: [], leafCount: 0, hasReview: false };
  const prefix = column.baseLabel ? [column.baseLabel] : [];
  const place = (parts: string[], leaf: { status: LeafStatus; entryType?: string } | null) => {
    let node = root;
    const all = [...prefix, ...parts];
    all.forEach((name, index) => {
      const last = index === all.length - 1;
      const isFolder = !(last && leaf);
      let child = node.children.find((c) => c.name.toLowerCase() === name.toLowerCase() && c.isFolder === isFolder);
      if (!child) {
        const below = all.slice(prefix.length, index + 1).join("/");
        child = {
          name,
          path: index < prefix.length ? "" : below,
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
      }
      node = child;
    });
  };
  for (const folder of column.folders ?? []) {
    const parts = relativeParts(folder, column.basePath);
    if (parts.length > 0) place(parts, null);
  }
  for (const leaf of column.leaves) {
    const status = leaf.status ?? "pending";
    if (!keeps(filter, status)) continue;
    const parts = relativeParts(leaf.path, column.basePath);
    if (parts.length > 0) place(parts, { status, entryType: leaf.entryType });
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

export const LEAF_CHIPS: Partial<Record<LeafStatus, string>> = { review: "待核对", failed: "阻断", success: "已完成" };
