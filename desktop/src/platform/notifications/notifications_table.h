#pragma once
// What the notifications module (quorvane_notifications.so) hands the GTK
// backend that opens it: libnotify, loaded with the first notification
// rather than with every start. The module and the host are built
// together from this header; `version` and `size` catch a module left over
// from another build.
// Thread-safe: the table is constant; start() once before the others,
// which may then be called from any thread.
#include <cstddef>
#include <optional>
#include <string>

namespace quorvane::desktop {

struct NotificationsTable {
  int version;
  std::size_t size;
  // Binds notifications to the application's name; an error text or empty.
  std::string (*start)(const char* app_name);
  // Whether the notification service reads markup in bodies.
  bool (*reads_markup)();
  // Hands one notification to the service; false when none took it.
  bool (*show)(const std::string& title, const std::optional<std::string>& body);
  void (*stop)();
};

inline constexpr int NOTIFICATIONS_MODULE_VERSION = 1;
inline constexpr const char* NOTIFICATIONS_MODULE_FILE = "quorvane_notifications.so";
inline constexpr const char* NOTIFICATIONS_MODULE_SYMBOL = "quorvane_notifications_module";

}  // namespace quorvane::desktop
