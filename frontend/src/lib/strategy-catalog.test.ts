import { describe, expect, it } from "vitest";
import { defaultStrategySelection, STRATEGY_CATALOG } from "./strategy-catalog";

const LISTS = ["languages", "densities", "prefixStyles", "cautionLevels"] as const;

describe("the strategy catalogue the page compiles in", () => {
  it("holds what every reader relies on: ids and labels, and defaults that name entries of their lists", () => {
    const ids = (list: { id: string }[]) => list.map((entry) => entry.id);
    for (const template of STRATEGY_CATALOG.strategyTemplates) {
      expect([template.id, template.label, template.description].every((text) => typeof text === "string" && text !== "")).toBe(true);
    }
    for (const name of LISTS) {
      for (const option of STRATEGY_CATALOG[name]) expect(option.id && option.label).toBeTruthy();
    }
    const { defaults } = STRATEGY_CATALOG;
    expect(ids(STRATEGY_CATALOG.strategyTemplates)).toContain(defaults.templateId);
    const checks: [string | undefined, (typeof LISTS)[number]][] = [
      [defaults.language, "languages"],
      [defaults.density, "densities"],
      [defaults.prefixStyle, "prefixStyles"],
      [defaults.cautionLevel, "cautionLevels"],
      ...STRATEGY_CATALOG.strategyTemplates.flatMap((t): [string | undefined, (typeof LISTS)[number]][] => [
        [t.defaultLanguage, "languages"],
        [t.defaultDensity, "densities"],
        [t.defaultPrefixStyle, "prefixStyles"],
        [t.defaultCautionLevel, "cautionLevels"],
      ]),
    ];
    for (const [id, list] of checks) if (id !== undefined) expect(ids(STRATEGY_CATALOG[list]), `${list} ${id}`).toContain(id);
  });

  it("starts a task from the catalogue's defaults", () => {
    expect(defaultStrategySelection()).toEqual({
      template_id: "general_downloads",
      organize_mode: "initial",
      task_type: "organize_full_directory",
      organize_method: "categorize_into_new_structure",
      destination_index_depth: 2,
      language: "zh",
      density: "normal",
      prefix_style: "none",
      caution_level: "balanced",
      note: "",
    });
  });
});
