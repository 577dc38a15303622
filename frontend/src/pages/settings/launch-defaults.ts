// What the launch tab reads from and writes into the global settings.

import type { GlobalSettings } from "../../lib/api-types";
import { templateDefaults } from "../../lib/strategy-catalog";

export const METHOD_EXISTING = "assign_into_existing_categories";

/** The launch values the tab shows, with the documented fallbacks for missing keys. */
export function launchView(config: Partial<GlobalSettings>) {
  const text = (value: unknown, fallback: string) => (typeof value === "string" && value ? value : fallback);
  return {
    template: text(config.LAUNCH_DEFAULT_TEMPLATE_ID, "general_downloads"),
    method:
      config.LAUNCH_DEFAULT_ORGANIZE_METHOD === METHOD_EXISTING ? METHOD_EXISTING : "categorize_into_new_structure",
    language: text(config.LAUNCH_DEFAULT_LANGUAGE, "zh"),
    density: text(config.LAUNCH_DEFAULT_DENSITY, "normal"),
    prefixStyle: text(config.LAUNCH_DEFAULT_PREFIX_STYLE, "none"),
    cautionLevel: text(config.LAUNCH_DEFAULT_CAUTION_LEVEL, "balanced"),
    note: typeof config.LAUNCH_DEFAULT_NOTE === "string" ? config.LAUNCH_DEFAULT_NOTE : "",
    newRoot:
      typeof config.LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT === "string" ? config.LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT : "",
    reviewRoot: typeof config.LAUNCH_DEFAULT_REVIEW_ROOT === "string" ? config.LAUNCH_DEFAULT_REVIEW_ROOT : "",
    reviewFollows: config.LAUNCH_REVIEW_FOLLOWS_NEW_ROOT !== false,
    skipPrompt: Boolean(config.LAUNCH_SKIP_STRATEGY_PROMPT),
  };
}

/** Choosing a template also takes its option defaults. */
export function templateChoice(id: string): Partial<GlobalSettings> {
  const defaults = templateDefaults(id);
  return {
    LAUNCH_DEFAULT_TEMPLATE_ID: id,
    LAUNCH_DEFAULT_LANGUAGE: defaults.language,
    LAUNCH_DEFAULT_DENSITY: defaults.density,
    LAUNCH_DEFAULT_PREFIX_STYLE: defaults.prefix_style,
    LAUNCH_DEFAULT_CAUTION_LEVEL: defaults.caution_level,
  };
}
