// The one transport between the page and the desktop host. The host puts a
// frozen object `window.__QUORVANE_HOST__` into each of its own pages:
//   invoke(command, args)  -> promise of the command's JSON answer; rejects with the host's failure text
//   window.minimize(), .maximize(), .unmaximize(), .toggleMaximize(), .isMaximized(), .close(),
//     .startDragging()     -> promises
//   onFileDrop(listener)   -> promise of the function that stops listening; the listener gets
//                             { type: "over" | "drop" | "leave", position: { x, y }, paths? }
//   app                    -> { name, identifier, version } of the host
// Only this module knows that shape; everything else goes through its functions.

export type WindowOperation =
  "minimize" | "maximize" | "unmaximize" | "toggleMaximize" | "isMaximized" | "close" | "startDragging";

export interface HostFileDrop {
  type: string;
  position?: { x: number; y: number };
  paths?: string[];
}

export interface HostAppInfo {
  name: string;
  identifier: string;
  version: string;
}

export interface HostObject {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  window: Record<WindowOperation, () => Promise<unknown>>;
  onFileDrop(listener: (event: HostFileDrop) => void): Promise<() => void>;
  app?: HostAppInfo;
}

declare global {
  interface Window {
    __QUORVANE_HOST__?: HostObject;
  }
}

/** Thrown when there is no host; a rejection of the host itself carries the host's text. */
export class HostUnavailableError extends Error {
  constructor(what: string) {
    super(`desktop host unavailable for ${what}`);
    this.name = "HostUnavailableError";
  }
}

function findHost(): HostObject | null {
  if (typeof window === "undefined") return null;
  const host = window.__QUORVANE_HOST__;
  return host && typeof host.invoke === "function" ? host : null;
}

function requireHost(what: string): HostObject {
  const host = findHost();
  if (!host) throw new HostUnavailableError(what);
  return host;
}

/** True when the page runs inside the desktop host (its bridge object is installed). */
export function hasHostBridge(): boolean {
  return findHost() !== null;
}

/** Sends one command; rejects when there is no host or the host refuses it. */
export async function callHost(command: string, args: Record<string, unknown>): Promise<unknown> {
  const answer = await requireHost(command).invoke(command, args);
  return answer === undefined ? null : answer;
}

/** One operation on the host's main window; rejects when there is no host or it refuses. */
export async function callWindow(operation: WindowOperation): Promise<unknown> {
  return requireHost(operation).window[operation]();
}

/** Registers for files dragged onto the window; resolves with the function that unregisters. */
export async function listenHostFileDrops(listener: (event: HostFileDrop) => void): Promise<() => void> {
  return requireHost("file drops").onFileDrop(listener);
}

/** The host's application version; null outside the host or when it names none. */
export async function hostAppVersion(): Promise<string | null> {
  const version = findHost()?.app?.version;
  return typeof version === "string" && version.trim() ? version.trim() : null;
}
