// How a move is shown as "from" and "to": the folders both paths share form
// one root (shortened when long), each side keeps its own folders, and the
// name comes from the target. Paths may use either slash. For an undo the
// review area is on the source side: the item sits there now.

import { pathParts, sharedLeadingParts } from "../lib/path-text";

export interface PathComparison {
  root: string;
  sourceFolders: string[];
  targetFolders: string[];
  name: string;
  /** The source's own last part (differs from `name` when the move renames). */
  sourceName: string;
  isReview: boolean;
  /** Index of the folder shown as the review area in the folders of `reviewSide`, or -1. */
  reviewFolderIndex: number;
}

export interface CompareOptions {
  compact?: boolean;
  targetKind?: string | null;
  isReview?: boolean | null;
  /** Which side the review flags speak of: the target (a move), or the source (an undo). */
  reviewSide?: "source" | "target";
}

// A POSIX path's first part keeps its "/" so that the root shows it.
function splitPathParts(path: string | null | undefined): string[] {
  const parts = pathParts(path);
  if (/^[\\/]/.test(path ?? "") && parts.length > 0) parts[0] = `/${parts[0]}`;
  return parts;
}

const isReviewPart = (part: string) => part.replace(/^\//, "").toLowerCase() === "review";

/** A target lies in the review area when it says so or one of its parts is "review". */
export function isReviewTarget(
  target: string | null | undefined,
  kind?: string | null,
  flag?: boolean | null,
): boolean {
  if (flag) return true;
  if (kind === "review") return true;
  return splitPathParts(target).some(isReviewPart);
}

export function formatRoot(parts: string[], compact: boolean): string {
  if (parts.length === 0) return "";
  if (parts.length <= 2) return `${parts.join("/")}/`;
  if (parts.length > (compact ? 3 : 4)) return `${parts[0]}/.../${parts.slice(-2).join("/")}/`;
  return `${parts.join("/")}/`;
}

export function comparePaths(
  source: string | null | undefined,
  target: string | null | undefined,
  options: CompareOptions = {},
): PathComparison {
  const from = splitPathParts(source);
  const to = splitPathParts(target);
  // the last part of either path is its name, never a shared folder
  const shared = sharedLeadingParts([from.slice(0, -1), to.slice(0, -1)]);
  const name = to.length > 0 ? to[to.length - 1] : from.length > 0 ? from[from.length - 1] : "";
  const sourceFolders = from.slice(shared, Math.max(shared, from.length - 1));
  const targetFolders = to.slice(shared, Math.max(shared, to.length - 1));
  const reviewPath = options.reviewSide === "source" ? source : target;
  const reviewFolders = options.reviewSide === "source" ? sourceFolders : targetFolders;
  const isReview = isReviewTarget(reviewPath, options.targetKind, options.isReview);
  let reviewFolderIndex = reviewFolders.findIndex(isReviewPart);
  if (reviewFolderIndex < 0 && options.isReview && reviewFolders.length > 0)
    reviewFolderIndex = reviewFolders.length - 1;
  return {
    root: formatRoot(from.slice(0, shared), options.compact ?? false),
    sourceFolders,
    targetFolders,
    name,
    sourceName: from.length > 0 ? from[from.length - 1] : name,
    isReview,
    reviewFolderIndex,
  };
}
