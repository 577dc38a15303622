/*
 * Validates folders, opens them or lets the user choose one through the desktop session module,
 * and lists the user's usual folders. Opening and choosing both go through session_module() and
 * turn its problem text, or the reason the module returns, into a logged lookup failure. The
 * folder list needs no module: it reads HOME and user-dirs.dirs and keeps what exists on disk.
 */
#include "backend/api/desktop_shell.h"

#include <array>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/api/desktop_session/desktop_session_table.h"
#include "backend/shared/core/program_module.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

#ifndef QUORVANE_DESKTOP_SESSION_MODULE_PATH
#define QUORVANE_DESKTOP_SESSION_MODULE_PATH ""
#endif

namespace quorvane::api {

namespace fs = std::filesystem;

namespace {

const KeptProgramModule<DesktopSessionTable>& session_module() {
  return kept_program_module<DesktopSessionTable>({"the desktop session module", DESKTOP_SESSION_MODULE_FILE,
                                                   QUORVANE_DESKTOP_SESSION_MODULE_PATH, DESKTOP_SESSION_MODULE_SYMBOL},
                                                  DESKTOP_SESSION_MODULE_VERSION);
}

}  // namespace

// Returns the resolved path, so callers go on with the folder that was actually checked. A missing
// or blank path, one that fails to resolve and one that is no directory all end in the same
// INVALID_PATH. The parameter fs does not hide the namespace alias, since a name before "::" is
// looked up only among namespaces and types.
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
  const auto& session = session_module();
  // Both sources share one convention, a message that is empty on success, so a module that could
  // not be loaded is reported just like a failed launch.
  const std::string message = session.table ? session.table->open_folder(folder.string()) : session.problem;
  if (message.empty()) return;
  log_.write(LogLevel::Error, "打开目录失败 path=" + folder.string(), std::runtime_error(message));
  throw lookup_failure("OPEN_DIR_FAILED", message);
}

std::optional<std::string> GioDesktopShell::pick_folder(const std::string& title) {
  // Logs the reason and returns the exception instead of throwing it, so that each throw stays
  // visible at its call site.
  auto unavailable = [&](const std::string& reason) {
    log_.info("select_dir.unavailable reason={}", reason);
    return lookup_failure("SELECT_DIR_UNAVAILABLE", reason);
  };
  // Checked before session_module(), so a machine without a display gets its answer without
  // loading the module.
  const bool display = !trim(env_.get_or("DISPLAY", "")).empty() || !trim(env_.get_or("WAYLAND_DISPLAY", "")).empty();
  if (!display) throw unavailable("no display");
  const auto& session = session_module();
  if (!session.table) throw unavailable(session.problem);
  FolderChoice choice = session.table->pick_folder(title);
  if (!choice.unavailable.empty()) throw unavailable(choice.unavailable);
  // nullopt is no failure here: it means that the chooser closed without a folder.
  return choice.folder;
}

namespace {

// The value of one user-dirs.dirs line: "$HOME/rest" or "/absolute", with
// \" and \\ escapes; empty when it is neither.
std::string user_dir_value(const std::string& raw, const std::string& home) {
  std::string text = trim(raw);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return {};
  std::string value;
  // Runs between the quotes only. A backslash is dropped and the next character taken literally,
  // unless that would be the closing quote: "$HOME/a\"b" in the file becomes $HOME/a"b.
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    value += text[i];
  }
  // The character after $HOME must be a slash or the end. With home "/home/u", "$HOME/Docs" gives
  // "/home/u/Docs", while "$HOMEX/Docs" is no absolute path either and gives an empty string.
  if (value.starts_with("$HOME") && (value.size() == 5 || value[5] == '/')) return home + value.substr(5);
  return value.starts_with('/') ? value : std::string();
}

std::map<std::string, std::string> read_user_dirs(const Environment& env, const FileSystem& fs,
                                                  const std::string& home) {
  std::map<std::string, std::string> out;
  std::string config_home = trim(env.get_or("XDG_CONFIG_HOME", ""));
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks, and the
  // default under home is used.
  if (config_home.empty() || config_home[0] != '/') config_home = home + "/.config";
  std::string text;
  try {
    text = fs.read_file(fs::path(config_home) / "user-dirs.dirs");
  } catch (const std::exception&) {
    // An unreadable file is not an error: the empty map makes the caller use the English default
    // names.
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
    // Lines with an unusable value leave no entry, and a later line for the same key replaces an
    // earlier one.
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
  // Every default path is built on home, so without an absolute one the list stays empty.
  if (home.empty() || home[0] != '/') return out;
  const std::map<std::string, std::string> entries = read_user_dirs(env, fs, home);
  for (const auto& [label, key, english] : kFolders) {
    std::string path = home + "/" + english;
    // An entry that points at home itself is how user-dirs marks a folder as disabled; it is not
    // listed as home, and the default name is tried instead. Trailing slashes are stripped so that
    // "/home/u/" also compares equal to "/home/u".
    if (auto it = entries.find(key); it != entries.end() && strip_trailing_slashes(it->second, true) != home)
      path = strip_trailing_slashes(it->second, true);
    // Caught per folder, so one failing status call does not cost the remaining entries.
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
