// The launcher's landing face: the connection to the local service and the
// way back into an open task.

import { useCallback, useEffect, useRef, useState } from "react";
import { ArrowRight, History, Palette, PlugZap, RefreshCw, Settings } from "lucide-react";
import { createApiClient } from "../../lib/api";
import { subscribeContextChange } from "../../lib/header-context";
import { getApiBaseUrl, getApiToken } from "../../lib/runtime";
import { Link, useRouter } from "../../router";
import { initialLandingState, isUnreachable, loadLanding, type LandingState } from "./landing-data";
import { openTaskSummary, readOpenTask, type OpenTask } from "./open-task";

// Only the latest load may change the page: a retry supersedes the one before.
function useLandingData() {
  const [data, setData] = useState<LandingState>(initialLandingState);
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);
  const reload = useCallback(() => {
    const mine = ++generation.current;
    const current = () => generation.current === mine;
    setLoading(true);
    const client = createApiClient(getApiBaseUrl(), getApiToken());
    void loadLanding(client, (change) => {
      if (current()) setData(change);
    }).then(() => {
      if (current()) setLoading(false);
    });
  }, []);
  useEffect(() => {
    reload();
    return () => {
      generation.current += 1;
    };
  }, [reload]);
  return { data, loading, reload };
}

function useOpenTask(): OpenTask | null {
  const [task, setTask] = useState<OpenTask | null>(null);
  useEffect(() => {
    setTask(readOpenTask());
    return subscribeContextChange(() => setTask(readOpenTask()));
  }, []);
  return task;
}

export function LauncherPage() {
  const { navigate } = useRouter();
  const { data, loading, reload } = useLandingData();
  const unreachable = isUnreachable(data);
  const openTask = useOpenTask();

  return (
    <div className="launcher">
      <div className="launcher-heading">
        <h1>继续手头任务，或开始一次新的整理</h1>
        <Link href="/settings?tab=text" className="button-secondary">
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
          <button type="button" className="button-secondary" onClick={() => reload()} disabled={loading}>
            <RefreshCw size={15} aria-hidden />
            重新连接
          </button>
        </div>
      )}

      {openTask ? (
        <button type="button" className="open-task" title={openTask.route} onClick={() => navigate(openTask.route)}>
          <span className="open-task-text">
            <strong>返回挂起中的任务</strong>
            <span>{openTaskSummary(openTask.route)}</span>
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
      <p className="launcher-later">新建整理向导与一键整理正在建设中，将在后续版本提供。</p>
    </div>
  );
}
