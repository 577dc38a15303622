// The page component of each route.

import { lazy, Suspense } from "react";
import { assertNever } from "../lib/assert-never";
import type { PageRoute } from "../page-routes";
import { HistoryPage } from "./history/HistoryPage";
import { IconsPage } from "./icons/IconsPage";
import { SessionLauncherShell } from "./launcher/LauncherPage";
import { NotFound } from "./NotFound";
import { RulesPage } from "./rules/RulesPage";
import { SettingsPage } from "./settings/SettingsPage";
import { WorkspaceMoved } from "./WorkspaceMoved";

const WorkspacePage = lazy(() => import("./workspace/WorkspacePage").then((m) => ({ default: m.WorkspacePage })));

const WORKSPACE_VIEWS = {
  "/workspace/progress": ["progress", "正在打开整理进度"],
  "/workspace/plan": ["plan", "正在打开整理方案"],
  "/workspace/review": ["review", "正在打开安全检查"],
  "/workspace/result": ["result", "正在打开整理结果"],
  "/workspace/recovery": ["recovery", "正在打开恢复页"],
} as const;

export function PageForRoute({ route }: { route: PageRoute }) {
  switch (route) {
    case "/":
      return <SessionLauncherShell />;
    case "/workspace":
      return <WorkspaceMoved />;
    case "/404":
      return <NotFound />;
    case "/settings":
      return <SettingsPage />;
    case "/icons":
      return <IconsPage />;
    case "/history":
      return <HistoryPage />;
    case "/rules":
      return <RulesPage />;
    case "/workspace/progress":
    case "/workspace/plan":
    case "/workspace/review":
    case "/workspace/result":
    case "/workspace/recovery": {
      const [view, loadingText] = WORKSPACE_VIEWS[route];
      return (
        <Suspense fallback={<p className="route-loading">{loadingText}</p>}>
          <WorkspacePage view={view} />
        </Suspense>
      );
    }
    default:
      return assertNever(route);
  }
}
