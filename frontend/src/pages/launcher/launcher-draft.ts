// The wizard's draft in local storage: read and normalised once at start,
// written (debounced by the page) while the wizard shows, removed by a
// launch or by "返回". A draft of another version, or one that does not
// parse, counts as none.

import type { StrategyChoice } from "../../lib/strategy-catalog";
import { mergeTargets, type TargetDirectory } from "./launch-plan";
import { pruneGroups, restoreSourceList, type ImportGroup, type LauncherSource } from "./source-list";

export const DRAFT_KEY = "quorvane_launcher_draft";
export const DRAFT_VERSION = 1;
export const DRAFT_SAVE_DELAY_MS = 400;

export type WizardStep = 1 | 2 | 3;

export interface LauncherDraft {
  step: WizardStep;
  strategy: StrategyChoice | null;
  sources: LauncherSource[];
  sourceImportGroups: ImportGroup[];
  sourceDraftType: "directory" | "file";
  sourceDraftPath: string;
  newDirectoryRoot: string;
  reviewRoot: string;
  /** Null when the draft held none: the settings decide then. */
  reviewFollowsNewRoot: boolean | null;
  showPlacementOverrides: boolean;
  manualTargetDirectories: TargetDirectory[];
  targetDirectoryDraft: string;
  selectedTargetProfileId: string;
  showManualInput: boolean;
  showManualTargetInput: boolean;
}

/** The draft as the page holds it once the settings decided what the draft left open. */
export type WizardForm = Omit<LauncherDraft, "strategy" | "reviewFollowsNewRoot"> & {
  strategy: StrategyChoice;
  reviewFollowsNewRoot: boolean;
};

export function emptyDraft(): LauncherDraft {
  return {
    step: 1,
    strategy: null,
    sources: [],
    sourceImportGroups: [],
    sourceDraftType: "directory",
    sourceDraftPath: "",
    newDirectoryRoot: "",
    reviewRoot: "",
    reviewFollowsNewRoot: null,
    showPlacementOverrides: false,
    manualTargetDirectories: [],
    targetDirectoryDraft: "",
    selectedTargetProfileId: "",
    showManualInput: false,
    showManualTargetInput: false,
  };
}

const str = (value: unknown) => (typeof value === "string" ? value : "");

function manualTargets(value: unknown): TargetDirectory[] {
  if (!Array.isArray(value)) return [];
  const records: TargetDirectory[] = [];
  for (const raw of value) {
    if (!raw || typeof raw !== "object") continue;
    const record = raw as Record<string, unknown>;
    if (!str(record.path).trim()) continue;
    records.push({ path: str(record.path), label: str(record.label), description: str(record.description) });
  }
  return mergeTargets(records);
}

/** The stored draft, normalised; null when there is none usable. */
export function parseDraft(raw: string | null): LauncherDraft | null {
  if (raw === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const d = parsed as Record<string, unknown>;
  if (d.version !== DRAFT_VERSION) return null;
  const list = restoreSourceList(d.sources, d.sourceImportGroups);
  const strategy =
    d.strategy && typeof d.strategy === "object" && !Array.isArray(d.strategy) ? (d.strategy as StrategyChoice) : null;
  return {
    step: d.step === 2 || d.step === 3 ? d.step : 1,
    strategy,
    sources: list.sources,
    sourceImportGroups: list.groups,
    sourceDraftType: d.sourceDraftType === "file" ? "file" : "directory",
    sourceDraftPath: str(d.sourceDraftPath),
    newDirectoryRoot: str(d.newDirectoryRoot),
    reviewRoot: str(d.reviewRoot),
    reviewFollowsNewRoot: typeof d.reviewFollowsNewRoot === "boolean" ? d.reviewFollowsNewRoot : null,
    showPlacementOverrides: d.showPlacementOverrides === true,
    manualTargetDirectories: manualTargets(d.manualTargetDirectories),
    targetDirectoryDraft: str(d.targetDirectoryDraft),
    selectedTargetProfileId: str(d.selectedTargetProfileId),
    showManualInput: d.showManualInput === true,
    showManualTargetInput: d.showManualTargetInput === true,
  };
}

export function readDraft(storage: Storage = window.localStorage): LauncherDraft | null {
  return parseDraft(storage.getItem(DRAFT_KEY));
}

/** Whether a restored draft opens the wizard. */
export const draftOpensWizard = (draft: LauncherDraft | null) =>
  !!draft && (draft.sources.length > 0 || draft.step > 1);

export function serializeDraft(draft: WizardForm): string {
  return JSON.stringify({
    version: DRAFT_VERSION,
    step: draft.step,
    strategy: draft.strategy,
    sources: draft.sources,
    sourceImportGroups: pruneGroups(draft.sourceImportGroups, draft.sources),
    sourceDraftType: draft.sourceDraftType,
    sourceDraftPath: draft.sourceDraftPath,
    newDirectoryRoot: draft.newDirectoryRoot,
    reviewRoot: draft.reviewRoot,
    reviewFollowsNewRoot: draft.reviewFollowsNewRoot,
    showPlacementOverrides: draft.showPlacementOverrides,
    manualTargetDirectories: draft.manualTargetDirectories,
    targetDirectoryDraft: draft.targetDirectoryDraft,
    selectedTargetProfileId: draft.selectedTargetProfileId,
    showManualInput: draft.showManualInput,
    showManualTargetInput: draft.showManualTargetInput,
  });
}

export function removeDraft(storage: Storage = window.localStorage): void {
  storage.removeItem(DRAFT_KEY);
}
