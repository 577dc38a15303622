// Notices at the end of a scan or a plan run while the user looks elsewhere:
// the host's notification on the desktop, the browser's own otherwise.

import { invokeCommand, isDesktopApp } from "../../lib/host-commands";

export async function notifyWhenAway(title: string, body: string, tag: string): Promise<void> {
  if (isDesktopApp()) {
    // The host decides whether the window is away; the tag has no meaning there.
    await invokeCommand("show_desktop_notification_when_away", { title, body });
    return;
  }
  if (document.visibilityState === "visible" && document.hasFocus()) return;
  if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
  const notice = new Notification(title, { body, tag, icon: "/icon.png" });
  notice.onclick = () => {
    window.focus();
    notice.close();
  };
}

export async function requestNotificationPermission(): Promise<string> {
  if (isDesktopApp()) return "granted";
  if (typeof Notification === "undefined") return "unsupported";
  if (Notification.permission !== "default") return Notification.permission;
  try {
    return await Notification.requestPermission();
  } catch {
    return Notification.permission;
  }
}
