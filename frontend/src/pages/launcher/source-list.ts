// The launcher's source list: what a source is, when two are the same, how
// imports and drops turn into sources, and the rows the panel shows. Pure
// functions over plain records; the panel owns the state.

import { HOST_COMMAND_FAILED, type DirectoryEntry, type PathBatchResult, type PathInfo } from "../../lib/host-commands";
import { NATURAL_NAME_ORDER } from "../../lib/labels";
import { displayNameOfPath, toSlashes } from "../../lib/path-text";

export type DirectoryMode = "atomic" | "contents";

export interface LauncherSource {
  source_type: "directory" | "file";
  path: string;
  directory_mode?: DirectoryMode;
}

export interface ImportGroup {
  group_id: string;
  source_path: string;
  item_keys: string[];
  expanded: boolean;
}

export type SourceRow =
  | { kind: "source"; key: string; source: LauncherSource }
  | { kind: "group-header"; key: string; group: ImportGroup; count: number }
  | { kind: "group-source"; key: string; source: LauncherSource; first: boolean; last: boolean };

/** Trimmed, forward slashes, no doubled or trailing ones (a drive root keeps its own), lower case. */
export function folderKey(path: string): string {
  let value = toSlashes(path.trim()).replace(/\/{2,}/g, "/");
  while (value.length > 1 && value.endsWith("/") && !/^[A-Za-z]:\/$/.test(value)) value = value.slice(0, -1);
  return value.toLowerCase();
}

export function sourceKey(source: Pick<LauncherSource, "source_type" | "path">): string {
  return `${source.source_type}:${folderKey(source.path)}`;
}

export const effectiveMode = (source: LauncherSource): DirectoryMode =>
  source.source_type === "file" || source.directory_mode === "atomic" ? "atomic" : "contents";

/** Blank paths and unknown types dropped; a later record of the same source replaces the earlier one at the end. */
export function mergeSources(records: readonly unknown[]): LauncherSource[] {
  const byKey = new Map<string, LauncherSource>();
  for (const record of records) {
    if (!record || typeof record !== "object") continue;
    const { source_type: type, path, directory_mode: mode } = record as Record<string, unknown>;
    if (typeof path !== "string" || !path.trim()) continue;
    let source: LauncherSource;
    if (type === "directory")
      source = {
        source_type: "directory",
        path: path.trim(),
        directory_mode: mode === "atomic" ? "atomic" : "contents",
      };
    else if (type === "file") source = { source_type: "file", path: path.trim() };
    else continue;
    const key = sourceKey(source);
    byKey.delete(key);
    byKey.set(key, source);
  }
  return [...byKey.values()];
}

export function pruneGroups(groups: readonly ImportGroup[], sources: readonly LauncherSource[]): ImportGroup[] {
  const present = new Set(sources.map(sourceKey));
  return groups
    .map((group) => ({ ...group, item_keys: group.item_keys.filter((key) => present.has(key)) }))
    .filter((group) => group.item_keys.length > 0);
}

const nameOf = (source: LauncherSource) => displayNameOfPath(source.path, source.path);

/** Folders first, then files; each by display name in Chinese collation with numbers compared as numbers. */
export function orderSources(sources: readonly LauncherSource[]): LauncherSource[] {
  const kind = (source: LauncherSource) => (source.source_type === "directory" ? 0 : 1);
  return [...sources].sort((a, b) => kind(a) - kind(b) || NATURAL_NAME_ORDER.compare(nameOf(a), nameOf(b)));
}

export function buildRows(sources: readonly LauncherSource[], groups: readonly ImportGroup[]): SourceRow[] {
  const ordered = orderSources(sources);
  const groupOf = new Map<string, ImportGroup>();
  for (const group of groups) for (const key of group.item_keys) if (!groupOf.has(key)) groupOf.set(key, group);
  const members = new Map<string, LauncherSource[]>();
  for (const source of ordered) {
    const group = groupOf.get(sourceKey(source));
    if (group) members.set(group.group_id, [...(members.get(group.group_id) ?? []), source]);
  }
  const rows: SourceRow[] = [];
  const emitted = new Set<string>();
  for (const source of ordered) {
    const key = sourceKey(source);
    const group = groupOf.get(key);
    if (!group) {
      rows.push({ kind: "source", key, source });
      continue;
    }
    if (emitted.has(group.group_id)) continue;
    emitted.add(group.group_id);
    const list = members.get(group.group_id) ?? [];
    rows.push({ kind: "group-header", key: group.group_id, group, count: list.length });
    if (!group.expanded) continue;
    list.forEach((member, index) =>
      rows.push({
        kind: "group-source",
        key: `${group.group_id}:${sourceKey(member)}`,
        source: member,
        first: index === 0,
        last: index === list.length - 1,
      }),
    );
  }
  return rows;
}

export function sourceCounts(sources: readonly LauncherSource[]) {
  const folders = sources.filter((source) => source.source_type === "directory").length;
  return { total: sources.length, folders, files: sources.length - folders };
}

export function newGroupId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  while (tail.length < 6) tail += Math.floor(random() * 36).toString(36);
  return `import-group:${now}:${tail}`;
}

export function recordsFromEntries(
  entries: readonly Pick<DirectoryEntry, "path" | "is_dir" | "is_file">[],
): LauncherSource[] {
  const records: LauncherSource[] = [];
  for (const entry of entries) {
    if (entry.is_dir) records.push({ source_type: "directory", path: entry.path, directory_mode: "atomic" });
    else if (entry.is_file) records.push({ source_type: "file", path: entry.path });
  }
  return mergeSources(records);
}

export interface SourceListState {
  sources: LauncherSource[];
  groups: ImportGroup[];
}

export type ImportOutcome =
  | { kind: "error"; text: string }
  | { kind: "info"; text: string }
  | { kind: "imported"; text: string; state: SourceListState };

export const IMPORT_READ_FAILED = "现在还不能读取这个文件夹的内容，请检查权限或路径是否存在。";
const NOTHING_TO_IMPORT = "这个文件夹下没有可导入的顶层项目。";

/**
 * What importing `folder`'s listing does to the list. With `replacePath`,
 * the directory source of that path gives way to the imported entries, at
 * its own place.
 */
export function planImport(
  current: SourceListState,
  folder: string,
  listing: PathBatchResult<DirectoryEntry>,
  replacePath: string | null,
  groupId: string,
): ImportOutcome {
  // The host's own failure texts are English; only the page's fallback for a missing host is shown as it stands.
  if (!listing.ok) {
    const own = listing.error_code === HOST_COMMAND_FAILED ? listing.message?.trim() : "";
    return { kind: "error", text: own || IMPORT_READ_FAILED };
  }
  const imported = recordsFromEntries(listing.items ?? []);
  if (imported.length === 0) return { kind: "info", text: NOTHING_TO_IMPORT };
  const replaceKey = replacePath === null ? null : `directory:${folderKey(replacePath)}`;
  const replacedAt = replaceKey === null ? -1 : current.sources.findIndex((source) => sourceKey(source) === replaceKey);
  const base = replacedAt < 0 ? current.sources : current.sources.filter((_, index) => index !== replacedAt);
  const known = new Set(base.map(sourceKey));
  const fresh = imported.filter((record) => !known.has(sourceKey(record)));
  const skipped = imported.length - fresh.length;
  if (fresh.length === 0) {
    return { kind: "info", text: skipped > 0 ? `已跳过 ${skipped} 个已在列表中的项目。` : NOTHING_TO_IMPORT };
  }
  const sources =
    replacedAt < 0 ? [...base, ...fresh] : [...base.slice(0, replacedAt), ...fresh, ...base.slice(replacedAt)];
  const group: ImportGroup = {
    group_id: groupId,
    source_path: folder,
    item_keys: fresh.map(sourceKey),
    expanded: false,
  };
  const merged = mergeSources(sources);
  const ignored = listing.ignored_count ?? 0;
  const text =
    skipped > 0 || ignored > 0
      ? `已导入“${folder}”下的 ${fresh.length} 个顶层项目，已跳过 ${skipped} 个重复项，另有 ${ignored} 个条目因权限或读取失败被忽略。`
      : `已导入“${folder}”下的 ${fresh.length} 个顶层项目。`;
  return {
    kind: "imported",
    text,
    state: { sources: merged, groups: pruneGroups([...current.groups, group], merged) },
  };
}

/** A last path part that ends in a dot and a run of characters other than ".", "/" and "\". */
export function hasExtension(path: string): boolean {
  return /\.[^./\\]+$/.test(displayNameOfPath(path, ""));
}

const cleanPaths = (paths: readonly string[]) => paths.map((path) => path.trim()).filter((path) => path !== "");

/** Dropped paths as sources: what the host says they are, else guessed from their names. */
export function sourcesFromDrop(paths: readonly string[], infos: readonly PathInfo[]): LauncherSource[] {
  const wanted = cleanPaths(paths);
  const inspected = mergeSources(
    infos.map((info) =>
      info.is_dir
        ? { source_type: "directory", path: info.path, directory_mode: "atomic" }
        : info.is_file
          ? { source_type: "file", path: info.path }
          : null,
    ),
  );
  if (inspected.length > 0) return inspected;
  return mergeSources(
    wanted.map((path) =>
      hasExtension(path) ? { source_type: "file", path } : { source_type: "directory", path, directory_mode: "atomic" },
    ),
  );
}

/** The folders among dropped paths (by the host, else those without an extension), one per folder. */
export function foldersFromDrop(paths: readonly string[], infos: readonly PathInfo[]): string[] {
  const folders = infos.filter((info) => info.is_dir).map((info) => info.path.trim());
  const chosen = folders.length > 0 ? folders : cleanPaths(paths).filter((path) => !hasExtension(path));
  const byKey = new Map<string, string>();
  for (const path of chosen) {
    if (!path) continue;
    const key = folderKey(path);
    byKey.delete(key);
    byKey.set(key, path);
  }
  return [...byKey.values()];
}

/** Sources a draft or a caller gave, merged, with their groups pruned and each group's `expanded` a bool. */
export function restoreSourceList(sources: unknown, groups: unknown): SourceListState {
  const merged = mergeSources(Array.isArray(sources) ? sources : []);
  const list: ImportGroup[] = [];
  if (Array.isArray(groups)) {
    for (const raw of groups) {
      if (!raw || typeof raw !== "object") continue;
      const group = raw as Record<string, unknown>;
      if (typeof group.group_id !== "string" || !Array.isArray(group.item_keys)) continue;
      list.push({
        group_id: group.group_id,
        source_path: typeof group.source_path === "string" ? group.source_path : "",
        item_keys: group.item_keys.filter((key): key is string => typeof key === "string"),
        expanded: group.expanded === true,
      });
    }
  }
  return { sources: merged, groups: pruneGroups(list, merged) };
}
