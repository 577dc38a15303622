// Path text as the page handles it: local paths from the host and the user
// (Windows drive and network paths with either slash, POSIX paths with their
// leading "/") and the relative "/"-separated paths of a session. Only text:
// nothing here resolves a path or asks the file system. Comparisons of folders
// are without letter case, as the service's folder keys are on Windows.

export interface SourceLike {
  source_type?: string;
  path?: string;
  directory_mode?: string;
}

const NETWORK_PREFIX = "\\\\";
const BARE_DRIVE = /^[A-Za-z]:$/;

// ---- separators --------------------------------------------------------------------

/** Every backslash turned into a forward slash. */
export const toSlashes = (path: string) => path.replace(/\\/g, "/");

/** Every trailing "\" and "/" removed. */
export const withoutTrailingSeparators = (path: string) => path.replace(/[\\/]+$/, "");

/** One trailing "\" or "/" removed (a root joined with a folder name keeps the rest as typed). */
export const withoutOneTrailingSeparator = (path: string) => path.replace(/[\\/]$/, "");

/** Every leading "\" and "/" removed. */
export const withoutLeadingSeparators = (path: string) => path.replace(/^[\\/]+/, "");

/** The text split at every "\" and "/", empty parts kept ("/a" gives "", "a"). */
export const splitAtSeparators = (path: string) => path.split(/[\\/]/);

/** The non-empty parts of a path split at "\" and "/". */
export const pathParts = (path: string | null | undefined) => splitAtSeparators(path ?? "").filter(Boolean);

/** The last non-empty part ("b" for "a/b/" and "C:\a\b"), or "" when there is none. */
export function lastPathPart(path: string | null | undefined): string {
  const parts = pathParts(path);
  return parts.length > 0 ? parts[parts.length - 1] : "";
}

/** The text before the last "\" or "/", or "" when there is no separator. */
export function parentPath(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? "" : path.slice(0, cut);
}

/** `relative` below `base`, joined by one "/" whatever separators either side brings; an empty `relative` gives `base`. */
export function joinPath(base: string, relative: string): string {
  const rel = withoutLeadingSeparators(relative);
  return rel ? `${withoutTrailingSeparators(base)}/${rel}` : base;
}

/** A drive letter and a colon, then a separator or nothing ("C:", "C:\x", but not "C:x"). */
export const hasDriveLetter = (path: string) => /^[A-Za-z]:([\\/]|$)/.test(path);

/** Absolute as a typed target is: a drive letter and a colon, or a leading separator. */
export const isAbsolutePath = (path: string) => /^[A-Za-z]:/.test(path.trim()) || /^[\\/]/.test(path.trim());

// ---- relative paths of a session --------------------------------------------------

// What normalizePath changes; a path without any of it is returned as it is
// (a 10,000-item plan normalises its paths many times over).
const NEEDS_NORMALISING = /\\|\/\/|^[\s/]|[\s/]$/;

/** Trimmed, forward slashes, runs of slashes made one, no leading or trailing slash; anything else gives "". */
export function normalizePath(path: unknown): string {
  if (typeof path !== "string") return "";
  if (!NEEDS_NORMALISING.test(path)) return path;
  return withoutLeadingSeparators(withoutTrailingSeparators(toSlashes(path.trim()).replace(/\/+/g, "/"))).trim();
}

/** Whether walking the parts ("." stays, ".." steps back) ever leaves the folder the path starts in. */
export function escapesRoot(path: string): boolean {
  let depth = 0;
  for (const part of splitAtSeparators(path)) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (depth === 0) return true;
      depth -= 1;
    } else depth += 1;
  }
  return false;
}

/** `path` lies below `folder` (both "/"-separated as they are, compared without letter case). */
export const isInsideFolder = (path: string, folder: string) =>
  !!folder && path.toLowerCase().startsWith(`${folder.toLowerCase()}/`);

// ---- comparing ---------------------------------------------------------------------

/** A folder's text for comparing: forward slashes, no trailing separators, lower case. */
export const pathKey = (path: string) => withoutTrailingSeparators(toSlashes(path)).toLowerCase();

/** How many leading parts all lists share, compared without letter case. */
export function sharedLeadingParts(lists: string[][]): number {
  if (lists.length === 0) return 0;
  const [first, ...rest] = lists;
  let length = first.length;
  for (const other of rest) {
    let i = 0;
    while (i < length && i < other.length && other[i].toLowerCase() === first[i].toLowerCase()) i++;
    length = i;
  }
  return length;
}

/**
 * `path` below `base` with "/" separators (compared without letter case): ""
 * for the base itself, null when the path lies outside, the whole path when
 * there is no base. "/data/a" is no base of "/data/ab".
 */
export function relativePath(path: string, base: string): string | null {
  const p = withoutTrailingSeparators(toSlashes(path));
  const b = withoutTrailingSeparators(toSlashes(base));
  if (!b) return p;
  if (p.toLowerCase() === b.toLowerCase()) return "";
  if (p.toLowerCase().startsWith(`${b.toLowerCase()}/`)) return p.slice(b.length + 1);
  return null;
}

/**
 * Where an item of a session lies on disk: in a session of several sources
 * its source_relpath begins with its source's alias (the second notes.md is
 * "notes.md_2"), which `origins` maps to the source's own path. A path
 * without an alias is returned as it is.
 */
export function sourcePathOf(
  relpath: string | null | undefined,
  origins: readonly { alias: string; path: string }[] | null | undefined,
): string {
  const path = normalizePath(relpath ?? "");
  if (!origins || origins.length === 0) return relpath ?? "";
  const cut = path.indexOf("/");
  const alias = cut < 0 ? path : path.slice(0, cut);
  const origin = origins.find((o) => o.alias === alias);
  if (!origin) return relpath ?? "";
  return cut < 0 ? origin.path : joinPath(origin.path, path.slice(cut + 1));
}

/**
 * The name of the folder an item comes from, as the plan's tree names it beside a moved item: the folder
 * of its path below the folder all sources share ("" for an item right in that folder). With aliases the
 * item's real source is read, so that a second notes.md from Phone says "Phone", not nothing.
 */
/**
 * An item's source as a list row names it: its path below the folder all sources share ("Phone/notes.md"
 * for the second notes.md of Desktop and Phone); the plan's own relative path without aliases.
 */
export function sourceRowPath(
  relpath: string | null | undefined,
  origins: readonly { alias: string; path: string }[] | null | undefined,
): string {
  if (!origins || origins.length === 0) return relpath ?? "";
  const real = pathParts(normalizePath(sourcePathOf(relpath, origins)));
  const shared = sharedLeadingParts(origins.map((origin) => pathParts(parentPath(normalizePath(origin.path)))));
  return shared > 0 && real.length > shared ? real.slice(shared).join("/") : sourcePathOf(relpath, origins);
}

export function sourceFolderName(
  relpath: string | null | undefined,
  origins: readonly { alias: string; path: string }[] | null | undefined,
): string {
  const path = normalizePath(relpath ?? "");
  if (!origins || origins.length === 0) return lastPathPart(parentPath(path));
  const real = pathParts(parentPath(normalizePath(sourcePathOf(relpath, origins))));
  const shared = sharedLeadingParts(origins.map((origin) => pathParts(parentPath(normalizePath(origin.path)))));
  return real.length > shared ? real[real.length - 1] : "";
}

// ---- display -----------------------------------------------------------------------

function networkParts(path: string): string[] {
  return pathParts(path.replace(/^\\+/, ""));
}

/** Trimmed, forward slashes, no trailing ones; a drive root keeps "C:/", "/" stays, network paths keep backslashes. */
export function normalizeDisplayPath(path: string | null | undefined): string {
  const trimmed = (path ?? "").trim();
  if (!trimmed) return "";
  if (trimmed.startsWith(NETWORK_PREFIX)) {
    const parts = networkParts(trimmed);
    return parts.length < 2 ? trimmed : NETWORK_PREFIX + parts.join("\\");
  }
  const stripped = withoutTrailingSeparators(toSlashes(trimmed));
  if (!stripped) return "/";
  return BARE_DRIVE.test(stripped) ? `${stripped}/` : stripped;
}

/** The name a path is shown by: URL-decoded, a drive root as "C:\", separators only as "/", else its last part. */
export function displayNameOfPath(path: string | null | undefined, fallback = ""): string {
  let value = (path ?? "").trim();
  if (!value) return fallback;
  try {
    value = decodeURIComponent(value);
  } catch {
    // not URL-encoded text; shown as it is
  }
  const drive = /^([A-Za-z]):[\\/]?$/.exec(value);
  if (drive) return `${drive[1].toUpperCase()}:\\`;
  if (/^[\\/]+$/.test(value)) return "/";
  return lastPathPart(value) || fallback;
}

/**
 * The folder a path lies in: the text before the last separator, where a
 * path right under a root lies in that root ("/", "C:/" rather than "C:", which
 * names the drive's current folder); a root, or a network share, is its own
 * folder, and a bare name stays as it is. Expects forward slashes (network
 * paths may keep their backslashes).
 */
export function parentFolder(path: string): string {
  if (path.startsWith(NETWORK_PREFIX)) {
    const parts = networkParts(path);
    return NETWORK_PREFIX + (parts.length <= 2 ? parts : parts.slice(0, -1)).join("\\");
  }
  if (/^[A-Za-z]:\/$/.test(path) || path === "/") return path;
  const cut = path.lastIndexOf("/");
  if (cut < 0) return path;
  const parent = path.slice(0, cut);
  if (BARE_DRIVE.test(parent)) return `${parent}/`;
  return parent || "/";
}

/** The folder all sources share: a folder scanned for its contents counts itself, anything else its parent. */
export function commonSourceRoot(sources: SourceLike[]): string {
  const folders: string[] = [];
  for (const source of sources) {
    const path = normalizeDisplayPath(source.path);
    if (!path) continue;
    const contents = source.source_type === "directory" && source.directory_mode !== "atomic";
    folders.push(contents ? path : parentFolder(path));
  }
  if (folders.length === 0) return "";
  if (new Set(folders).size === 1) return folders[0];
  if (folders[0].startsWith(NETWORK_PREFIX)) {
    const lists = folders.map(networkParts);
    const run = lists[0].slice(0, sharedLeadingParts(lists));
    return run.length >= 2 ? NETWORK_PREFIX + run.join("\\") : "";
  }
  const lists = folders.map((folder) => pathParts(folder));
  const run = lists[0].slice(0, sharedLeadingParts(lists));
  if (run.length === 1 && BARE_DRIVE.test(run[0])) return `${run[0]}/`;
  if (run.length === 0) return "";
  return folders[0].startsWith("/") ? `/${run.join("/")}` : run.join("/");
}
