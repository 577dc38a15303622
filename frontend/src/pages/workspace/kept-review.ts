// The review items the user chose to keep in the review area ("全部保留在待确认区"),
// per session. Only the page knows the choice (the service needs no call to
// keep a review item), so it lives as long as the loaded page: main.tsx makes
// one store and hands it down through KeptReviewContext, and a view switch,
// the chat in front on a narrow window, the way back from the review view or
// a visit to another page all find it again; a reload forgets it.
//
// React reads it through useSyncExternalStore; `of` returns the same set
// until the session's list changes. Single-threaded (the page's UI thread).

import { createContext } from "react";

const NONE: ReadonlySet<string> = new Set();

export class KeptReviewItems {
  private readonly kept = new Map<string, ReadonlySet<string>>();
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  of(sessionId: string | null): ReadonlySet<string> {
    return (sessionId && this.kept.get(sessionId)) || NONE;
  }

  set(sessionId: string | null, ids: ReadonlySet<string>): void {
    if (!sessionId || this.of(sessionId) === ids) return;
    if (ids.size === 0) this.kept.delete(sessionId);
    else this.kept.set(sessionId, ids);
    for (const listener of [...this.listeners]) listener();
  }
}

export const KeptReviewContext = createContext<KeptReviewItems | null>(null);
