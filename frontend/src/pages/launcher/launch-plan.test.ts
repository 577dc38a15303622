import { describe, expect, it } from "vitest";
import type { TargetProfile } from "../../lib/api-types";
import { defaultStrategySelection, launchDefaultsFromSettings } from "../../lib/strategy-catalog";
import {
  buildCreateRequest,
  chooseOneClickProfile,
  deriveLaunch,
  METHOD_ASSIGN,
  oneClickRequest,
  validateLaunch,
  type LaunchChoices,
  type LaunchContext,
} from "./launch-plan";

const NEW = defaultStrategySelection();
const ASSIGN = {
  ...NEW,
  organize_method: METHOD_ASSIGN,
  organize_mode: "incremental",
  task_type: "organize_into_existing",
} as const;

function profile(id: string, directories: { path: string; label?: string; description?: string }[]): TargetProfile {
  return {
    profile_id: id,
    name: `规则 ${id}`,
    created_at: "",
    updated_at: "",
    directories: directories.map((d) => ({
      path: d.path,
      label: d.label ?? null,
      description: d.description ?? null,
      extensions: null,
      name_patterns: null,
    })),
  };
}

function choices(patch: Partial<LaunchChoices> = {}): LaunchChoices {
  return {
    strategy: NEW,
    sources: [
      { source_type: "file", path: "C:\\Downloads\\a.pdf" },
      { source_type: "file", path: "C:\\Downloads\\b.pdf" },
    ],
    newDirectoryRoot: "",
    reviewRoot: "",
    reviewFollowsNewRoot: true,
    manualTargetDirectories: [],
    selectedTargetProfileId: "",
    ...patch,
  };
}

const context = (patch: Partial<LaunchContext> = {}): LaunchContext => ({
  globalConfig: null,
  profiles: [],
  profilesLoading: false,
  ...patch,
});

describe("derived launch values", () => {
  it("a new structure over two files of one folder roots everything in that folder", () => {
    const derived = deriveLaunch(choices(), context());
    expect([
      derived.defaultNewRoot,
      derived.newRoot,
      derived.reviewRoot,
      derived.outputDir,
      derived.displayPath,
    ]).toEqual(["C:/Downloads", "C:/Downloads", "C:/Downloads/Review", "C:/Downloads", "C:/Downloads"]);
  });

  it.each([
    // typed new root, following, typed review root, default review root -> review root
    ["D:\\Out\\", true, "ignored", "", "D:\\Out/Review"],
    ["D:/Out", false, " E:/R ", "F:/Default", "E:/R"],
    ["D:/Out", false, "", " F:/Default ", "F:/Default"],
    ["D:/Out", false, "", "", "D:/Out/Review"],
    ["", true, "", "", "C:/Downloads/Review"],
  ])("new root %j, following %j, typed %j, default %j -> %j", (typed, follows, review, defaultReview, expected) => {
    const derived = deriveLaunch(
      choices({ newDirectoryRoot: typed, reviewFollowsNewRoot: follows, reviewRoot: review }),
      context({ globalConfig: { LAUNCH_DEFAULT_REVIEW_ROOT: defaultReview } }),
    );
    expect(derived.reviewRoot).toBe(expected);
  });

  it("the settings' default new root wins over the sources' common folder", () => {
    expect(
      deriveLaunch(choices(), context({ globalConfig: { LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT: " /srv/out " } })).newRoot,
    ).toBe("/srv/out");
  });

  it("a manual target that repeats a profile folder in another letter case is listed once, as the manual record", () => {
    const work = profile("p1", [
      { path: "D:\\Work\\Reports", label: "报告", description: "季度报告" },
      { path: "D:\\Work\\Photos" },
    ]);
    const derived = deriveLaunch(
      choices({
        strategy: { ...ASSIGN },
        selectedTargetProfileId: "p1",
        manualTargetDirectories: [{ path: "d:/work/reports/", label: "", description: "只收报告" }],
      }),
      context({ profiles: [work] }),
    );
    expect(derived.targets).toEqual([
      { path: "D:\\Work\\Photos", label: "", description: "", fromProfile: true },
      { path: "d:/work/reports/", label: "", description: "只收报告", fromProfile: false },
    ]);
    expect(derived.outputDir).toBe("");
    expect(derived.displayPath).toBe("C:\\Downloads\\a.pdf");
  });

  it("rules are missing only for the assign method, with no profile at all, once profiles have loaded", () => {
    expect(deriveLaunch(choices({ strategy: { ...ASSIGN } }), context()).rulesMissing).toBe(true);
    expect(deriveLaunch(choices({ strategy: { ...ASSIGN } }), context({ profilesLoading: true })).rulesMissing).toBe(
      false,
    );
    expect(deriveLaunch(choices(), context()).rulesMissing).toBe(false);
  });
});

describe("validation: the first failing rule gives its text", () => {
  const existing = profile("p1", [{ path: "/t/a", description: "x" }]);
  const assign = (patch: Partial<LaunchChoices> = {}) => choices({ strategy: { ...ASSIGN }, ...patch });
  const nowhere = { sources: [{ source_type: "directory", path: "" }] as LaunchChoices["sources"] };
  const cases: [string, LaunchChoices, LaunchContext, string | null, string | null][] = [
    ["no sources", choices({ sources: [] }), context(), "请先添加至少一个待整理来源。", "请先添加至少一个待整理来源。"],
    [
      "profiles still loading",
      assign({ selectedTargetProfileId: "p1" }),
      context({ profilesLoading: true }),
      "正在读取目录配置，请稍后再开始。",
      "正在读取目录配置，请稍后再开始。",
    ],
    [
      "the selected profile is gone",
      assign({ selectedTargetProfileId: "gone" }),
      context({ profiles: [existing] }),
      "当前选择的目录配置已不存在，请重新选择目录配置或手动添加目标目录。",
      "当前选择的目录配置已不存在，请重新选择目录配置或手动添加目标目录。",
    ],
    [
      "assign without targets",
      assign(),
      context({ profiles: [existing] }),
      "归入现有目录时，至少需要选择一个目录配置或手动添加目标目录。",
      "当前已开启“直接使用默认值启动”，但默认整理方式是“归入现有目录”，还没有可用的目标目录。请先关闭直启后进入完整流程补充目标目录，或到设置中改用“生成新的分类结构”。",
    ],
    [
      "a new structure without a new root",
      choices({ ...nowhere }),
      context(),
      "生成新的分类结构前，必须先指定新目录生成位置。",
      "当前默认配置没有可用的新目录生成位置。请先到设置补全默认放置规则，或关闭直启后手动调整。",
    ],
    [
      "assign without a new root",
      assign({ ...nowhere, manualTargetDirectories: [{ path: "/t/a", label: "", description: "" }] }),
      context(),
      "归入现有目录时，需要一个默认放置根来推导待确认区（不会自动归入目标目录），但不会用它自动创建未知目标目录。",
      "当前默认整理方式是“归入现有目录”，但缺少待确认区的默认推导根。请先到设置补全默认放置规则。",
    ],
    [
      "a blank typed review root falls back to the derived one",
      choices({ reviewFollowsNewRoot: false, newDirectoryRoot: "/out", reviewRoot: "  " }),
      context(),
      null,
      null,
    ],
    ["a complete new structure", choices(), context(), null, null],
    ["a complete assign", assign({ selectedTargetProfileId: "p1" }), context({ profiles: [existing] }), null, null],
  ];

  it.each(cases)("%s", (_name, chosen, ctx, wizardText, directText) => {
    const derived = deriveLaunch(chosen, ctx);
    expect(validateLaunch(chosen, derived, ctx, false)).toBe(wizardText);
    expect(validateLaunch(chosen, derived, ctx, true)).toBe(directText);
  });

  it("rule 7 speaks when nothing can give a review root", () => {
    const chosen = choices({ reviewFollowsNewRoot: true });
    const derived = { ...deriveLaunch(chosen, context()), reviewRoot: "" };
    expect(validateLaunch(chosen, derived, context(), false)).toBe("当前任务没有可用的待确认区位置。");
    expect(validateLaunch(chosen, derived, context(), true)).toBe(
      "当前默认配置没有可用的待确认区位置。请先到设置补全默认放置规则。",
    );
  });
});

describe("requests", () => {
  it("a new structure sends the output folder and roots, and no target keys", () => {
    const chosen = choices();
    const request = buildCreateRequest(chosen, deriveLaunch(chosen, context()), true);
    expect(request).toEqual({
      sources: chosen.sources,
      resume_if_exists: true,
      organize_method: "categorize_into_new_structure",
      strategy: {
        ...NEW,
        organize_method: "categorize_into_new_structure",
        output_dir: "C:/Downloads",
        new_directory_root: "C:/Downloads",
        review_root: "C:/Downloads/Review",
      },
      output_dir: "C:/Downloads",
      new_directory_root: "C:/Downloads",
      review_root: "C:/Downloads/Review",
      display_path: "C:/Downloads",
    });
  });

  it("assign sends the profile, the merged targets and their details, and no output folder", () => {
    const work = profile("p1", [{ path: "/t/a", label: "甲", description: "收甲" }]);
    const strategy = {
      ...launchDefaultsFromSettings({ LAUNCH_DEFAULT_ORGANIZE_METHOD: METHOD_ASSIGN }),
      target_profile_id: "stale",
    };
    const chosen = choices({
      strategy,
      selectedTargetProfileId: " p1 ",
      manualTargetDirectories: [{ path: "/t/b", label: "", description: "" }],
    });
    const request = buildCreateRequest(chosen, deriveLaunch(chosen, context({ profiles: [work] })), false);
    const details = [
      { path: "/t/a", label: "甲", description: "收甲" },
      { path: "/t/b", label: "", description: "" },
    ];
    expect(request.output_dir).toBeUndefined();
    expect(request.resume_if_exists).toBe(false);
    expect(request.target_profile_id).toBe("p1");
    expect(request.target_directories).toEqual(["/t/a", "/t/b"]);
    expect(request.target_directory_details).toEqual(details);
    expect(request.strategy).toMatchObject({
      target_profile_id: "p1",
      target_directory_details: details,
      organize_method: METHOD_ASSIGN,
    });
    expect(request.strategy).not.toHaveProperty("output_dir");
  });

  it("one click files into the chosen ready profile, unattended, never resuming", () => {
    const incomplete = profile("p0", [
      { path: "/t/a", description: "x" },
      { path: "/t/b", description: " " },
    ]);
    const ready = profile("p1", [{ path: "/t/a", description: "收甲" }]);
    const other = profile("p2", [{ path: "/t/c", description: "收丙" }]);
    expect(chooseOneClickProfile([incomplete, ready, other], "p2")?.profile_id).toBe("p2");
    expect(chooseOneClickProfile([incomplete, ready, other], "p0")?.profile_id).toBe("p1");
    expect(chooseOneClickProfile([incomplete, profile("p3", [])], null)).toBeNull();
    expect(oneClickRequest("/home/me/下载", ready)).toEqual({
      sources: [{ source_type: "directory", path: "/home/me/下载" }],
      resume_if_exists: false,
      organize_method: METHOD_ASSIGN,
      unattended: true,
      target_profile_id: "p1",
      target_directory_details: ready.directories,
    });
  });
});
