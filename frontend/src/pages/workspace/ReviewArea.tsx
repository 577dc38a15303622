// The main area after the plan: the safety review, the execution screen,
// the result, the empty-folder state and the interrupted scan (the views of
// review/), wired to the controller.

import {
  ExecutionScreen,
  EmptyFolderState,
  InterruptedScanState,
  ResultView,
  ReviewView,
  useJournalLoader,
  type LocateRequest,
} from "./review/ReviewViews";
import type { MainArea } from "./layout-model";
import type { WorkspaceSessionController, WorkspaceState } from "./session-controller";

export const PLAN_FOCUS_KEY = "workspace_plan_focus";

export interface ReviewAreaProps {
  area: MainArea;
  state: WorkspaceState;
  controller: WorkspaceSessionController;
  readonly: boolean;
  onExit: () => void;
  onStartScan: () => void;
  navigate: (url: string) => void;
}

// "定位问题" returns the session to planning, which reloads the page at the
// plan address: the request waits in session storage for the plan view.
function keepFocusRequest(request: LocateRequest): void {
  try {
    window.sessionStorage.setItem(PLAN_FOCUS_KEY, JSON.stringify(request));
  } catch {
    // the plan opens without the focus then
  }
}

export function ReviewArea({ area, state, controller, readonly, onExit, onStartScan, navigate }: ReviewAreaProps) {
  const props = {
    state,
    actions: controller,
    readonly,
    onExit,
    onStartScan,
    navigate,
    onLocateIssue: keepFocusRequest,
  };
  // the result (also the one after a rollback) reads the execution journal
  useJournalLoader(state, controller);
  switch (area) {
    case "execution":
      return <ExecutionScreen rollingBack={state.stage === "rolling_back"} />;
    case "result":
      return <ResultView {...props} />;
    case "empty_folder":
      return <EmptyFolderState readonly={readonly} onExit={onExit} onStartScan={onStartScan} />;
    case "interrupted_scan":
      return <InterruptedScanState readonly={readonly} onExit={onExit} onStartScan={onStartScan} />;
    default:
      return <ReviewView {...props} />;
  }
}

/** The focus request a review left for the plan view, taken once. */
export function takeFocusRequest(): LocateRequest | null {
  try {
    const raw = window.sessionStorage.getItem(PLAN_FOCUS_KEY);
    if (!raw) return null;
    window.sessionStorage.removeItem(PLAN_FOCUS_KEY);
    const parsed = JSON.parse(raw) as LocateRequest;
    return Array.isArray(parsed?.itemIds) ? parsed : null;
  } catch {
    return null;
  }
}
