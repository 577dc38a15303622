// The anchor of the host's start-up benchmark (bench/desktop_startup_bench.sh):
// a bare WebKitGTK window that loads the same embedded page under the same
// scheme, with nothing else (no service, no bridge, no commands). When the
// page's document has loaded, a script posts the page's clock to a message
// handler, which writes it to the file named by the first argument and ends
// the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <span>
#include <string>

#include "desktop/src/assets/asset_catalog.h"
#include "desktop/src/assets/embedded_assets.h"
#include "desktop/src/common/host_identity.h"

namespace qd = quorvane::desktop;

namespace {

// State both callbacks reach through their user-data pointer. It lives on main's stack, which is
// enough because the callbacks run inside gtk_main and main does not return before that loop ends.
struct Bare {
  qd::AssetCatalog assets{std::span<const qd::AssetEntry>(qd::kEmbeddedAssets, qd::kEmbeddedAssetCount)};
  std::string result_path;
};

// Finishes the request on both paths: with an error when the catalog has no asset for the path,
// otherwise with a response carrying the asset's content type.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  auto asset = bare->assets.serve(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes must outlive this function, since WebKit reads the stream after it returns. The
  // string therefore moves to the heap, the GBytes points into it without a copy, and the free
  // function deletes it with the last reference.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only the local references are dropped here; the request, the response and the stream keep what
  // they still need.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  // The temporary stream closes at the end of this statement, so the file is written before the
  // loop is told to quit.
  std::ofstream(bare->result_path) << text;
  g_free(text);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: quorvane-bare-webview RESULT_FILE\n");
    return 2;
  }
  Bare bare;
  // Taken before gtk_init, which may remove options it knows from argv.
  bare.result_path = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, qd::kAppScheme, serve, &bare, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, qd::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, qd::kAppScheme);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  // The signal detail, the registered handler name and the name in the script below must all be
  // "bench". With a mismatch on_report would not run and gtk_main would not return.
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_report), &bare);
  WebKitUserScript* script = webkit_user_script_new(
      "window.webkit.messageHandlers.bench.postMessage(String(Date.now()));", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The context and the content manager can only be set while the view is constructed, hence
  // g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), qd::kWindowWidth, qd::kWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, qd::kStartPage);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
