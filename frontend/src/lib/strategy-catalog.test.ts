import { describe, expect, it } from "vitest";
import {
  defaultStrategySelection,
  findTemplate,
  launchDefaultsFromSettings,
  previewDirectories,
  skipsStrategyPrompt,
  STRATEGY_CATALOG,
  summarizeStrategy,
  templateDefaults,
} from "./strategy-catalog";

const LISTS = ["languages", "densities", "prefixStyles", "cautionLevels"] as const;

describe("the strategy catalogue the page compiles in", () => {
  it("holds what every reader relies on: ids and labels, and defaults that name entries of their lists", () => {
    const ids = (list: { id: string }[]) => list.map((entry) => entry.id);
    for (const template of STRATEGY_CATALOG.strategyTemplates) {
      expect(
        [template.id, template.label, template.description].every((text) => typeof text === "string" && text !== ""),
      ).toBe(true);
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
    for (const [id, list] of checks)
      if (id !== undefined) expect(ids(STRATEGY_CATALOG[list]), `${list} ${id}`).toContain(id);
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

describe("catalogue functions", () => {
  it("looks templates up with the first as fallback, and gives their own option defaults", () => {
    expect(findTemplate("media_assets").label).toBe("媒体素材");
    expect(findTemplate("nope").id).toBe("general_downloads");
    expect(templateDefaults("media_assets")).toEqual({
      language: "en",
      density: "minimal",
      prefix_style: "none",
      caution_level: "balanced",
    });
    expect(templateDefaults("project_workspace").language).toBe("en");
  });

  it.each([
    ["general_downloads", "zh", "normal", "none", ["项目资料", "财务票据", "学习资料", "安装程序"]],
    ["general_downloads", "zh", "normal", "numeric", ["01_项目资料", "02_财务票据", "03_学习资料", "04_安装程序"]],
    [
      "general_downloads",
      "en",
      "normal",
      "category",
      ["[Project] Projects", "[Finance] Finance", "[Study] Study", "[Installers] Installers"],
    ],
    ["media_assets", "en", "minimal", "none", ["Shots", "Media", "Design", "Archives"]],
    // a density the template lacks uses its normal set; a language it lacks the default language
    ["office_admin", "fr", "dense", "none", ["财务票据", "合同协议", "报告报表", "流程表单"]],
    ["unknown", "zh", "normal", "none", []],
  ])("previews %s / %s / %s / %s", (template, language, density, prefix, names) =>
    expect(previewDirectories(template, language, density, prefix)).toEqual(names),
  );

  it("reads the launch defaults from the settings, falling back per key", () => {
    const cases: [Record<string, unknown> | null, Partial<ReturnType<typeof launchDefaultsFromSettings>>][] = [
      [null, defaultStrategySelection()],
      [
        { LAUNCH_DEFAULT_TEMPLATE_ID: "media_assets", LAUNCH_DEFAULT_LANGUAGE: "xx", LAUNCH_DEFAULT_DENSITY: 3 },
        { template_id: "media_assets", language: "en", density: "minimal", prefix_style: "none" },
      ],
      [
        {
          LAUNCH_DEFAULT_ORGANIZE_METHOD: "assign_into_existing_categories",
          LAUNCH_DEFAULT_TARGET_PROFILE_ID: "p1",
          LAUNCH_DEFAULT_NOTE: "n",
        },
        {
          organize_method: "assign_into_existing_categories",
          organize_mode: "incremental",
          task_type: "organize_into_existing",
          target_profile_id: "p1",
          note: "n",
        },
      ],
      [
        {
          LAUNCH_DEFAULT_TEMPLATE_ID: "gone",
          LAUNCH_DEFAULT_ORGANIZE_METHOD: "other",
          LAUNCH_DEFAULT_NOTE: 5,
          LAUNCH_DEFAULT_CAUTION_LEVEL: "conservative",
        },
        {
          template_id: "general_downloads",
          organize_mode: "initial",
          note: "",
          caution_level: "conservative",
          destination_index_depth: 2,
        },
      ],
    ];
    for (const [config, expected] of cases) expect(launchDefaultsFromSettings(config)).toMatchObject(expected);
    expect(launchDefaultsFromSettings({})).not.toHaveProperty("target_profile_id");
    expect([
      skipsStrategyPrompt({ LAUNCH_SKIP_STRATEGY_PROMPT: true }),
      skipsStrategyPrompt({}),
      skipsStrategyPrompt(null),
    ]).toEqual([true, false, false]);
  });

  it("summarises a selection with labels, fallbacks for unknown ids and the preview", () => {
    expect(
      summarizeStrategy({
        template_id: "study_materials",
        organize_mode: "incremental",
        language: "??",
        prefix_style: "numeric",
      }),
    ).toMatchObject({
      task_type: "organize_into_existing",
      organize_method: "assign_into_existing_categories",
      task_type_label: "归入已有目录",
      organize_mode_label: "归入已有目录",
      template_label: "学习资料",
      language_label: "中文目录",
      density_label: "常规分类",
      prefix_style_label: "数字前缀",
      caution_level_label: "平衡",
      preview_directories: ["01_课程资料", "02_笔记讲义", "03_作业练习", "04_参考资料"],
    });
    expect(summarizeStrategy({ template_id: "general_downloads" }).task_type_label).toBe("整理整个目录");
  });
});
