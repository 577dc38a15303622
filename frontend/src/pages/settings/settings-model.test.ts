import { describe, expect, it } from "vitest";
import type { SettingsSnapshot } from "../../lib/api-types";
import {
  bgRemovalNeedsRuntime,
  bgRemovalTestConfig,
  blurSecret,
  changedTabs,
  clearSecret,
  concurrencyValue,
  editorFromSnapshot,
  editSecret,
  failureHint,
  focusSecret,
  followedReviewRoot,
  modelChips,
  modelListBody,
  presetCreateBody,
  saveBody,
  SECRET_MASK,
  secretHint,
  secretPayload,
  serializeEditor,
  tabFromQuery,
  testBody,
  undoSecret,
  canClearSecret,
  type EditorState,
} from "./settings-model";

// A snapshot as GET /api/settings answers it: a stored text key, an
// unreadable icon key, no vision preset, the built-in background service.
function snapshot(): SettingsSnapshot {
  return {
    global_config: {
      IMAGE_ANALYSIS_ENABLED: false,
      IMAGE_ANALYSIS_SOURCE_MODE: "shared_text",
      DEBUG_MODE: false,
      LAUNCH_DEFAULT_ORGANIZE_METHOD: "categorize_into_new_structure",
      LAUNCH_DEFAULT_TARGET_PROFILE_ID: "",
      LAUNCH_DEFAULT_TEMPLATE_ID: "general_downloads",
      LAUNCH_DEFAULT_LANGUAGE: "zh",
      LAUNCH_DEFAULT_DENSITY: "normal",
      LAUNCH_DEFAULT_PREFIX_STYLE: "none",
      LAUNCH_DEFAULT_CAUTION_LEVEL: "balanced",
      LAUNCH_DEFAULT_NOTE: "",
      LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT: "",
      LAUNCH_DEFAULT_REVIEW_ROOT: "",
      LAUNCH_REVIEW_FOLLOWS_NEW_ROOT: true,
      LAUNCH_SKIP_STRATEGY_PROMPT: false,
    },
    families: {
      text: {
        family: "text",
        configured: true,
        active_preset_id: "t1",
        active_preset: {
          id: "t1",
          name: "默认文本模型",
          OPENAI_BASE_URL: "http://127.0.0.1:1/v1",
          OPENAI_MODEL: "m",
          OPENAI_API_KEY: "",
          secret_state: "stored",
        },
        presets: [],
      },
      vision: {
        family: "vision",
        enabled: false,
        mode: "shared_text",
        configured: false,
        active_preset_id: "",
        active_preset: {
          id: "",
          name: "默认图片模型",
          IMAGE_ANALYSIS_NAME: "默认图片模型",
          IMAGE_ANALYSIS_BASE_URL: "",
          IMAGE_ANALYSIS_MODEL: "",
          IMAGE_ANALYSIS_API_KEY: "",
          secret_state: "empty",
        },
        presets: [],
      },
      icon_image: {
        family: "icon_image",
        configured: false,
        active_preset_id: "i1",
        active_preset: {
          id: "i1",
          name: "默认图标生图",
          image_model: { base_url: "http://img/v1", model: "gpt-image-1", api_key: "", secret_state: "unreadable" },
          image_size: "2048x2048",
          analysis_concurrency_limit: 2,
          image_concurrency_limit: 1,
          save_mode: "centralized",
          text_model: { model: "m" },
        },
        presets: [],
      },
      bg_removal: {
        family: "bg_removal",
        configured: true,
        mode: "preset",
        preset_id: "bria-rmbg-2.0",
        active_preset: {
          name: "BRIA RMBG 2.0",
          model_id: "briaai/BRIA-RMBG-2.0",
          api_type: "gradio_space",
          payload_template: "{}",
          hf_api_token: "",
          secret_state: "empty",
        },
        builtin_presets: [
          {
            id: "bria-rmbg-2.0",
            name: "BRIA RMBG 2.0",
            model_id: "briaai/BRIA-RMBG-2.0",
            api_type: "gradio_space",
            payload_template: "{}",
          },
          {
            id: "kenjiedec/rembg",
            name: "KenjieDec/RemBG",
            model_id: "KenjieDec/RemBG",
            api_type: "gradio_space",
            payload_template: '{"x":1}',
          },
        ],
        custom: {
          name: "自定义抠图",
          model_id: "me/space",
          api_type: "gradio_space",
          payload_template: '{"c":1}',
          hf_api_token: "",
          secret_state: "empty",
        },
      },
    },
    status: {
      text_configured: true,
      vision_configured: false,
      icon_image_configured: false,
      bg_removal_configured: true,
    },
    runtime: { log_paths: { runtime_log: "/r/runtime.log", debug_log: "" } },
  };
}

const withSecret = (
  state: EditorState,
  family: keyof EditorState["secrets"],
  change: (field: EditorState["secrets"]["text"]) => EditorState["secrets"]["text"],
): EditorState => ({
  ...state,
  secrets: { ...state.secrets, [family]: change(state.secrets[family]) },
});

describe("tabs from the query", () => {
  it.each([
    ["vision", "text"],
    ["targets", "launch"],
    ["x", "text"],
    [null, "text"],
    ["icon_image", "icon_image"],
    ["system", "system"],
  ])("tab=%s opens %s", (query, tab) => expect(tabFromQuery(query)).toBe(tab));
});

describe("the draft", () => {
  it("copies the active presets and forces the image size to one of the three", () => {
    const state = editorFromSnapshot(snapshot());
    expect(state.draft.icon_image.image_size).toBe("1024x1024");
    expect(state.draft.icon_image).not.toHaveProperty("text_model");
    expect(state.concurrency).toEqual({ analysis: "2", image: "1" });
    expect(state.draft.bg_removal).toMatchObject({ mode: "preset", preset_id: "bria-rmbg-2.0" });
  });
});

describe("secret fields", () => {
  it("never sends the mask: focus empties an untouched stored key, and what is typed replaces it", () => {
    const stored = editorFromSnapshot(snapshot()).secrets.text;
    expect(stored).toEqual({ action: "keep", value: SECRET_MASK, visible: false });
    expect(secretPayload(stored)).toEqual({ action: "keep" });

    const focused = focusSecret(stored);
    expect(focused.value).toBe("");
    const typed = editSecret(focused, "sk-new ");
    expect(secretPayload(typed)).toEqual({ action: "replace", value: "sk-new" });
    // Typing at the end of a field that still shows the mask keeps only the typed text.
    expect(secretPayload(editSecret(stored, `${SECRET_MASK}abc`))).toEqual({ action: "replace", value: "abc" });
    // Even a field that somehow still holds the mask sends "keep".
    expect(secretPayload({ action: "replace", value: SECRET_MASK, visible: false })).toEqual({ action: "keep" });

    // Deleting what was typed goes back to keep; leaving the field shows the mask again.
    const erased = editSecret(typed, "");
    expect(erased.action).toBe("keep");
    expect(blurSecret(erased, "stored").value).toBe(SECRET_MASK);
    expect(blurSecret(erased, "empty").value).toBe("");
  });

  it("clears and undoes", () => {
    const stored = editorFromSnapshot(snapshot()).secrets.text;
    expect(canClearSecret(stored, "stored")).toBe(true);
    expect(canClearSecret(stored, "empty")).toBe(false);
    const cleared = clearSecret(stored);
    expect(secretPayload(cleared)).toEqual({ action: "clear" });
    expect(secretHint(cleared, "stored")).toBe("已标记为移除，保存当前修改后生效。");
    expect(canClearSecret(cleared, "stored")).toBe(false);
    expect(secretPayload(undoSecret("stored"))).toEqual({ action: "keep" });
  });

  it("shows an unreadable key as such, without the mask, and lets it be cleared or replaced", () => {
    const unreadable = editorFromSnapshot(snapshot()).secrets.icon_image;
    expect(unreadable.value).toBe("");
    expect(secretHint(unreadable, "unreadable")).toContain("无法读取");
    expect(canClearSecret(unreadable, "unreadable")).toBe(true);
    expect(secretPayload(editSecret(unreadable, "k2"))).toEqual({ action: "replace", value: "k2" });
  });

  it.each([
    [{ action: "replace", value: "k", visible: false }, "stored", "新密钥已输入，保存当前修改后生效。"],
    [{ action: "keep", value: SECRET_MASK, visible: false }, "stored", "密钥已在本地安全存储。"],
    [{ action: "keep", value: "", visible: false }, "empty", "当前还没有保存密钥。"],
  ] as const)("hint for %o with %s", (field, state, hint) => expect(secretHint({ ...field }, state)).toBe(hint));
});

describe("unsaved changes", () => {
  it("ignores focus, blur and visibility, and names the tab of each edit", () => {
    const snap = snapshot();
    const initial = editorFromSnapshot(snap);
    const baseline = serializeEditor(initial);
    const touched = withSecret(initial, "text", (field) => ({ ...focusSecret(field), visible: true }));
    expect(serializeEditor(touched)).toBe(baseline);
    expect(changedTabs(initial, touched)).toEqual([]);

    const g = (values: Partial<EditorState["draft"]["global_config"]>): EditorState => ({
      ...initial,
      draft: { ...initial.draft, global_config: { ...initial.draft.global_config, ...values } },
    });
    const cases: [EditorState, string[]][] = [
      [withSecret(initial, "vision", (field) => editSecret(field, "v")), ["text"]],
      [g({ IMAGE_ANALYSIS_SOURCE_MODE: "separate" }), ["text"]],
      [{ ...initial, concurrency: { ...initial.concurrency, image: "3" } }, ["icon_image"]],
      [withSecret(initial, "bg_removal", (field) => editSecret(field, "hf")), ["bg_removal"]],
      [g({ LAUNCH_DEFAULT_NOTE: "x", DEBUG_MODE: true }), ["launch", "system"]],
    ];
    for (const [state, tabs] of cases) {
      expect(changedTabs(initial, state)).toEqual(tabs);
      expect(serializeEditor(state)).not.toBe(baseline);
    }
  });
});

describe("concurrency inputs", () => {
  it.each([
    ["9", 2, 6],
    ["0", 2, 1],
    ["", 3, 3],
    ["  ", undefined, 1],
    ["4", 2, 4],
    ["x", 9, 6],
  ] as const)("%j with limit %s gives %i", (input, current, expected) =>
    expect(concurrencyValue(input, current)).toBe(expected),
  );
});

describe("request bodies", () => {
  it("saves an untouched stored key as keep, with no value, and the icon limits clamped", () => {
    const snap = snapshot();
    const state = { ...editorFromSnapshot(snap), concurrency: { analysis: "9", image: "" } };
    const body = saveBody(state, snap);
    expect(body.families?.text).toEqual({
      preset: { OPENAI_BASE_URL: "http://127.0.0.1:1/v1", OPENAI_MODEL: "m" },
      secret: { action: "keep" },
    });
    expect(body.families?.icon_image?.preset).toMatchObject({
      image_size: "1024x1024",
      analysis_concurrency_limit: 6,
      image_concurrency_limit: 1,
    });
    expect(body.families?.bg_removal).toMatchObject({
      mode: "preset",
      preset: { preset_id: "bria-rmbg-2.0" },
      secret: { action: "keep" },
    });
    expect(body.global_config).toEqual(snap.global_config);
  });

  it("sends the vision preset only in separate mode or when one is active", () => {
    const snap = snapshot();
    const shared = saveBody(editorFromSnapshot(snap), snap).families?.vision;
    expect(shared).toEqual({ enabled: false, mode: "shared_text" });
    const separate = editorFromSnapshot(snap);
    separate.draft.global_config.IMAGE_ANALYSIS_SOURCE_MODE = "separate";
    expect(saveBody(separate, snap).families?.vision).toMatchObject({
      mode: "separate",
      preset: { IMAGE_ANALYSIS_NAME: "默认图片模型" },
      secret: { action: "keep" },
    });
  });

  it("tests vision in shared mode with the text model's fields and secret", () => {
    const state = withSecret(editorFromSnapshot(snapshot()), "text", (field) => editSecret(field, "sk-t"));
    expect(testBody(state, "vision")).toEqual({
      family: "vision",
      mode: "shared_text",
      preset: { OPENAI_BASE_URL: "http://127.0.0.1:1/v1", OPENAI_MODEL: "m" },
      secret: { action: "replace", value: "sk-t" },
    });
  });

  it("lists icon models with only the endpoint and model", () => {
    expect(modelListBody(editorFromSnapshot(snapshot()), "icon_image")).toEqual({
      family: "icon_image",
      preset: { image_model: { base_url: "http://img/v1", model: "gpt-image-1" } },
      secret: { action: "keep" },
    });
  });

  it("creates a preset from the draft with a trimmed name", () => {
    expect(presetCreateBody(editorFromSnapshot(snapshot()), "vision", "  视觉 ")).toEqual({
      name: "视觉",
      copy_from_active: true,
      preset: { IMAGE_ANALYSIS_BASE_URL: "", IMAGE_ANALYSIS_MODEL: "" },
      secret: { action: "keep" },
    });
  });

  it("builds the background-removal command's config from the draft; the token only when typed or removed", () => {
    const snap = snapshot();
    const base = editorFromSnapshot(snap);
    const runtime = { model_id: "rt/model", api_type: "rt_type", payload_template: "{rt}", api_token: "hf-stored" };
    const bgWith = (change: Partial<EditorState["draft"]["bg_removal"]>): EditorState => ({
      ...base,
      draft: { ...base.draft, bg_removal: { ...base.draft.bg_removal, ...change } },
    });
    const picked = bgWith({ preset_id: "kenjiedec/rembg" });
    const unknown = bgWith({ preset_id: "gone" });
    const custom = bgWith({ mode: "custom" });
    const cases: [EditorState, Record<string, unknown> | null, boolean, object][] = [
      [picked, null, false, { modelId: "KenjieDec/RemBG", apiType: "gradio_space", payloadTemplate: '{"x":1}' }],
      [unknown, runtime, true, { modelId: "rt/model", apiType: "rt_type", payloadTemplate: "{rt}" }],
      [unknown, null, true, { modelId: "", apiType: "gradio_space", payloadTemplate: "" }],
      [
        withSecret(custom, "bg_removal", (field) => editSecret(field, " hf-new ")),
        null,
        false,
        { modelId: "me/space", apiType: "gradio_space", payloadTemplate: '{"c":1}', apiToken: "hf-new" },
      ],
      [
        withSecret(custom, "bg_removal", clearSecret),
        null,
        false,
        { modelId: "me/space", apiType: "gradio_space", payloadTemplate: '{"c":1}', apiToken: null },
      ],
    ];
    for (const [state, answer, needsRuntime, expected] of cases) {
      expect(bgRemovalNeedsRuntime(state, snap)).toBe(needsRuntime);
      expect(bgRemovalTestConfig(state, snap, answer)).toEqual(expected);
    }
  });
});

describe("test results and model lists", () => {
  it.each([
    [{ code: "network_blocked", message: "" }, "这次请求更像是被本机网络层拦截了"],
    [{ code: "401", message: "认证失败，请检查 API 密钥是否正确。" }, "密钥或访问权限可能不正确"],
    [{ code: "timeout", message: "" }, "远端服务响应超时"],
    [{ code: "http_error", message: "504 Gateway" }, "远端服务响应超时"],
    [{ code: "404", message: "" }, "模型名称可能不可用"],
    [{ code: "network", message: "无法连接到模型服务，请检查 Base URL 和网络。" }, "本地或远端服务不可达"],
    [{ code: "request_failed", message: "Failed to fetch" }, "本地或远端服务不可达"],
    [{ code: "odd", message: "??" }, "请求没有成功完成"],
  ])("hint for %o", (result, hint) => expect(failureHint({ status: "error", ...result })).toContain(hint));

  it("shows 40 models as 10 chips and +30", () => {
    const ids = Array.from({ length: 40 }, (_, i) => `model-${i}`);
    expect(modelChips(ids)).toEqual({ shown: ids.slice(0, 10), more: 30 });
    expect(modelChips(["a"])).toEqual({ shown: ["a"], more: 0 });
  });
});

describe("the review folder that follows the new root", () => {
  it.each([
    ["", "新目录生成位置/Review"],
    ["D:/archive/sorted/", "D:/archive/sorted/Review"],
    ["D:\\archive\\", "D:\\archive/Review"],
    ["/home/me/out", "/home/me/out/Review"],
  ])("%j gives %j", (root, expected) => expect(followedReviewRoot(root)).toBe(expected));
});
