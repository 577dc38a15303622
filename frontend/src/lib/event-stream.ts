// Server-sent event streams of the service, with the token in the query
// (an event source cannot send headers). The browser reconnects by itself.

import { lastPathPart } from "./path-text";
import { joinApiUrl } from "./api";

export interface EventStreamHandle {
  close(): void;
}

export interface EventStreamOptions {
  baseUrl: string;
  path: string;
  accessToken?: string;
  eventTypes: readonly string[];
  onEvent: (payload: Record<string, unknown>) => void;
  onError?: (event: Event) => void;
  /** The service answered and the stream is open (again, after a reconnection). */
  onOpen?: () => void;
  /** Options of the stream, sent in its query. */
  query?: Record<string, string>;
}

export function eventStreamUrl(
  baseUrl: string,
  path: string,
  accessToken?: string,
  query: Record<string, string> = {},
): string {
  const url = new URL(joinApiUrl(baseUrl, path));
  for (const [name, value] of Object.entries(query)) url.searchParams.set(name, value);
  if (accessToken) url.searchParams.set("access_token", accessToken);
  return url.toString();
}

export function openEventStream(options: EventStreamOptions): EventStreamHandle {
  if (typeof EventSource === "undefined") return { close() {} };
  const source = new EventSource(eventStreamUrl(options.baseUrl, options.path, options.accessToken, options.query));
  const deliver = (message: MessageEvent) => {
    try {
      options.onEvent(JSON.parse(message.data) as Record<string, unknown>);
    } catch (error) {
      console.warn("sse: malformed event payload", error);
    }
  };
  source.onmessage = deliver;
  for (const type of options.eventTypes) source.addEventListener(type, deliver as EventListener);
  source.onerror = (event) => options.onError?.(event);
  source.onopen = () => options.onOpen?.();
  return { close: () => source.close() };
}

export const SESSION_EVENT_TYPES = [
  "session.snapshot",
  "session.created",
  "session.resumed",
  "session.stale",
  "session.abandoned",
  "session.interrupted",
  "scan.started",
  "scan.progress",
  "scan.completed",
  "plan.updated",
  "precheck.ready",
  "execution.started",
  "execution.completed",
  "rollback.started",
  "rollback.completed",
  "cleanup.completed",
  "session.error",
  "scan.action",
  "scan.ai_typing",
  "plan.action",
  "plan.ai_typing",
] as const;

/**
 * Fields of a planned item that a compact snapshot leaves out where they
 * hold this value (the service's compact_event has the same table).
 */
export const COMPACT_ITEM_FIELDS: Readonly<Record<string, null | boolean>> = {
  confidence: null,
  user_overridden: false,
  original_target_slot_id: null,
  original_status: null,
  overridden_at: null,
  can_restore_ai_suggestion: false,
};

function restoreEntries(list: unknown, items: boolean): void {
  if (!Array.isArray(list)) return;
  for (const entry of list as Record<string, unknown>[]) {
    if (!entry || typeof entry !== "object") continue;
    if (items) for (const key in COMPACT_ITEM_FIELDS) if (!(key in entry)) entry[key] = COMPACT_ITEM_FIELDS[key];
    // Left out where it is the last part of the path.
    if (!("display_name" in entry) && typeof entry.source_relpath === "string") {
      entry.display_name = lastPathPart(entry.source_relpath);
    }
  }
}

/**
 * An event of a compact stream made whole again: the usual values and the
 * display names the service left out are put back, in place, so the page's
 * types hold (the group items and the mappings, which the page never
 * reads, stay out).
 */
export function restoreCompactEvent(payload: Record<string, unknown>): Record<string, unknown> {
  const snapshot = payload?.session_snapshot as Record<string, unknown> | undefined;
  if (!snapshot || typeof snapshot !== "object") return payload;
  restoreEntries(snapshot.source_tree_entries, false);
  const plan = snapshot.plan_snapshot as Record<string, unknown> | undefined;
  if (plan && typeof plan === "object") {
    restoreEntries(plan.items, true);
    restoreEntries(plan.invalidated_items, true);
  }
  return payload;
}

export interface SessionEventStreamOptions {
  baseUrl: string;
  sessionId: string;
  accessToken?: string;
  onEvent: EventStreamOptions["onEvent"];
  onError?: EventStreamOptions["onError"];
  onOpen?: EventStreamOptions["onOpen"];
}

export function openSessionEventStream(options: SessionEventStreamOptions): EventStreamHandle {
  return openEventStream({
    baseUrl: options.baseUrl,
    path: `/api/sessions/${encodeURIComponent(options.sessionId)}/events`,
    // Snapshots without what the page never reads or restores itself: a
    // large plan's events are a quarter of the size.
    query: { compact: "1" },
    accessToken: options.accessToken,
    eventTypes: SESSION_EVENT_TYPES,
    onEvent: (payload) => options.onEvent(restoreCompactEvent(payload)),
    onError: options.onError,
    onOpen: options.onOpen,
  });
}

/** How long a stream opened as the page starts waits for the code that reads it. */
export const EARLY_STREAM_KEEP_MS = 15000;

/**
 * A session's stream opened as the page starts, before the code that reads
 * it has loaded: a large session's first snapshot takes the service a while
 * to build, and that time now overlaps the page's own start. The first
 * reader asking for the same stream takes it over, with what it received
 * meanwhile handed on in order once the reader's `take` has returned; a
 * reader asking for another stream, or none within `keepMs`, closes it.
 * Single-threaded (the page's UI thread).
 */
export class EarlySessionStream {
  private readonly target: Pick<SessionEventStreamOptions, "baseUrl" | "sessionId" | "accessToken">;
  private handle: EventStreamHandle | null;
  private reader: SessionEventStreamOptions | null = null;
  private live = false;
  private missed: ((reader: SessionEventStreamOptions) => void)[] = [];
  private readonly timer: ReturnType<typeof setTimeout>;

  constructor(
    target: Pick<SessionEventStreamOptions, "baseUrl" | "sessionId" | "accessToken">,
    open: (options: SessionEventStreamOptions) => EventStreamHandle = openSessionEventStream,
    keepMs = EARLY_STREAM_KEEP_MS,
  ) {
    this.target = target;
    this.handle = open({
      ...target,
      onEvent: (payload) => this.pass((reader) => reader.onEvent(payload)),
      onError: (event) => this.pass((reader) => reader.onError?.(event)),
      onOpen: () => this.pass((reader) => reader.onOpen?.()),
    });
    this.timer = setTimeout(() => this.close(), keepMs);
  }

  private pass(call: (reader: SessionEventStreamOptions) => void): void {
    if (this.live && this.reader) call(this.reader);
    else if (this.handle) this.missed.push(call);
  }

  /** This stream for `options` when it is the same one and still unclaimed, else null. */
  take(options: SessionEventStreamOptions): EventStreamHandle | null {
    if (!this.handle || this.reader) return null;
    clearTimeout(this.timer);
    const same =
      options.baseUrl === this.target.baseUrl &&
      options.sessionId === this.target.sessionId &&
      (options.accessToken ?? "") === (this.target.accessToken ?? "");
    if (!same) {
      this.close();
      return null;
    }
    this.reader = options;
    // The reader keeps the handle only once this returns: what came before is handed on after that.
    queueMicrotask(() => {
      while (this.handle && this.missed.length) this.missed.shift()!(options);
      this.live = true;
    });
    return { close: () => this.close() };
  }

  private close(): void {
    clearTimeout(this.timer);
    this.handle?.close();
    this.handle = null;
    this.missed = [];
  }
}

export const ICON_EVENT_TYPES = [
  "icon.session.snapshot",
  "icon.session.created",
  "icon.targets.updated",
  "icon.analysis.started",
  "icon.analysis.progress",
  "icon.analysis.completed",
  "icon.generation.started",
  "icon.generation.progress",
  "icon.generation.completed",
  "icon.version.deleted",
] as const;

export function openIconSessionEventStream(options: SessionEventStreamOptions): EventStreamHandle {
  return openEventStream({
    baseUrl: options.baseUrl,
    path: `/api/icon-workbench/sessions/${encodeURIComponent(options.sessionId)}/events`,
    accessToken: options.accessToken,
    eventTypes: ICON_EVENT_TYPES,
    onEvent: options.onEvent,
    onError: options.onError,
    onOpen: options.onOpen,
  });
}
