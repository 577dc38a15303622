// The launcher's landing face: the heading, the connection notice, the way
// back into an open task, the entry cards and the recent history entries.

import { ArrowRight, FolderPlus, History, Palette, PlugZap, RefreshCw, Settings } from "lucide-react";
import type { HistoryEntry } from "../../lib/api-types";
import { historyEntryLabel, historyEntryLink, isActiveHistoryEntry } from "../../lib/history-entries";
import { formatShortDateTime } from "../../lib/labels";
import { displayNameOfPath } from "../../lib/path-text";
import { getApiBaseUrl } from "../../lib/runtime";
import { Link, useRouter } from "../../router";
import { describeOpenTask, type OpenTask } from "./open-task";

function entryAction(entry: HistoryEntry): string {
  if (!isActiveHistoryEntry(entry)) return "查看记录";
  const status = (entry.status ?? "").trim().toLowerCase();
  if (status === "draft" || status === "idle") return "继续并扫描";
  if (status === "interrupted" || status === "stale") return "恢复处理";
  return "继续任务";
}

function dotTone(entry: HistoryEntry): string {
  if (isActiveHistoryEntry(entry)) return "is-active";
  return (entry.status ?? "").trim().toLowerCase() === "partial_failure" ? "is-warning" : "is-success";
}

export function LandingFace({
  unreachable,
  reconnecting,
  onReconnect,
  openTask,
  onNewTask,
  history,
  historyLoading,
}: {
  unreachable: boolean;
  reconnecting: boolean;
  onReconnect: () => void;
  openTask: OpenTask | null;
  onNewTask: () => void;
  history: HistoryEntry[];
  historyLoading: boolean;
}) {
  const { navigate } = useRouter();
  const task = openTask ? describeOpenTask(openTask) : null;
  return (
    <>
      <div className="launcher-heading">
        <h1>继续手头任务，或开始一次新的整理</h1>
        <Link href="/settings?tab=text" className="qv-button">
          <Settings size={15} aria-hidden />
          模型设置
        </Link>
      </div>

      {unreachable && (
        <div className="notice-box is-warning" role="alert" data-testid="service-unreachable">
          <PlugZap size={18} aria-hidden />
          <div className="notice-body">
            <strong>无法连接本地服务</strong>
            <p>最近记录、快捷目录等数据暂时读取不到。请确认应用已正常启动（{getApiBaseUrl()}），然后重试。</p>
          </div>
          <button type="button" className="qv-button" onClick={onReconnect} disabled={reconnecting}>
            <RefreshCw size={15} aria-hidden />
            重新连接
          </button>
        </div>
      )}

      {openTask && task ? (
        <button
          type="button"
          className="open-task"
          title={task.tooltip}
          onClick={() => navigate(openTask.route)}
          data-testid="open-task"
        >
          <span className="open-task-text">
            <strong>返回挂起中的任务</strong>
            <span>{task.summary}</span>
          </span>
          <span className="open-task-action">
            继续执行
            <ArrowRight size={15} aria-hidden />
          </span>
        </button>
      ) : (
        <div className="open-task is-empty">
          <span className="open-task-text">
            <strong>当前没有挂起的会话</strong>
            <span>添加整理来源即可开始新任务。</span>
          </span>
        </div>
      )}

      <div className="launcher-cards">
        <button type="button" className="launcher-card" onClick={onNewTask}>
          <FolderPlus size={20} aria-hidden />
          <strong>新建整理</strong>
          <span>拖入文件或文件夹，AI 自动推导分类结构。</span>
        </button>
        <Link href="/history" className="launcher-card">
          <History size={20} aria-hidden />
          <strong>整理历史</strong>
          <span>查看历史整理记录，可一键安全回退。</span>
        </Link>
        <Link href="/icons" className="launcher-card">
          <Palette size={20} aria-hidden />
          <strong>图标工坊</strong>
          <span>为文件夹匹配并应用图标，提升辨识度。</span>
        </Link>
      </div>

      <section className="recent" aria-label="最近记录">
        <div className="recent-head">
          <strong>最近记录</strong>
          <Link href="/history" className="inline-link">
            全部记录
          </Link>
        </div>
        {historyLoading ? (
          <p className="recent-empty">正在读取最近记录</p>
        ) : history.length === 0 ? (
          <p className="recent-empty">
            {unreachable ? "连接本地服务失败，暂时读取不到整理记录。" : "还没有整理记录。"}
          </p>
        ) : (
          <ul className="recent-list">
            {history.map((entry) => (
              <li key={entry.execution_id}>
                <button type="button" className="recent-entry" onClick={() => navigate(historyEntryLink(entry))}>
                  <span className={`recent-dot ${dotTone(entry)}`} aria-hidden />
                  <span className="recent-text">
                    <strong>{displayNameOfPath(entry.target_dir, "未命名任务")}</strong>
                    <span>
                      {historyEntryLabel(entry)} · {formatShortDateTime(entry.created_at)}
                    </span>
                  </span>
                  <span className="recent-action">{entryAction(entry)}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </>
  );
}
