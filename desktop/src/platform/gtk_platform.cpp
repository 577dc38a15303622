/*
 * Runs the host's one main window: a GTK top-level around a WebKit view whose pages come from the
 * asset catalog through a custom URI scheme. create_main_window connects the toolkit's signals to
 * free functions that receive the Impl pointer and pass events on to the hooks. Impl's window and
 * view are null before creation and again after the window is destroyed, so methods that use them
 * later test for that first. Work from other threads enters through post_to_main, while
 * notifications leave through the task pool.
 */
#include "desktop/src/platform/gtk_platform.h"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop/src/common/host_identity.h"
#include "desktop/src/commands/notifications.h"
#include "desktop/src/bridge/origin.h"
#include "desktop/src/bridge/page_scripts.h"
#include "desktop/src/assets/window_icon.h"
#include "desktop/src/platform/notifications/notifications_table.h"
#include "backend/shared/core/program_module.h"

#ifdef QUORVANE_DESKTOP_TEST_MODE
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "desktop/testing/test_mode.h"
#endif

#ifndef QUORVANE_NOTIFICATIONS_MODULE_PATH
#define QUORVANE_NOTIFICATIONS_MODULE_PATH ""
#endif

namespace quorvane::desktop {

namespace {

// The notifications module, opened and started with the first
// notification (on a pool worker), once per process as any library is;
// `table` stays null when either failed, which is said once.
struct NotificationsModule {
  std::once_flag once;
  // Atomic because pool workers publish it while the platform's destructor may read it without
  // going through `once`.
  std::atomic<const NotificationsTable*> table{nullptr};
};

NotificationsModule& notifications_module() {
  static NotificationsModule module;
  return module;
}

const NotificationsTable* started_notifications() {
  NotificationsModule& module = notifications_module();
  // Workers that arrive together wait here until the first has finished. A failure is not retried:
  // later calls skip the block and return null.
  std::call_once(module.once, [&module] {
    std::string problem;
    const auto* table =
        open_program_module_table<NotificationsTable>({"the notifications module", NOTIFICATIONS_MODULE_FILE,
                                                       QUORVANE_NOTIFICATIONS_MODULE_PATH, NOTIFICATIONS_MODULE_SYMBOL},
                                                      NOTIFICATIONS_MODULE_VERSION, problem);
    // start reports by text, and an empty text means success. The table is stored only after that,
    // so a reader never gets a module that failed to start.
    if (table) problem = table->start(kProductName);
    if (problem.empty())
      module.table.store(table);
    else
      std::cerr << "failed to prepare notification identity: " << problem << std::endl;
  });
  return module.table.load();
}

}  // namespace

// The state behind the platform, handed to the signal handlers as a bare pointer. It therefore has
// to outlive the window and the view, and the catalog and pool it refers to have to outlive it.
struct GtkPlatform::Impl {
  const AssetCatalog& assets;
  TaskPool& pool;
  PlatformHooks hooks;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Set by register_notification_identity and copied into each queued notification, so workers
  // need not read it from here.
  bool notifications_wanted = false;

  Impl(const AssetCatalog& a, TaskPool& p) : assets(a), pool(p) {}

  // Gives an empty string when there is no view or nothing has been loaded, so callers can pass
  // the result on without a null test.
  std::string view_uri() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
  }

  // Needs `content`, so create_main_window has to run first. A script added here takes effect in
  // documents loaded afterwards, not in the one already shown, and only in the top frame, not in
  // embedded ones.
  void add_script(const std::string& source, WebKitUserScriptInjectionTime when) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The manager holds its own reference, so the one from the constructor is given back.
    webkit_user_script_unref(script);
  }

  void emit_drop(const nlohmann::ordered_json& payload) {
    // File paths go only to a page of the application's own origin. The test is made for each
    // event, because the view may have moved to another page during the drag.
    if (view && is_app_origin(view_uri()))
      webkit_web_view_evaluate_javascript(view, file_drop_event_script(payload).c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  }

  // GTK reports logical pixels; the page's drop event carries device pixels. At scale factor 2 the
  // point (100, 40) becomes (200, 80).
  nlohmann::ordered_json position(int x, int y) const {
    int scale = window ? gtk_widget_get_scale_factor(GTK_WIDGET(window)) : 1;
    return {{"x", x * scale}, {"y", y * scale}};
  }
};

namespace {

using Impl = GtkPlatform::Impl;

// Answers one request of the custom scheme. A foreign origin, an asset the catalog does not have
// and an exception all end in the same "not found" error, so the request is finished on every
// path.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  if (uri && is_app_origin(uri)) {
    try {
      asset = impl->assets.serve(webkit_uri_scheme_request_get_path(request));
    } catch (const std::exception&) {}
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. The GBytes owns it and deletes it with its last reference; only the body is moved,
  // so content_type can still be read below.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit and the stream hold references of their own by now, so these three release only the
  // local ones.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Takes a message from the page's bridge and hands it to the hook with the page's address and a
// function for the reply. A value that is not a string arrives as an empty message.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string message = text ? text : "";
  g_free(text);
  // The reply object belongs to the signal and would be gone after the return, so a reference is
  // held for a late answer.
  webkit_script_message_reply_ref(reply);
  // The answer may come later (task-pool commands): keep the context alive.
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Has to be called exactly once: it releases both references taken above. A second call would
  // use freed objects, and a missing call would leave the page's promise pending.
  auto answer = [reply, ctx](const std::string& answer_text) {
    JSCValue* result = jsc_value_new_string(ctx, answer_text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    g_object_unref(ctx);
    webkit_script_message_reply_unref(reply);
  };
  if (impl->hooks.page_message) {
    impl->hooks.page_message(impl->view_uri(), message, answer);
  } else {
    answer(bridge_answer_text(false, "the command bridge is not ready"));
  }
  // TRUE tells WebKit that the reply is taken care of, even when it comes later.
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Returning FALSE leaves the decision to WebKit's default handling; response decisions are not
  // judged here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  // about:blank counts as the application's own, so it can load in the view and is not handed to
  // the system.
  bool own = is_app_origin(uri) || uri == "about:blank";
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // Reached by foreign addresses and by any request for a new window. An own page asking for a new
  // window is refused as well, but is not passed to the system's handler.
  webkit_policy_decision_ignore(decision);
  // Links the user follows (or that ask for a new window) go to the
  // system's handler; scripted redirects are only refused.
  if (!own &&
      (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action)) &&
      impl->hooks.external_navigation)
    impl->hooks.external_navigation(uri);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Both events count, so one page load normally calls the hook twice, and the hook has to bear
  // repetition. The first call comes when the new document takes over, the second when loading is
  // complete.
  if ((event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) && impl->hooks.page_loaded)
    impl->hooks.page_loaded(impl->view_uri());
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->emit_drop({{"type", "over"}, {"position", impl->position(x, y)}});
  // FALSE lets the view's own drag handling continue, so elements in the page still react to the
  // drag.
  return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  // GTK gives no pointer position for a leave, so the position is sent as zero to keep the
  // payload's shape.
  static_cast<Impl*>(data)->emit_drop({{"type", "leave"}, {"position", {{"x", 0}, {"y", 0}}}});
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint, guint,
                           gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  // Null means the dragged data holds no URI list, such as plain text; the page is told nothing.
  if (!uris) return;
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  for (gchar** u = uris; *u; ++u) {
    // Gives null for a URI that does not name a local file. Such entries are left out, and a drop
    // made up only of them sends no event.
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) paths.push_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  if (!paths.empty()) impl->emit_drop({{"type", "drop"}, {"position", impl->position(x, y)}, {"paths", paths}});
}

// The one way out for the window, whether it is closed by the user, by window_operation or by
// quit.
void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Cleared before the hook runs, so anything the hook calls on the platform finds no window
  // instead of a half-destroyed widget.
  impl->window = nullptr;
  impl->view = nullptr;
  if (impl->hooks.exit_requested) impl->hooks.exit_requested();
  gtk_main_quit();
}

// The caller owns both the list and each name in it, so every name is copied and freed, then the
// list itself.
std::vector<std::string> chooser_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) {
    out.push_back(static_cast<char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  return out;
}

// Runs a fresh chooser without owner or title; nullopt on cancel.
[[maybe_unused]] std::optional<std::vector<std::string>> run_chooser(GtkFileChooserAction action, bool multiple,
                                                                     const std::string* save_name) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Must match the caller: with `multiple` false the result holds at most one path, which
  // pick_directory and choose_save_path read from the front.
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save_name) {
    // The chooser itself asks before an existing file is replaced, so a path that comes back has
    // already been confirmed.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, save_name->c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "PNG Image");
    gtk_file_filter_add_pattern(filter, "*.png");
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::optional<std::vector<std::string>> result;
  // gtk_dialog_run spins a nested main loop, so timers, posted tasks and page messages still run
  // while the dialog is open. The paths have to be read before the dialog is destroyed.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) result = chooser_paths(chooser);
  gtk_widget_destroy(dialog);
  return result;
}

#ifdef QUORVANE_DESKTOP_TEST_MODE
// Turns a scripted answer into what run_chooser would return: null is a cancel, a string is one
// path, an array is one path per element. Any other value gives an empty list, which is not a
// cancel.
std::optional<std::vector<std::string>> scripted_dialog(const char* kind) {
  auto answer = test_mode::next_dialog_answer(kind);
  if (answer.is_null()) return std::nullopt;
  std::vector<std::string> out;
  if (answer.is_string()) out.push_back(answer.get<std::string>());
  for (const auto& e : answer.is_array() ? answer : nlohmann::ordered_json::array())
    out.push_back(e.get<std::string>());
  return out;
}
// Drops every argument but the kind, so run_chooser and the save name go unused in this build;
// they are marked maybe_unused for that reason.
#define DIALOG(kind, ...) scripted_dialog(kind)
#else
#define DIALOG(kind, ...) run_chooser(__VA_ARGS__)
#endif

}  // namespace

GtkPlatform::GtkPlatform(const AssetCatalog& assets, TaskPool& pool) : impl_(std::make_unique<Impl>(assets, pool)) {}

GtkPlatform::~GtkPlatform() {
  // Reads the pointer directly instead of calling started_notifications, which would load the
  // module merely to stop it when no notification was ever sent.
  if (const NotificationsTable* notifications = notifications_module().table.load()) notifications->stop();
}

void GtkPlatform::set_hooks(PlatformHooks hooks) { impl_->hooks = std::move(hooks); }

// Builds everything in order of need: scheme, content manager with bridge, view, window, and the
// first page last. Hooks may be set before or after, since the handlers look them up at each
// event.
void GtkPlatform::create_main_window(const std::string& bridge_script) {
  Impl* impl = impl_.get();
  // A GTK window takes its default class name from the program name when it is made, so this comes
  // before the window.
  g_set_prgname(kAppIdentifier);
  g_set_application_name(kProductName);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_asset, impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes WebKit treat the pages as a secure context, which a custom scheme is not by default;
  // some web features work only there.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  impl->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kBridgeHandlerName, nullptr);
  g_signal_connect(impl->content, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                   G_CALLBACK(on_script_message), impl);
  // Added before the first load and run at document start, so the bridge exists before the page's
  // own scripts.
  impl->add_script(bridge_script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);

  // Context and content manager can be given only at construction, hence g_object_new with
  // properties instead of setters.
  impl->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", impl->content, nullptr));
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl);
  g_signal_connect(impl->view, "drag-motion", G_CALLBACK(on_drag_motion), impl);
  g_signal_connect(impl->view, "drag-leave", G_CALLBACK(on_drag_leave), impl);
  g_signal_connect(impl->view, "drag-data-received", G_CALLBACK(on_drag_data_received), impl);

  impl->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(impl->window, kProductName);
  // Without a title bar, moving, minimising, maximising and closing have to be asked for through
  // window_operation.
  gtk_window_set_decorated(impl->window, FALSE);
  gtk_window_set_default_size(impl->window, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(impl->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(impl->window, GTK_WIN_POS_CENTER);
  // The pixbuf does not copy the pixels and gets no free function, so they have to live as long as
  // any user of the icon; a static does. Each row is kWindowIconSize * 4 bytes, one byte per RGBA
  // channel.
  static const auto icon_pixels = window_icon_rgba();
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(icon_pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                             kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(impl->window, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), impl);
  // Started only after every handler is connected and the view sits in its window, so no policy
  // decision or load event is missed.
  webkit_web_view_load_uri(impl->view, kStartPage);
  gtk_widget_show_all(GTK_WIDGET(impl->window));
  gtk_window_present(impl->window);
}

// libnotify loads with the first notification, not with the start: the
// name is bound then, and a failure to bind it is logged then.
std::string GtkPlatform::register_notification_identity() {
  // Loads nothing. Without this call queue_notification goes straight to its log line.
  impl_->notifications_wanted = true;
  return {};
}

void GtkPlatform::add_document_end_script(const std::string& script) {
  impl_->add_script(script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
}

void GtkPlatform::add_document_start_script(const std::string& script) {
  impl_->add_script(script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
}

void GtkPlatform::watch_readable(int fd, std::function<void()> on_readable) {
  // The source owns this copy and deletes it when the source is removed. The source's id is not
  // kept, so the watch lasts as long as the main loop's context, and `fd` has to stay open for
  // that time.
  auto* callback = new std::function<void()>(std::move(on_readable));
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // The watch stays, and it fires again as long as unread data is left. The callback
        // therefore has to read from `fd`, or the loop would spin.
        return G_SOURCE_CONTINUE;
      },
      callback, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkPlatform::quit_on_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          // GLib runs this from the main loop and not inside the signal handler, so GTK calls are
          // allowed here. The source holds a bare `this`, so the platform must stay alive while
          // the loop runs.
          static_cast<GtkPlatform*>(data)->quit();
          return G_SOURCE_CONTINUE;
        },
        this);
}

void GtkPlatform::run() { gtk_main(); }

void GtkPlatform::quit() {
  if (impl_->window) {
    gtk_widget_destroy(GTK_WIDGET(impl_->window));  // runs the exit request, then leaves the loop
  } else {
    // No window is left to trigger on_destroy, so the loop is ended directly and the exit hook is
    // not called a second time.
    gtk_main_quit();
  }
}

bool GtkPlatform::has_main_window() const { return impl_->window != nullptr; }

std::optional<bool> GtkPlatform::main_window_minimized() const {
  if (!impl_->window) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  // The GDK window exists only once the widget is realised; before that the state is unknown,
  // which is not the same as "not minimised".
  if (!gdk) return std::nullopt;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<bool> GtkPlatform::main_window_focused() const {
  if (!impl_->window) return std::nullopt;
  return gtk_window_is_active(impl_->window) != FALSE;
}

void GtkPlatform::show_main_window() {
  if (impl_->window) gtk_widget_show(GTK_WIDGET(impl_->window));
}

void GtkPlatform::unminimize_main_window() {
  if (impl_->window) gtk_window_deiconify(impl_->window);
}

void GtkPlatform::focus_main_window() {
  // No input event led here, so there is no real timestamp to give; a window manager may then only
  // mark the window as wanting attention.
  if (impl_->window) gtk_window_present_with_time(impl_->window, GDK_CURRENT_TIME);
}

// For IsMaximized the result is the answer itself; for the other operations true means only that
// the request was made. The window manager carries most of them out later, so a state read right
// afterwards may still be the old one.
bool GtkPlatform::window_operation(WindowOp op) {
  GtkWindow* w = impl_->window;
  if (!w) return false;
  switch (op) {
    case WindowOp::Minimize: gtk_window_iconify(w); break;
    case WindowOp::Maximize: gtk_window_maximize(w); break;
    case WindowOp::Unmaximize: gtk_window_unmaximize(w); break;
    case WindowOp::ToggleMaximize:
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      break;
    case WindowOp::IsMaximized: return gtk_window_is_maximized(w) != FALSE;
    // Asks as a close button would. The window is destroyed from the main loop, and on_destroy
    // then ends the program's loop.
    case WindowOp::Close: gtk_window_close(w); break;
    case WindowOp::StartDragging: {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return false;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // Passes button 1 and the pointer's present place on the screen, because the press happened
      // inside the web view and its event is not at hand. The window manager then moves the window
      // until the button is released.
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
  }
  return true;
}

void GtkPlatform::evaluate_in_main_window(const std::string& script) {
  // Runs in whatever page the view shows, without an origin test, and drops the script's result
  // and errors. A caller that cares about the origin has to check it beforehand.
  if (impl_->view)
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<std::string> GtkPlatform::pick_directory() {
  auto r = DIALOG("pick_directory", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, nullptr);
  // An accepted dialog without a path counts as a cancel, which also keeps front() off an empty
  // list.
  if (!r || r->empty()) return std::nullopt;
  return r->front();
}

std::optional<std::vector<std::string>> GtkPlatform::pick_directories() {
  return DIALOG("pick_directories", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, true, nullptr);
}

std::optional<std::vector<std::string>> GtkPlatform::pick_files() {
  return DIALOG("pick_files", GTK_FILE_CHOOSER_ACTION_OPEN, true, nullptr);
}

std::optional<std::string> GtkPlatform::choose_save_path([[maybe_unused]] const std::string& file_name) {
  auto r = DIALOG("save_file_as", GTK_FILE_CHOOSER_ACTION_SAVE, false, &file_name);
  if (!r || r->empty()) return std::nullopt;
  return r->front();
}

#ifndef QUORVANE_DESKTOP_TEST_MODE
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";

// Asks the bus daemon itself and lets `check` read the reply, which it only borrows. An error, a
// reply of another type or no answer within 2000 milliseconds counts as no. The call blocks its
// thread for that long at worst.
bool bus_answers_true(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
                      const std::function<bool(GVariant*)>& check) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return false;
  bool yes = check(reply);
  g_variant_unref(reply);
  return yes;
}

// Whether anything on this machine opens folders: an application for
// inode/directory, or a file manager on the session bus (running or
// started on demand).
bool folder_opener_exists(GDBusConnection* bus) {
  // Looked up first because it needs no bus and so also works without a session.
  if (GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE)) {
    g_object_unref(app);
    return true;
  }
  if (!bus) return false;
  if (bus_answers_true(bus, "NameHasOwner", g_variant_new("(s)", kFileManagerName), "(b)", [](GVariant* r) {
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        return owned == TRUE;
      }))
    return true;
  // A file manager that is not running still counts when the bus can start it, as the ShowItems
  // call would do.
  return bus_answers_true(bus, "ListActivatableNames", nullptr, "(as)", [](GVariant* r) {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    bool found = false;
    g_variant_get(r, "(as)", &names);
    // "&s" lends the string from the reply, so it is not freed here and must not be kept after the
    // loop.
    while (g_variant_iter_loop(names, "&s", &name))
      if (std::strcmp(name, kFileManagerName) == 0) found = true;
    g_variant_iter_free(names);
    return found;
  });
}

}  // namespace
#endif

bool GtkPlatform::show_in_file_manager(const std::string& path) {
#ifdef QUORVANE_DESKTOP_TEST_MODE
  test_mode::record_shell_request("open_directory " + path);
  return true;
#else
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // With no opener the result is false and nothing is launched. True means that a request was
  // sent, not that a window appeared.
  if (!folder_opener_exists(bus)) {
    if (bus) g_object_unref(bus);
    return false;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  GFile* parent = g_file_get_parent(file);
  // For "/tmp/a/b.png" this is the folder /tmp/a. The root has no parent, so it stands in for
  // itself.
  gchar* parent_uri = parent ? g_file_get_uri(parent) : g_strdup(uri);
  // Ask the file manager to show the item selected; open its folder when
  // no file manager answers that request.
  const gchar* items[] = {uri, nullptr};
  // Possible when an application for folders is installed but there is no session bus; the folder
  // is then opened without the item selected.
  if (!bus) {
    g_app_info_launch_default_for_uri(parent_uri, nullptr, nullptr);
    g_free(parent_uri);
    if (parent) g_object_unref(parent);
    g_free(uri);
    g_object_unref(file);
    return true;
  }
  g_dbus_connection_call(
      bus, kFileManagerName, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        gchar* folder = static_cast<gchar*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Any reply means the file manager took the request. An error, a timeout included, falls
        // back to opening the folder.
        if (reply) {
          g_variant_unref(reply);
        } else {
          g_clear_error(&error);
          g_app_info_launch_default_for_uri(folder, nullptr, nullptr);
        }
        g_free(folder);
        // Releases the reference from g_bus_get_sync, which was kept for the length of the call.
        // `source` is that same connection.
        g_object_unref(source);
      },
      g_strdup(parent_uri));
  g_free(parent_uri);
  if (parent) g_object_unref(parent);
  g_free(uri);
  g_object_unref(file);
  return true;
#endif
}

void GtkPlatform::open_uri(const std::string& uri) {
#ifdef QUORVANE_DESKTOP_TEST_MODE
  test_mode::record_shell_request("open_url " + uri);
#else
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::cerr << "failed to open " << uri << ": " << (error ? error->message : "unknown error") << "\n";
    g_clear_error(&error);
  }
#endif
}

void GtkPlatform::queue_notification(const std::string& title, const std::optional<std::string>& body) {
  const bool wanted = impl_->notifications_wanted;
  // Copies everything the worker needs and leaves `this` out, so the task does not depend on the
  // platform object. Loading the module and talking to the notification service may block, which
  // the main loop is spared.
  impl_->pool.submit([title, body, wanted] {
    bool shown = false;
    if (const NotificationsTable* notifications = wanted ? started_notifications() : nullptr) {
      std::optional<std::string> text;
      // The body is prepared only after the module has started, because its form depends on
      // whether the service reads markup.
      if (body) text = notification_body(*body, notifications->reads_markup());
      shown = notifications->show(title, text);
    }
    if (!shown) {
      // No notification service answered: the notification becomes a log line.
      std::cerr << "notification: " << title << (body ? " | " + *body : std::string()) << std::endl;
    }
  });
}

void GtkPlatform::post_to_main(std::function<void()> task) {
  // g_idle_add_full may be called from any thread, while the task runs on the main loop's thread.
  // The source owns this copy and deletes it after the one run, or unrun if the source is removed
  // first.
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkPlatform::run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(0, delay.count())),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkPlatform::resize_main_window(int width, int height) {
  if (!impl_->window) return;
  // At the screen's corner, so a window grown wider still lies wholly on the screen (the pointer cannot leave it).
  gtk_window_move(impl_->window, 0, 0);
  gtk_window_resize(impl_->window, width, height);
}

// Returns an empty string on success and the problem's text otherwise. It blocks until the main
// loop has done the work, so it has to be called from another thread; on the main thread it could
// only run into the time limit.
std::string GtkPlatform::snapshot_main_window(const std::string& png_path) {
  // WebKit draws the page afresh for the picture, so it shows the page as it
  // is now; reading the X window back would give whatever frame was last put
  // on the screen.
  struct Job {
    std::string path;
    std::promise<std::string> done;
  };
  // Shared between the waiting caller and the callbacks, so a picture that comes after the time
  // limit still finds a live promise.
  auto job = std::make_shared<Job>();
  job->path = png_path;
  std::future<std::string> written = job->done.get_future();
  post_to_main([this, job] {
    if (!impl_->view) return job->done.set_value("no main window");
    // The C callback can carry only a plain pointer, so the shared_ptr itself goes on the heap;
    // `owner` deletes it on every path out of the callback.
    auto* held = new std::shared_ptr<Job>(job);
    webkit_web_view_get_snapshot(
        impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Job>> owner(static_cast<std::shared_ptr<Job>*>(data));
          Job& j = **owner;
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (!surface) {
            j.done.set_value(error ? error->message : "no picture");
            if (error) g_error_free(error);
            return;
          }
          const cairo_status_t status = cairo_surface_write_to_png(surface, j.path.c_str());
          cairo_surface_destroy(surface);
          j.done.set_value(status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status));
        },
        held);
  });
  // A hang guard only: a picture takes a frame or two.
  if (written.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "the picture was not taken";
  return written.get();
}

#ifdef QUORVANE_DESKTOP_TEST_MODE
// Follows snapshot_main_window's pattern: the work is posted to the main loop, the caller waits on
// another thread, and an empty string means success.
std::string GtkPlatform::pointer_on_main_window(int x, int y, bool click) {
  // The X server's test extension moves the real pointer and presses its
  // button, so the web view gets what a hand on a mouse gives it: hover and
  // crossing events, and the press wherever WebKit's own hit test (overlay
  // scrollbars included) puts it.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answered = done->get_future();
  post_to_main([this, done, x, y, click] {
    GtkWidget* view = GTK_WIDGET(impl_->view);
    GdkDisplay* display = view ? gtk_widget_get_display(view) : nullptr;
    if (!view || !impl_->window || !GDK_IS_X11_DISPLAY(display))
      return done->set_value("no main window on an X display");
    int wx = 0, wy = 0, rx = 0, ry = 0;
    const int scale = gtk_widget_get_scale_factor(view);
    gtk_widget_translate_coordinates(view, GTK_WIDGET(impl_->window), x * scale, y * scale, &wx, &wy);
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(xdisplay, &event, &error, &major, &minor))
      return done->set_value("the X server has no XTEST");
    // The server's own answer: GDK's idea of where the window is lags a resize.
    ::Window child = 0;
    // Turns the place inside the window into one on the root window, which is what the motion
    // request below expects.
    XTranslateCoordinates(xdisplay, GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(impl_->window))),
                          DefaultRootWindow(xdisplay), wx, wy, &rx, &ry, &child);
    XTestFakeMotionEvent(xdisplay, -1, rx, ry, CurrentTime);
    if (click) {
      // Press and release follow the motion on the same connection, and the server handles them in
      // that order, so the click lands at the new place.
      XTestFakeButtonEvent(xdisplay, 1, True, CurrentTime);
      XTestFakeButtonEvent(xdisplay, 1, False, CurrentTime);
    }
    // Xlib buffers requests; without the flush they could wait until something else is sent.
    // Success means they were sent, not that the page has handled them.
    XFlush(xdisplay);
    done->set_value("");
  });
  if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "the pointer was not moved";
  return answered.get();
}
#endif

}  // namespace quorvane::desktop
