// The drawer of earlier icon sessions: open one, or delete it after asking.

import { Loader2, RefreshCw, Trash2 } from "lucide-react";
import { Dialog } from "../../components/Dialog";
import { historyCounts, historyPaths, historyTime, type HistoryState } from "./icon-model";

export function HistoryDrawer({
  state,
  currentId,
  onRefresh,
  onOpen,
  onDelete,
  onClose,
}: {
  state: HistoryState;
  currentId: string | null;
  onRefresh: () => void;
  onOpen: (id: string) => void;
  onDelete: (id: string) => void;
  onClose: () => void;
}) {
  return (
    <Dialog
      title="历史工作区"
      description="按上次修改时间显示最近 20 条记录"
      placement="side"
      closeLabel="关闭"
      onClose={onClose}
      testId="history-drawer"
      headActions={
        <button
          type="button"
          className="qv-button is-icon is-ghost"
          title="刷新历史工作区"
          aria-label="刷新历史工作区"
          onClick={onRefresh}
        >
          <RefreshCw size={14} className={state.loading ? "spin" : ""} aria-hidden />
        </button>
      }
    >
      {state.error && (
        <p className="icons-drawer-error" role="alert">
          {state.error}
        </p>
      )}
      <div className="icons-history-list">
        {state.items.length === 0 ? (
          <p className="muted icons-history-empty">
            {state.loading ? (
              <>
                <Loader2 size={14} className="spin" aria-hidden /> 正在读取历史工作区...
              </>
            ) : (
              "还没有可恢复的图标工作区"
            )}
          </p>
        ) : (
          state.items.map((item) => {
            const busy = state.openingId === item.session_id || state.deletingId === item.session_id;
            return (
              <div key={item.session_id} className="icons-history-item" data-testid="history-item">
                <div className="icons-history-line">
                  <span className="muted">上次修改 {historyTime(item.updated_at)}</span>
                  {item.session_id === currentId && <span className="icons-badge is-current">当前</span>}
                </div>
                <strong className="icons-history-paths">{historyPaths(item)}</strong>
                <span className="muted">{historyCounts(item)}</span>
                {item.last_action_message && <span className="icons-history-action">{item.last_action_message}</span>}
                <div className="icons-history-buttons">
                  <button
                    type="button"
                    className="qv-button is-small"
                    disabled={busy}
                    onClick={() => onOpen(item.session_id)}
                  >
                    {state.openingId === item.session_id && <Loader2 size={12} className="spin" aria-hidden />} 打开
                  </button>
                  <button
                    type="button"
                    className="qv-button is-icon is-ghost is-remove"
                    title="删除历史工作区"
                    aria-label="删除历史工作区"
                    disabled={busy}
                    onClick={() => onDelete(item.session_id)}
                  >
                    <Trash2 size={14} aria-hidden />
                  </button>
                </div>
              </div>
            );
          })
        )}
      </div>
    </Dialog>
  );
}
