// The large preview of one icon version: the image alone or inside a drawn
// file-explorer window, the version's details, and apply, regenerate,
// download and open-folder buttons. The download copies the file through
// the host's save dialog when there is a host, else fetches the image.

import { useId, useState } from "react";
import { Check, Download, FolderOpen, Loader2, RefreshCw, Search, X } from "lucide-react";
import type { IconPreviewVersion } from "../../lib/api-types";
import { isDesktopApp, saveFileAs } from "../../lib/host-commands";
import { Dialog } from "../../components/Dialog";

export interface PreviewProps {
  version: IconPreviewVersion;
  imageUrl: string;
  subtitle: string;
  folderName: string;
  folderPath: string;
  applied: boolean;
  current: boolean;
  modelName: string;
  applying: boolean;
  /** Applying needs the desktop host. */
  canApply: boolean;
  regenerateDisabled: boolean;
  onApply: () => void;
  onOpenFolder: () => void;
  onRegenerate: () => void;
  onClose: () => void;
}

type Mode = "single" | "system";

async function browserDownload(url: string, filename: string): Promise<void> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const blob = await response.blob();
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = filename;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

export function VersionPreview(props: PreviewProps) {
  const titleId = useId();
  const [mode, setMode] = useState<Mode>("single");
  const [loaded, setLoaded] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [downloadError, setDownloadError] = useState("");
  const alt = `v${props.version.version_number}`;

  const download = async () => {
    const filename = `icon-${props.folderName}.png`;
    setDownloading(true);
    setDownloadError("");
    try {
      if (isDesktopApp() && props.version.image_path) {
        await saveFileAs(props.version.image_path, filename);
      } else {
        await browserDownload(props.imageUrl, filename);
      }
    } catch (error) {
      console.error("Download failed", error);
      setDownloadError("下载失败。请在桌面版中保存，或对图片右键另存为。");
    } finally {
      setDownloading(false);
    }
  };

  return (
    <Dialog labelledBy={titleId} size="free" onClose={props.onClose} className="icons-preview">
      <div className="icons-preview-stage">
        <div className="icons-preview-modes" role="tablist">
          <button
            type="button"
            role="tab"
            aria-selected={mode === "single"}
            className={mode === "single" ? "is-active" : ""}
            onClick={() => setMode("single")}
          >
            单体预览
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={mode === "system"}
            className={mode === "system" ? "is-active" : ""}
            onClick={() => setMode("system")}
          >
            系统模拟
          </button>
        </div>
        {mode === "single" ? (
          <div className="icons-preview-single">
            <img src={props.imageUrl} alt={alt} className={loaded ? "is-loaded" : ""} onLoad={() => setLoaded(true)} />
          </div>
        ) : (
          <div className="icons-preview-system">
            <div className="icons-explorer" aria-label="系统模拟">
              <div className="icons-explorer-bar">
                <span className="icons-explorer-crumbs">此电脑 › 图片 › 演示目录</span>
                <span className="icons-explorer-view">查看</span>
                <span className="icons-explorer-search">
                  <Search size={12} aria-hidden /> 搜索图片...
                </span>
              </div>
              <div className="icons-explorer-grid">
                <div className="icons-explorer-item is-selected">
                  <img src={props.imageUrl} alt={alt} />
                  <span>{props.folderName}</span>
                </div>
                {[0, 1, 2].map((i) => (
                  <div className="icons-explorer-item is-faded" key={i} aria-hidden>
                    <span className="icons-explorer-placeholder" />
                    <span className="icons-explorer-placeholder-line" />
                  </div>
                ))}
              </div>
              <div className="icons-explorer-status">已选择 1 个项目</div>
            </div>
            <p className="icons-explorer-caption">
              <strong>Windows 预览模拟</strong>
              <span>当前展示图标直接作为文件夹图标后的视觉效果</span>
            </p>
          </div>
        )}
      </div>
      <aside className="icons-preview-side">
        <div className="icons-preview-side-head">
          <span className="icons-eyebrow">效果预览</span>
          <button
            type="button"
            className="qv-button is-icon is-ghost"
            aria-label="关闭预览"
            title="关闭预览"
            onClick={props.onClose}
          >
            <X size={16} aria-hidden />
          </button>
        </div>
        <h2 id={titleId}>{props.folderName}</h2>
        <p className="muted">{props.subtitle}</p>
        <dl className="icons-preview-details">
          <div>
            <dt>版本详情</dt>
            <dd>
              <span>分辨率</span>
              <span>1024 × 1024</span>
            </dd>
            <dd>
              <span>状态</span>
              <span className={props.applied ? "icons-badge is-applied" : "icons-badge"}>
                {props.applied ? "已应用" : "未应用"}
              </span>
            </dd>
          </div>
          <p className="muted">
            {props.current
              ? "当前选中的预览版本，点击下方按钮即可应用至文件夹。"
              : "支持在多个历史版本中对比选择后再应用。"}
          </p>
          <div>
            <dt>生图模型</dt>
            <dd>{props.modelName}</dd>
          </div>
        </dl>
        <div className="icons-preview-actions">
          {props.applied ? (
            <button type="button" className="qv-button is-primary" onClick={props.onOpenFolder}>
              <FolderOpen size={14} aria-hidden /> 打开文件夹查看
            </button>
          ) : (
            <button
              type="button"
              className="qv-button is-primary"
              onClick={props.onApply}
              disabled={props.applying || !props.canApply}
            >
              {props.applying ? <Loader2 size={14} className="spin" aria-hidden /> : <Check size={14} aria-hidden />}{" "}
              应用到文件夹
            </button>
          )}
          <button type="button" className="qv-button" onClick={props.onRegenerate} disabled={props.regenerateDisabled}>
            <RefreshCw size={14} aria-hidden /> 重新生成
          </button>
          <button type="button" className="qv-button" onClick={download} disabled={downloading}>
            {downloading ? <Loader2 size={14} className="spin" aria-hidden /> : <Download size={14} aria-hidden />} 下载
            PNG
          </button>
          <button type="button" className="qv-button is-ghost" onClick={props.onClose}>
            取消预览
          </button>
        </div>
        {downloadError && (
          <p className="icons-preview-error" role="alert">
            {downloadError}
          </p>
        )}
        {props.folderPath && <p className="icons-preview-path">{props.folderPath}</p>}
      </aside>
    </Dialog>
  );
}
