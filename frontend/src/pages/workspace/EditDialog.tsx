// The dialog that moves one planned item: quick target choices, the review
// area, the model's own suggestion, or a typed folder that is checked here
// (the service checks it again), with the item's details.

import { useMemo, useState } from "react";
import { Dialog } from "../../components/Dialog";
import type { PlanItem, UpdateItemRequest } from "../../lib/api-types";
import { Markdown } from "./Markdown";
import {
  CURRENT_DIR,
  fullTargetPath,
  isCurrentChoice,
  itemName,
  manualPathProblem,
  mappingChip,
  pathSuggestions,
  REVIEW,
  statusChip,
  targetChoices,
  targetLabel,
  typedTargetFolder,
  type PlanWithQueue,
} from "./plan-model";
import { lastPathPart, normalizePath } from "../../lib/path-text";

export interface EditDialogProps {
  item: PlanItem;
  /** Where the item lies: its source_relpath, or its source's own path when the relpath names an alias. */
  sourcePath: string;
  plan: PlanWithQueue;
  accepted: ReadonlySet<string>;
  incrementalSelection: { target_directories?: unknown[] } | null | undefined;
  onClose: () => void;
  onUpdate: (change: Omit<UpdateItemRequest, "item_id">) => void;
  onRestore: () => void;
}

export function EditDialog({
  item,
  sourcePath,
  plan,
  accepted,
  incrementalSelection,
  onClose,
  onUpdate,
  onRestore,
}: EditDialogProps) {
  const choices = useMemo(() => targetChoices(plan, incrementalSelection), [plan, incrementalSelection]);
  const folder = plan.folderOf.get(item.item_id) ?? CURRENT_DIR;
  const [manualOpen, setManualOpen] = useState(false);
  const [text, setText] = useState(folder === CURRENT_DIR || folder === REVIEW ? "" : folder);

  const typedFolder = typedTargetFolder(text, item);
  const problem = manualPathProblem(typedFolder, plan.incremental, choices);
  const suggestions = problem === null || problem === "not_a_target" ? pathSuggestions(text, choices) : [];
  const confidence = typeof item.confidence === "number" ? `${Math.round(100 * item.confidence)}%` : "N/A";
  const reason = item.reason || item.suggested_purpose;
  // An item named by its source's alias keeps its own name on disk: the target path uses that name.
  const placed = sourcePath !== item.source_relpath ? { ...item, display_name: lastPathPart(sourcePath) } : item;

  return (
    <Dialog
      title="调整文件去向"
      description={
        <div className="plan-edit-name">
          <strong>{item.display_name || "未知条目"}</strong>
          <span className="qv-chip">{statusChip(item, accepted)}</span>
        </div>
      }
      size="wide"
      closeLabel="关闭"
      className="plan-edit-dialog"
      testId="edit-dialog"
      onClose={onClose}
    >
      <div className="plan-edit-section">
        <strong>快速调整归属</strong>
        <div className="plan-edit-choices">
          {choices.slice(0, 12).map((choice) => (
            <button
              key={`${choice.slotId ?? ""}|${choice.folder}`}
              type="button"
              className={`plan-choice${isCurrentChoice(item, choice, plan) ? " is-current" : ""}`}
              onClick={() =>
                onUpdate(
                  choice.folder === REVIEW
                    ? { move_to_review: true }
                    : choice.slotId
                      ? { target_slot: choice.slotId }
                      : { target_dir: choice.folder },
                )
              }
            >
              {choice.label}
            </button>
          ))}
        </div>
        {item.can_restore_ai_suggestion && (
          <button type="button" className="qv-button" onClick={onRestore}>
            恢复 AI 建议
          </button>
        )}
        <button type="button" className="plan-link" onClick={() => setManualOpen((open) => !open)}>
          {manualOpen ? "- 收起手动路径输入" : "+ 手动指定其他路径"}
        </button>
        {manualOpen && (
          <div className="plan-manual">
            <div className="plan-manual-row">
              <input
                value={text}
                placeholder="如: 新专题/归档"
                onChange={(e) => setText(e.target.value)}
                aria-label="目标路径"
              />
              <button
                type="button"
                className="qv-button is-primary"
                disabled={problem !== null}
                onClick={() => onUpdate({ target_dir: typedFolder })}
              >
                应用此路径
              </button>
            </div>
            {problem === null && (
              <p className="plan-result-path" data-testid="typed-result">
                <span className="muted">完整目标路径：</span>
                {`${normalizePath(typedFolder)}/${itemName(item)}`}
              </p>
            )}
            {suggestions.length > 0 && (
              <div className="plan-suggestions">
                <span className="muted">建议目标目录</span>
                {suggestions.map((s) => (
                  <button key={s} type="button" className="plan-choice" onClick={() => setText(s)}>
                    {s}
                  </button>
                ))}
              </div>
            )}
            <p className="muted plan-hint">
              {plan.incremental
                ? "归入已有目录时，只能填写已显式配置的目标目录；拿不准的项目请点“待确认区”。"
                : "填写的是相对“新目录生成位置”的路径（不支持绝对路径或待确认区路径）。待确认区只作为暂存落点，不会自动归入目标目录。"}
            </p>
          </div>
        )}
      </div>
      <dl className="plan-edit-details">
        <div>
          <dt>原始条目</dt>
          <dd>{item.display_name}</dd>
        </div>
        <div>
          <dt>来源路径</dt>
          <dd>{sourcePath}</dd>
        </div>
        <div>
          <dt>预期归属</dt>
          <dd>
            {targetLabel(folder, plan.incremental)} <span className="qv-chip">{mappingChip(item, accepted)}</span>
          </dd>
        </div>
        <div>
          <dt>完整目标路径</dt>
          <dd>{fullTargetPath(placed, folder, plan.incremental, true)}</dd>
        </div>
        <div>
          <dt>归类原因</dt>
          <dd>{reason ? <Markdown text={reason} /> : "未提供说明"}</dd>
        </div>
        <div>
          <dt>内容摘要</dt>
          <dd>
            <span className="muted">置信度: {confidence}</span>
            {item.content_summary ? <Markdown text={item.content_summary} /> : <p>暂无内容摘要</p>}
          </dd>
        </div>
      </dl>
    </Dialog>
  );
}
