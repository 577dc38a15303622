// The strategy catalogue: the one file the service compiles in as well, read
// here with its types, and the starting selection of a new task.

import catalogText from "./strategy-catalog.json";
import type { OrganizeMethod, OrganizeMode, TaskType } from "./api-types";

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
