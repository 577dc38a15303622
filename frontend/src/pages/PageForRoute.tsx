// The page component of each route.

import { lazy, Suspense } from "react";
import type { PageRoute } from "../page-routes";
import { HistoryPage } from "./history/HistoryPage";
import { IconsPage } from "./icons/IconsPage";
import { SessionLauncherShell } from "./launcher/LauncherPage";
import { NotFound } from "./NotFound";
import { RulesPage } from "./rules/RulesPage";
import { Placeholder } from "./Placeholder";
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
  if (route === "/") return <SessionLauncherShell />;
  if (route === "/workspace") return <WorkspaceMoved />;
  if (route === "/404") return <NotFound />;
  if (route === "/settings") return <SettingsPage />;
  if (route === "/icons") return <IconsPage />;
  if (route === "/history") return <HistoryPage />;
  if (route === "/rules") return <RulesPage />;
  if (route in WORKSPACE_VIEWS) {
    const [view, loadingText] = WORKSPACE_VIEWS[route as keyof typeof WORKSPACE_VIEWS];
    return (
      <Suspense fallback={<p className="route-loading">{loadingText}</p>}>
        <WorkspacePage view={view} />
      </Suspense>
    );
  }
  return <Placeholder name={route} />;
}
