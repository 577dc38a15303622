// The three model tabs: text with image understanding, icon image
// generation, and background removal.

import { useState } from "react";
import { Lightbulb } from "lucide-react";
import { isDesktopApp } from "../../lib/host-commands";
import {
  ChoiceCard,
  ConnectionSummaryLine,
  Field,
  ModelIdField,
  PresetSelector,
  SecretInput,
  Section,
  TestPanel,
  TextInput,
} from "./controls";
import type { TabProps } from "./page-context";
import {
  concurrencyValue,
  digitsOnly,
  imageSourceMode,
  IMAGE_SIZES,
  PRESET_TEXTS,
  SECRET_LABELS,
  secretStateOf,
  type EditorState,
} from "./settings-model";

function Guide({ title, points }: { title: string; points: string[] }) {
  return (
    <div className="settings-guide">
      <strong>
        <Lightbulb size={15} aria-hidden />
        {title}
      </strong>
      <ol>
        {points.map((point) => (
          <li key={point}>{point}</li>
        ))}
      </ol>
    </div>
  );
}

type Draft = EditorState["draft"];

function useDraftSetter<K extends "text" | "vision">(props: TabProps, family: K) {
  return <F extends keyof Draft[K]>(field: F, value: Draft[K][F]) =>
    props.update((state) => ({
      ...state,
      draft: { ...state.draft, [family]: { ...state.draft[family], [field]: value } },
    }));
}

function SecretFor({ props, family }: { props: TabProps; family: "text" | "vision" | "icon_image" | "bg_removal" }) {
  return (
    <SecretInput
      label={SECRET_LABELS[family]}
      field={props.editor.secrets[family]}
      state={secretStateOf(props.snapshot, family)}
      onChange={(field) => props.setSecret(family, field)}
    />
  );
}

export function TextTab(props: TabProps) {
  const { snapshot, editor } = props;
  const text = editor.draft.text;
  const vision = editor.draft.vision;
  const setText = useDraftSetter(props, "text");
  const setVision = useDraftSetter(props, "vision");
  const global = editor.draft.global_config;
  const mode = imageSourceMode(global);
  const families = snapshot.families;
  return (
    <div className="settings-tab" data-tab="text">
      <Section title="文本模型与图片理解" description="配置文本分析模型与可选的图片理解模型。">
        <Guide
          title="快速配置指南"
          points={[
            "整理功能需要填写接口地址、模型 ID 和接口密钥。",
            "图片理解默认复用文本模型，也可以单独配置一个支持图片输入的模型。",
            "保存前可以先测试文本连接；不同服务可以保存为多个预设随时切换。",
          ]}
        />
        <PresetSelector
          label={PRESET_TEXTS.text.selector}
          presets={families.text?.presets ?? []}
          activeId={families.text?.active_preset_id ?? ""}
          firstUseHint="首次使用请直接在下方填写配置，首次保存时会自动创建可编辑预设。"
          onSwitch={(preset) => props.presets.switchTo("text", preset)}
          onCreate={() => props.presets.create("text")}
          onDelete={(preset) => props.presets.remove("text", preset)}
        />
        <div className="settings-grid">
          <ModelIdField
            label="模型 ID"
            value={text.OPENAI_MODEL}
            placeholder="gpt-5.4"
            onChange={(value) => setText("OPENAI_MODEL", value)}
            loading={props.models.loading("text")}
            list={props.models.list("text")}
            onFetch={() => props.models.fetch("text")}
          />
          <Field label="接口地址" hint="填写 OpenAI 兼容地址，通常以 /v1 结尾。">
            <TextInput
              label="接口地址"
              value={text.OPENAI_BASE_URL}
              placeholder="https://api.example.com/v1"
              onChange={(value) => setText("OPENAI_BASE_URL", value)}
            />
          </Field>
        </div>
        <SecretFor props={props} family="text" />
        <ConnectionSummaryLine
          provider={(text as { provider?: unknown }).provider}
          apiFormat={(text as { api_format?: unknown }).api_format}
        />
        <TestPanel
          texts={{ title: "文本连接测试", description: "验证当前配置的连通性与可用性。", button: "测试文本连接" }}
          running={props.tests.running("text")}
          result={props.tests.result("text")}
          onRun={() => props.tests.run("text")}
        />
      </Section>

      <Section
        title="图片理解能力"
        description="开启后，模型可在必要时查看图片内容；关闭时只按文件名判断。"
        aside={
          <button
            type="button"
            role="switch"
            aria-checked={Boolean(global.IMAGE_ANALYSIS_ENABLED)}
            aria-label="启用图片理解"
            className="settings-switch with-label"
            onClick={() => props.setGlobal("IMAGE_ANALYSIS_ENABLED", !global.IMAGE_ANALYSIS_ENABLED)}
          >
            <span className="settings-switch-knob" />
            <span className="settings-switch-caption">启用</span>
          </button>
        }
      >
        <span className="settings-label">当前来源</span>
        <div className="choice-grid two">
          <ChoiceCard
            selected={mode === "shared_text"}
            title="复用文本模型"
            description="默认方案，直接使用当前文本模型的端点、模型与密钥。"
            onClick={() => props.setGlobal("IMAGE_ANALYSIS_SOURCE_MODE", "shared_text")}
          />
          <ChoiceCard
            selected={mode === "separate"}
            title="单独图片模型"
            description="适合文本模型不带视觉能力、或希望单独配置视觉多模态模型时选用。"
            onClick={() => props.setGlobal("IMAGE_ANALYSIS_SOURCE_MODE", "separate")}
          />
        </div>
        {mode === "shared_text" ? (
          <>
            <div className="shared-model">
              <strong>当前复用文本模型</strong>
              <dl>
                <dt>模型 ID</dt>
                <dd>{text.OPENAI_MODEL || "未填写"}</dd>
                <dt>接口地址</dt>
                <dd>{text.OPENAI_BASE_URL || "未填写"}</dd>
              </dl>
              <p className="settings-hint">图片理解测试将复用文本模型的配置，并验证其是否支持图片输入。</p>
            </div>
            <TestPanel
              vision
              texts={{
                title: "图片理解能力测试",
                description: "验证当前模型是否支持图片理解功能。",
                button: "测试图片理解能力",
              }}
              running={props.tests.running("vision")}
              result={props.tests.result("vision")}
              onRun={() => props.tests.run("vision")}
            />
          </>
        ) : (
          <>
            <PresetSelector
              label={PRESET_TEXTS.vision.selector}
              presets={families.vision?.presets ?? []}
              activeId={families.vision?.active_preset_id ?? ""}
              firstUseHint="可直接填写下方字段；首次保存时会自动创建图片理解预设。"
              onSwitch={(preset) => props.presets.switchTo("vision", preset)}
              onCreate={() => props.presets.create("vision")}
              onDelete={(preset) => props.presets.remove("vision", preset)}
            />
            <div className="settings-grid">
              <ModelIdField
                label="模型 ID"
                value={vision.IMAGE_ANALYSIS_MODEL}
                placeholder="gpt-4o-mini"
                onChange={(value) => setVision("IMAGE_ANALYSIS_MODEL", value)}
                loading={props.models.loading("vision")}
                list={props.models.list("vision")}
                onFetch={() => props.models.fetch("vision")}
              />
              <Field label="接口地址" hint="填写 OpenAI 兼容地址，通常以 /v1 结尾；该模型还需要支持图片输入。">
                <TextInput
                  label="图片理解接口地址"
                  value={vision.IMAGE_ANALYSIS_BASE_URL}
                  placeholder="https://api.example.com/v1"
                  onChange={(value) => setVision("IMAGE_ANALYSIS_BASE_URL", value)}
                />
              </Field>
            </div>
            <SecretFor props={props} family="vision" />
            <ConnectionSummaryLine
              provider={(vision as { provider?: unknown }).provider}
              apiFormat={(vision as { api_format?: unknown }).api_format}
            />
            <TestPanel
              vision
              texts={{
                title: "图片理解能力测试",
                description: "验证当前图片模型的连通性与可用性。",
                button: "测试图片理解能力",
              }}
              running={props.tests.running("vision")}
              result={props.tests.result("vision")}
              onRun={() => props.tests.run("vision")}
            />
          </>
        )}
      </Section>
    </div>
  );
}

const SIZE_TEXTS: Record<(typeof IMAGE_SIZES)[number], string> = {
  "1024x1024": "默认，细节更清晰。",
  "512x512": "更快，够用多数场景。",
  "256x256": "预览用，细节较少。",
};

export function IconImageTab(props: TabProps) {
  const { snapshot, editor } = props;
  const icon = editor.draft.icon_image;
  const [advanced, setAdvanced] = useState(false);
  const setIcon = (change: Partial<EditorState["draft"]["icon_image"]>) =>
    props.update((state) => ({
      ...state,
      draft: { ...state.draft, icon_image: { ...state.draft.icon_image, ...change } },
    }));
  const setModel = (change: Partial<EditorState["draft"]["icon_image"]["image_model"]>) =>
    setIcon({ image_model: { ...icon.image_model, ...change } });
  const setConcurrency = (key: "analysis" | "image", text: string) =>
    props.update((state) => ({ ...state, concurrency: { ...state.concurrency, [key]: text } }));
  const settle = (key: "analysis" | "image") =>
    props.update((state) => {
      const current =
        key === "analysis"
          ? state.draft.icon_image.analysis_concurrency_limit
          : state.draft.icon_image.image_concurrency_limit;
      return {
        ...state,
        concurrency: { ...state.concurrency, [key]: String(concurrencyValue(state.concurrency[key], current)) },
      };
    });
  const status = snapshot.status;
  const families = snapshot.families;
  return (
    <div className="settings-tab" data-tab="icon_image">
      <Section title="图标生图配置" description="配置图标工坊的 AI 图像生成模型；目录分析使用整理文本模型。">
        <Guide
          title="快速配置指南"
          points={[
            "文件夹内容分析使用“整理模型配置”里的文本模型。",
            "本页按接口地址、模型 ID 和密钥配置生图模型。",
            "高级选项可以调整图片尺寸、并发数和图标保存位置。",
          ]}
        />
        <div className="collab">
          <span className="settings-label">模型分工与协作</span>
          <div className="choice-grid two">
            <div className="collab-card">
              <strong>文本模型（分析）</strong>
              <span>提炼文件夹主题与关键词</span>
              <span className={status?.text_configured ? "qv-chip is-success" : "qv-chip is-warning"}>
                {status?.text_configured ? "已配置" : "未配置"}
              </span>
              {!status?.text_configured && (
                <button type="button" className="qv-button" onClick={() => props.openTab("text")}>
                  去配置整理模型
                </button>
              )}
            </div>
            <div className="collab-card">
              <strong>生图模型（预览）</strong>
              <span>根据关键词绘制图标预览图</span>
              <span className={status?.icon_image_configured ? "qv-chip is-success" : "qv-chip is-warning"}>
                {status?.icon_image_configured ? "已配置" : "未配置"}
              </span>
            </div>
          </div>
        </div>
        <PresetSelector
          label={PRESET_TEXTS.icon_image.selector}
          presets={families.icon_image?.presets ?? []}
          activeId={families.icon_image?.active_preset_id ?? ""}
          firstUseHint="首次使用请直接在下方填写配置，首次保存时会自动创建可编辑预设。"
          onSwitch={(preset) => props.presets.switchTo("icon_image", preset)}
          onCreate={() => props.presets.create("icon_image")}
          onDelete={(preset) => props.presets.remove("icon_image", preset)}
        />
        <div className="settings-grid">
          <ModelIdField
            label="生图模型 ID"
            value={icon.image_model.model}
            placeholder="gpt-image-1"
            onChange={(value) => setModel({ model: value })}
            loading={props.models.loading("icon_image")}
            list={props.models.list("icon_image")}
            onFetch={() => props.models.fetch("icon_image")}
          />
          <Field label="生图接口地址" hint="可填写 OpenAI 兼容 /v1 地址，或服务商给出的完整 /images/generations 端点。">
            <TextInput
              label="生图接口地址"
              value={icon.image_model.base_url}
              placeholder="https://api.example.com/v1"
              onChange={(value) => setModel({ base_url: value })}
            />
          </Field>
        </div>
        <ConnectionSummaryLine
          imageGeneration
          provider={(icon.image_model as { provider?: unknown }).provider}
          apiFormat={(icon.image_model as { api_format?: unknown }).api_format}
        />
        <SecretFor props={props} family="icon_image" />
        <TestPanel
          texts={{}}
          running={props.tests.running("icon_image")}
          result={props.tests.result("icon_image")}
          onRun={() => props.tests.run("icon_image")}
        />
      </Section>

      <Section title="高级选项" description="图片尺寸、分析/生图并发数、保存方式">
        <button type="button" className="qv-button" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
          {advanced ? "收起高级选项" : "展开高级选项"}
        </button>
        {advanced && (
          <div className="advanced">
            <Field label="图片尺寸" hint="默认 1024x1024，适合文件夹图标；更小尺寸生成更快。">
              <div className="choice-grid three">
                {IMAGE_SIZES.map((size) => (
                  <ChoiceCard
                    key={size}
                    selected={icon.image_size === size}
                    title={size}
                    description={SIZE_TEXTS[size]}
                    onClick={() => setIcon({ image_size: size })}
                  />
                ))}
              </div>
            </Field>
            <div className="settings-grid">
              <Field label="分析并发数" hint="同时分析多少个文件夹的内容（通常可以设得比生图更高，建议 2～4）。">
                <TextInput
                  label="分析并发数"
                  inputMode="numeric"
                  value={editor.concurrency.analysis}
                  placeholder="2"
                  onChange={(value) => setConcurrency("analysis", digitsOnly(value))}
                  onBlur={() => settle("analysis")}
                />
              </Field>
              <Field label="生图并发数" hint="同时生成多少张图标图像（生图接口限流较严，建议保持为 1）。">
                <TextInput
                  label="生图并发数"
                  inputMode="numeric"
                  value={editor.concurrency.image}
                  placeholder="1"
                  onChange={(value) => setConcurrency("image", digitsOnly(value))}
                  onBlur={() => settle("image")}
                />
              </Field>
            </div>
            <Field label="保存方式">
              <div className="choice-grid two">
                <ChoiceCard
                  selected={icon.save_mode !== "in_folder"}
                  title="应用内统一管理（推荐）"
                  description="生成的图标集中保存在应用数据目录中，不污染原文件夹。"
                  onClick={() => setIcon({ save_mode: "centralized" })}
                />
                <ChoiceCard
                  selected={icon.save_mode === "in_folder"}
                  title="保存在原文件夹内"
                  description="图标文件直接保存在对应的目标文件夹中，便于直接查看和备份。"
                  onClick={() => setIcon({ save_mode: "in_folder" })}
                />
              </div>
            </Field>
          </div>
        )}
      </Section>
    </div>
  );
}

const PAYLOAD_SAMPLE = '{"data": [{"path": "{{uploaded_path}}", "meta": {"_type": "gradio.FileData"}}], "fn_index": 0}';

export function BgRemovalTab(props: TabProps) {
  const { snapshot, editor } = props;
  const bg = editor.draft.bg_removal;
  const setBg = (change: Partial<typeof bg>) =>
    props.update((state) => ({
      ...state,
      draft: { ...state.draft, bg_removal: { ...state.draft.bg_removal, ...change } },
    }));
  const setCustom = (change: Partial<typeof bg.custom>) => setBg({ custom: { ...bg.custom, ...change } });
  const builtins = snapshot.families.bg_removal?.builtin_presets ?? [];
  const desktop = isDesktopApp();
  return (
    <div className="settings-tab" data-tab="bg_removal">
      <Section title="透明抠图配置" description="配置图标背景去除服务的端点与模型参数。">
        <Guide
          title="快速配置指南"
          points={[
            "生成 .ico 之前，抠图服务会把方形图标的背景处理为透明。",
            "内置的免费托管服务无需配置即可使用。",
            "也可以配置私有的托管 Space，或同类的自定义端点。",
          ]}
        />
        <span className="settings-label">服务模式</span>
        <div className="choice-grid two">
          <ChoiceCard
            selected={bg.mode === "preset"}
            title="使用内置预设"
            description="直接使用内置的免费抠图服务，适合快速上手。"
            onClick={() => setBg({ mode: "preset" })}
          />
          <ChoiceCard
            selected={bg.mode === "custom"}
            title="自定义服务"
            description="连接自建的 Hugging Face Space 或私有 Gradio 抠图端点（适合高级用户）。"
            onClick={() => setBg({ mode: "custom" })}
          />
        </div>
        {bg.mode === "preset" ? (
          <Field label="内置预设">
            <div className="choice-grid two">
              {builtins.map((preset) => (
                <ChoiceCard
                  key={preset.id}
                  selected={bg.preset_id === preset.id}
                  title={preset.name}
                  description={`${preset.model_id} · ${preset.api_type}`}
                  onClick={() => setBg({ preset_id: preset.id })}
                />
              ))}
            </div>
          </Field>
        ) : (
          <div className="settings-grid">
            <Field label="自定义名称">
              <TextInput
                label="自定义名称"
                value={bg.custom.name}
                placeholder="自定义抠图"
                onChange={(value) => setCustom({ name: value })}
              />
            </Field>
            <Field label="Space / Model ID">
              <TextInput
                label="Space / Model ID"
                value={bg.custom.model_id}
                placeholder="user/space-name"
                onChange={(value) => setCustom({ model_id: value })}
              />
            </Field>
            <Field label="API 类型">
              <TextInput
                label="API 类型"
                value={bg.custom.api_type}
                placeholder="gradio_space"
                onChange={(value) => setCustom({ api_type: value })}
              />
            </Field>
            <Field
              label="请求模板 (Payload Template)"
              hint="（高级开发者选项）填写 JSON 请求体模板，支持 {{uploaded_path}} 与 {{model_id}} 占位符。"
            >
              <textarea
                className="settings-input settings-textarea mono"
                aria-label="请求模板"
                value={bg.custom.payload_template}
                placeholder={PAYLOAD_SAMPLE}
                spellCheck={false}
                onChange={(event) => setCustom({ payload_template: event.target.value })}
              />
            </Field>
          </div>
        )}
        <SecretFor props={props} family="bg_removal" />
        <TestPanel
          texts={{}}
          running={props.tests.running("bg_removal")}
          result={props.tests.result("bg_removal")}
          disabledLabel={desktop ? undefined : "仅桌面端可测试"}
          onRun={() => props.tests.run("bg_removal")}
        />
      </Section>
    </div>
  );
}
