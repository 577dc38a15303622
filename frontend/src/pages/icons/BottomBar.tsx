// The bottom bar, shown while the session has folders: the count, the style,
// what happens now or what blocks generation, and the batch actions.

import { Sparkles, Wand2 } from "lucide-react";
import type { PanelProps } from "./icons-controller";

export function BottomBar({ state, controller }: PanelProps) {
  const folders = state.session?.folders ?? [];
  if (folders.length === 0) return null;
  const batchBlocked = state.batchRunning || state.readyCount === 0 || !state.desktop;
  return (
    <div className="icons-bottombar" data-testid="bottom-bar">
      <div className="icons-bottombar-info">
        <strong>
          {folders.length} 个文件夹 · {state.selectedTemplate?.name ?? "等待风格配置"}
        </strong>
        <span className="muted" data-testid="bottom-hint">
          {state.hint}
        </span>
      </div>
      <div className="icons-bottombar-actions">
        <button
          type="button"
          className="qv-button"
          disabled={batchBlocked}
          onClick={() => void controller.hostActions.removeBackgrounds()}
        >
          批量去背景
        </button>
        <button
          type="button"
          className="qv-button"
          disabled={batchBlocked}
          onClick={() => void controller.hostActions.applyAll()}
        >
          <Wand2 size={14} aria-hidden /> 全部应用
        </button>
        <button
          type="button"
          className="qv-button is-primary"
          disabled={state.blockReason !== null || state.batchRunning}
          onClick={() => void controller.generateIcons(folders.map((f) => f.folder_id))}
        >
          <Sparkles size={14} aria-hidden /> {state.progress ? "正在生成" : "生成预览"}
        </button>
      </div>
    </div>
  );
}
