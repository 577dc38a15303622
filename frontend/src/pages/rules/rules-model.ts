// The rules page's pure rules: completeness of a profile, the edit buffer and
// what counts as unsaved, merging new directories without duplicates, the
// directories a save sends, and which dropped paths are folders.

import type { RuleDraftItem, TargetProfile, TargetProfileDirectory } from "../../lib/api-types";
import { displayNameOfPath, withoutTrailingSeparators } from "../../lib/path-text";

export const SELECTED_PROFILE_KEY = "quorvane.rules.selected_profile_id";

export const QUICK_FILLS: { label: string; text: string }[] = [
  { label: "+ 文档材料", text: "包含办公文档、PDF、报表等文书材料，文件以文本说明和数据报告为主。" },
  { label: "+ 素材与图片", text: "包含图片、矢量图、视频、音频等设计媒体素材，典型扩展名为 .jpg、.png、.mp4 等。" },
  { label: "+ 软件与压缩包", text: "包含软件安装包（.exe、.msi）与压缩归档（.zip、.rar、.7z）等可执行分发文件。" },
  { label: "+ 代码与配置", text: "包含源代码、配置文件、样式表等开发文件，文件内容以程序代码或配置为主。" },
];

/** Edited descriptions by profile id + "::" + directory path. */
export type EditBuffer = Record<string, string>;

export const bufferKey = (profileId: string, path: string) => `${profileId}::${path}`;

export function effectiveDescription(buffer: EditBuffer, profileId: string, directory: TargetProfileDirectory): string {
  const key = bufferKey(profileId, directory.path);
  return Object.hasOwn(buffer, key) ? buffer[key] : (directory.description ?? "");
}

export function directoryDisplayName(directory: Pick<TargetProfileDirectory, "label" | "path">): string {
  return directory.label || displayNameOfPath(directory.path) || directory.path;
}

export function completeness(descriptions: string[]): { filled: number; total: number; complete: boolean } {
  const total = descriptions.length;
  const filled = descriptions.filter((text) => text.trim() !== "").length;
  return { filled, total, complete: total > 0 && filled === total };
}

export const storedCompleteness = (profile: TargetProfile) =>
  completeness(profile.directories.map((d) => d.description ?? ""));

export function effectiveCompleteness(profile: TargetProfile, buffer: EditBuffer): ReturnType<typeof completeness> {
  return completeness(profile.directories.map((d) => effectiveDescription(buffer, profile.profile_id, d)));
}

export function isDirty(profile: TargetProfile | null, buffer: EditBuffer, nameEdit: string | null): boolean {
  if (!profile) return false;
  if (nameEdit !== null && nameEdit.trim() !== profile.name) return true;
  return profile.directories.some((d) => {
    const key = bufferKey(profile.profile_id, d.path);
    return Object.hasOwn(buffer, key) && buffer[key] !== (d.description ?? "");
  });
}

export function withoutProfile(buffer: EditBuffer, profileId: string): EditBuffer {
  const prefix = `${profileId}::`;
  return Object.fromEntries(Object.entries(buffer).filter(([key]) => !key.startsWith(prefix)));
}

export function effectiveName(profile: TargetProfile, nameEdit: string | null): string {
  const name = (nameEdit ?? profile.name).trim();
  return name || profile.name;
}

/** The directory list a save sends: every key as received, only the description replaced (trimmed). */
export function directoriesForSave(
  profile: TargetProfile,
  buffer: EditBuffer,
  skipPath?: string,
): TargetProfileDirectory[] {
  return profile.directories
    .filter((d) => skipPath === undefined || d.path !== skipPath)
    .map((d) => ({ ...d, description: effectiveDescription(buffer, profile.profile_id, d).trim() }));
}

const directoryKey = (path: string) => withoutTrailingSeparators(path).toLowerCase();

/** New directories for the profile, in order; none when every path is empty or already present. */
export function newDirectories(
  existing: Pick<TargetProfileDirectory, "path">[],
  paths: string[],
): TargetProfileDirectory[] {
  const keys = new Set(existing.map((d) => directoryKey(d.path)));
  const added: TargetProfileDirectory[] = [];
  for (const raw of paths) {
    const path = withoutTrailingSeparators(raw);
    if (!path || keys.has(path.toLowerCase())) continue;
    keys.add(path.toLowerCase());
    // only the three keys the page owns; the service fills the rest
    added.push({ path, label: displayNameOfPath(path) || path, description: "" } as TargetProfileDirectory);
  }
  return added;
}

export function chooseSelectedId(profiles: TargetProfile[], stored: string | null, defaultId: string): string {
  const has = (id: string | null) => Boolean(id) && profiles.some((p) => p.profile_id === id);
  if (has(stored)) return stored!;
  if (has(defaultId)) return defaultId;
  return profiles[0]?.profile_id ?? "";
}

/** Drafts with text, keyed by path, laid over the ones held. */
export function mergeDrafts(
  held: Record<string, RuleDraftItem>,
  answer: RuleDraftItem[] | null | undefined,
): Record<string, RuleDraftItem> {
  const next = { ...held };
  for (const item of answer ?? []) {
    if (typeof item.draft_description === "string" && item.draft_description.trim() !== "") next[item.path] = item;
  }
  return next;
}

const HAS_EXTENSION = /\.[^./\\]+$/;

/** Paths without a file extension: the folder guess where nothing can be asked. */
export const withoutExtension = (paths: string[]) => paths.filter((path) => !HAS_EXTENSION.test(path));

/** Duplicates ignoring case: the later spelling wins, at the first one's place. */
export function dedupeLaterWins(paths: string[]): string[] {
  const order: string[] = [];
  const byKey = new Map<string, string>();
  for (const path of paths) {
    const key = path.toLowerCase();
    if (!byKey.has(key)) order.push(key);
    byKey.set(key, path);
  }
  return order.map((key) => byKey.get(key)!);
}

/** Duplicates ignoring case: the first occurrence wins. */
export function dedupeFirstWins(paths: string[]): string[] {
  const seen = new Set<string>();
  return paths.filter((path) => {
    const key = path.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/** A "file://" line as a local path: the scheme and its slashes removed, percent-encoding undone. */
function fileUrlToPath(line: string): string {
  const rest = line.replace(/^file:\/*/i, "");
  let decoded = rest;
  try {
    decoded = decodeURIComponent(rest);
  } catch {
    // not valid percent-encoding: kept as it is
  }
  // a POSIX path lost its leading slash with the scheme's slashes
  return /^[A-Za-z]:/.test(decoded) ? decoded : `/${decoded}`;
}

/** The paths a page drop carries: file objects' paths, then the text and URI lines. */
export function collectDroppedPaths(filePaths: (string | undefined)[], textData: string[]): string[] {
  const paths: string[] = filePaths.filter((path): path is string => typeof path === "string" && path.trim() !== "");
  for (const data of textData) {
    for (const raw of (data ?? "").split(/\r?\n/)) {
      const line = raw.trim();
      if (!line || line.startsWith("#")) continue;
      paths.push(/^file:/i.test(line) ? fileUrlToPath(line) : line);
    }
  }
  return dedupeFirstWins(paths);
}
