// A notice in the page's flow that goes away without moving what lies below
// it: dismissed (faded), it stays in its place unseen until the page's layout
// changes anyway (the caller drops it then, on a step or tab change), so a
// button under it never jumps away from the pointer.

import { useCallback, useState } from "react";

export interface QuietNotice<T> {
  notice: T | null;
  faded: boolean;
  /** Shows a notice (null removes it at once). */
  show: (notice: T | null) => void;
  /** Hides the notice and keeps its place. */
  fade: () => void;
  /** Removes a faded notice; a shown one stays. */
  dropFaded: () => void;
}

export function useQuietNotice<T>(): QuietNotice<T> {
  const [state, setState] = useState<{ notice: T; faded: boolean } | null>(null);
  const show = useCallback((notice: T | null) => setState(notice === null ? null : { notice, faded: false }), []);
  const fade = useCallback(() => setState((now) => (now && !now.faded ? { ...now, faded: true } : now)), []);
  const dropFaded = useCallback(() => setState((now) => (now?.faded ? null : now)), []);
  return { notice: state?.notice ?? null, faded: state?.faded ?? false, show, fade, dropFaded };
}
