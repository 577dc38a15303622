// Launch attempts: one session-creation request at a time, ordered by a
// counter so that only the latest attempt may navigate or change the busy
// state, a 20 s watchdog that gives up waiting (a late answer still
// records its route, so the header's task entry offers it), and the resume
// prompt's three ways on.

import { useEffect, useRef, useState } from "react";
import type { ApiClient } from "../../lib/api";
import type { CreateSessionRequest } from "../../lib/api-types";
import { isUnreachableError } from "../../lib/errors";
import { setActiveRoute } from "../../lib/header-context";
import { getApiBaseUrl } from "../../lib/runtime";
import { buildWorkspaceUrl, describeStage, workspaceUrlForSnapshot } from "../../lib/workspace-routes";
import { requestFolder } from "./launch-plan";
import type { ResumeOffer } from "./ResumeDialog";

export const LAUNCH_WATCHDOG_MS = 20000;
export const WATCHDOG_TEXT =
  "打开工作区等待时间过长。任务可能已经创建成功，稍等片刻后左侧“当前任务”出现即可继续进入；如果没有出现，请重试。";

export function launchFailureText(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : "";
  if (isUnreachableError(error) || /failed to fetch/i.test(message))
    return `现在连不上本地服务，请确认它是否已经启动（${getApiBaseUrl()}）。`;
  return message || fallback;
}

/** The workspace address of a new session, and the one recorded as the active route (without auto_scan). */
function workspaceTarget(sessionId: string, request: CreateSessionRequest) {
  const dir = requestFolder(request) || undefined;
  return {
    open: buildWorkspaceUrl("progress", { sessionId, dir, autoScan: true }),
    record: buildWorkspaceUrl("progress", { sessionId, dir }),
  };
}

export function useLaunch({
  client,
  onPage,
  navigate,
  setError,
  dropDraft,
}: {
  client: ApiClient;
  /** Whether the page is still at "/" (the watchdog runs only there). */
  onPage: boolean;
  navigate: (url: string) => void;
  setError: (text: string) => void;
  /** Removes the launcher's draft, with any save of it still waiting. */
  dropDraft: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [overlayPath, setOverlayPath] = useState<string | null>(null);
  const [resume, setResume] = useState<ResumeOffer | null>(null);
  const attempt = useRef(0);
  // Set in the click itself: a second click before the next render must not start another request.
  const inFlight = useRef(false);

  useEffect(() => {
    if (overlayPath === null || !onPage) return;
    const timer = window.setTimeout(() => {
      attempt.current += 1;
      inFlight.current = false;
      setOverlayPath(null);
      setBusy(false);
      setError(WATCHDOG_TEXT);
    }, LAUNCH_WATCHDOG_MS);
    return () => window.clearTimeout(timer);
  }, [overlayPath, onPage, setError]);

  const begin = (displayPath: string): number | null => {
    if (inFlight.current) return null;
    inFlight.current = true;
    attempt.current += 1;
    setBusy(true);
    setOverlayPath(displayPath);
    setError("");
    return attempt.current;
  };
  const isCurrent = (mine: number) => attempt.current === mine;
  const settle = () => {
    inFlight.current = false;
    setOverlayPath(null);
    setBusy(false);
  };
  const fail = (mine: number, error: unknown, fallback: string) => {
    if (!isCurrent(mine)) return;
    settle();
    setError(launchFailureText(error, fallback));
  };
  const open = (mine: number, sessionId: string, request: CreateSessionRequest) => {
    const target = workspaceTarget(sessionId, request);
    if (!isCurrent(mine)) {
      setActiveRoute(target.record);
      return;
    }
    inFlight.current = false;
    setResume(null);
    dropDraft();
    setActiveRoute(target.record);
    navigate(target.open);
  };

  /** Sends the request; returns false when another attempt is still running. */
  const launch = async (request: CreateSessionRequest, displayPath: string): Promise<boolean> => {
    const mine = begin(displayPath);
    if (mine === null) return false;
    try {
      const reply = await client.createSession(request);
      const offered = reply.mode === "resume_available" ? reply.restorable_session : null;
      if (offered?.session_id) {
        if (isCurrent(mine)) {
          settle();
          setResume({ sessionId: offered.session_id, snapshot: offered, request });
        }
        return true;
      }
      if (!reply.session_id) throw new Error("没有成功创建整理会话，请再试一次。");
      open(mine, reply.session_id, request);
    } catch (error) {
      fail(mine, error, "创建会话或启动扫描失败，请再试一次。");
    }
    return true;
  };

  const restart = async () => {
    const offer = resume;
    if (!offer) return;
    const mine = begin(requestFolder(offer.request));
    if (mine === null) return;
    try {
      await client.abandonSession(offer.sessionId);
      const reply = await client.createSession({ ...offer.request, resume_if_exists: false });
      if (!reply.session_id) throw new Error("没有成功重新开始，请再试一次。");
      open(mine, reply.session_id, offer.request);
    } catch (error) {
      fail(mine, error, "重新开始并启动扫描失败，请再试一次。");
    }
  };

  const continueOffered = () => {
    const offer = resume;
    if (!offer) return;
    setResume(null);
    const dir = requestFolder(offer.request) || undefined;
    const autoScan = describeStage(offer.snapshot.stage).isDraftLike;
    setActiveRoute(workspaceUrlForSnapshot(offer.snapshot, { dir }));
    navigate(workspaceUrlForSnapshot(offer.snapshot, { dir, autoScan }));
  };

  const openReadonly = () => {
    const offer = resume;
    if (!offer) return;
    setResume(null);
    navigate(
      workspaceUrlForSnapshot(offer.snapshot, { dir: requestFolder(offer.request) || undefined, readonly: true }),
    );
  };

  return {
    busy,
    overlayPath,
    resume,
    launch,
    restart,
    continueOffered,
    openReadonly,
    cancelResume: () => setResume(null),
  };
}
