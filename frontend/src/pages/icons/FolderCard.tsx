// One target folder of the icon session: the header with its thumbnail and
// status, and, expanded, its version history with the per-version actions.

import { useState } from "react";
import {
  AlertTriangle,
  Check,
  ChevronDown,
  Eraser,
  Folder,
  Loader2,
  Maximize2,
  RotateCcw,
  Sparkles,
  Trash2,
  Wand2,
  X,
} from "lucide-react";
import type { FolderIconCandidate, IconPreviewVersion } from "../../lib/api-types";
import { displayVersion, folderStatusLabel, isReadyForApply, type ProgressRecord } from "./icon-model";

export interface FolderCardProps {
  folder: FolderIconCandidate;
  expanded: boolean;
  progress: ProgressRecord | null;
  processing: boolean;
  generateDisabled: boolean;
  desktop: boolean;
  imageUrl: (version: IconPreviewVersion) => string;
  versionBusy: (version: IconPreviewVersion) => boolean;
  onToggle: () => void;
  onRemove: () => void;
  onGenerate: () => void;
  onRestore: () => void;
  onApply: (version: IconPreviewVersion) => void;
  onSelect: (version: IconPreviewVersion) => void;
  onZoom: (version: IconPreviewVersion) => void;
  onRemoveBackground: (version: IconPreviewVersion) => void;
  onDeleteVersion: (version: IconPreviewVersion) => void;
}

function TileImage({ src, alt }: { src: string; alt: string }) {
  const [loaded, setLoaded] = useState(false);
  return (
    <>
      {!loaded && <Loader2 size={18} className="spin icons-tile-spinner" aria-hidden />}
      <img src={src} alt={alt} className={loaded ? "is-loaded" : ""} onLoad={() => setLoaded(true)} />
    </>
  );
}

function VersionTile({
  version,
  folder,
  props,
}: {
  version: IconPreviewVersion;
  folder: FolderIconCandidate;
  props: FolderCardProps;
}) {
  const applied = folder.applied_version_id === version.version_id;
  const current = folder.current_version_id === version.version_id;
  const busy = props.versionBusy(version);
  const showActions = version.status === "ready" && !props.processing && !busy;
  const stop = (run: () => void) => (event: React.MouseEvent) => {
    event.stopPropagation();
    run();
  };
  return (
    <div
      className={current ? "icons-tile is-current" : "icons-tile"}
      data-testid="version-tile"
      data-version={version.version_number}
      role="button"
      tabIndex={0}
      onClick={() => props.onSelect(version)}
      onKeyDown={(e) => e.key === "Enter" && props.onSelect(version)}
    >
      <div className="icons-tile-image">
        {version.status === "ready" ? (
          <TileImage src={props.imageUrl(version)} alt={`v${version.version_number}`} />
        ) : version.status === "generating" ? (
          <Loader2 size={18} className="spin" aria-label="生成中" />
        ) : (
          <AlertTriangle size={18} className="icons-error-sign" aria-label="生成失败" />
        )}
        {busy && (
          <span className="icons-tile-busy">
            <Loader2 size={18} className="spin" aria-hidden />
          </span>
        )}
      </div>
      <div className="icons-tile-badges">
        <span className="icons-badge">V{version.version_number}</span>
        {current && !applied && <span className="icons-badge is-current">当前版本</span>}
        {applied && (
          <span className="icons-badge is-applied">
            <Check size={10} aria-hidden /> 已应用
          </span>
        )}
      </div>
      {showActions && (
        <div className="icons-tile-actions">
          <button type="button" onClick={stop(() => props.onZoom(version))}>
            <Maximize2 size={12} aria-hidden /> 放大预览
          </button>
          <button type="button" onClick={stop(() => props.onRemoveBackground(version))}>
            <Eraser size={12} aria-hidden /> 去除背景
          </button>
          <button type="button" onClick={stop(() => props.onApply(version))}>
            <Wand2 size={12} aria-hidden /> {applied ? "重新应用" : "应用到系统"}
          </button>
          <button type="button" className="is-danger" onClick={stop(() => props.onDeleteVersion(version))}>
            <Trash2 size={12} aria-hidden /> 删除版本
          </button>
        </div>
      )}
    </div>
  );
}

export function FolderCard(props: FolderCardProps) {
  const { folder, expanded, progress } = props;
  const shown = displayVersion(folder);
  const working = progress?.currentFolderId === folder.folder_id;
  const current = folder.versions.find((v) => v.version_id === folder.current_version_id) ?? null;
  return (
    <article
      className={expanded ? "icons-card is-expanded" : "icons-card"}
      data-testid="folder-card"
      data-folder={folder.folder_name}
    >
      <header className="icons-card-head" onClick={props.onToggle}>
        <div className="icons-card-thumb">
          {working && progress?.stage === "generating" ? (
            <Loader2 size={20} className="spin" aria-hidden />
          ) : shown ? (
            <img src={props.imageUrl(shown)} alt="" />
          ) : (
            <Folder size={20} aria-hidden />
          )}
        </div>
        <div className="icons-card-title">
          <div className="icons-card-name">
            <strong>{folder.folder_name}</strong>
            {folder.applied_version_id && <span className="icons-badge is-applied">已应用</span>}
          </div>
          <span className="icons-card-path" title={folder.folder_path}>
            {folder.folder_path}
          </span>
        </div>
        <span className="icons-card-status" data-testid="folder-status">
          {folderStatusLabel(folder, progress)}
        </span>
        {!expanded && isReadyForApply(folder) && current && (
          <button
            type="button"
            className="qv-button is-small is-primary"
            disabled={props.processing || !props.desktop}
            onClick={(e) => {
              e.stopPropagation();
              props.onApply(current);
            }}
          >
            应用图标
          </button>
        )}
        <button
          type="button"
          className="qv-button is-icon is-ghost"
          aria-label="移除文件夹"
          title="移除文件夹"
          onClick={(e) => {
            e.stopPropagation();
            props.onRemove();
          }}
        >
          <X size={14} aria-hidden />
        </button>
        <ChevronDown size={16} className="icons-card-chevron" aria-hidden />
      </header>
      {expanded && (
        <div className="icons-card-body">
          <div className="icons-card-body-head">
            <strong>
              版本历史 <span className="muted">{folder.versions.length}</span>
            </strong>
            <div className="icons-card-body-actions">
              <button
                type="button"
                className="qv-button is-small"
                disabled={props.generateDisabled}
                onClick={props.onGenerate}
              >
                <Sparkles size={12} aria-hidden /> 生成预览
              </button>
              <button
                type="button"
                className="qv-button is-small"
                disabled={props.processing || !props.desktop}
                onClick={props.onRestore}
              >
                <RotateCcw size={12} aria-hidden /> 还原默认图标
              </button>
            </div>
          </div>
          {folder.versions.length === 0 ? (
            <p className="muted icons-card-empty">尚未生成图标预览</p>
          ) : (
            <div className="icons-tiles">
              {folder.versions.map((v) => (
                <VersionTile key={v.version_id} version={v} folder={folder} props={props} />
              ))}
            </div>
          )}
          {folder.analysis && (
            <dl className="icons-analysis">
              <div>
                <dt>识别主体</dt>
                <dd>{folder.analysis.visual_subject}</dd>
              </div>
              <div>
                <dt>分类建议</dt>
                <dd>{folder.analysis.category}</dd>
              </div>
            </dl>
          )}
        </div>
      )}
    </article>
  );
}
