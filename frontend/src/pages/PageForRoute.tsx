// The page component of each route.

import { lazy, Suspense } from "react";
import type { PageRoute } from "../page-routes";
import { IconsPage } from "./icons/IconsPage";
import { LauncherPage } from "./launcher/LauncherPage";
import { NotFound } from "./NotFound";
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

const PLACEHOLDER_NAMES: Partial<Record<PageRoute, string>> = {
  "/history": "整理历史",
  "/rules": "分类规则",
};

export function PageForRoute({ route }: { route: PageRoute }) {
  if (route === "/") return <LauncherPage />;
  if (route === "/workspace") return <WorkspaceMoved />;
  if (route === "/404") return <NotFound />;
  if (route === "/settings") return <SettingsPage />;
  if (route === "/icons") return <IconsPage />;
  if (route in WORKSPACE_VIEWS) {
    const [view, loadingText] = WORKSPACE_VIEWS[route as keyof typeof WORKSPACE_VIEWS];
    return (
      <Suspense fallback={<p className="route-loading">{loadingText}</p>}>
        <WorkspacePage view={view} />
      </Suspense>
    );
  }
  return <Placeholder name={PLACEHOLDER_NAMES[route] ?? route} />;
}
