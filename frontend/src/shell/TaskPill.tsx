// Floating pill that keeps a running organising task visible outside the
// workspace, polling its session every 3 s.

import { useEffect, useRef, useState } from "react";
import { ArrowUpRight } from "lucide-react";
import { useApiClient } from "../lib/api-context";
import { UserFacingError } from "../lib/errors";
import { clearActiveRoute, sessionIdFromRoute } from "../lib/header-context";
import { workspaceUrlForSnapshot } from "../lib/workspace-routes";
import { useRouter } from "../router";
import { taskPillModel, type PolledSnapshot, type TaskPillModel } from "./task-pill-model";

export const TASK_POLL_INTERVAL_MS = 3000;

function usePolledSnapshot(sessionId: string | null, enabled: boolean): PolledSnapshot | null {
  const client = useApiClient();
  const [snapshot, setSnapshot] = useState<PolledSnapshot | null>(null);
  useEffect(() => {
    setSnapshot(null);
    if (!sessionId || !enabled) return;
    let stopped = false;
    const poll = async () => {
      try {
        const reply = await client.getSession(sessionId);
        if (!stopped) setSnapshot(reply.session_snapshot ?? null);
      } catch (error) {
        if (stopped) return;
        setSnapshot(null);
        if (error instanceof UserFacingError && error.status === 404) clearActiveRoute();
      }
    };
    void poll();
    const timer = window.setInterval(() => void poll(), TASK_POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [client, sessionId, enabled]);
  return snapshot;
}

function ProgressRing({ percent }: { percent: number }) {
  const radius = 13;
  const circumference = 2 * Math.PI * radius;
  return (
    <svg className="pill-ring" viewBox="0 0 32 32" aria-hidden>
      <circle cx="16" cy="16" r={radius} className="pill-ring-track" />
      <circle
        cx="16"
        cy="16"
        r={radius}
        className="pill-ring-value"
        strokeDasharray={circumference}
        strokeDashoffset={circumference * (1 - percent / 100)}
      />
    </svg>
  );
}

export function TaskPill({ activeRoute }: { activeRoute: string | null }) {
  const { route, navigate } = useRouter();
  const sessionId = sessionIdFromRoute(activeRoute);
  const outsideWorkspace = !route.startsWith("/workspace");
  const snapshot = usePolledSnapshot(sessionId, outsideWorkspace);
  const model = outsideWorkspace ? taskPillModel(snapshot) : null;

  // Keep the last model on screen while the pill slides out.
  const shown = useRef<{ model: TaskPillModel; target: string } | null>(null);
  if (model && snapshot) {
    const target = snapshot.session_id
      ? workspaceUrlForSnapshot(snapshot)
      : activeRoute || `/workspace/progress?session_id=${encodeURIComponent(sessionId ?? "")}`;
    shown.current = { model, target };
  }
  const view = shown.current;
  if (!view) return null;

  return (
    <div className={`task-pill ${model ? "is-visible" : ""}`} data-testid="task-pill" aria-hidden={!model}>
      <span className="pill-indicator">
        {view.model.indeterminate ? (
          <span className="pill-spinner" aria-hidden />
        ) : (
          <ProgressRing percent={view.model.percent} />
        )}
      </span>
      <span className="pill-text">
        <span className="pill-label" data-testid="task-pill-label" title={view.model.label}>
          {view.model.label}
        </span>
        <span className="pill-caption">后台任务</span>
      </span>
      <button
        type="button"
        className="pill-open"
        title="查看任务详情"
        aria-label="查看任务详情"
        tabIndex={model ? 0 : -1}
        onClick={() => navigate(view.target)}
      >
        <ArrowUpRight size={16} aria-hidden />
      </button>
    </div>
  );
}
