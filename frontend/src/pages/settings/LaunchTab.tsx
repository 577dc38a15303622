// The launch defaults: the strategy a new task starts with and where its new
// folders and review area go. Only global settings, saved with the rest.

import { useState } from "react";
import { FolderOpen } from "lucide-react";
import { isDesktopApp, pickDirectory } from "../../lib/host-commands";
import { STRATEGY_CATALOG, summarizeStrategy, type StrategyOption } from "../../lib/strategy-catalog";
import { Link } from "../../router";
import { ChoiceCard, Field, Section, Switch, TextInput } from "./controls";
import type { TabProps } from "./page-context";
import { launchView, METHOD_EXISTING, templateChoice } from "./launch-defaults";
import { followedReviewRoot, NOTE_LIMIT } from "./settings-model";

function OptionRow({
  label,
  options,
  value,
  onPick,
}: {
  label: string;
  options: StrategyOption[];
  value: string;
  onPick: (id: string) => void;
}) {
  return (
    <Field label={label}>
      <div className="option-row" role="group" aria-label={label}>
        {options.map((option) => (
          <button
            key={option.id}
            type="button"
            className="option-button"
            aria-pressed={option.id === value}
            title={option.description}
            onClick={() => onPick(option.id)}
          >
            {option.label}
          </button>
        ))}
      </div>
    </Field>
  );
}

async function browseInto(apply: (path: string) => void) {
  if (!isDesktopApp()) return;
  const outcome = await pickDirectory();
  if (outcome.status === "done" && outcome.value) apply(outcome.value);
}

export function LaunchTab(props: TabProps) {
  const [section, setSection] = useState<"strategy" | "placement">("strategy");
  const view = launchView(props.editor.draft.global_config);
  const set = props.setGlobal;
  const summary = summarizeStrategy({
    template_id: view.template,
    organize_mode: view.method === METHOD_EXISTING ? "incremental" : "initial",
    language: view.language,
    density: view.density,
    prefix_style: view.prefixStyle,
    caution_level: view.cautionLevel,
  });
  const followed = followedReviewRoot(view.newRoot);
  return (
    <div className="settings-tab" data-tab="launch">
      <Section
        title="任务默认策略"
        description="配置新建任务时的默认整理方式、模板与放置规则。如需管理目标分类目录，请前往「分类规则」页面。"
      >
        <div className="segmented" role="tablist" aria-label="默认策略分区">
          <button
            type="button"
            role="tab"
            aria-selected={section === "strategy"}
            onClick={() => setSection("strategy")}
          >
            <strong>启动策略</strong>
            <span>模板、语言、粒度</span>
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={section === "placement"}
            onClick={() => setSection("placement")}
          >
            <strong>放置规则</strong>
            <span>新目录与待确认区</span>
          </button>
        </div>
      </Section>

      {section === "strategy" ? (
        <Section title="启动策略" description="新建任务时默认使用的整理方式与模板。">
          <p className="strategy-summary" data-testid="strategy-summary">
            {[
              summary.template_label,
              summary.organize_mode_label,
              summary.language_label,
              summary.density_label,
              summary.prefix_style_label,
              summary.caution_level_label,
            ].join(" · ")}
          </p>
          <Field label="默认整理方式">
            <div className="choice-grid two">
              <ChoiceCard
                selected={view.method !== METHOD_EXISTING}
                title="全新分类整理"
                description="AI 自动按内容生成一套清晰的新文件夹结构，适合整理混乱的下载或杂物文件夹。"
                onClick={() => set("LAUNCH_DEFAULT_ORGANIZE_METHOD", "categorize_into_new_structure")}
              />
              <ChoiceCard
                selected={view.method === METHOD_EXISTING}
                title="按固定规则归档"
                description="按已设定好的分类规则自动分发到指定目标文件夹，适合日常规律归档。"
                onClick={() => set("LAUNCH_DEFAULT_ORGANIZE_METHOD", METHOD_EXISTING)}
              />
            </div>
          </Field>
          {view.method === METHOD_EXISTING && (
            <div className="settings-guide">
              <strong>分类规则</strong>
              <p>目标目录、规则文案与默认配置请在「分类规则」页管理。默认配置会影响一键整理与直启。</p>
              <Link href="/rules" className="qv-button">
                打开分类规则
              </Link>
            </div>
          )}
          <Field label="默认模板">
            <div className="choice-grid three">
              {STRATEGY_CATALOG.strategyTemplates.map((template) => (
                <ChoiceCard
                  key={template.id}
                  testId={`template-${template.id}`}
                  selected={template.id === view.template}
                  title={template.label}
                  description={template.description}
                  onClick={() => props.setGlobals(templateChoice(template.id))}
                />
              ))}
            </div>
          </Field>
          <div className="settings-grid">
            <OptionRow
              label="目录语言"
              options={STRATEGY_CATALOG.languages}
              value={view.language}
              onPick={(id) => set("LAUNCH_DEFAULT_LANGUAGE", id)}
            />
            <OptionRow
              label="分类精细度"
              options={STRATEGY_CATALOG.densities}
              value={view.density}
              onPick={(id) => set("LAUNCH_DEFAULT_DENSITY", id)}
            />
            <OptionRow
              label="目录前缀"
              options={STRATEGY_CATALOG.prefixStyles}
              value={view.prefixStyle}
              onPick={(id) => set("LAUNCH_DEFAULT_PREFIX_STYLE", id)}
            />
            <OptionRow
              label="归档严格度"
              options={STRATEGY_CATALOG.cautionLevels}
              value={view.cautionLevel}
              onPick={(id) => set("LAUNCH_DEFAULT_CAUTION_LEVEL", id)}
            />
          </div>
          <Field label="补充说明" hint={`${view.note.length}/${NOTE_LIMIT}`}>
            <textarea
              className="settings-input settings-textarea"
              aria-label="补充说明"
              value={view.note}
              placeholder="例如：拿不准的先放待确认区，课程资料尽量按学期整理。"
              onChange={(event) =>
                set("LAUNCH_DEFAULT_NOTE", Array.from(event.target.value).slice(0, NOTE_LIMIT).join(""))
              }
            />
          </Field>
        </Section>
      ) : (
        <Section
          title="默认放置规则"
          description="定义新任务的默认归档落点与待复核文件夹；单次整理任务中仍可灵活覆盖。"
        >
          <Field
            label="默认新目录生成位置"
            hint="留空时，将默认保存在源文件夹同级或任务输出目录下；支持在此自定义固定整理落点。"
          >
            <div className="secret-row">
              <TextInput
                label="默认新目录生成位置"
                value={view.newRoot}
                placeholder="例如：D:/archive/sorted"
                onChange={(value) => set("LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT", value)}
              />
              <button
                type="button"
                className="qv-button"
                onClick={() => void browseInto((path) => set("LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT", path))}
              >
                <FolderOpen size={14} aria-hidden />
                浏览...
              </button>
            </div>
          </Field>
          <Field
            label="默认待确认区位置 (Review)"
            hint={
              <span data-testid="review-hint">
                {view.reviewFollows
                  ? `当前会自动跟随新目录位置，默认保存在 ${followed}（用于存放拿不准的文件）。`
                  : "供存放拿不准的文件；只在关闭“跟随新目录位置”后单独生效。"}
              </span>
            }
          >
            <div className="secret-row">
              <TextInput
                label="默认待确认区位置"
                value={view.reviewFollows ? "" : view.reviewRoot}
                disabled={view.reviewFollows}
                placeholder={view.reviewFollows ? followed : "例如：D:/archive/review"}
                onChange={(value) => set("LAUNCH_DEFAULT_REVIEW_ROOT", value)}
              />
              <button
                type="button"
                className="qv-button"
                disabled={view.reviewFollows}
                onClick={() => void browseInto((path) => set("LAUNCH_DEFAULT_REVIEW_ROOT", path))}
              >
                <FolderOpen size={14} aria-hidden />
                浏览...
              </button>
            </div>
          </Field>
          <Switch
            label="待确认区跟随新目录位置"
            description="开启后，分类不确定或拿不准的文件会自动暂存至 `新目录/Review` 待确认文件夹，不打乱主目录结构。"
            checked={view.reviewFollows}
            onChange={() => set("LAUNCH_REVIEW_FOLLOWS_NEW_ROOT", !view.reviewFollows)}
          />
          <Switch
            label="跳过启动确认直接整理"
            description="开启后，在首页选择文件夹并点击开始时，将直接使用上述默认策略运行，不再弹出确认窗口。"
            checked={view.skipPrompt}
            onChange={() => set("LAUNCH_SKIP_STRATEGY_PROMPT", !view.skipPrompt)}
          />
        </Section>
      )}
    </div>
  );
}
