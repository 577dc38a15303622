#pragma once
// What the desktop session module (quorvane_desktop_session.so) hands the
// program that opens it: GIO and the libraries it brings (nine of a start's
// libraries) are loaded only when a folder is first opened or chosen. The
// module and the program are built together from this header; `version`
// and `size` catch a module left over from another build.
// Thread-safe: the table is constant; each call uses its own main context
// and bus reply.
#include <cstddef>
#include <optional>
#include <string>

namespace quorvane::api {

struct FolderChoice {
  // Empty when a chooser was shown; else why none could be.
  std::string unavailable;
  // The chosen folder; nullopt when the user cancelled.
  std::optional<std::string> folder;
};

struct DesktopSessionTable {
  int version;
  std::size_t size;
  // Opens the folder with the desktop's default handler for its file URI;
  // "" when launched, else GIO's message.
  std::string (*open_folder)(const std::string& folder);
  // The desktop portal's folder chooser over the session bus.
  FolderChoice (*pick_folder)(const std::string& title);
};

inline constexpr int DESKTOP_SESSION_MODULE_VERSION = 1;
inline constexpr const char* DESKTOP_SESSION_MODULE_FILE = "quorvane_desktop_session.so";
inline constexpr const char* DESKTOP_SESSION_MODULE_SYMBOL = "quorvane_desktop_session_module";

}  // namespace quorvane::api
