// The frame around every page: header, the page area that fades in on each
// route change, and the task pill.

import type { ReactNode } from "react";
import { useRouter } from "../router";
import { Header } from "./Header";
import { TaskPill } from "./TaskPill";
import { useMounted } from "./useMounted";
import { useStoredShellState } from "./useStoredContext";

// The workspace's views are one page: moving between them keeps it (and its session's stream).
const pageKeyOf = (route: string) => (route.startsWith("/workspace/") ? "/workspace/" : route);

export function AppShell({ children }: { children: ReactNode }) {
  const { route } = useRouter();
  const mounted = useMounted();
  const stored = useStoredShellState();

  return (
    <div className="app-frame">
      <div className="app-backdrop" aria-hidden />
      <Header stored={stored} mounted={mounted} />
      <main className="app-main">
        <div className="page-transition" key={pageKeyOf(route)}>
          {children}
        </div>
      </main>
      <TaskPill activeRoute={stored?.activeRoute ?? null} />
    </div>
  );
}
