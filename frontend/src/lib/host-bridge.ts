// The one transport between the page and the desktop host. The host registers
// a WebKit script message handler named "quorvane" that replies:
//   window.webkit.messageHandlers.quorvane.postMessage({ command, args })
// returns a promise that resolves with the command's JSON answer or rejects
// with its failure text. The window operations of the frameless window travel
// the same way as the commands "window_minimize", "window_toggle_maximize",
// "window_is_maximized" (answers a boolean), "window_close" and
// "window_start_dragging". File drops arrive as the window event
// "quorvane-file-drop" whose detail is { type, position: { x, y }, paths }.
// Only this module knows that shape; everything else goes through callHost.

export interface BridgeMessage {
  command: string;
  args: Record<string, unknown>;
}

interface MessageHandler {
  postMessage(message: BridgeMessage): Promise<unknown> | unknown;
}

export const HOST_DROP_EVENT = "quorvane-file-drop";

function findHandler(): MessageHandler | null {
  if (typeof window === "undefined") return null;
  const webkit = (window as unknown as { webkit?: { messageHandlers?: Record<string, MessageHandler> } }).webkit;
  const handler = webkit?.messageHandlers?.quorvane;
  return handler && typeof handler.postMessage === "function" ? handler : null;
}

/** True when the page runs inside the desktop host (its bridge is installed). */
export function hasHostBridge(): boolean {
  return findHandler() !== null;
}

/** Sends one command; rejects when there is no host or the host refuses it. */
export async function callHost(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const handler = findHandler();
  if (!handler) throw new Error(`desktop host bridge unavailable for ${command}`);
  const answer = await handler.postMessage({ command, args });
  return answer === undefined ? null : answer;
}
