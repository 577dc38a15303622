// The bars between the top bar and the folder list: the connection bar, the
// notice, the error, the missing-configuration box, and the progress of a
// generation (or the busy label of a shorter request).

import { AlertCircle, Loader2, RefreshCw, X } from "lucide-react";
import type { StreamStatus } from "../../lib/stream-status";
import { Link } from "../../router";
import { STAGE_NAMES } from "./icon-model";
import type { PanelProps } from "./icons-controller";

const CONNECTION_TEXT: Record<StreamStatus, string> = {
  offline: "离线模式",
  connecting: "连接中",
  connected: "",
  reconnecting: "重连中",
};

const CONFIG_NOTICES: Record<string, { title: string; text: string; link: string; href: string }> = {
  请先在设置中配置文本模型: {
    title: "AI 文本模型尚未配置",
    text: "未配置文本模型时，系统无法稳定完成目录分析和图标提示词生成。建议先前往“设置 > 文本模型”完成配置。",
    link: "去配置文本模型",
    href: "/settings?tab=text",
  },
  请先在设置中配置图标生图模型: {
    title: "AI 生图模型尚未配置",
    text: "未配置生图模型时，系统无法生成图标预览。建议先前往“设置 > 图标生图”完成配置。",
    link: "去配置图标生图",
    href: "/settings?tab=icon_image",
  },
};

function ConnectionBar({ state, controller }: PanelProps) {
  if (!state.session || state.connection === "connected") return null;
  return (
    <div className="icons-connection" data-testid="connection-bar">
      <span>{CONNECTION_TEXT[state.connection]}</span>
      <button type="button" className="qv-button is-small" onClick={() => void controller.reconnect()}>
        <RefreshCw size={12} aria-hidden /> 重新连接
      </button>
    </div>
  );
}

function NoticeBar({ state, controller }: PanelProps) {
  const notice = state.notice;
  if (!notice) return null;
  return (
    <div className={notice.fading ? "icons-notice is-fading" : "icons-notice"} role="status" data-testid="notice">
      <span>{notice.message}</span>
      {notice.detail && <span className="muted">{notice.detail}</span>}
      {state.desktop && notice.actionPath && (
        <button
          type="button"
          className="qv-button is-link"
          onClick={() => void controller.hostActions.openFolder(notice.actionPath!)}
        >
          打开查看
        </button>
      )}
      <button
        type="button"
        className="qv-button is-icon is-ghost"
        title="忽略通知"
        aria-label="忽略通知"
        onClick={() => controller.showNotice("")}
      >
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

function ErrorBar({ state, controller }: PanelProps) {
  if (!state.error) return null;
  return (
    <div className="icons-error" role="alert" data-testid="error-bar">
      <AlertCircle size={16} aria-hidden />
      <span>{state.error}</span>
      <button
        type="button"
        className="qv-button is-icon is-ghost"
        title="关闭错误提示"
        aria-label="关闭错误提示"
        onClick={() => controller.dismissError()}
      >
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

function ConfigNotice({ state }: Pick<PanelProps, "state">) {
  const notice = state.configReason && !state.error ? CONFIG_NOTICES[state.configReason] : null;
  if (!notice) return null;
  return (
    <div className="icons-config-notice" data-testid="config-notice">
      <strong>{notice.title}</strong>
      <p>{notice.text}</p>
      <Link href={notice.href} className="qv-button is-link">
        {notice.link}
      </Link>
    </div>
  );
}

function ProgressBar({ state }: Pick<PanelProps, "state">) {
  const { progress, progressView: view } = state;
  if (view && progress)
    return (
      <div className="icons-progress" data-testid="progress">
        <div className="icons-progress-head">
          <span className="icons-eyebrow">正在生成</span>
          <strong>{view.title}</strong>
          <span className="icons-progress-counter">{view.counter}</span>
        </div>
        <p className="muted">{view.detail}</p>
        <div className="icons-progress-steps">
          {progress.steps.map((s) => (
            <span key={s} className={s === progress.stage ? "is-active" : ""}>
              {STAGE_NAMES[s]}
            </span>
          ))}
        </div>
        <div className="icons-progress-line">
          <span style={{ width: `${view.percent}%` }} />
        </div>
      </div>
    );
  if (!state.busy) return null;
  return (
    <div className="icons-busy" data-testid="busy">
      <Loader2 size={14} className="spin" aria-hidden /> {state.busy}
    </div>
  );
}

export function StatusBars(props: PanelProps) {
  return (
    <>
      <ConnectionBar {...props} />
      <NoticeBar {...props} />
      <ErrorBar {...props} />
      <ConfigNotice state={props.state} />
      <ProgressBar state={props.state} />
    </>
  );
}
