// How a move is shown as "from" and "to": the folders both paths share form
// one root (shortened when long), each side keeps its own folders, and the
// name comes from the target. Paths may use either slash.

export interface PathComparison {
  root: string;
  sourceFolders: string[];
  targetFolders: string[];
  name: string;
  isReview: boolean;
  /** Index in targetFolders of the folder shown as the review area, or -1. */
  reviewFolderIndex: number;
}

export function splitPathParts(path: string | null | undefined): string[] {
  const slashed = (path ?? "").replace(/\\/g, "/");
  const parts = slashed.split("/").filter(Boolean);
  if (slashed.startsWith("/") && parts.length > 0) parts[0] = `/${parts[0]}`;
  return parts;
}

const isReviewPart = (part: string) => part.replace(/^\//, "").toLowerCase() === "review";

/** A target lies in the review area when it says so or one of its parts is "review". */
export function isReviewTarget(target: string | null | undefined, kind?: string | null, flag?: boolean | null): boolean {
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
  options: { compact?: boolean; targetKind?: string | null; isReview?: boolean | null } = {},
): PathComparison {
  const from = splitPathParts(source);
  const to = splitPathParts(target);
  let shared = 0;
  while (
    shared < from.length - 1 &&
    shared < to.length - 1 &&
    from[shared].toLowerCase() === to[shared].toLowerCase()
  ) {
    shared++;
  }
  const name = to.length > 0 ? to[to.length - 1] : from.length > 0 ? from[from.length - 1] : "";
  const sourceFolders = from.slice(shared, Math.max(shared, from.length - 1));
  const targetFolders = to.slice(shared, Math.max(shared, to.length - 1));
  const isReview = isReviewTarget(target, options.targetKind, options.isReview);
  let reviewFolderIndex = targetFolders.findIndex(isReviewPart);
  if (reviewFolderIndex < 0 && options.isReview && targetFolders.length > 0) reviewFolderIndex = targetFolders.length - 1;
  return {
    root: formatRoot(from.slice(0, shared), options.compact ?? false),
    sourceFolders,
    targetFolders,
    name,
    isReview,
    reviewFolderIndex,
  };
}
