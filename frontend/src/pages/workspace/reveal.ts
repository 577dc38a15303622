// The typewriter reveal of a new planner reply: which message to type out,
// and the once-per-browser-session marks in sessionStorage. A reply that was
// watched while it streamed is never typed out again.

import type { ChatMessage } from "../../lib/api-types";
import { collapseSpace } from "./chat-model";

export const REVEAL_KEY_PREFIX = "qv_revealed_";
export const REVEAL_TICK_MS = 20;
export const revealStep = (length: number) => Math.max(2, Math.ceil(length / 55));

export function storedRevealed(id: string): boolean {
  try {
    return window.sessionStorage.getItem(REVEAL_KEY_PREFIX + id) === "1";
  } catch {
    return false;
  }
}

export function storeRevealed(id: string): void {
  try {
    window.sessionStorage.setItem(REVEAL_KEY_PREFIX + id, "1");
  } catch {
    // only the once-per-session guarantee is lost
  }
}

export interface RevealInput {
  messages: ChatMessage[];
  draft: string;
  previousDraft: string;
  stage: string;
  composerMode: string;
  revealingId: string | null;
  revealed: ReadonlySet<string>;
  justFinished: ReadonlySet<string>;
}

/** `choose`: the message to type out (null: none); `mark`: a message to mark revealed without typing. */
export function pickReveal(input: RevealInput): { choose: string | null; mark: string | null } {
  if (input.composerMode === "readonly" || input.composerMode === "hidden") return { choose: null, mark: null };
  if (["completed", "stale", "interrupted"].includes(input.stage)) return { choose: null, mark: null };
  const newest = newestAssistant(input.messages);
  if (!newest) return { choose: null, mark: null };
  if (newest.id === input.revealingId) return { choose: newest.id, mark: null };
  if (input.revealed.has(newest.id)) return { choose: null, mark: null };
  const draftEnded = input.previousDraft.length > 0 && input.draft.length === 0;
  const streamed = collapseSpace(input.draft) !== "" && collapseSpace(input.draft) === collapseSpace(newest.content);
  if (draftEnded || input.justFinished.has(newest.id) || streamed) return { choose: null, mark: newest.id };
  if (storedRevealed(newest.id)) return { choose: null, mark: newest.id };
  return { choose: newest.id, mark: null };
}

export function newestAssistant(messages: ChatMessage[]): ChatMessage | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === "assistant" && typeof m.content === "string" && m.content.trim()) return m;
  }
  return null;
}
