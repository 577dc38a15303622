// Every route of the application and the static page file that serves it.
// The build writes one HTML file per entry; the host and the test server map
// "/history" to "history.html" and "/" to "index.html".

export const PAGE_ROUTES = [
  "/",
  "/workspace",
  "/workspace/progress",
  "/workspace/plan",
  "/workspace/review",
  "/workspace/result",
  "/workspace/recovery",
  "/history",
  "/rules",
  "/settings",
  "/icons",
  "/404",
] as const;

export type PageRoute = (typeof PAGE_ROUTES)[number];

export function pageFileOf(route: PageRoute): string {
  return route === "/" ? "index.html" : `${route.slice(1)}.html`;
}

/** The route a location shows: ".html" and trailing slashes dropped, unknown paths show the launcher. */
export function pageRouteOf(pathname: string): PageRoute {
  let path = pathname.replace(/\.html$/, "").replace(/\/+$/, "");
  if (path === "" || path === "/index") path = "/";
  return (PAGE_ROUTES as readonly string[]).includes(path) ? (path as PageRoute) : "/";
}
