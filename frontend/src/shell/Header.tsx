// The header bar that doubles as the frameless window's title bar.

import { useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { Check, FolderKanban, History, ListChecks, Monitor, Moon, Palette, Settings, Sun } from "lucide-react";
import { windowOperation } from "../lib/host-commands";
import { Link, useRouter } from "../router";
import { computeHeaderText, isSuccessDetail } from "./header-text";
import { computeTaskRoute, isNavActive, navEntries, type NavKey } from "./navigation";
import { NEXT_THEME_MODE, type ThemeMode } from "./theme";
import { useTheme } from "./ThemeProvider";
import type { StoredShellState } from "./useStoredContext";
import { WindowButtons } from "./WindowButtons";

const NAV_ICONS: Record<NavKey, typeof Sun> = {
  task: FolderKanban,
  rules: ListChecks,
  history: History,
  icons: Palette,
  settings: Settings,
};

const THEME_LABELS: Record<ThemeMode, string> = { light: "浅色", dark: "深色", system: "跟随系统" };
const THEME_ICONS: Record<ThemeMode, typeof Sun> = { light: Sun, dark: Moon, system: Monitor };

// A press on the bar itself (not on a link or button inside it) moves the window.
function startWindowDrag(event: MouseEvent<HTMLElement>) {
  if (event.button !== 0) return;
  const target = event.target as HTMLElement;
  if (target.closest("a, button, input, select, textarea")) return;
  if (!target.closest("[data-drag-region]")) return;
  void windowOperation("startDragging");
}

function ThemeButton({ mounted }: { mounted: boolean }) {
  const { mode, setMode } = useTheme();
  const Icon = mounted ? THEME_ICONS[mode] : Monitor;
  const label = mounted ? THEME_LABELS[mode] : "主题";
  return (
    <button
      type="button"
      className="qv-button is-small"
      title={mounted ? `当前：${label}，点击切换` : undefined}
      aria-label={mounted ? `当前：${label}，点击切换` : "主题"}
      onClick={() => setMode(NEXT_THEME_MODE[mode])}
    >
      <Icon size={16} aria-hidden />
      <span className="theme-button-label">{label}</span>
    </button>
  );
}

function Navigation({ taskRoute }: { taskRoute: string }) {
  const { route } = useRouter();
  const entries = navEntries(taskRoute);
  const listRef = useRef<HTMLElement>(null);
  const [pill, setPill] = useState<{ left: number; width: number } | null>(null);
  const activeKey = entries.find((entry) => isNavActive(entry, route))?.key ?? null;

  useLayoutEffect(() => {
    const measure = () => {
      const active = listRef.current?.querySelector<HTMLElement>('[data-active="true"]');
      setPill(active ? { left: active.offsetLeft, width: active.offsetWidth } : null);
    };
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [activeKey, taskRoute]);

  return (
    <nav className="header-nav" ref={listRef} aria-label="主导航">
      {pill && (
        <span className="nav-pill" style={{ transform: `translateX(${pill.left}px)`, width: pill.width }} aria-hidden />
      )}
      {entries.map((entry) => {
        const Icon = NAV_ICONS[entry.key];
        const active = entry.key === activeKey;
        return (
          <Link
            key={entry.key}
            href={entry.target}
            className="nav-link"
            data-active={active}
            data-nav={entry.key}
            aria-label={entry.label}
            aria-current={active ? "page" : undefined}
          >
            <Icon size={16} aria-hidden />
            <span className="nav-label">{entry.label}</span>
          </Link>
        );
      })}
    </nav>
  );
}

export function Header({ stored, mounted }: { stored: StoredShellState | null; mounted: boolean }) {
  const { route, search } = useRouter();
  const { title, detail } = computeHeaderText(route, search, stored?.contexts ?? null);
  const taskRoute = computeTaskRoute(route, search, stored?.activeRoute ?? null, mounted && stored !== null);
  const success = isSuccessDetail(detail);

  return (
    <header className="app-header" data-drag-region onMouseDown={startWindowDrag}>
      <div className="header-left" data-drag-region>
        <img className="header-logo" src="/app-icon.png" alt="Quorvane" width={24} height={24} draggable={false} />
        <span className="wordmark" aria-label="Quorvane">
          <span className="wordmark-a">Quor</span>
          <span className="wordmark-b">vane</span>
          <span className="wordmark-dot" aria-hidden />
        </span>
        <span className="header-divider" aria-hidden />
        <span className="header-title" data-testid="header-title" title={title}>
          {title}
        </span>
        <span className={`header-detail ${success ? "is-success" : ""}`} data-testid="header-detail" title={detail}>
          {success ? <Check size={12} aria-hidden /> : <span className="detail-dot" aria-hidden />}
          <span className="header-detail-text">{detail}</span>
        </span>
      </div>
      <Navigation taskRoute={taskRoute} />
      <div className="header-right" data-drag-region>
        <ThemeButton mounted={mounted} />
        <WindowButtons mounted={mounted} />
      </div>
    </header>
  );
}
