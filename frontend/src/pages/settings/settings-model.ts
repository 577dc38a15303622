// The settings page's state without React: the draft built from a snapshot,
// the secret fields, the baseline and the per-tab comparison, and every body
// the page sends. Pure functions; SettingsController holds the state.

import { withoutOneTrailingSeparator } from "../../lib/path-text";
import type {
  BackgroundRemovalCustom,
  GlobalSettings,
  IconImagePreset,
  PresetCreateRequest,
  SecretAction,
  SecretState,
  SettingsProbeRequest,
  SettingsSnapshot,
  SettingsUpdate,
  TextPreset,
  VisionPreset,
} from "../../lib/api-types";

export type TabId = "text" | "launch" | "icon_image" | "bg_removal" | "system";
export type SecretFamily = "text" | "vision" | "icon_image" | "bg_removal";
export type PresetFamily = "text" | "vision" | "icon_image";
export type ImageSourceMode = "shared_text" | "separate";

export const TABS: { id: TabId; label: string; description: string }[] = [
  { id: "text", label: "整理模型配置", description: "配置文本分析与图片理解模型" },
  { id: "launch", label: "任务默认策略", description: "配置新建任务时的默认分类与放置规则" },
  { id: "icon_image", label: "图标生图配置", description: "配置图标工坊的 AI 生图模型与参数" },
  { id: "bg_removal", label: "透明抠图配置", description: "配置图标背景去除服务与端点" },
  { id: "system", label: "关于与运行日志", description: "项目版本、检查更新与系统日志" },
];

export const tabLabel = (id: TabId) => TABS.find((tab) => tab.id === id)?.label ?? id;

/** The tab a query value or a link opens: vision lives on the text tab, targets on the launch tab. */
export function tabFromQuery(value: string | null | undefined): TabId {
  if (value === "vision") return "text";
  if (value === "targets") return "launch";
  return TABS.some((tab) => tab.id === value) ? (value as TabId) : "text";
}

export interface Capability {
  label: string;
  description: string;
  configured: boolean;
  optional: boolean;
  tab: TabId;
}

export function capabilities(status: SettingsSnapshot["status"] | undefined): Capability[] {
  return [
    {
      label: "文本分析",
      description: "整理规划必需",
      configured: Boolean(status?.text_configured),
      optional: false,
      tab: "text",
    },
    {
      label: "图片理解",
      description: "图片/截图增强",
      configured: Boolean(status?.vision_configured),
      optional: true,
      tab: "text",
    },
    {
      label: "图标生成",
      description: "图标工坊需要",
      configured: Boolean(status?.icon_image_configured),
      optional: true,
      tab: "icon_image",
    },
    {
      label: "背景处理",
      description: "透明图标增强",
      configured: Boolean(status?.bg_removal_configured),
      optional: true,
      tab: "bg_removal",
    },
  ];
}

// ---- draft -------------------------------------------------------------------

export const IMAGE_SIZES = ["1024x1024", "512x512", "256x256"] as const;
export const forceImageSize = (size: unknown): string =>
  typeof size === "string" && (IMAGE_SIZES as readonly string[]).includes(size) ? size : "1024x1024";

export interface BackgroundRemovalDraft {
  mode: "preset" | "custom";
  preset_id: string | null;
  custom: BackgroundRemovalCustom;
}

export interface SettingsDraft {
  global_config: GlobalSettings;
  text: TextPreset;
  vision: VisionPreset;
  icon_image: IconImagePreset;
  bg_removal: BackgroundRemovalDraft;
}

const copy = <T>(value: T): T => (value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T));

const EMPTY_TEXT: TextPreset = {
  id: "",
  name: "",
  OPENAI_BASE_URL: "",
  OPENAI_MODEL: "",
  OPENAI_API_KEY: "",
  secret_state: "empty",
};
const EMPTY_VISION: VisionPreset = {
  id: "",
  name: "",
  IMAGE_ANALYSIS_NAME: "",
  IMAGE_ANALYSIS_BASE_URL: "",
  IMAGE_ANALYSIS_MODEL: "",
  IMAGE_ANALYSIS_API_KEY: "",
  secret_state: "empty",
};
const EMPTY_ICON: IconImagePreset = {
  id: "",
  name: "",
  image_model: { base_url: "", model: "", api_key: "", secret_state: "empty" },
  image_size: "1024x1024",
  analysis_concurrency_limit: 1,
  image_concurrency_limit: 1,
  save_mode: "centralized",
};
const EMPTY_CUSTOM: BackgroundRemovalCustom = {
  name: "",
  model_id: "",
  api_type: "",
  payload_template: "",
  hf_api_token: "",
  secret_state: "empty",
};

export function buildDraft(snapshot: SettingsSnapshot): SettingsDraft {
  const f = snapshot.families;
  const icon = { ...EMPTY_ICON, ...copy(f.icon_image?.active_preset) } as IconImagePreset & { text_model?: unknown };
  delete icon.text_model;
  icon.image_model = { ...EMPTY_ICON.image_model, ...icon.image_model };
  icon.image_size = forceImageSize(icon.image_size);
  return {
    global_config: copy(snapshot.global_config),
    text: { ...EMPTY_TEXT, ...copy(f.text?.active_preset) },
    vision: { ...EMPTY_VISION, ...copy(f.vision?.active_preset) },
    icon_image: icon,
    bg_removal: {
      mode: f.bg_removal?.mode === "custom" ? "custom" : "preset",
      preset_id: f.bg_removal?.preset_id ?? null,
      custom: { ...EMPTY_CUSTOM, ...copy(f.bg_removal?.custom) },
    },
  };
}

export const imageSourceMode = (config: Partial<GlobalSettings>): ImageSourceMode =>
  config.IMAGE_ANALYSIS_SOURCE_MODE === "separate" ? "separate" : "shared_text";

// ---- secrets -----------------------------------------------------------------

export const SECRET_MASK = "********";

export interface SecretField {
  action: "keep" | "replace" | "clear";
  value: string;
  visible: boolean;
}

export const SECRET_LABELS: Record<SecretFamily, string> = {
  text: "接口密钥",
  vision: "图片理解密钥",
  icon_image: "生图接口密钥",
  bg_removal: "Hugging Face Token（可选）",
};

/** "stored", "empty" or "unreadable" (a stored secret this machine cannot open). */
export function secretStateOf(snapshot: SettingsSnapshot, family: SecretFamily): SecretState {
  const f = snapshot.families;
  switch (family) {
    case "text":
      return f.text?.active_preset?.secret_state ?? "empty";
    case "vision":
      return f.vision?.active_preset?.secret_state ?? "empty";
    case "icon_image":
      return f.icon_image?.active_preset?.image_model?.secret_state ?? "empty";
    case "bg_removal":
      return f.bg_removal?.custom?.secret_state ?? f.bg_removal?.active_preset?.secret_state ?? "empty";
  }
}

function snapshotSecretValue(snapshot: SettingsSnapshot, family: SecretFamily): string {
  const f = snapshot.families;
  const value =
    family === "text"
      ? f.text?.active_preset?.OPENAI_API_KEY
      : family === "vision"
        ? f.vision?.active_preset?.IMAGE_ANALYSIS_API_KEY
        : family === "icon_image"
          ? f.icon_image?.active_preset?.image_model?.api_key
          : f.bg_removal?.custom?.hf_api_token;
  return typeof value === "string" ? value : "";
}

export function secretFieldFromSnapshot(snapshot: SettingsSnapshot, family: SecretFamily): SecretField {
  const own = snapshotSecretValue(snapshot, family);
  // An unreadable secret shows no mask: there is nothing usable behind it.
  const value = own.trim() ? own : secretStateOf(snapshot, family) === "stored" ? SECRET_MASK : "";
  return { action: "keep", value, visible: false };
}

/** Focusing an untouched stored secret empties the field, so typing never extends the mask. */
export function focusSecret(field: SecretField): SecretField {
  return field.action === "keep" && field.value === SECRET_MASK ? { ...field, value: "" } : field;
}

/** Leaving an untouched, empty field shows the mask again when a secret is stored. */
export function blurSecret(field: SecretField, state: SecretState): SecretField {
  return field.action === "keep" && field.value === "" && state === "stored" ? { ...field, value: SECRET_MASK } : field;
}

/** Whatever the user typed is the new value; a blank text means "keep" again. */
export function editSecret(field: SecretField, typed: string): SecretField {
  // Typing into a field that still shows the mask (focus did not clear it) keeps only what was typed.
  const text =
    field.action === "keep" && field.value === SECRET_MASK && typed.startsWith(SECRET_MASK)
      ? typed.slice(SECRET_MASK.length)
      : typed;
  return text.trim() ? { ...field, action: "replace", value: text } : { ...field, action: "keep", value: "" };
}

export function undoSecret(state: SecretState): SecretField {
  return { action: "keep", value: state === "stored" ? SECRET_MASK : "", visible: false };
}

export const canClearSecret = (field: SecretField, state: SecretState) =>
  field.action === "keep" && (state === "stored" || state === "unreadable");

export const clearSecret = (field: SecretField): SecretField => ({ ...field, action: "clear", value: "" });

/** What the service gets: a typed replacement, a removal, or "keep" (never the mask). */
export function secretPayload(field: SecretField): SecretAction {
  const value = field.value.trim();
  if (field.action === "replace" && value && field.value !== SECRET_MASK) return { action: "replace", value };
  if (field.action === "clear") return { action: "clear" };
  return { action: "keep" };
}

export function secretHint(field: SecretField, state: SecretState): string {
  if (field.action === "replace" && field.value.trim()) return "新密钥已输入，保存当前修改后生效。";
  if (field.action === "clear") return "已标记为移除，保存当前修改后生效。";
  if (state === "stored") return "密钥已在本地安全存储。";
  if (state === "unreadable") return "已保存的密钥在本机无法读取，请输入新密钥替换，或清空后重新填写。";
  return "当前还没有保存密钥。";
}

export const secretPlaceholder = (state: SecretState) =>
  state === "stored" || state === "unreadable" ? "输入新密钥以替换当前值" : "输入要保存的新密钥";

// ---- editor state, baseline and changes ---------------------------------------

export interface EditorState {
  draft: SettingsDraft;
  secrets: Record<SecretFamily, SecretField>;
  concurrency: { analysis: string; image: string };
}

export function editorFromSnapshot(snapshot: SettingsSnapshot): EditorState {
  const draft = buildDraft(snapshot);
  return {
    draft,
    secrets: {
      text: secretFieldFromSnapshot(snapshot, "text"),
      vision: secretFieldFromSnapshot(snapshot, "vision"),
      icon_image: secretFieldFromSnapshot(snapshot, "icon_image"),
      bg_removal: secretFieldFromSnapshot(snapshot, "bg_removal"),
    },
    concurrency: {
      analysis: String(draft.icon_image.analysis_concurrency_limit ?? ""),
      image: String(draft.icon_image.image_concurrency_limit ?? ""),
    },
  };
}

// Focus, blur and visibility change nothing that is saved.
const comparableSecret = (field: SecretField) => ({
  action: field.action,
  value: field.action === "keep" ? "" : field.value,
});

export function serializeEditor(state: EditorState): string {
  const secrets = Object.fromEntries(Object.entries(state.secrets).map(([k, v]) => [k, comparableSecret(v)]));
  return JSON.stringify({ draft: state.draft, secrets, concurrency: state.concurrency });
}

export const LAUNCH_KEYS = [
  "LAUNCH_DEFAULT_TEMPLATE_ID",
  "LAUNCH_DEFAULT_ORGANIZE_METHOD",
  "LAUNCH_DEFAULT_LANGUAGE",
  "LAUNCH_DEFAULT_DENSITY",
  "LAUNCH_DEFAULT_PREFIX_STYLE",
  "LAUNCH_DEFAULT_CAUTION_LEVEL",
  "LAUNCH_DEFAULT_NOTE",
  "LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT",
  "LAUNCH_DEFAULT_REVIEW_ROOT",
  "LAUNCH_REVIEW_FOLLOWS_NEW_ROOT",
  "LAUNCH_SKIP_STRATEGY_PROMPT",
  "LAUNCH_DEFAULT_TARGET_PROFILE_ID",
] as const satisfies readonly (keyof GlobalSettings)[];

function tabPart(state: EditorState, tab: TabId): unknown {
  const { draft, secrets, concurrency } = state;
  const g = draft.global_config;
  switch (tab) {
    case "text":
      return [
        draft.text,
        Boolean(g.IMAGE_ANALYSIS_ENABLED),
        imageSourceMode(g),
        draft.vision,
        comparableSecret(secrets.text),
        comparableSecret(secrets.vision),
      ];
    case "icon_image":
      return [draft.icon_image, concurrency, comparableSecret(secrets.icon_image)];
    case "bg_removal":
      return [draft.bg_removal, comparableSecret(secrets.bg_removal)];
    case "launch":
      return LAUNCH_KEYS.map((key) => g[key] ?? null);
    case "system":
      return Boolean(g.DEBUG_MODE);
  }
}

/** The tabs whose part of the state differs from the snapshot's. */
export function changedTabs(initial: EditorState, current: EditorState): TabId[] {
  return TABS.map((tab) => tab.id).filter(
    (id) => JSON.stringify(tabPart(initial, id)) !== JSON.stringify(tabPart(current, id)),
  );
}

// ---- concurrency -------------------------------------------------------------

const clamp16 = (n: number) => Math.min(6, Math.max(1, n));

/** The limit an input stands for: digits give their value (0 counts as 1), anything else the current limit; always 1..6. */
export function concurrencyValue(input: string, current: number | null | undefined): number {
  const fallback = clamp16(Number.isFinite(current) && current ? Math.trunc(current as number) : 1);
  const text = input.trim();
  if (!text) return fallback;
  const number = Number(text);
  if (!Number.isFinite(number)) return fallback;
  return clamp16(Math.trunc(number) || 1);
}

export const digitsOnly = (text: string) => text.replace(/\D+/g, "");

// ---- bodies ------------------------------------------------------------------

function iconPresetBody(state: EditorState) {
  const icon = state.draft.icon_image;
  return {
    image_model: { base_url: icon.image_model.base_url, model: icon.image_model.model },
    image_size: forceImageSize(icon.image_size),
    analysis_concurrency_limit: concurrencyValue(state.concurrency.analysis, icon.analysis_concurrency_limit),
    image_concurrency_limit: concurrencyValue(state.concurrency.image, icon.image_concurrency_limit),
    save_mode: icon.save_mode,
  };
}

const textPresetBody = (state: EditorState) => ({
  OPENAI_BASE_URL: state.draft.text.OPENAI_BASE_URL,
  OPENAI_MODEL: state.draft.text.OPENAI_MODEL,
});

const visionPresetBody = (state: EditorState) => ({
  IMAGE_ANALYSIS_NAME: state.draft.vision.IMAGE_ANALYSIS_NAME,
  IMAGE_ANALYSIS_BASE_URL: state.draft.vision.IMAGE_ANALYSIS_BASE_URL,
  IMAGE_ANALYSIS_MODEL: state.draft.vision.IMAGE_ANALYSIS_MODEL,
});

/** PATCH /api/settings. */
export function saveBody(state: EditorState, snapshot: SettingsSnapshot): SettingsUpdate {
  const { draft, secrets } = state;
  const mode = imageSourceMode(draft.global_config);
  const bg = draft.bg_removal;
  const vision: NonNullable<SettingsUpdate["families"]>["vision"] = {
    enabled: Boolean(draft.global_config.IMAGE_ANALYSIS_ENABLED),
    mode,
  };
  if (mode === "separate" || snapshot.families.vision?.active_preset_id) {
    vision.preset = visionPresetBody(state);
    vision.secret = secretPayload(secrets.vision);
  }
  return {
    global_config: draft.global_config,
    families: {
      bg_removal: {
        mode: bg.mode,
        preset: bg.preset_id ? { preset_id: bg.preset_id } : {},
        custom: {
          name: bg.custom.name,
          model_id: bg.custom.model_id,
          api_type: bg.custom.api_type,
          payload_template: bg.custom.payload_template,
        },
        secret: secretPayload(secrets.bg_removal),
      } as NonNullable<SettingsUpdate["families"]>["bg_removal"] & { mode: string },
      text: { preset: textPresetBody(state), secret: secretPayload(secrets.text) },
      vision,
      icon_image: { preset: iconPresetBody(state), secret: secretPayload(secrets.icon_image) },
    },
  };
}

export const PRESET_TEXTS: Record<PresetFamily, { title: string; defaultName: string; selector: string }> = {
  text: { title: "新建文本预设", defaultName: "新的文本预设", selector: "文本预设" },
  vision: { title: "新建图片理解预设", defaultName: "新的图片理解预设", selector: "图片理解预设" },
  icon_image: { title: "新建图标生图预设", defaultName: "新的图标生图预设", selector: "图标生图预设" },
};

/** POST /api/settings/presets/{family}: a new active preset from the current draft. */
export function presetCreateBody(state: EditorState, family: PresetFamily, name: string): PresetCreateRequest {
  const preset =
    family === "text"
      ? textPresetBody(state)
      : family === "vision"
        ? {
            IMAGE_ANALYSIS_BASE_URL: state.draft.vision.IMAGE_ANALYSIS_BASE_URL,
            IMAGE_ANALYSIS_MODEL: state.draft.vision.IMAGE_ANALYSIS_MODEL,
          }
        : iconPresetBody(state);
  return { name: name.trim(), copy_from_active: true, preset, secret: secretPayload(state.secrets[family]) };
}

export type ProbeFamily = "text" | "vision" | "icon_image";

/** POST /api/settings/test: the draft's values, before they are saved. */
export function testBody(state: EditorState, family: ProbeFamily): SettingsProbeRequest {
  if (family === "text") return { family, preset: textPresetBody(state), secret: secretPayload(state.secrets.text) };
  if (family === "vision") {
    const mode = imageSourceMode(state.draft.global_config);
    return mode === "shared_text"
      ? { family, mode, preset: textPresetBody(state), secret: secretPayload(state.secrets.text) }
      : { family, mode, preset: visionPresetBody(state), secret: secretPayload(state.secrets.vision) };
  }
  return { family, preset: iconPresetBody(state), secret: secretPayload(state.secrets.icon_image) };
}

/** POST /api/settings/models: as the test, but the icon family sends only its endpoint and model. */
export function modelListBody(state: EditorState, family: ProbeFamily): SettingsProbeRequest {
  if (family !== "icon_image") return testBody(state, family);
  const model = state.draft.icon_image.image_model;
  return {
    family,
    preset: { image_model: { base_url: model.base_url, model: model.model } },
    secret: secretPayload(state.secrets.icon_image),
  };
}

// ---- results -----------------------------------------------------------------

export interface ProbeResult {
  status: string;
  code?: string;
  message?: string;
  details?: { expected?: string; actual?: string; [key: string]: unknown };
}

const HINT_RULES: [string[], string][] = [
  [
    ["timeout", "timed out", "504", "gateway"],
    "远端服务响应超时或代理网关过慢，可以稍后重试，或换一个更稳定的接口地址。",
  ],
  [
    ["401", "403", "unauthorized", "unauthorised", "forbidden", "api key", "apikey", "密钥", "key"],
    "密钥或访问权限可能不正确，请检查 API Key、账号额度和接口权限。",
  ],
  [["model", "模型", "not found", "404"], "模型名称可能不可用，或当前账号没有该模型的调用权限。"],
  [
    ["network", "fetch", "connect", "econn", "dns", "refused", "unreachable", "不可达", "连接"],
    "本地或远端服务不可达，请检查接口地址、网络代理和后端服务状态。",
  ],
];

const [TIMEOUT_HINT, KEY_HINT, MODEL_HINT, NETWORK_HINT] = HINT_RULES.map(([, hint]) => hint);
const CODE_HINTS: Record<string, string> = {
  timeout: TIMEOUT_HINT,
  "401": KEY_HINT,
  "403": KEY_HINT,
  "404": MODEL_HINT,
  model_not_found: MODEL_HINT,
  network: NETWORK_HINT,
};

/** What a failed test suggests checking, from its code and message. */
export function failureHint(result: ProbeResult): string {
  if (result.code === "network_blocked")
    return "这次请求更像是被本机网络层拦截了。请优先检查 Windows 防火墙、安全软件、代理、TUN 或分流规则，而不只是模型配置本身。";
  if (result.code === "vision_image_format_rejected")
    return "接口已经返回响应，但当前服务商可能不接受这次测试使用的图片传入格式。通常需要改供应商兼容适配，而不是单纯重填模型名称。";
  // The service's own codes decide first: its messages name the "模型服务"
  // even when the network failed, which the text rules would read as a model fault.
  const byCode = CODE_HINTS[(result.code ?? "").toLowerCase()];
  if (byCode) return byCode;
  const text = `${result.code ?? ""} ${result.message ?? ""}`.toLowerCase();
  for (const [needles, hint] of HINT_RULES) if (needles.some((needle) => text.includes(needle))) return hint;
  return "请求没有成功完成，请根据错误信息检查当前配置。";
}

export const CHIP_LIMIT = 10;

/** The chips a model list shows and how many others there are. */
export function modelChips(ids: string[]): { shown: string[]; more: number } {
  return { shown: ids.slice(0, CHIP_LIMIT), more: Math.max(0, ids.length - CHIP_LIMIT) };
}

/** "OpenAI 兼容服务 · 聊天补全接口" and the like. */
export function connectionSummary(provider: unknown, apiFormat: unknown, imageGeneration: boolean): string {
  const providerText =
    typeof provider === "string" && provider && provider !== "openai_compatible" ? provider : "OpenAI 兼容服务";
  const formatText = imageGeneration
    ? "图像生成接口"
    : typeof apiFormat === "string" && apiFormat && apiFormat !== "openai_chat_completions"
      ? apiFormat
      : "聊天补全接口";
  return `${providerText} · ${formatText}`;
}

// ---- launch tab --------------------------------------------------------------

/** The review folder that follows the new root: the root with one trailing separator removed, plus "/Review". */
export function followedReviewRoot(newRoot: string | null | undefined): string {
  const root = withoutOneTrailingSeparator(newRoot ?? "");
  return newRoot ? `${root}/Review` : "新目录生成位置/Review";
}

export const NOTE_LIMIT = 200;

// ---- background removal test ----------------------------------------------------

export interface BackgroundRemovalTestConfig {
  modelId: string;
  apiType: string;
  payloadTemplate: string;
  apiToken?: string | null;
}

const str = (value: unknown) => (typeof value === "string" ? value : "");

/** The built-in service the draft names, if the snapshot still lists it. */
export function chosenBuiltin(state: EditorState, snapshot: SettingsSnapshot) {
  const bg = state.draft.bg_removal;
  return (snapshot.families.bg_removal?.builtin_presets ?? []).find((preset) => preset.id === bg.preset_id) ?? null;
}

/** Whether the command's service fields have to come from the stored runtime settings. */
export const bgRemovalNeedsRuntime = (state: EditorState, snapshot: SettingsSnapshot) =>
  state.draft.bg_removal.mode !== "custom" && chosenBuiltin(state, snapshot) === null;

/**
 * The host command's config: the draft's service, the typed token, or null
 * when the token is marked for removal. Left out, the host reads the stored
 * token itself, so the page never carries it.
 */
export function bgRemovalTestConfig(
  state: EditorState,
  snapshot: SettingsSnapshot,
  runtime: Record<string, unknown> | null,
): BackgroundRemovalTestConfig {
  const bg = state.draft.bg_removal;
  const service: { model_id: unknown; api_type: unknown; payload_template: unknown } =
    bg.mode === "custom"
      ? bg.custom
      : (chosenBuiltin(state, snapshot) ??
        (runtime
          ? { model_id: runtime.model_id, api_type: runtime.api_type, payload_template: runtime.payload_template }
          : { model_id: "", api_type: "gradio_space", payload_template: "" }));
  const config: BackgroundRemovalTestConfig = {
    modelId: str(service.model_id),
    apiType: str(service.api_type),
    payloadTemplate: str(service.payload_template),
  };
  const secret = secretPayload(state.secrets.bg_removal);
  if (secret.action === "replace" && secret.value) config.apiToken = secret.value;
  if (secret.action === "clear") config.apiToken = null;
  return config;
}
