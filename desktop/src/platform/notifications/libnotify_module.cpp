// The notifications module: libnotify behind the table of
// notifications_table.h, its one exported symbol.
#include <libnotify/notify.h>

#include <cstring>

#include "desktop/src/platform/notifications/notifications_table.h"

namespace quorvane::desktop {
namespace {

// notify_init reports failure only as false, so the error text is a fixed one.
std::string start(const char* app_name) {
  return notify_init(app_name) ? std::string() : std::string("libnotify could not be initialised");
}

// Both the list and its strings belong to the caller, so g_list_free_full releases them together.
// An empty list skips the loop and gives false.
bool reads_markup() {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next)
    if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

bool show(const std::string& title, const std::optional<std::string>& body) {
  NotifyNotification* n = notify_notification_new(title.c_str(), body ? body->c_str() : nullptr, nullptr);
  GError* error = nullptr;
  // The error's text is dropped and the caller learns only the bool; g_clear_error accepts an
  // error that was never set.
  const bool shown = notify_notification_show(n, &error);
  g_clear_error(&error);
  g_object_unref(n);
  return shown;
}

void stop() { notify_uninit(); }

// The initialisers are positional, so their order must follow the fields of NotificationsTable.
const NotificationsTable kTable{
    NOTIFICATIONS_MODULE_VERSION, sizeof(NotificationsTable), &start, &reads_markup, &show, &stop};

}  // namespace
}  // namespace quorvane::desktop

extern "C" __attribute__((visibility("default"))) const quorvane::desktop::NotificationsTable*
quorvane_notifications_module() {
  return &quorvane::desktop::kTable;
}
