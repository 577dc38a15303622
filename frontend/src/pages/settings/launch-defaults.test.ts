import { describe, expect, it } from "vitest";
import { launchDefaultsFromSettings, STRATEGY_CATALOG, templateDefaults } from "../../lib/strategy-catalog";
import { launchView, templateChoice } from "./launch-defaults";

// What the launch tab writes is what the launcher reads back.
describe("launch defaults round trip", () => {
  it.each(STRATEGY_CATALOG.strategyTemplates.map((template) => [template.id]))(
    "choosing %s gives the launcher that template and its defaults",
    (id) => {
      const saved = { LAUNCH_DEFAULT_LANGUAGE: "zh", LAUNCH_DEFAULT_DENSITY: "normal", ...templateChoice(id) };
      const own = templateDefaults(id);
      expect(launchDefaultsFromSettings(saved)).toMatchObject({ template_id: id, ...own });
    },
  );

  it("keeps option choices made after the template, and the method", () => {
    const options = [
      ["LAUNCH_DEFAULT_LANGUAGE", "languages", "language"],
      ["LAUNCH_DEFAULT_DENSITY", "densities", "density"],
      ["LAUNCH_DEFAULT_PREFIX_STYLE", "prefixStyles", "prefix_style"],
      ["LAUNCH_DEFAULT_CAUTION_LEVEL", "cautionLevels", "caution_level"],
    ] as const;
    for (const [key, list, field] of options) {
      for (const option of STRATEGY_CATALOG[list]) {
        const saved = {
          ...templateChoice("media_assets"),
          [key]: option.id,
          LAUNCH_DEFAULT_ORGANIZE_METHOD: "assign_into_existing_categories",
        };
        expect(launchDefaultsFromSettings(saved)).toMatchObject({
          [field]: option.id,
          organize_mode: "incremental",
          template_id: "media_assets",
        });
      }
    }
  });

  it("shows the documented values for missing keys", () => {
    expect(launchView({})).toEqual({
      template: "general_downloads",
      method: "categorize_into_new_structure",
      language: "zh",
      density: "normal",
      prefixStyle: "none",
      cautionLevel: "balanced",
      note: "",
      newRoot: "",
      reviewRoot: "",
      reviewFollows: true,
      skipPrompt: false,
    });
    expect(launchView({ LAUNCH_REVIEW_FOLLOWS_NEW_ROOT: false, LAUNCH_DEFAULT_ORGANIZE_METHOD: "x" })).toMatchObject({
      reviewFollows: false,
      method: "categorize_into_new_structure",
    });
  });

  it("sets the four option keys to media_assets' defaults at once", () => {
    expect(templateChoice("media_assets")).toEqual({
      LAUNCH_DEFAULT_TEMPLATE_ID: "media_assets",
      LAUNCH_DEFAULT_LANGUAGE: "en",
      LAUNCH_DEFAULT_DENSITY: "minimal",
      LAUNCH_DEFAULT_PREFIX_STYLE: "none",
      LAUNCH_DEFAULT_CAUTION_LEVEL: "balanced",
    });
  });
});
