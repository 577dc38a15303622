// The connection state of a page's event stream and its offline timer, the
// same on every page that follows one: "connecting" from opening, "connected"
// with every event, "reconnecting" after an error once the connection has
// delivered, and "offline" when 5 s pass without an event after opening or
// after the first error of an outage. The browser retries a lost connection
// every few seconds, each retry failing again: those errors neither restart
// the timer nor bring a connection back from offline; only an event does.
//
// The owner calls the methods as its stream reports and reads `status`; only
// the timer changes the status by itself, and then calls `onOffline`.
// A source the browser closed for good is reopened by `StreamReopener`.
// Single-threaded (the page's UI thread).

export type StreamStatus = "connecting" | "connected" | "reconnecting" | "offline";

export const OFFLINE_AFTER_MS = 5000;

/** The clock the timer runs on (the browser's, or a test's). */
export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const browserTimers: Timers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class StreamStatusTracker {
  private current: StreamStatus = "offline";
  private initial: StreamStatus = "connecting";
  private delivered = false;
  private reported = false;
  private timer: unknown = null;
  private readonly onOffline: () => void;
  private readonly timers: Timers;

  constructor(onOffline: () => void, timers: Timers = browserTimers) {
    this.onOffline = onOffline;
    this.timers = timers;
  }

  get status(): StreamStatus {
    return this.current;
  }

  /** A new connection: what the last one delivered is forgotten, `initial` shows, the timer starts. */
  opened(initial: StreamStatus = "connecting"): void {
    this.delivered = false;
    this.reported = false;
    this.initial = initial;
    this.current = initial;
    this.startTimer();
  }

  /** The service answered: a first event that takes long to build is no outage. */
  answered(): void {
    this.stopTimer();
  }

  /** An event arrived. */
  eventArrived(): void {
    this.stopTimer();
    this.delivered = true;
    this.reported = false;
    this.current = "connected";
  }

  /** A connection error; true for the first one since opening or since the last event. */
  failed(): boolean {
    if (this.current !== "offline") {
      this.current = this.delivered ? "reconnecting" : this.initial;
      if (this.timer === null) this.startTimer();
    }
    const first = !this.reported;
    this.reported = true;
    return first;
  }

  /** The connection was closed; the status stays as it is. */
  closed(): void {
    this.stopTimer();
  }

  /** Nothing to follow. */
  stopped(): void {
    this.stopTimer();
    this.current = "offline";
  }

  private startTimer(): void {
    this.stopTimer();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (this.current === "connected") return;
      this.current = "offline";
      this.onOffline();
    }, OFFLINE_AFTER_MS);
  }

  private stopTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}

/** How long a page waits before it opens again a stream the browser closed for good. */
export const STREAM_REOPEN_MS = 3000;

/**
 * An event source ends for good on an HTTP error status or a refused
 * reconnection (readyState CLOSED, e.g. while the service restarts) and
 * never comes back by itself. Told of every error of the owner's current
 * stream, this runs `reopen` STREAM_REOPEN_MS after the first error that
 * left the source closed; errors meanwhile change nothing. `reopen` opens
 * the new connection without resetting the status: the outage goes on
 * until an event arrives.
 */
export class StreamReopener {
  private timer: unknown = null;
  private readonly reopen: () => void;
  private readonly timers: Timers;

  constructor(reopen: () => void, timers: Timers = browserTimers) {
    this.reopen = reopen;
    this.timers = timers;
  }

  /** An error of the current stream, with the browser's error event. */
  failed(event: Event | undefined): void {
    const source = event?.target as { readyState?: number } | null | undefined;
    if (source?.readyState !== CLOSED || this.timer !== null) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.reopen();
    }, STREAM_REOPEN_MS);
  }

  /** The stream was closed or replaced by its owner: nothing to reopen. */
  cancel(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}

// EventSource.CLOSED, also where the page runs without an EventSource (tests).
const CLOSED = 2;
