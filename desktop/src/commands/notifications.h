#pragma once
// Desktop notifications for the page: the title and body are trimmed of
// Unicode white space; a blank title is refused, a blank body gives a
// heading-only notification. "When away" withholds the notification while
// the main window is focused and not minimised.
// Thread-safe: main thread only (window queries).
#include <string>
#include <string_view>

#include "desktop/src/platform/platform.h"

namespace quorvane::desktop {

// The body as a notification server that reads markup in bodies must get
// it: "&", "<", ">", quotes as entities, so a folder "A & <B>" shows as
// written. A server without markup gets the text itself. (The title is
// plain text to every server.)
std::string notification_body(std::string_view text, bool server_reads_markup);

// Throws CommandFailure "notification title is required".
void send_notification(Platform& platform, const std::string& title, const std::string& body);
// true when a notification was handed over, false when withheld.
bool show_desktop_notification_when_away(Platform& platform, const std::string& title, const std::string& body);

}  // namespace quorvane::desktop
