// The page component of each route.

import type { PageRoute } from "../page-routes";
import { HistoryPage } from "./history/HistoryPage";
import { IconsPage } from "./icons/IconsPage";
import { SessionLauncherShell } from "./launcher/LauncherPage";
import { NotFound } from "./NotFound";
import { RulesPage } from "./rules/RulesPage";
import { Placeholder } from "./Placeholder";
import { SettingsPage } from "./settings/SettingsPage";
import { WorkspaceMoved } from "./WorkspaceMoved";

const PLACEHOLDER_NAMES: Partial<Record<PageRoute, string>> = {
  "/workspace/progress": "整理进度",
  "/workspace/plan": "整理方案",
  "/workspace/review": "安全检查",
  "/workspace/result": "整理结果",
  "/workspace/recovery": "恢复页",
};

export function PageForRoute({ route }: { route: PageRoute }) {
  if (route === "/") return <SessionLauncherShell />;
  if (route === "/workspace") return <WorkspaceMoved />;
  if (route === "/404") return <NotFound />;
  if (route === "/settings") return <SettingsPage />;
  if (route === "/icons") return <IconsPage />;
  if (route === "/history") return <HistoryPage />;
  if (route === "/rules") return <RulesPage />;
  return <Placeholder name={PLACEHOLDER_NAMES[route] ?? route} />;
}
