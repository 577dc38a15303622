// The icon page's top bar: loading folders, the history drawer, resetting the
// list and the folder count on the left; the style button and the template
// manager on the right.

import { FolderPlus, History, Palette, Settings2, Trash2 } from "lucide-react";
import type { PanelProps } from "./icons-controller";

export function TopBar({ state, controller }: PanelProps) {
  const folders = state.session?.folders ?? [];
  const selected = state.selectedTemplate;
  return (
    <div className="icons-topbar">
      <div className="icons-topbar-left">
        <button type="button" className="qv-button is-primary" onClick={() => void controller.chooseFolders()}>
          <FolderPlus size={14} aria-hidden /> 载入文件夹
        </button>
        <button
          type="button"
          className="qv-button is-icon is-ghost"
          title="历史工作区"
          aria-label="历史工作区"
          onClick={() => controller.openDrawer()}
        >
          <History size={16} aria-hidden />
        </button>
        {folders.length > 0 && (
          <button
            type="button"
            className="qv-button is-icon is-ghost"
            title="清空文件夹列表"
            aria-label="清空文件夹列表"
            onClick={() => controller.askReset(true)}
          >
            <Trash2 size={16} aria-hidden />
          </button>
        )}
        <span className="muted" data-testid="folder-count">
          {folders.length > 0 ? `${folders.length} 个文件夹` : "未选择文件夹"}
        </span>
      </div>
      <div className="icons-topbar-right">
        <button
          type="button"
          className={selected ? "icons-style-button" : "icons-style-button is-pulsing"}
          onClick={() => controller.templateActions.openPicker(true)}
        >
          <Palette size={16} aria-hidden />
          {selected ? (
            <span>
              <small>风格模板</small>
              <strong>{selected.name}</strong>
            </span>
          ) : (
            <span>
              <strong>请选择风格</strong>
            </span>
          )}
        </button>
        <button
          type="button"
          className="qv-button is-icon is-ghost"
          title="管理风格模板"
          aria-label="管理风格模板"
          onClick={() => controller.templateActions.openManager(true)}
        >
          <Settings2 size={16} aria-hidden />
        </button>
      </div>
    </div>
  );
}
