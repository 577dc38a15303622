// Server-sent event streams of the service, with the token in the query
// (an event source cannot send headers). The browser reconnects by itself.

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

export function eventStreamUrl(baseUrl: string, path: string, accessToken?: string, query: Record<string, string> = {}): string {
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
    // Snapshots without the group items and mappings, which the page never
    // reads: a large plan's events are well under half the size.
    query: { compact: "1" },
    accessToken: options.accessToken,
    eventTypes: SESSION_EVENT_TYPES,
    onEvent: options.onEvent,
    onError: options.onError,
    onOpen: options.onOpen,
  });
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
