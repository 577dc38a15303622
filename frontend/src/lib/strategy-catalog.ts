// The strategy catalogue: the one file the service compiles in as well, read
// here with its types, and what the launcher and the settings page derive
// from it: the starting selection, template lookup and defaults, the launch
// defaults stored in the global settings, and the display summary (whose
// preview directories follow the same rules as the service's).

import catalogText from "./strategy-catalog.json";
import type { GlobalSettings, OrganizeMethod, OrganizeMode, TaskType } from "./api-types";

export interface CatalogDirectory {
  id: string;
  labels: Record<string, string>;
  categoryLabels: Record<string, string>;
}

export interface StrategyTemplate {
  id: string;
  label: string;
  description: string;
  applicableScenarios?: string;
  defaultLanguage?: string;
  defaultDensity?: string;
  defaultPrefixStyle?: string;
  defaultCautionLevel?: string;
  directorySets?: Record<string, CatalogDirectory[]>;
  promptFragment?: string;
}

export interface StrategyOption {
  id: string;
  label: string;
  description?: string;
  promptFragment?: string;
}

export interface StrategyCatalog {
  defaults: { templateId: string; language: string; density: string; prefixStyle: string; cautionLevel: string };
  strategyTemplates: StrategyTemplate[];
  languages: StrategyOption[];
  densities: StrategyOption[];
  prefixStyles: StrategyOption[];
  cautionLevels: StrategyOption[];
}

/** The choices of a strategy as the page holds and sends them. */
export interface StrategyChoice {
  template_id: string;
  organize_mode: OrganizeMode;
  task_type: TaskType;
  organize_method: OrganizeMethod;
  destination_index_depth: number;
  language: string;
  density: string;
  prefix_style: string;
  caution_level: string;
  note: string;
  target_profile_id?: string;
}

export const STRATEGY_CATALOG: StrategyCatalog = catalogText;

/** The selection a task starts from when nothing else is chosen. */
export function defaultStrategySelection(catalog: StrategyCatalog = STRATEGY_CATALOG): StrategyChoice {
  const d = catalog.defaults;
  return {
    template_id: d.templateId,
    organize_mode: "initial",
    task_type: "organize_full_directory",
    organize_method: "categorize_into_new_structure",
    destination_index_depth: 2,
    language: d.language,
    density: d.density,
    prefix_style: d.prefixStyle,
    caution_level: d.cautionLevel,
    note: "",
  };
}

const METHOD_NEW: OrganizeMethod = "categorize_into_new_structure";
const METHOD_EXISTING: OrganizeMethod = "assign_into_existing_categories";

/** The template with this id, else the first of the list. */
export function findTemplate(
  id: string | null | undefined,
  catalog: StrategyCatalog = STRATEGY_CATALOG,
): StrategyTemplate {
  return catalog.strategyTemplates.find((template) => template.id === id) ?? catalog.strategyTemplates[0];
}

export interface TemplateDefaults {
  language: string;
  density: string;
  prefix_style: string;
  caution_level: string;
}

/** A template's own option defaults, each falling back to the catalogue's. */
export function templateDefaults(
  id: string | null | undefined,
  catalog: StrategyCatalog = STRATEGY_CATALOG,
): TemplateDefaults {
  const template = findTemplate(id, catalog);
  const base = defaultStrategySelection(catalog);
  return {
    language: template.defaultLanguage || base.language,
    density: template.defaultDensity || base.density,
    prefix_style: template.defaultPrefixStyle || base.prefix_style,
    caution_level: template.defaultCautionLevel || base.caution_level,
  };
}

const hasOption = (list: StrategyOption[], value: unknown): value is string =>
  typeof value === "string" && list.some((option) => option.id === value);

export const modeForMethod = (method: OrganizeMethod): OrganizeMode =>
  method === METHOD_EXISTING ? "incremental" : "initial";
export const taskTypeForMode = (mode: OrganizeMode): TaskType =>
  mode === "incremental" ? "organize_into_existing" : "organize_full_directory";
export const methodForMode = (mode: OrganizeMode): OrganizeMethod =>
  mode === "incremental" ? METHOD_EXISTING : METHOD_NEW;

/** The selection a new task starts from, as the global settings' launch keys give it. */
export function launchDefaultsFromSettings(
  config: Partial<GlobalSettings> | Record<string, unknown> | null | undefined,
  catalog: StrategyCatalog = STRATEGY_CATALOG,
): StrategyChoice {
  const settings = (config ?? {}) as Record<string, unknown>;
  const storedTemplate = settings.LAUNCH_DEFAULT_TEMPLATE_ID;
  const template = catalog.strategyTemplates.some((t) => t.id === storedTemplate)
    ? (storedTemplate as string)
    : defaultStrategySelection(catalog).template_id;
  const storedMethod = settings.LAUNCH_DEFAULT_ORGANIZE_METHOD;
  const method: OrganizeMethod = storedMethod === METHOD_EXISTING ? METHOD_EXISTING : METHOD_NEW;
  const mode = modeForMethod(method);
  const own = templateDefaults(template, catalog);
  const pick = (key: string, list: StrategyOption[], fallback: string) =>
    hasOption(list, settings[key]) ? (settings[key] as string) : fallback;
  const choice: StrategyChoice = {
    template_id: template,
    organize_mode: mode,
    task_type: taskTypeForMode(mode),
    organize_method: method,
    destination_index_depth: 2,
    language: pick("LAUNCH_DEFAULT_LANGUAGE", catalog.languages, own.language),
    density: pick("LAUNCH_DEFAULT_DENSITY", catalog.densities, own.density),
    prefix_style: pick("LAUNCH_DEFAULT_PREFIX_STYLE", catalog.prefixStyles, own.prefix_style),
    caution_level: pick("LAUNCH_DEFAULT_CAUTION_LEVEL", catalog.cautionLevels, own.caution_level),
    note: typeof settings.LAUNCH_DEFAULT_NOTE === "string" ? settings.LAUNCH_DEFAULT_NOTE : "",
  };
  if (typeof settings.LAUNCH_DEFAULT_TARGET_PROFILE_ID === "string")
    choice.target_profile_id = settings.LAUNCH_DEFAULT_TARGET_PROFILE_ID;
  return choice;
}

/** Whether the launcher starts a task without asking for its strategy. */
export function skipsStrategyPrompt(
  config: Partial<GlobalSettings> | Record<string, unknown> | null | undefined,
): boolean {
  return Boolean((config as Record<string, unknown> | null | undefined)?.LAUNCH_SKIP_STRATEGY_PROMPT);
}

const OPTION_LABEL_FALLBACKS = {
  language: "中文目录",
  density: "常规分类",
  prefix_style: "无前缀",
  caution_level: "平衡",
};

function formatDirectoryName(
  entry: CatalogDirectory,
  index: number,
  language: string,
  prefixStyle: string,
  fallbackLanguage: string,
): string {
  const base = (entry.labels?.[language] || entry.labels?.[fallbackLanguage] || "").trim();
  if (!base) return "";
  if (prefixStyle === "numeric") return `${String(index + 1).padStart(2, "0")}_${base}`;
  if (prefixStyle === "category") {
    const tag = (entry.categoryLabels?.[language] || entry.categoryLabels?.[fallbackLanguage] || base).trim();
    return `[${tag}] ${base}`;
  }
  return base;
}

/** The directory names a template proposes for these choices; empty for an unknown template. */
export function previewDirectories(
  templateId: string,
  language: string,
  density: string,
  prefixStyle: string,
  catalog: StrategyCatalog = STRATEGY_CATALOG,
): string[] {
  const template = catalog.strategyTemplates.find((t) => t.id === templateId);
  if (!template) return [];
  const entries = template.directorySets?.[density] ?? template.directorySets?.normal ?? [];
  // The index counts every entry, also one whose name comes out empty.
  return entries
    .map((entry, index) => formatDirectoryName(entry, index, language, prefixStyle, catalog.defaults.language))
    .filter((name) => name !== "");
}

export interface StrategySummary extends StrategyChoice {
  task_type_label: string;
  organize_mode_label: string;
  template_label: string;
  template_description: string;
  language_label: string;
  density_label: string;
  prefix_style_label: string;
  caution_level_label: string;
  preview_directories: string[];
}

/** A selection with the labels and preview directories the pages show for it. */
export function summarizeStrategy(
  selection: Partial<StrategyChoice> & Pick<StrategyChoice, "template_id">,
  catalog: StrategyCatalog = STRATEGY_CATALOG,
): StrategySummary {
  const base = { ...defaultStrategySelection(catalog), ...selection };
  const mode: OrganizeMode = base.organize_mode === "incremental" ? "incremental" : "initial";
  const taskType = selection.task_type ?? taskTypeForMode(mode);
  const template = findTemplate(base.template_id, catalog);
  const label = (list: StrategyOption[], id: string, fallback: string) =>
    list.find((option) => option.id === id)?.label ?? fallback;
  const taskLabel = taskType === "organize_into_existing" ? "归入已有目录" : "整理整个目录";
  return {
    ...base,
    organize_mode: mode,
    task_type: taskType,
    organize_method: selection.organize_method ?? methodForMode(mode),
    task_type_label: taskLabel,
    organize_mode_label: taskLabel,
    template_label: template.label,
    template_description: template.description,
    language_label: label(catalog.languages, base.language, OPTION_LABEL_FALLBACKS.language),
    density_label: label(catalog.densities, base.density, OPTION_LABEL_FALLBACKS.density),
    prefix_style_label: label(catalog.prefixStyles, base.prefix_style, OPTION_LABEL_FALLBACKS.prefix_style),
    caution_level_label: label(catalog.cautionLevels, base.caution_level, OPTION_LABEL_FALLBACKS.caution_level),
    preview_directories: previewDirectories(base.template_id, base.language, base.density, base.prefix_style, catalog),
  };
}
