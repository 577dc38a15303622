#include "backend/api/desktop_shell.h"

#include <gio/gio.h>

#include <array>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane::api {

namespace fs = std::filesystem;

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string take_message(GError* error) {
  ErrorPtr owned(error);
  return owned ? owned->message : std::string("unknown error");
}

// One chooser request: waits on its own main context for the portal's
// Response signal on the request's object path.
struct PortalRequest {
  GMainLoop* loop = nullptr;
  bool answered = false;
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
    if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) request->uri = uris[0];
    g_free(uris);
    g_variant_unref(results);
  }
  request->answered = true;
  g_main_loop_quit(request->loop);
}

}  // namespace

fs::path existing_folder(const FileSystem& fs, const std::optional<std::string>& path) {
  if (!path || trim(*path).empty()) throw invalid_input("INVALID_PATH");
  fs::path folder;
  bool is_folder = false;
  try {
    folder = fs.resolve(fs::absolute(*path));
    is_folder = fs.status(folder).is_directory;
  } catch (const std::exception&) {
    // unresolvable: refused below like a file
  }
  if (!is_folder) throw invalid_input("INVALID_PATH");
  return folder;
}

void GioDesktopShell::open_folder(const fs::path& folder) {
  auto failed = [&](GError* error) {
    const std::string message = take_message(error);
    log_.write(LogLevel::Error, "打开目录失败 path=" + folder.string(), std::runtime_error(message));
    return lookup_failure("OPEN_DIR_FAILED", message);
  };
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (!uri) throw failed(error);
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!ok) throw failed(error);
}

std::optional<std::string> GioDesktopShell::pick_folder(const std::string& title) {
  auto unavailable = [&](const std::string& reason) {
    log_.info("select_dir.unavailable reason={}", reason);
    return lookup_failure("SELECT_DIR_UNAVAILABLE", reason);
  };
  const bool display = !trim(env_.get_or("DISPLAY", "")).empty() || !trim(env_.get_or("WAYLAND_DISPLAY", "")).empty();
  if (!display) throw unavailable("no display");
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct Cleanup {
    GMainContext* context;
    ~Cleanup() {
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    }
  } cleanup{context};

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) throw unavailable("no session bus: " + take_message(error));
  std::unique_ptr<GDBusConnection, void (*)(gpointer)> bus_owner(bus, g_object_unref);

  // The request's path is known before the call, so the answer cannot be missed.
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  gchar* token_raw = g_strdup_printf("quorvane%u", g_random_int());
  const std::string token = token_raw;
  g_free(token_raw);
  const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  PortalRequest request;
  request.loop = g_main_loop_new(context, FALSE);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &request, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop",
                                                "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                                                "OpenFile", g_variant_new("(ssa{sv})", "", title.c_str(), &options),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_loop_unref(request.loop);
    throw unavailable("no folder chooser portal: " + take_message(error));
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
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_loop_unref(request.loop);

  if (!request.answered || request.response != 0 || !request.uri) return std::nullopt;
  gchar* filename = g_filename_from_uri(request.uri->c_str(), nullptr, nullptr);
  if (!filename) return std::nullopt;
  std::string chosen = filename;
  g_free(filename);
  return chosen;
}

namespace {

// The value of one user-dirs.dirs line: "$HOME/rest" or "/absolute", with
// \" and \\ escapes; empty when it is neither.
std::string user_dir_value(const std::string& raw, const std::string& home) {
  std::string text = trim(raw);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return {};
  std::string value;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    value += text[i];
  }
  if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) return home + value.substr(5);
  return value.rfind('/', 0) == 0 ? value : std::string();
}

std::map<std::string, std::string> read_user_dirs(const Environment& env, const FileSystem& fs,
                                                  const std::string& home) {
  std::map<std::string, std::string> out;
  std::string config_home = trim(env.get_or("XDG_CONFIG_HOME", ""));
  if (config_home.empty() || config_home[0] != '/') config_home = home + "/.config";
  std::string text;
  try {
    text = fs.read_file(fs::path(config_home) / "user-dirs.dirs");
  } catch (const std::exception&) {
    return out;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string value = user_dir_value(line.substr(eq + 1), home);
    if (!value.empty()) out[trim(line.substr(0, eq))] = value;
  }
  return out;
}

}  // namespace

Json common_user_folders(const Environment& env, const FileSystem& fs) {
  static constexpr std::array<std::array<const char*, 3>, 6> kFolders{{{"下载", "XDG_DOWNLOAD_DIR", "Downloads"},
                                                                       {"桌面", "XDG_DESKTOP_DIR", "Desktop"},
                                                                       {"文档", "XDG_DOCUMENTS_DIR", "Documents"},
                                                                       {"图片", "XDG_PICTURES_DIR", "Pictures"},
                                                                       {"视频", "XDG_VIDEOS_DIR", "Videos"},
                                                                       {"音乐", "XDG_MUSIC_DIR", "Music"}}};
  Json out = Json::array();
  const std::string home = strip_trailing_slashes(trim(env.get_or("HOME", "")), true);
  if (home.empty() || home[0] != '/') return out;
  const std::map<std::string, std::string> entries = read_user_dirs(env, fs, home);
  for (const auto& [label, key, english] : kFolders) {
    std::string path = home + "/" + english;
    if (auto it = entries.find(key); it != entries.end() && strip_trailing_slashes(it->second, true) != home)
      path = strip_trailing_slashes(it->second, true);
    try {
      if (strip_trailing_slashes(path, true) != home && fs.status(path).is_directory)
        out.push_back({{"label", label}, {"path", path}});
    } catch (const std::exception&) {
      // An unreadable folder is left out like a missing one.
    }
  }
  return out;
}

}  // namespace quorvane::api
