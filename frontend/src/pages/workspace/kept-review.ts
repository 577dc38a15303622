// The review items the user chose to keep in the review area ("全部保留在待确认区"),
// per session. Only the page knows the choice (the service needs no call to
// keep a review item), so it lives as long as the loaded page: main.tsx makes
// one store and hands it down through KeptReviewContext, and a view switch,
// the chat in front on a narrow window, the way back from the review view or
// a visit to another page all find it again; a reload forgets it.
//
// A Store (src/lib/store.ts) whose state is the map of kept ids by session;
// `of` returns the same set until the session's list changes, so React reads
// one session's set through useSyncExternalStore. Single-threaded (the
// page's UI thread).

import { createContext } from "react";
import { Store } from "../../lib/store";

const NONE: ReadonlySet<string> = new Set();

export class KeptReviewItems extends Store<ReadonlyMap<string, ReadonlySet<string>>> {
  private kept: ReadonlyMap<string, ReadonlySet<string>> = new Map();

  protected build(): ReadonlyMap<string, ReadonlySet<string>> {
    return this.kept;
  }

  of(sessionId: string | null): ReadonlySet<string> {
    return (sessionId && this.kept.get(sessionId)) || NONE;
  }

  set(sessionId: string | null, ids: ReadonlySet<string>): void {
    if (!sessionId || this.of(sessionId) === ids) return;
    const next = new Map(this.kept);
    if (ids.size === 0) next.delete(sessionId);
    else next.set(sessionId, ids);
    this.update(() => (this.kept = next));
  }
}

export const KeptReviewContext = createContext<KeptReviewItems | null>(null);
