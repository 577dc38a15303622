// The style template picker (a grid of cards) and the template manager (a
// list beside the editor of the selected or a new user template). Built-in
// templates are shown with their covers and cannot be changed.

import { useId } from "react";
import { Check, Loader2, Palette, Plus, RefreshCw, X } from "lucide-react";
import type { IconTemplate } from "../../lib/api-types";
import { Dialog } from "../../components/Dialog";
import type { TemplateDrafts } from "./icon-model";

function Cover({ template }: { template: IconTemplate }) {
  if (template.cover_image)
    return <img className="icons-template-cover" src={template.cover_image} alt="" loading="lazy" />;
  return (
    <span className="icons-template-cover is-sign" aria-hidden>
      <Palette size={22} />
    </span>
  );
}

export function TemplatePicker({
  templates,
  selectedId,
  onSelect,
  onEdit,
  onCreate,
  onClose,
}: {
  templates: IconTemplate[];
  selectedId: string;
  onSelect: (id: string) => void;
  onEdit: (id: string) => void;
  onCreate: () => void;
  onClose: () => void;
}) {
  const titleId = useId();
  return (
    <Dialog labelledBy={titleId} size="free" onClose={onClose} className="icons-picker">
      <header className="icons-picker-head">
        <div>
          <span className="icons-eyebrow">画风基准</span>
          <h2 id={titleId}>选择风格模板</h2>
          <p>选择后将作为本次图标生成的画风基准</p>
        </div>
        <button type="button" className="qv-button is-icon is-ghost" aria-label="关闭" title="关闭" onClick={onClose}>
          <X size={16} aria-hidden />
        </button>
      </header>
      <div className="icons-picker-grid">
        {templates.map((t) => (
          <div
            key={t.template_id}
            role="button"
            tabIndex={0}
            className={t.template_id === selectedId ? "icons-template-card is-selected" : "icons-template-card"}
            data-testid="template-card"
            onClick={() => onSelect(t.template_id)}
            onKeyDown={(e) => e.key === "Enter" && onSelect(t.template_id)}
          >
            <div className="icons-template-card-cover">
              <Cover template={t} />
              {t.template_id === selectedId && (
                <span className="icons-template-check" aria-label="已选择">
                  <Check size={14} aria-hidden />
                </span>
              )}
              {t.is_builtin && <span className="icons-template-hover">应用</span>}
            </div>
            <div className="icons-template-card-body">
              <strong>{t.name}</strong>
              <p>{t.description || "用于生成这一类文件夹图标的默认风格。"}</p>
              <div className="icons-template-card-foot">
                <span className={t.is_builtin ? "icons-tag" : "icons-tag is-custom"}>
                  {t.is_builtin ? "系统内置" : "自定义"}
                </span>
                {!t.is_builtin && (
                  <button
                    type="button"
                    className="qv-button is-link"
                    onClick={(e) => {
                      e.stopPropagation();
                      onEdit(t.template_id);
                    }}
                  >
                    编辑
                  </button>
                )}
              </div>
            </div>
          </div>
        ))}
        <button type="button" className="icons-template-card is-create" onClick={onCreate}>
          <Plus size={22} aria-hidden />
          <strong>创建新模板</strong>
          <p>通过自定义提示词创建专属图标画风。</p>
        </button>
      </div>
    </Dialog>
  );
}

const PLACEHOLDERS: Array<[string, string]> = [
  ["视觉主体", "{{subject}}"],
  ["文件夹名", "{{folder_name}}"],
  ["分类", "{{category}}"],
];

export function TemplateManager({
  templates,
  selected,
  drafts,
  acting,
  loading,
  onDrafts,
  onInsert,
  onSelect,
  onNew,
  onRefresh,
  onCreate,
  onUpdate,
  onDelete,
  onClose,
}: {
  templates: IconTemplate[];
  selected: IconTemplate | null;
  drafts: TemplateDrafts;
  acting: boolean;
  loading: boolean;
  onDrafts: (next: TemplateDrafts) => void;
  onInsert: (placeholder: string) => void;
  onSelect: (id: string) => void;
  onNew: () => void;
  onRefresh: () => void;
  onCreate: () => void;
  onUpdate: () => void;
  onDelete: () => void;
  onClose: () => void;
}) {
  const nameId = useId();
  const descriptionId = useId();
  const promptId = useId();
  const builtin = selected?.is_builtin === true;
  return (
    <Dialog
      title="模板管理"
      description="管理与创建自定义画风模板，生成时将自动与文件夹主题融合。"
      placement="side"
      size="wide"
      closeLabel="关闭"
      onClose={onClose}
      testId="template-manager"
    >
      <div className="icons-manager">
        <nav className="icons-manager-list" aria-label="模板索引">
          <div className="icons-manager-list-head">
            <div>
              <strong>模板索引</strong>
              <span>{templates.length} 个可用模板</span>
            </div>
            <button
              type="button"
              className="qv-button is-icon is-ghost"
              title="刷新列表"
              aria-label="刷新列表"
              onClick={onRefresh}
            >
              <RefreshCw size={14} className={loading ? "spin" : ""} aria-hidden />
            </button>
          </div>
          <div className="icons-manager-rows">
            {templates.map((t) => (
              <button
                type="button"
                key={t.template_id}
                className={
                  selected?.template_id === t.template_id ? "icons-manager-row is-selected" : "icons-manager-row"
                }
                onClick={() => onSelect(t.template_id)}
              >
                <Cover template={t} />
                <span className="icons-manager-row-text">
                  <span className="icons-manager-row-name">
                    {t.name}
                    <span className={t.is_builtin ? "icons-tag" : "icons-tag is-custom"}>
                      {t.is_builtin ? "系统" : "自定义"}
                    </span>
                  </span>
                  <span className="muted">{t.description || "为目标集合提供统一的图标风格。"}</span>
                </span>
              </button>
            ))}
            <button
              type="button"
              className={selected ? "icons-manager-row is-create" : "icons-manager-row is-create is-selected"}
              onClick={onNew}
            >
              <span className="icons-template-cover is-sign" aria-hidden>
                <Plus size={18} />
              </span>
              <span className="icons-manager-row-text">
                <span className="icons-manager-row-name">创建新模板</span>
                <span className="muted">新建一套自定义风格短语模板。</span>
              </span>
            </button>
          </div>
        </nav>
        <section className="icons-manager-editor">
          <h3>{selected ? "编辑模板" : "创建模板"}</h3>
          <p className="muted">提示词只描述画风，用 {"{{subject}}"} 作为主体占位符，生成时会替换为文件夹的主题。</p>
          <label htmlFor={nameId}>风格名称</label>
          <input
            id={nameId}
            value={drafts.name}
            placeholder="例如：3D 粘土风格"
            onChange={(e) => onDrafts({ ...drafts, name: e.target.value })}
          />
          <label htmlFor={descriptionId}>风格描述</label>
          <textarea
            id={descriptionId}
            rows={3}
            value={drafts.description}
            placeholder="描述这种风格的视觉特征..."
            onChange={(e) => onDrafts({ ...drafts, description: e.target.value })}
          />
          <label htmlFor={promptId}>风格 Prompt</label>
          <textarea
            id={promptId}
            className="is-mono"
            rows={10}
            value={drafts.prompt}
            placeholder="{{subject}}, minimalist 2D flat vector icon, clean geometric shapes, bold contours, high contrast"
            onChange={(e) => onDrafts({ ...drafts, prompt: e.target.value })}
          />
          <div className="icons-insert-row">
            {PLACEHOLDERS.map(([label, placeholder]) => (
              <button
                type="button"
                key={placeholder}
                className="qv-button is-small"
                onClick={() => onInsert(placeholder)}
              >
                插入 {label}
              </button>
            ))}
          </div>
          <p className="icons-help">
            推荐写法：{"{{subject}}, minimalist 2D flat vector icon, clean geometric shapes"}。分析得到的主体会填入{" "}
            {"{{subject}}"}
            ，居中、小轮廓、白色背景、无文字等通用图标约束会自动追加。
          </p>
          <p className="icons-help">
            {"{{folder_name}}"} 与 {"{{category}}"} 可选；模板只描述画风。
          </p>
          <footer className="icons-manager-foot">
            <span className="muted">
              {builtin
                ? "系统内置模板不可修改。若需调整，请新建自定义模板。"
                : selected
                  ? ""
                  : "保存后即可在图标工坊中直接应用该风格。"}
            </span>
            <div className="icons-manager-foot-actions">
              {selected && !builtin && (
                <button type="button" className="qv-button is-danger-outline" onClick={onDelete} disabled={acting}>
                  删除模板
                </button>
              )}
              <button
                type="button"
                className="qv-button is-primary"
                onClick={selected ? onUpdate : onCreate}
                disabled={acting || builtin}
              >
                {acting && <Loader2 size={14} className="spin" aria-hidden />}
                {selected ? "保存更改" : "创建模板"}
              </button>
            </div>
          </footer>
        </section>
      </div>
    </Dialog>
  );
}
