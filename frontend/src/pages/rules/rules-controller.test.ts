// @vitest-environment jsdom
// The rules page's controller over a scripted client: a switch that would
// drop unsaved edits asks first, the drops it refuses and why, and the
// copied-path mark.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TargetProfile } from "../../lib/api-types";
import { browserTimers } from "../../lib/stream-status";
import { COPIED_MS, RulesController, type RulesApi } from "./rules-controller";
import { SELECTED_PROFILE_KEY } from "./rules-model";

const profile = (id: string, paths: string[] = []): TargetProfile =>
  ({
    profile_id: id,
    name: id,
    directories: paths.map((path) => ({ path, label: "", description: "" })),
  }) as unknown as TargetProfile;

const never = () => new Promise<never>(() => {});

function setUp(profiles: TargetProfile[], over: Partial<Record<keyof RulesApi, unknown>> = {}) {
  const api = {
    getTargetProfiles: vi.fn(() => Promise.resolve(profiles)),
    getSettings: vi.fn(() => Promise.resolve({ global_config: {} })),
    updateTargetProfile: vi.fn(never),
    generateProfileRuleDrafts: vi.fn(never),
    ...over,
  } as unknown as RulesApi & Record<keyof RulesApi, ReturnType<typeof vi.fn>>;
  const controller = new RulesController({
    api,
    isDesktop: () => false,
    inspectPaths: vi.fn(),
    pickDirectories: vi.fn(),
    pickDirectory: vi.fn(),
    askPath: () => null,
    copyText: () => Promise.resolve(),
    timers: browserTimers,
  });
  return { controller, api, state: () => controller.getState() };
}

const loaded = async (...args: Parameters<typeof setUp>) => {
  const made = setUp(...args);
  made.controller.start();
  await vi.waitFor(() => expect(made.state().profiles).not.toBeNull());
  return made;
};

beforeEach(() => window.localStorage.clear());
afterEach(() => vi.useRealTimers());

describe("rules controller", () => {
  it("asks before a switch drops unsaved rules, and drops them once the user agrees", async () => {
    const { controller, state } = await loaded([profile("A", ["/d/Docs"]), profile("B")]);
    controller.setRule("/d/Docs", "办公文档");
    expect(state().dirty).toBe(true);

    controller.chooseProfile("B");
    expect(state()).toMatchObject({ switchTo: "B", selected: { profile_id: "A" } });
    controller.cancelSwitch();
    expect(state()).toMatchObject({ switchTo: null, dirty: true });

    controller.chooseProfile("B");
    controller.confirmSwitch();
    expect(state()).toMatchObject({ switchTo: null, selected: { profile_id: "B" }, buffer: {} });
    expect(window.localStorage.getItem(SELECTED_PROFILE_KEY)).toBe("B");
  });

  it.each([
    {
      name: "no profile to add to",
      profiles: [],
      paths: ["/d/New"],
      fromPage: false,
      text: "请先选择或新建一个规则配置",
    },
    {
      name: "a page drop that carried no path",
      profiles: [profile("A")],
      paths: [],
      fromPage: true,
      text: "没有识别到文件夹",
    },
    {
      name: "files only",
      profiles: [profile("A")],
      paths: ["/d/a.txt"],
      fromPage: true,
      text: "拖入的内容里没有文件夹",
    },
  ])("refuses a drop with $name and says why", async ({ profiles, paths, fromPage, text }) => {
    const { controller, api, state } = await loaded(profiles);
    await controller.dropPaths(paths, fromPage);
    expect(state().banner).toContain(text);
    expect(state().busy).toBe(false);
    expect(api.updateTargetProfile).not.toHaveBeenCalled();
  });

  it("refuses a drop while drafts are asked for", async () => {
    const { controller, api, state } = await loaded([profile("A", ["/d/Docs"])]);
    void controller.requestDrafts(null);
    await controller.dropPaths(["/d/New"], false);
    expect(state().banner).toBe("正在处理其他操作，请稍候再试。");
    expect(api.updateTargetProfile).not.toHaveBeenCalled();
  });

  it("marks a copied path for a while; a later copy keeps its own mark", async () => {
    const { controller, state } = await loaded([profile("A", ["/d/Docs", "/d/Pics"])]);
    vi.useFakeTimers();
    await controller.copyPath("/d/Docs");
    vi.advanceTimersByTime(COPIED_MS - 500);
    await controller.copyPath("/d/Pics");
    vi.advanceTimersByTime(500);
    expect(state().copiedPath).toBe("/d/Pics");
    vi.advanceTimersByTime(COPIED_MS - 500);
    expect(state().copiedPath).toBeNull();
  });
});
