// A notice in the page's flow that goes away without moving what lies below
// it: dismissed (faded), it stays in its place unseen until the page's layout
// changes anyway (the caller drops it then, on a step or tab change), so a
// button under it never jumps away from the pointer.
//
// The three changes are pure (`shownNotice`, `fadedNotice`, `withoutFaded`),
// for a page's store; `useQuietNotice` holds one in a component.

import { useCallback, useState } from "react";

/** A notice and whether it is faded; null when there is none. */
export type NoticeSlot<T> = { notice: T; faded: boolean } | null;

/** Shows a notice (null removes it at once). */
export const shownNotice = <T>(notice: T | null): NoticeSlot<T> => (notice === null ? null : { notice, faded: false });

/** Hides the notice and keeps its place. */
export const fadedNotice = <T>(now: NoticeSlot<T>): NoticeSlot<T> =>
  now && !now.faded ? { ...now, faded: true } : now;

/** Removes a faded notice; a shown one stays. */
export const withoutFaded = <T>(now: NoticeSlot<T>): NoticeSlot<T> => (now?.faded ? null : now);

export interface QuietNotice<T> {
  notice: T | null;
  faded: boolean;
  show: (notice: T | null) => void;
  fade: () => void;
  dropFaded: () => void;
}

export function useQuietNotice<T>(): QuietNotice<T> {
  const [state, setState] = useState<NoticeSlot<T>>(null);
  const show = useCallback((notice: T | null) => setState(shownNotice(notice)), []);
  const fade = useCallback(() => setState(fadedNotice), []);
  const dropFaded = useCallback(() => setState(withoutFaded), []);
  return { notice: state?.notice ?? null, faded: state?.faded ?? false, show, fade, dropFaded };
}
