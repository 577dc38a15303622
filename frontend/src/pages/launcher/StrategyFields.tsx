// The strategy part of step 3: template, language and prefix with a sample
// tree for a new structure, the caution level and note for the assign
// method, and the advanced dialog.

import { useState } from "react";
import { File, Folder, SlidersHorizontal } from "lucide-react";
import { STRATEGY_CATALOG, summarizeStrategy, templateDefaults, type StrategyChoice } from "../../lib/strategy-catalog";
import { Dialog } from "../../components/Dialog";

export const NOTE_LIMIT = 200;
const SAMPLE_ROOT = "D:/Desktop/毕业/毕业答辩PPT";
const ASSIGN_NOTE_PLACEHOLDER = "例如：拿不准的先放待确认区；优先归入现有项目目录。";
const NEW_NOTE_PLACEHOLDER = "例如：课程资料按学期整理；图片素材按用途分层。";

/** A sample file for a preview directory, chosen by words in its name. */
export function sampleFileFor(directory: string): string {
  const has = (...marks: string[]) => marks.some((mark) => directory.includes(mark));
  if (has("票", "账", "财")) return "账单发票.xlsx";
  if (has("资料", "学习")) return "复习课件.pptx";
  if (has("归", "史", "备份")) return "备份归档.zip";
  if (has("图", "照", "影")) return "素材照片.png";
  return "相关文档.docx";
}

type Change = (patch: Partial<StrategyChoice>) => void;

function OptionButtons({
  label,
  options,
  value,
  busy,
  onPick,
  describe,
}: {
  label: string;
  options: { id: string; label: string; description?: string }[];
  value: string;
  busy: boolean;
  onPick: (id: string) => void;
  describe?: boolean;
}) {
  return (
    <div className="field">
      <span className="field-label">{label}</span>
      <div className={`option-buttons${describe ? " is-described" : ""}`} role="radiogroup" aria-label={label}>
        {options.map((option) => (
          <button
            key={option.id}
            type="button"
            role="radio"
            aria-checked={value === option.id}
            className={value === option.id ? "is-chosen" : ""}
            onClick={() => onPick(option.id)}
            disabled={busy}
          >
            <span>{option.label}</span>
            {describe && option.description && <em>{option.description}</em>}
          </button>
        ))}
      </div>
    </div>
  );
}

function NoteField({
  label,
  value,
  placeholder,
  busy,
  onChange,
}: {
  label: string;
  value: string;
  placeholder: string;
  busy: boolean;
  onChange: (note: string) => void;
}) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      <textarea
        value={value}
        maxLength={NOTE_LIMIT}
        placeholder={placeholder}
        disabled={busy}
        rows={3}
        onChange={(event) => onChange(event.target.value.slice(0, NOTE_LIMIT))}
      />
      <span className="hint is-right">
        {value.length}/{NOTE_LIMIT}
      </span>
    </label>
  );
}

export function StrategyFields({
  strategy,
  assign,
  typedNewRoot,
  busy,
  onChange,
}: {
  strategy: StrategyChoice;
  assign: boolean;
  typedNewRoot: string;
  busy: boolean;
  onChange: Change;
}) {
  const [advanced, setAdvanced] = useState(false);
  const summary = summarizeStrategy(strategy);
  const catalog = STRATEGY_CATALOG;
  const cautionButtons = (describe: boolean) => (
    <OptionButtons
      label="分类归档策略"
      options={catalog.cautionLevels}
      value={strategy.caution_level}
      busy={busy}
      onPick={(id) => onChange({ caution_level: id })}
      describe={describe}
    />
  );

  return (
    <section className="placement-block">
      {assign ? (
        <>
          <h2 className="panel-heading">归档策略</h2>
          {cautionButtons(false)}
          <NoteField
            label="补充说明 (可选)"
            value={strategy.note}
            placeholder={ASSIGN_NOTE_PLACEHOLDER}
            busy={busy}
            onChange={(note) => onChange({ note })}
          />
        </>
      ) : (
        <>
          <h2 className="panel-heading">分类控制参数</h2>
          <div className="strategy-grid">
            <div className="strategy-controls">
              <label className="field">
                <span className="field-label">分类模板</span>
                <select
                  value={strategy.template_id}
                  disabled={busy}
                  onChange={(event) =>
                    onChange({ template_id: event.target.value, ...templateDefaults(event.target.value) })
                  }
                >
                  {catalog.strategyTemplates.map((template) => (
                    <option key={template.id} value={template.id}>
                      {template.label}
                    </option>
                  ))}
                </select>
              </label>
              <OptionButtons
                label="目录语言"
                options={catalog.languages.map((language) => ({
                  id: language.id,
                  label: language.label.replace("目录", ""),
                }))}
                value={strategy.language}
                busy={busy}
                onPick={(id) => onChange({ language: id })}
              />
              <label className="field">
                <span className="field-label">前缀样式</span>
                <select
                  value={strategy.prefix_style}
                  disabled={busy}
                  onChange={(event) => onChange({ prefix_style: event.target.value })}
                >
                  {catalog.prefixStyles.map((style) => (
                    <option key={style.id} value={style.id}>
                      {style.label}
                    </option>
                  ))}
                </select>
              </label>
              <p className="more-details">
                需要更多细节？
                <button type="button" className="qv-button is-link" onClick={() => setAdvanced(true)} disabled={busy}>
                  <SlidersHorizontal size={13} aria-hidden />
                  更多高级参数...
                </button>
              </p>
            </div>
            <div className="style-sample" data-testid="style-sample">
              <span className="field-label">分类样式示例</span>
              <ul className="sample-tree">
                <li className="sample-root">
                  <Folder size={14} aria-hidden />
                  {typedNewRoot.trim() || SAMPLE_ROOT}
                </li>
                {summary.preview_directories.map((directory) => (
                  <li key={directory} className="sample-dir">
                    <span>
                      <Folder size={13} aria-hidden />
                      {directory}
                    </span>
                    <span className="sample-file">
                      <File size={12} aria-hidden />
                      {sampleFileFor(directory)}
                    </span>
                  </li>
                ))}
              </ul>
              <p className="muted">{summary.template_description}</p>
            </div>
          </div>
        </>
      )}
      {assign && (
        <p className="more-details">
          <button type="button" className="qv-button is-link" onClick={() => setAdvanced(true)} disabled={busy}>
            <SlidersHorizontal size={13} aria-hidden />
            更多高级参数...
          </button>
        </p>
      )}
      {advanced && (
        <Dialog
          title="高级设置"
          description="在此微调分类粒度、归档策略及附加规则说明。"
          size="medium"
          closeLabel="关闭"
          className="launcher"
          onClose={() => setAdvanced(false)}
          actions={
            <button type="button" className="qv-button is-primary" onClick={() => setAdvanced(false)}>
              完成
            </button>
          }
        >
          <div className="advanced-body">
            {!assign && (
              <>
                <OptionButtons
                  label="分类粒度"
                  options={catalog.densities}
                  value={strategy.density}
                  busy={busy}
                  onPick={(id) => onChange({ density: id })}
                />
                <p className="muted">
                  {strategy.density === "minimal"
                    ? "生成极简的核心目录结构，避免过度细分目录。"
                    : "按标准格式与逻辑生成细分的多层级目录。"}
                </p>
              </>
            )}
            {cautionButtons(true)}
            <NoteField
              label="附加说明"
              value={strategy.note}
              placeholder={assign ? ASSIGN_NOTE_PLACEHOLDER : NEW_NOTE_PLACEHOLDER}
              busy={busy}
              onChange={(note) => onChange({ note })}
            />
          </div>
        </Dialog>
      )}
    </section>
  );
}
