#pragma once
// Path text by the rules of the folder-icon files' home platform: both "\"
// and "/" separate, "C:" is a drive, "\\server\share" a UNC share, "\\?\"
// and "\\.\" device paths. desktop.ini values, manifest paths and folder
// keys are text in this form whatever platform reads them, so every
// decision about them (absolute or not, joining, lying inside a folder) is
// made here on text alone, never by asking the disk.
// Thread-safe: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop {

enum class WindowsPrefix { None, Disk, Unc, Device };

struct WindowsPathParts {
  WindowsPrefix kind = WindowsPrefix::None;
  std::string prefix;  // as written: "C:", "\\srv\share", "\\?\C:" ...
  bool has_root = false;
  std::vector<std::string> components;  // empty components dropped, "." and ".." kept
};

WindowsPathParts split_windows_path(std::string_view text);

// A drive with a root ("C:\x"), a UNC share or a device path. "\x" and
// "D:x" are not absolute.
bool is_absolute_windows_path(std::string_view text);

// `value` joined to `base`: an absolute value or one with a drive replaces
// the base, a rooted value keeps only the base's drive or share, anything
// else is appended with one "\".
std::string join_windows_path(std::string_view base, std::string_view value);

// The components of `path` after those of `folder` when `path` lies inside
// `folder` (at least one component more), both normalised lexically: "."
// dropped, ".." removes the component before it (never above the root).
// Components compare exactly, a drive letter without regard to case.
std::optional<std::vector<std::string>> components_inside(std::string_view path, std::string_view folder);

// The folder key: "/" as "\", ASCII lower-cased, the UTF-8 bytes and 0xFF
// hashed with SipHash-1-3 under the zero key, as 16 lower-case hex digits.
std::string folder_key(std::string_view folder_path);
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace quorvane::desktop
