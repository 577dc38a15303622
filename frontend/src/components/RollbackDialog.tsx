// The rollback confirmation of the result view and the history page: what
// moves back, what is skipped and why, and whether anything can be restored.

import { CircleCheck, Loader2, TriangleAlert } from "lucide-react";
import type { RollbackPreview } from "../lib/api-types";
import { Dialog } from "./Dialog";
import { PathDiff } from "./PathDiff";

export interface RollbackDialogProps {
  open: boolean;
  precheck: RollbackPreview | null;
  busy?: boolean;
  error?: string | null;
  onConfirm: () => void;
  onCancel: () => void;
}

/**
 * What the rollback would do, in items: the moved items it puts back (the
 * removal of the folders the run made is counted apart, as `folders`) and
 * the skips among them.
 */
export function rollbackSummary(precheck: Pick<RollbackPreview, "actions" | "item_skips">): {
  moves: number;
  folders: number;
  restorable: number;
  skipped: number;
} {
  const actions = precheck.actions ?? [];
  const folders = actions.filter((action) => action.type === "RMDIR").length;
  const moves = actions.length - folders;
  const skipped = (precheck.item_skips ?? []).filter((skip) => skip.action_type !== "RMDIR").length;
  return { moves, folders, restorable: Math.max(0, moves - skipped), skipped };
}

export function RollbackDialog({ open, precheck, busy = false, error, onConfirm, onCancel }: RollbackDialogProps) {
  if (!open || !precheck) return null;

  const actions = precheck.actions ?? [];
  const skips = precheck.item_skips ?? [];
  const blocking = precheck.blocking_errors ?? [];
  const { moves, folders, restorable } = rollbackSummary(precheck);
  // a run that moved nothing and made no folder leaves nothing to restore
  const nothing = actions.length === 0;
  const clear = precheck.can_execute && blocking.length === 0 && !nothing;

  return (
    <Dialog
      title="确认还原文件"
      description="系统将尝试撤销本次整理的所有变动，将文件移回原位置。"
      tone="danger"
      role="alertdialog"
      size="wide"
      busy={busy}
      testId="rollback-dialog"
      onClose={onCancel}
      footnote="还原操作将把文件移回原位置，请仔细核对。"
      actions={
        <>
          <button type="button" className="qv-button" onClick={onCancel} disabled={busy}>
            取消
          </button>
          <button
            type="button"
            className="qv-button is-danger"
            onClick={onConfirm}
            disabled={busy || !precheck.can_execute || nothing}
          >
            {busy && <Loader2 size={14} className="spin" aria-hidden />}
            确认还原
          </button>
        </>
      }
    >
      <section className="qv-rollback-section">
        <h3>
          {"待移回原位的条目 (" + moves + ")"}
          {folders > 0 && <span className="qv-count">{"另将清理本次新建的 " + folders + " 个目录"}</span>}
        </h3>
        <ul className="qv-rollback-list">
          {actions.map((action, index) => (
            <li key={`${index}-${action.source}`}>
              <div className="qv-rollback-row-head">
                <strong>{action.display_name}</strong>
                <span className="qv-chip">
                  {action.restore_kind === "from_review" ? "从待确认区恢复" : action.type}
                </span>
              </div>
              <PathDiff
                source={action.source}
                target={action.target}
                compact
                restore
                targetKind={action.target_kind}
                isReview={action.is_review}
              />
            </li>
          ))}
        </ul>
      </section>
      {skips.length > 0 && (
        <section className="qv-rollback-section is-warning">
          <h3>
            无法还原的项（将跳过，保持现状）<span className="qv-count">{skips.length + " 项"}</span>
          </h3>
          <ul className="qv-plain-list">
            {skips.map((skip, index) => (
              <li key={index}>{(skip.display_name ? skip.display_name + "：" : "") + skip.message}</li>
            ))}
          </ul>
        </section>
      )}
      {(blocking.length > 0 || !precheck.can_execute || nothing) && (
        <section className="qv-rollback-section is-danger">
          <h3>
            <TriangleAlert size={16} aria-hidden />
            {blocking.length > 0 ? "目标路径已被占用，无法直接还原" : "当前没有可还原的项"}
          </h3>
          {blocking.length > 0 && (
            <ul className="qv-plain-list">
              {blocking.map((text, index) => (
                <li key={index}>{text}</li>
              ))}
            </ul>
          )}
          <p>
            {blocking.length > 0
              ? "上述路径冲突将导致还原失败。请先手动清理冲突文件或检查目录权限，然后再试。"
              : nothing
                ? "本次整理没有移动任何文件，也没有新建目录，无需还原。"
                : "上方列出的原因（原位置被占用、目录非空等）导致所有项都无法还原。请先处理这些冲突，然后再试。"}
          </p>
        </section>
      )}
      {clear && (
        <section className="qv-rollback-section is-success">
          <h3>
            <CircleCheck size={16} aria-hidden />
            {skips.length > 0
              ? "可还原 " + restorable + " 项，" + skips.length + " 项将跳过"
              : "检查通过：可以将文件安全移回原位"}
          </h3>
          <p>
            {skips.length > 0
              ? "点击确认后，可还原的项将移回原始位置；上方列出的项保持现状，处理完冲突后可再次还原。"
              : "所有原路径当前均可写入。点击确认后，系统将尝试将文件移回原始位置并清理本次生成的目录结构。"}
          </p>
        </section>
      )}
      {error && <p className="qv-dialog-error">{error}</p>}
    </Dialog>
  );
}
