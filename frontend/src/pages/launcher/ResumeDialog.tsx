// The prompt shown when the service offers an open task with the same
// sources and settings: continue it, open it read-only, or start afresh.

import { Dialog } from "../../components/Dialog";
import type { CreateSessionRequest, SessionSnapshot } from "../../lib/api-types";
import { stageLabel } from "../../lib/labels";
import { displayNameOfPath } from "../../lib/path-text";
import { summarizeStrategy, type StrategyChoice } from "../../lib/strategy-catalog";
import { requestFolder } from "./launch-plan";

export interface ResumeOffer {
  sessionId: string;
  snapshot: SessionSnapshot;
  request: CreateSessionRequest;
}

/** The pills of the offered session's settings, else of the current selection. */
export function resumePills(snapshot: SessionSnapshot, current: StrategyChoice): string[] {
  const stored =
    snapshot.strategy && typeof snapshot.strategy === "object" && snapshot.strategy.template_id
      ? snapshot.strategy
      : null;
  const summary = stored ?? summarizeStrategy(current);
  const pills = [summary.task_type_label];
  if (summary.organize_mode === "incremental") pills.push("显式目标目录");
  else pills.push(summary.template_label, summary.language_label, summary.density_label, summary.prefix_style_label);
  pills.push(summary.caution_level_label);
  if (summary.note?.trim()) pills.push(`偏好：${summary.note.trim()}`);
  return pills.filter((pill) => !!pill);
}

export function ResumeDialog({
  offer,
  strategy,
  busy,
  onContinue,
  onRestart,
  onReadonly,
  onCancel,
}: {
  offer: ResumeOffer;
  strategy: StrategyChoice;
  busy: boolean;
  onContinue: () => void;
  onRestart: () => void;
  onReadonly: () => void;
  onCancel: () => void;
}) {
  const folder = displayNameOfPath(requestFolder(offer.request), requestFolder(offer.request));
  return (
    <Dialog
      title="发现可继续的整理任务"
      description="你可以接着处理，也可以按当前设置重新开始"
      size="medium"
      closeLabel="关闭"
      onClose={onCancel}
      className="launcher"
      actions={
        <>
          <button type="button" className="qv-button" onClick={onRestart} disabled={busy}>
            重新开始
          </button>
          <button type="button" className="qv-button" onClick={onReadonly} disabled={busy}>
            只读打开
          </button>
          <button type="button" className="qv-button" onClick={onCancel}>
            取消
          </button>
        </>
      }
    >
      <p className="resume-text">
        检测到这次来源和设置（{folder}）还有一条未完成的任务（当前状态：{stageLabel(offer.snapshot.stage)}）。
      </p>
      <div className="resume-settings">
        <span className="field-label">上一次使用的设置</span>
        <div className="pill-row">
          {resumePills(offer.snapshot, strategy).map((pill) => (
            <span key={pill} className="setting-pill">
              {pill}
            </span>
          ))}
        </div>
      </div>
      <button type="button" className="qv-button is-primary is-block" onClick={onContinue} disabled={busy}>
        继续整理
      </button>
      <p className="resume-note">重新开始会结束上一次未完成的状态，并按当前来源和设置重新读取目录。</p>
    </Dialog>
  );
}
