/*
 * Trims and checks notification text before queueing it, and asks the window state first when the
 * notification is meant only for an absent user.
 */
#include "desktop/src/commands/notifications.h"

#include "backend/shared/core/text.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

std::string notification_body(std::string_view text, bool server_reads_markup) {
  return server_reads_markup ? escape_markup(text) : std::string(text);
}

void send_notification(Platform& platform, const std::string& title, const std::string& body) {
  std::string heading = trim_white_space(title);
  if (heading.empty()) throw CommandFailure("notification title is required");
  std::string text = trim_white_space(body);
  // A blank body is passed as nullopt, not as an empty string.
  platform.queue_notification(heading, text.empty() ? std::nullopt : std::optional<std::string>(text));
}

bool show_desktop_notification_when_away(Platform& platform, const std::string& title, const std::string& body) {
  if (platform.has_main_window()) {
    // An unknown minimised state counts as not minimised; an unknown focus does not withhold the
    // notification.
    bool minimized = platform.main_window_minimized().value_or(false);
    auto focused = platform.main_window_focused();
    if (focused && *focused && !minimized) return false;
  }
  send_notification(platform, title, body);
  return true;
}

}  // namespace quorvane::desktop
