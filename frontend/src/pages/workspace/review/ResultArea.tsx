// The workspace's main area after the plan: which of the review, execution,
// result, empty-folder and interrupted-scan views the area names, with the
// journal loaded whenever the result needs it.

import { EmptyFolderState, ExecutionScreen, InterruptedScanState, ResultView, ReviewView, useJournalLoader, type ReviewViewProps } from "./ReviewViews";

export type ResultAreaKind = "review" | "execution" | "result" | "empty_folder" | "interrupted_scan";

export function ResultArea({ area, ...props }: ReviewViewProps & { area: ResultAreaKind }) {
  useJournalLoader(props.state, props.actions);
  switch (area) {
    case "review":
      return <ReviewView {...props} />;
    case "execution":
      return <ExecutionScreen rollingBack={props.state.snapshot?.stage === "rolling_back"} />;
    case "result":
      return <ResultView {...props} />;
    case "empty_folder":
      return <EmptyFolderState readonly={props.readonly} onExit={props.onExit} onStartScan={props.onStartScan} />;
    case "interrupted_scan":
      return <InterruptedScanState readonly={props.readonly} onExit={props.onExit} onStartScan={props.onStartScan} />;
  }
}
