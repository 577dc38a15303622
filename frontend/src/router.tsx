// A small client-side router over the static page files. The first route is
// the one the served file names (so an unknown path shows the launcher, as the
// host serves it); later routes come from in-app navigation and history.

import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useState,
  type AnchorHTMLAttributes,
  type MouseEvent,
  type ReactNode,
} from "react";
import { pageRouteOf, type PageRoute } from "./page-routes";

export interface RouterLocation {
  route: PageRoute;
  search: string;
}

interface RouterValue extends RouterLocation {
  navigate: (url: string) => void;
  /** Moves to `url` in place: no new history entry, no page load. */
  replace: (url: string) => void;
}

const RouterContext = createContext<RouterValue | null>(null);

function initialLocation(): RouterLocation {
  const named = document.querySelector('meta[name="quorvane-route"]')?.getAttribute("content");
  return { route: named ? pageRouteOf(named) : pageRouteOf(window.location.pathname), search: window.location.search };
}

export function RouterProvider({ children }: { children: ReactNode }) {
  const [location, setLocation] = useState<RouterLocation>(initialLocation);

  useEffect(() => {
    const onPop = () => setLocation({ route: pageRouteOf(window.location.pathname), search: window.location.search });
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  const go = useCallback((url: string, replace: boolean) => {
    const target = new URL(url, window.location.href);
    if (target.origin !== window.location.origin) {
      if (replace) window.location.replace(target.toString());
      else window.location.assign(target.toString());
      return;
    }
    const path = target.pathname + target.search + target.hash;
    try {
      if (replace) window.history.replaceState(window.history.state, "", path);
      else window.history.pushState(null, "", path);
    } catch {
      // an origin that refuses history entries still gets a plain page load
      if (replace) window.location.replace(target.toString());
      else window.location.assign(target.toString());
      return;
    }
    setLocation({ route: pageRouteOf(target.pathname), search: target.search });
    if (!replace) window.scrollTo(0, 0);
  }, []);
  const navigate = useCallback((url: string) => go(url, false), [go]);
  const replace = useCallback((url: string) => go(url, true), [go]);

  const value = useMemo(() => ({ ...location, navigate, replace }), [location, navigate, replace]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

export function useRouter(): RouterValue {
  const value = useContext(RouterContext);
  if (!value) throw new Error("useRouter outside RouterProvider");
  return value;
}

export function Link({ href, onClick, ...rest }: AnchorHTMLAttributes<HTMLAnchorElement> & { href: string }) {
  const { navigate } = useRouter();
  const handle = (event: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(event);
    if (
      event.defaultPrevented ||
      event.button !== 0 ||
      event.metaKey ||
      event.ctrlKey ||
      event.shiftKey ||
      event.altKey
    )
      return;
    event.preventDefault();
    navigate(href);
  };
  return <a href={href} onClick={handle} {...rest} />;
}
