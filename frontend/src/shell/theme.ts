// Theme mode storage and resolution, shared by the provider and the boot
// script that runs in each page's head before the first paint.

export type ThemeMode = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const THEME_STORAGE_KEY = "quorvane-theme";
export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function parseThemeMode(stored: string | null | undefined): ThemeMode {
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function resolveTheme(mode: ThemeMode, systemDark: boolean): ResolvedTheme {
  if (mode === "system") return systemDark ? "dark" : "light";
  return mode;
}

export function applyTheme(theme: ResolvedTheme, root: HTMLElement = document.documentElement): void {
  root.classList.toggle("dark", theme === "dark");
  root.style.colorScheme = theme;
}

export const NEXT_THEME_MODE: Record<ThemeMode, ThemeMode> = { light: "dark", dark: "system", system: "light" };

// Plain script text for the page head: same rules as above, no imports, never throws.
export const THEME_BOOT_SCRIPT =
  `(function(){try{var m=localStorage.getItem(${JSON.stringify(THEME_STORAGE_KEY)});` +
  `if(m!=="light"&&m!=="dark")m="system";` +
  `var d=m==="dark"||(m==="system"&&window.matchMedia(${JSON.stringify(DARK_QUERY)}).matches);` +
  `var r=document.documentElement;if(d)r.classList.add("dark");else r.classList.remove("dark");` +
  `r.style.colorScheme=d?"dark":"light";}catch(e){}})();`;
