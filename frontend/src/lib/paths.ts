// Display helpers for local paths: Windows drive and network paths as well as
// POSIX paths (which keep their leading "/").

export interface SourceLike {
  source_type?: string;
  path?: string;
  directory_mode?: string;
}

const NETWORK_PREFIX = "\\\\";
const BARE_DRIVE = /^[A-Za-z]:$/;

function networkParts(path: string): string[] {
  return path
    .replace(/^\\+/, "")
    .split(/[\\/]+/)
    .filter(Boolean);
}

export function normalizeDisplayPath(path: string | null | undefined): string {
  const trimmed = (path ?? "").trim();
  if (!trimmed) return "";
  if (trimmed.startsWith(NETWORK_PREFIX)) {
    const parts = networkParts(trimmed);
    return parts.length < 2 ? trimmed : NETWORK_PREFIX + parts.join("\\");
  }
  const slashed = trimmed.replace(/\\/g, "/");
  const stripped = slashed.replace(/\/+$/, "");
  if (!stripped) return "/";
  return BARE_DRIVE.test(stripped) ? `${stripped}/` : stripped;
}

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
  const parts = value.replace(/[\\/]+$/, "").split(/[\\/]/);
  return parts[parts.length - 1] || fallback;
}

function parentFolder(path: string): string {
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

function commonRun(lists: string[][]): string[] {
  const [first, ...rest] = lists;
  let length = first.length;
  for (const other of rest) {
    let i = 0;
    while (i < length && i < other.length && other[i].toLowerCase() === first[i].toLowerCase()) i++;
    length = i;
  }
  return first.slice(0, length);
}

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
    const run = commonRun(folders.map(networkParts));
    return run.length >= 2 ? NETWORK_PREFIX + run.join("\\") : "";
  }
  const run = commonRun(folders.map((folder) => folder.split("/").filter(Boolean)));
  if (run.length === 1 && BARE_DRIVE.test(run[0])) return `${run[0]}/`;
  if (run.length === 0) return "";
  return folders[0].startsWith("/") ? `/${run.join("/")}` : run.join("/");
}
