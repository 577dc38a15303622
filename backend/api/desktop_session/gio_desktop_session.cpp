// The desktop session module: the GIO half of GioDesktopShell
// (desktop_shell.h), opened on the first folder opened or chosen.
#include <gio/gio.h>

#include <memory>

#include "backend/api/desktop_session/desktop_session_table.h"

namespace quorvane::api {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Takes over the error and frees it on return, so the caller must not touch it afterwards; a null
// error gives "unknown error".
std::string take_message(GError* error) {
  ErrorPtr owned(error);
  return owned ? owned->message : std::string("unknown error");
}

// One chooser request: waits on its own main context for the portal's
// Response signal on the request's object path.
struct PortalRequest {
  GMainLoop* loop = nullptr;
  bool answered = false;
  // Starts as a non-zero code, because 0 is the portal's code for success and an unanswered
  // request must not look like a choice.
  guint32 response = 2;
  std::optional<std::string> uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* request = static_cast<PortalRequest*>(data);
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  request->response = response;
  if (results) {
    const gchar** uris = nullptr;
    // "^a&s" allocates only the array; its strings point into results. The first URI is therefore
    // copied into the request before results is released, and g_free is enough for the array.
    if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) request->uri = uris[0];
    g_free(uris);
    g_variant_unref(results);
  }
  request->answered = true;
  g_main_loop_quit(request->loop);
}

std::string open_folder(const std::string& folder) {
  GError* error = nullptr;
  // GLib makes a URI only from an absolute path; for a relative one it returns null and sets the
  // error, which becomes the returned message.
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (!uri) return take_message(error);
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  return ok ? std::string() : take_message(error);
}

// Turns the portal's asynchronous answer into a blocking call: subscribe to the Response signal,
// send OpenFile, then run a private main loop until on_response or the timeout quits it.
FolderChoice pick_folder(const std::string& title) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Pops the context on every return path, on the thread that pushed it. Being declared before
  // bus_owner, it is destroyed after the bus reference is dropped.
  struct Cleanup {
    GMainContext* context;
    ~Cleanup() {
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    }
  } cleanup{context};

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return {"no session bus: " + take_message(error), std::nullopt};
  std::unique_ptr<GDBusConnection, void (*)(gpointer)> bus_owner(bus, g_object_unref);

  // The request's path is known before the call, so the answer cannot be missed.
  std::string sender = g_dbus_connection_get_unique_name(bus);
  // The portal builds the request path from the caller's unique name without its colon and with
  // dots as underscores: ":1.42" with token "quorvane7" ends in "/request/1_42/quorvane7". The
  // random token keeps requests on the same connection apart.
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  gchar* token_raw = g_strdup_printf("quorvane%u", g_random_int());
  const std::string token = token_raw;
  g_free(token_raw);
  const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  PortalRequest request;
  request.loop = g_main_loop_new(context, FALSE);
  // The callback is delivered in the thread-default context at the time of subscribing, hence the
  // push above. An answer that comes before the loop runs waits in that context.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &request, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  // The 30 seconds limit only the reply that carries the request handle, not the user's choice.
  // The call consumes the floating parameters, and the builder with them.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop",
                                                "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                                                "OpenFile", g_variant_new("(ssa{sv})", "", title.c_str(), &options),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_loop_unref(request.loop);
    return {"no folder chooser portal: " + take_message(error), std::nullopt};
  }
  g_variant_unref(reply);
  // The user may take their time; a chooser left open for an hour is given up.
  GSource* timeout = g_timeout_source_new_seconds(3600);
  g_source_set_callback(
      timeout,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      request.loop, nullptr);
  g_source_attach(timeout, context);
  g_main_loop_run(request.loop);
  // The timeout holds a bare pointer to the loop, and the subscription one to the request on this
  // stack, so both are removed before either goes away.
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_loop_unref(request.loop);

  // Cancelling, running into the timeout and an answer without a URI all give the same result: no
  // reason and no folder, which callers read as cancelled.
  if (!request.answered || request.response != 0 || !request.uri) return {};
  gchar* filename = g_filename_from_uri(request.uri->c_str(), nullptr, nullptr);
  if (!filename) return {};
  std::string chosen = filename;
  g_free(filename);
  return {"", chosen};
}

const DesktopSessionTable kTable{DESKTOP_SESSION_MODULE_VERSION, sizeof(DesktopSessionTable), &open_folder,
                                 &pick_folder};

}  // namespace
}  // namespace quorvane::api

// C linkage keeps the name unmangled, so it can be looked up by the text in
// DESKTOP_SESSION_MODULE_SYMBOL.
extern "C" __attribute__((visibility("default"))) const quorvane::api::DesktopSessionTable*
quorvane_desktop_session_module() {
  return &quorvane::api::kTable;
}
