// What a launch is made of: the placement roots and target list derived
// from the wizard's choices, the checks a launch must pass (first failing
// rule wins), and the session-creation requests of the wizard and of the
// one-click start.

import type {
  CreateSessionRequest,
  GlobalSettings,
  OrganizeMethod,
  TargetProfile,
  TargetProfileDirectory,
} from "../../lib/api-types";
import { commonSourceRoot, displayNameOfPath, withoutOneTrailingSeparator } from "../../lib/path-text";
import type { StrategyChoice } from "../../lib/strategy-catalog";
import { folderKey, type LauncherSource } from "./source-list";

export const METHOD_ASSIGN: OrganizeMethod = "assign_into_existing_categories";
export const METHOD_NEW: OrganizeMethod = "categorize_into_new_structure";

export interface TargetDirectory {
  path: string;
  label: string;
  description: string;
}

/** A target in the list, marked when it comes from the selected profile (and no manual record replaced it). */
export interface ListedTarget extends TargetDirectory {
  fromProfile: boolean;
}

export interface LaunchChoices {
  strategy: StrategyChoice;
  sources: LauncherSource[];
  newDirectoryRoot: string;
  reviewRoot: string;
  reviewFollowsNewRoot: boolean;
  manualTargetDirectories: TargetDirectory[];
  selectedTargetProfileId: string;
}

export interface LaunchContext {
  globalConfig: Partial<GlobalSettings> | null;
  profiles: TargetProfile[];
  profilesLoading: boolean;
}

export interface DerivedLaunch {
  method: OrganizeMethod;
  assign: boolean;
  defaultNewRoot: string;
  newRoot: string;
  derivedReviewRoot: string;
  reviewRoot: string;
  outputDir: string;
  targets: ListedTarget[];
  displayPath: string;
  rulesMissing: boolean;
  selectedProfile: TargetProfile | null;
}

const text = (value: unknown) => (typeof value === "string" ? value.trim() : "");

/** One record per folder; a later record replaces an earlier one of the same folder and moves to the end. */
export function mergeTargets<T extends TargetDirectory>(records: readonly T[]): T[] {
  const byKey = new Map<string, T>();
  for (const record of records) {
    if (!record.path.trim()) continue;
    const key = folderKey(record.path);
    byKey.delete(key);
    byKey.set(key, record);
  }
  return [...byKey.values()];
}

export function targetFromProfile(directory: Partial<TargetProfileDirectory>): TargetDirectory {
  return { path: text(directory.path), label: text(directory.label), description: text(directory.description) };
}

export function deriveLaunch(choices: LaunchChoices, context: LaunchContext): DerivedLaunch {
  const config = context.globalConfig ?? {};
  const method = choices.strategy.organize_method || METHOD_NEW;
  const assign = method === METHOD_ASSIGN;
  const defaultNewRoot = text(config.LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT) || commonSourceRoot(choices.sources);
  const newRoot = choices.newDirectoryRoot.trim() || defaultNewRoot;
  const derivedReviewRoot = newRoot ? `${withoutOneTrailingSeparator(newRoot)}/Review` : "";
  const reviewRoot = choices.reviewFollowsNewRoot
    ? derivedReviewRoot
    : choices.reviewRoot.trim() || text(config.LAUNCH_DEFAULT_REVIEW_ROOT) || derivedReviewRoot;
  const outputDir = assign ? "" : newRoot;
  const selectedId = choices.selectedTargetProfileId.trim();
  const selectedProfile = selectedId
    ? (context.profiles.find((profile) => profile.profile_id === selectedId) ?? null)
    : null;
  const targets = mergeTargets<ListedTarget>([
    ...(selectedProfile?.directories ?? []).map((directory) => ({
      ...targetFromProfile(directory),
      fromProfile: true,
    })),
    ...choices.manualTargetDirectories.map((target) => ({ ...target, fromProfile: false })),
  ]);
  const firstSource = choices.sources.find((source) => source.path.trim())?.path.trim() ?? "";
  const displayPath = !assign && outputDir ? outputDir : firstSource;
  const rulesMissing = assign && context.profiles.length === 0 && !context.profilesLoading;
  return {
    method,
    assign,
    defaultNewRoot,
    newRoot,
    derivedReviewRoot,
    reviewRoot,
    outputDir,
    targets,
    displayPath,
    rulesMissing,
    selectedProfile,
  };
}

export const SOURCE_REQUIRED_TEXT = "请先添加至少一个待整理来源。";
export const RULES_REQUIRED_TEXT = "请先在「分类规则」页面创建一套分类规则，才能使用「归入现有目录」模式。";

/** The text of the first rule the launch fails, or null. A direct start (strategy prompt skipped) has its own texts. */
export function validateLaunch(
  choices: LaunchChoices,
  derived: DerivedLaunch,
  context: LaunchContext,
  direct: boolean,
): string | null {
  const pick = (wizard: string, directStart: string) => (direct ? directStart : wizard);
  const selectedId = choices.selectedTargetProfileId.trim();
  if (choices.sources.length === 0) return SOURCE_REQUIRED_TEXT;
  if (derived.assign && selectedId && context.profilesLoading) return "正在读取目录配置，请稍后再开始。";
  if (derived.assign && selectedId && !derived.selectedProfile) {
    return "当前选择的目录配置已不存在，请重新选择目录配置或手动添加目标目录。";
  }
  if (derived.assign && derived.targets.length === 0 && !selectedId) {
    return pick(
      "归入现有目录时，至少需要选择一个目录配置或手动添加目标目录。",
      "当前已开启“直接使用默认值启动”，但默认整理方式是“归入现有目录”，还没有可用的目标目录。请先关闭直启后进入完整流程补充目标目录，或到设置中改用“生成新的分类结构”。",
    );
  }
  if (!derived.assign && !derived.newRoot) {
    return pick(
      "生成新的分类结构前，必须先指定新目录生成位置。",
      "当前默认配置没有可用的新目录生成位置。请先到设置补全默认放置规则，或关闭直启后手动调整。",
    );
  }
  if (derived.assign && !derived.newRoot) {
    return pick(
      "归入现有目录时，需要一个默认放置根来推导待确认区（不会自动归入目标目录），但不会用它自动创建未知目标目录。",
      "当前默认整理方式是“归入现有目录”，但缺少待确认区的默认推导根。请先到设置补全默认放置规则。",
    );
  }
  if (!derived.reviewRoot)
    return pick("当前任务没有可用的待确认区位置。", "当前默认配置没有可用的待确认区位置。请先到设置补全默认放置规则。");
  return null;
}

const details = (targets: readonly TargetDirectory[]) =>
  targets.map(({ path, label, description }) => ({ path, label, description }));

/** The wizard's session-creation request; keys without a value are left out. */
export function buildCreateRequest(
  choices: LaunchChoices,
  derived: DerivedLaunch,
  resumeIfExists: boolean,
): CreateSessionRequest {
  const profileId = choices.selectedTargetProfileId.trim();
  const strategy: Record<string, unknown> = { ...choices.strategy, organize_method: derived.method };
  delete strategy.target_profile_id;
  if (derived.outputDir) strategy.output_dir = derived.outputDir;
  if (profileId) strategy.target_profile_id = profileId;
  if (derived.assign) strategy.target_directory_details = details(derived.targets);
  if (derived.newRoot) strategy.new_directory_root = derived.newRoot;
  if (derived.reviewRoot) strategy.review_root = derived.reviewRoot;
  const request: CreateSessionRequest = {
    sources: choices.sources.map((source) => ({ ...source })),
    resume_if_exists: resumeIfExists,
    organize_method: derived.method,
    strategy,
  };
  if (!derived.assign && derived.outputDir) request.output_dir = derived.outputDir;
  if (derived.assign) {
    if (profileId) request.target_profile_id = profileId;
    request.target_directories = derived.targets.map((target) => target.path);
    request.target_directory_details = details(derived.targets);
  }
  if (derived.newRoot) request.new_directory_root = derived.newRoot;
  if (derived.reviewRoot) request.review_root = derived.reviewRoot;
  request.display_path = derived.displayPath;
  return request;
}

/** The folder a request's workspace address names: its display path, else its first source. */
export function requestFolder(request: CreateSessionRequest): string {
  const display = (request.display_path ?? "").trim();
  if (display) return display;
  return request.sources?.find((source) => source.path.trim())?.path.trim() ?? "";
}

// ---- one-click ----------------------------------------------------------------

export const ONE_CLICK_PATH_KEY = "quorvane.one_click_source_path";
export const ONE_CLICK_PROFILE_KEY = "quorvane.one_click_selected_profile_id";

/** Ready for one click: at least one directory, and each has a rule text. */
export function isReadyForOneClick(profile: TargetProfile): boolean {
  return profile.directories.length > 0 && profile.directories.every((directory) => text(directory.description) !== "");
}

export function chooseOneClickProfile(
  profiles: readonly TargetProfile[],
  storedId: string | null,
): TargetProfile | null {
  const ready = profiles.filter(isReadyForOneClick);
  return ready.find((profile) => profile.profile_id === storedId) ?? ready[0] ?? null;
}

export function oneClickRequest(folder: string, profile: TargetProfile): CreateSessionRequest {
  return {
    sources: [{ source_type: "directory", path: folder }],
    resume_if_exists: false,
    organize_method: METHOD_ASSIGN,
    unattended: true,
    target_profile_id: profile.profile_id,
    target_directory_details: profile.directories,
  };
}

/** A profile directory's short name: its label, else the last part of its path. */
export const directoryName = (directory: { path: string; label?: string | null }) =>
  text(directory.label) || displayNameOfPath(directory.path, directory.path);
