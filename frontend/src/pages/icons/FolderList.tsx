// The folder list: the empty state with its add area, or one card per folder
// of the session. Folders dropped on it (by the browser, or on the desktop
// host's window over the list) are added to the session.

import { useRef, useState } from "react";
import { Layers, Plus } from "lucide-react";
import { findDropZone, isDragLeaveEvent, isDragOverEvent, isDropEvent, useWindowDrops } from "../../lib/drops";
import { FolderCard } from "./FolderCard";
import { versionImageUrl } from "./icon-model";
import type { PanelProps } from "./icons-controller";

export function FolderList({ state, controller }: PanelProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const [highlight, setHighlight] = useState(false);
  const folders = state.session?.folders ?? [];
  const { processing, progress, desktop } = state;

  useWindowDrops((event) => {
    if (isDragLeaveEvent(event)) {
      setHighlight(false);
      return;
    }
    const inZone = event.position
      ? findDropZone(event.position, [{ key: "target", element: listRef.current }]) === "target"
      : false;
    if (isDragOverEvent(event)) {
      setHighlight(inZone);
    } else if (isDropEvent(event)) {
      setHighlight(false);
      if (inZone && event.paths && event.paths.length > 0) void controller.addTargets(event.paths);
    }
  });

  const onDrop = (event: React.DragEvent) => {
    event.preventDefault();
    setHighlight(false);
    const files = Array.from(event.dataTransfer.files);
    const paths = files.map((f) => (f as File & { path?: string }).path ?? "").filter((p) => p);
    controller.listDropped(files.length, paths);
  };

  return (
    <div
      ref={listRef}
      className={highlight ? "icons-list is-highlighted" : "icons-list"}
      onDragOver={(e) => {
        e.preventDefault();
        setHighlight(true);
      }}
      onDragLeave={() => setHighlight(false)}
      onDrop={onDrop}
    >
      {folders.length === 0 ? (
        <div className="icons-empty">
          <Layers size={34} aria-hidden />
          <h1>图标工坊</h1>
          <p>添加需要美化的文件夹，AI 将自动提炼内容主题并生成专属图标。</p>
          <button type="button" className="icons-drop-area" onClick={() => void controller.chooseFolders()}>
            <Plus size={18} aria-hidden /> 拖入文件夹至此处，或点击添加
          </button>
        </div>
      ) : (
        <>
          <button type="button" className="icons-add-row" onClick={() => void controller.chooseFolders()}>
            <Plus size={14} aria-hidden /> 添加更多文件夹
          </button>
          {folders.map((folder) => (
            <FolderCard
              key={folder.folder_id}
              folder={folder}
              expanded={state.expandedId === folder.folder_id}
              progress={progress}
              processing={processing}
              desktop={desktop}
              generateDisabled={processing || !state.selectedTemplateId || state.configReason !== null}
              imageUrl={(v) => versionImageUrl(v, state.baseUrl, state.token)}
              versionBusy={(v) =>
                (state.singleApply?.versionId === v.version_id && state.singleApply.folderId === folder.folder_id) ||
                state.removalKeys.has(`${folder.folder_id}-${v.version_id}`)
              }
              onToggle={() => controller.toggleFolder(folder.folder_id)}
              onRemove={() => void controller.removeFolder(folder.folder_id)}
              onGenerate={() => void controller.generateIcons([folder.folder_id])}
              onRestore={() => controller.hostActions.askRestore(folder)}
              onApply={(v) => void controller.hostActions.applyVersion(folder.folder_id, v)}
              onSelect={(v) => void controller.selectVersion(folder.folder_id, v)}
              onZoom={(v) => controller.zoom(v)}
              onRemoveBackground={(v) =>
                void controller.hostActions.removeBackground(folder.folder_id, v, {
                  folderName: folder.folder_name,
                  successNotice: true,
                  errorNotice: true,
                })
              }
              onDeleteVersion={(v) => void controller.deleteVersion(folder.folder_id, v)}
            />
          ))}
        </>
      )}
      {highlight && (
        <div className="icons-drop-overlay">
          <strong>松手即可追加目标文件夹</strong>
          <span>支持一次拖入多个文件夹</span>
        </div>
      )}
    </div>
  );
}
