// Step 1 of the wizard: what is to be organised. Pickers of the desktop
// host, imports of a folder's top-level entries, drops on the window and
// typed paths all end in the one source list.

import { useEffect, useMemo, useRef, useState, type Ref } from "react";
import { ChevronDown, File, FolderInput, FolderOpen, Keyboard, ShieldCheck, Trash2, Upload } from "lucide-react";
import type { CommonDir } from "../../lib/api-types";
import { displayNameOfPath } from "../../lib/path-text";
import { SourceRows, type SourceRowActions } from "./SourceRows";
import { buildRows, sourceCounts, type ImportGroup, type LauncherSource } from "./source-list";

export const DESKTOP_ONLY_TIP = "桌面端功能，网页模式请使用手动输入路径";
const CLEAR_CONFIRM_MS = 3000;

export interface SourcePanelActions extends SourceRowActions {
  pickContents: () => void;
  pickWholeFolders: () => void;
  pickFiles: () => void;
  importFolder: (folder: string) => void;
  addTyped: () => void;
  setDraftType: (type: "directory" | "file") => void;
  setDraftPath: (text: string) => void;
  toggleManualInput: () => void;
  clear: () => void;
}

export interface DragState {
  /** A drag is over the window. */
  active: boolean;
  /** The zone under the pointer. */
  zone: "source" | "target" | null;
}

function ClearButton({ disabled, onClear }: { disabled: boolean; onClear: () => void }) {
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (!armed) return;
    const timer = window.setTimeout(() => setArmed(false), CLEAR_CONFIRM_MS);
    return () => window.clearTimeout(timer);
  }, [armed]);
  return (
    <button
      type="button"
      className={`qv-button${armed ? " is-danger-outline" : ""}`}
      title={armed ? "再次点击以确认清空" : "一键清空当前来源列表"}
      disabled={disabled}
      onClick={() => {
        if (!armed) return setArmed(true);
        setArmed(false);
        onClear();
      }}
    >
      <Trash2 size={14} aria-hidden />
      {armed ? "确认清空？" : "清空来源"}
    </button>
  );
}

function ContentsSplitButton({ busy, actions }: { busy: boolean; actions: SourcePanelActions }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) setOpen(false);
    };
    window.addEventListener("mousedown", onPress);
    return () => window.removeEventListener("mousedown", onPress);
  }, [open]);
  const run = (action: () => void) => {
    setOpen(false);
    action();
  };
  return (
    <div className="split-button" ref={ref}>
      <button type="button" className="qv-button is-primary" onClick={actions.pickContents} disabled={busy}>
        <FolderInput size={15} aria-hidden />
        整理文件夹内容
      </button>
      <button
        type="button"
        className="qv-button is-primary split-toggle"
        aria-label="更多添加方式"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        disabled={busy}
      >
        <ChevronDown size={14} aria-hidden />
      </button>
      {open && (
        <div className="split-menu" role="menu">
          <button type="button" role="menuitem" onClick={() => run(actions.pickWholeFolders)}>
            <FolderOpen size={14} aria-hidden />
            <span>移动整个文件夹</span>
            <em>保留外壳</em>
          </button>
          <button type="button" role="menuitem" onClick={() => run(actions.pickFiles)}>
            <File size={14} aria-hidden />
            <span>添加单个文件</span>
            <em>单个导入</em>
          </button>
        </div>
      )}
    </div>
  );
}

function ManualInput({
  type,
  path,
  busy,
  actions,
}: {
  type: "directory" | "file";
  path: string;
  busy: boolean;
  actions: SourcePanelActions;
}) {
  return (
    <div className="manual-input">
      <div className="ln-segmented" role="group" aria-label="来源类型">
        <button
          type="button"
          aria-pressed={type === "directory"}
          onClick={() => actions.setDraftType("directory")}
          disabled={busy}
        >
          文件夹
        </button>
        <button
          type="button"
          aria-pressed={type === "file"}
          onClick={() => actions.setDraftType("file")}
          disabled={busy}
        >
          文件
        </button>
      </div>
      <input
        type="text"
        aria-label="来源路径"
        placeholder="输入完整绝对路径..."
        value={path}
        disabled={busy}
        onChange={(event) => actions.setDraftPath(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            actions.addTyped();
          }
        }}
      />
      <button type="button" className="qv-button" onClick={actions.addTyped} disabled={busy || !path.trim()}>
        添加
      </button>
    </div>
  );
}

export function SourcePanel({
  sources,
  groups,
  draftType,
  draftPath,
  showManualInput,
  desktop,
  busy,
  commonDirs,
  drag,
  zoneRef,
  onBrowserDrop,
  actions,
}: {
  sources: LauncherSource[];
  groups: ImportGroup[];
  draftType: "directory" | "file";
  draftPath: string;
  showManualInput: boolean;
  desktop: boolean;
  busy: boolean;
  commonDirs: CommonDir[];
  drag: DragState;
  zoneRef: Ref<HTMLElement>;
  onBrowserDrop: () => void;
  actions: SourcePanelActions;
}) {
  const rows = useMemo(() => buildRows(sources, groups), [sources, groups]);
  const counts = sourceCounts(sources);
  const over = drag.zone === "source";
  const hostOnly = { disabled: busy || !desktop, title: desktop ? undefined : DESKTOP_ONLY_TIP };
  const browserDrop = {
    onDragOver: (event: React.DragEvent) => event.preventDefault(),
    onDrop: (event: React.DragEvent) => {
      event.preventDefault();
      // The host reports its own drops with paths; a plain browser's carry none.
      if (!desktop) onBrowserDrop();
    },
  };
  const manualToggle = (
    <button type="button" className="qv-button is-link" onClick={actions.toggleManualInput} disabled={busy}>
      {showManualInput ? "[ 收起手动输入 ]" : "[ 手动输入路径 ]"}
    </button>
  );

  return (
    <section
      className={`source-panel${drag.active ? " is-dragging" : ""}${over ? " is-over" : ""}`}
      ref={zoneRef}
      data-testid="source-panel"
      {...browserDrop}
    >
      <h2 className="panel-heading">本次整理对象</h2>
      {sources.length === 0 ? (
        <>
          <div className="safety-advice">
            <ShieldCheck size={16} aria-hidden />
            <div>
              <strong>整理前安全建议</strong>
              <p>建议从下载、桌面、文档等文件夹开始；避免磁盘根目录、系统目录、软件安装目录和开发中的工程。</p>
            </div>
          </div>
          <div className="drop-area" data-testid="source-drop-area">
            <Upload size={26} aria-hidden />
            <strong>{over ? "松手即可加入这次整理" : "请将想要整理的文件或文件夹拖放到此"}</strong>
            {over && (
              <div className="drop-overlay">
                <strong>松手即可添加为整理来源</strong>
                <span>支持拖入文件夹或单个文件</span>
              </div>
            )}
          </div>
          <div className="source-actions">
            {desktop ? (
              <>
                <ContentsSplitButton busy={busy} actions={actions} />
                <p className="hint">「整理文件夹内容」会分析并提取其中文件，也可移动整个文件夹或添加单个文件。</p>
                <p className="hint is-note">* Windows 原生限制：混选文件与文件夹请直接拖入上方区域 *</p>
              </>
            ) : (
              <>
                <div className="button-row">
                  <button type="button" className="qv-button" {...hostOnly} onClick={actions.pickWholeFolders}>
                    <FolderOpen size={14} aria-hidden />
                    移动整个文件夹
                  </button>
                  <button type="button" className="qv-button" {...hostOnly} onClick={actions.pickFiles}>
                    <File size={14} aria-hidden />
                    添加单个文件
                  </button>
                </div>
                <p className="hint">「移动整个文件夹」保留文件夹结构，「添加单个文件」只整理所选文件。</p>
              </>
            )}
          </div>
          {commonDirs.length > 0 && (
            <div className="quick-entries">
              <span className="field-label">快捷入口</span>
              <div className="ln-chip-row">
                {commonDirs.slice(0, 5).map((dir) => (
                  <button
                    key={dir.path}
                    type="button"
                    className="ln-chip is-button"
                    {...hostOnly}
                    onClick={() => actions.importFolder(dir.path)}
                  >
                    {dir.label || displayNameOfPath(dir.path, dir.path)}
                  </button>
                ))}
              </div>
            </div>
          )}
          {manualToggle}
          {showManualInput && <ManualInput type={draftType} path={draftPath} busy={busy} actions={actions} />}
        </>
      ) : (
        <>
          <div className="drop-bar" data-testid="source-drop-bar">
            <Upload size={16} aria-hidden />
            <span>{over ? "松手即可继续加入" : "拖入文件或文件夹以追加来源"}</span>
            {over && <div className="drop-overlay is-slim">松手以追加整理来源</div>}
            <div className="drop-bar-actions">
              {desktop && (
                <button type="button" className="qv-button" onClick={actions.pickContents} disabled={busy}>
                  <FolderInput size={14} aria-hidden />
                  整理文件夹内容
                </button>
              )}
              <button type="button" className="qv-button" {...hostOnly} onClick={actions.pickWholeFolders}>
                <FolderOpen size={14} aria-hidden />
                移动文件夹
              </button>
              <button type="button" className="qv-button" {...hostOnly} onClick={actions.pickFiles}>
                <File size={14} aria-hidden />
                单个文件
              </button>
              <button type="button" className="qv-button" onClick={actions.toggleManualInput} disabled={busy}>
                <Keyboard size={14} aria-hidden />
                手填路径
              </button>
            </div>
          </div>
          {showManualInput && <ManualInput type={draftType} path={draftPath} busy={busy} actions={actions} />}
          <div className="source-list-head">
            <div>
              <strong>已加入来源</strong>
              <span className="muted">（文件夹已优先置顶显示）</span>
            </div>
            <span className="source-counts" data-testid="source-counts">
              文件夹 {counts.folders} · 文件 {counts.files}
            </span>
            <ClearButton disabled={busy || sources.length === 0} onClear={actions.clear} />
          </div>
          <SourceRows rows={rows} busy={busy} actions={actions} />
        </>
      )}
    </section>
  );
}
