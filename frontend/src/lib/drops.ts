// Files dropped on the desktop window: the host reports drag-over, drop and
// leave with the pointer position in physical pixels and the dropped paths.

import { useEffect, useRef } from "react";
import { listenHostFileDrops, type HostFileDrop } from "./host-bridge";
import { isDesktopApp } from "./host-commands";

export interface DropPosition {
  x: number;
  y: number;
}

export type WindowDropEvent = HostFileDrop;

export interface DropZone<K extends string = string> {
  key: K;
  element: Element | null | undefined;
}

export const isDragOverEvent = (event: WindowDropEvent) => event.type === "over";
export const isDropEvent = (event: WindowDropEvent) => event.type === "drop";
export const isDragLeaveEvent = (event: WindowDropEvent) => event.type === "leave";

export async function listenWindowDrops(handler: (event: WindowDropEvent) => void): Promise<(() => void) | null> {
  if (!isDesktopApp()) return null;
  try {
    return await listenHostFileDrops((event) => {
      try {
        handler(event);
      } catch (error) {
        console.warn("window drop handler failed", error);
      }
    });
  } catch (error) {
    console.warn("could not listen for window drops", error);
    return null;
  }
}

export function findDropZone<K extends string>(position: DropPosition, zones: DropZone<K>[]): K | null {
  const ratio = window.devicePixelRatio || 1;
  const candidates = ratio === 1 ? [position] : [position, { x: position.x / ratio, y: position.y / ratio }];
  for (const point of candidates) {
    for (const zone of zones) {
      if (!zone.element) continue;
      const rect = zone.element.getBoundingClientRect();
      if (point.x >= rect.left && point.x <= rect.right && point.y >= rect.top && point.y <= rect.bottom)
        return zone.key;
    }
  }
  return null;
}

/**
 * Listens for window drops while the component is mounted; `handler` may
 * change on every render (the latest one is called). A listener that
 * arrives after the component went away is removed at once.
 */
export function useWindowDrops(handler: (event: WindowDropEvent) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void listenWindowDrops((event) => latest.current(event)).then((unlisten) => {
      if (gone) unlisten?.();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
}
