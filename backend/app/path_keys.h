#pragma once
// Folder resolution and comparison keys used by the session hub's checks.
// Thread-safe: stateless.
#include <filesystem>
#include <string>

namespace quorvane {

// Absolute by this platform's rule ("/x" on POSIX).
bool is_absolute_folder_text(const std::string& text);
// "~" expanded with `home`, made absolute, "." and ".." folded, existing
// links followed; the folder need not exist.
std::filesystem::path resolve_folder(const std::string& text, const std::string& home = {});
// Comparison key of a resolved folder: forward slashes, no trailing slash.
std::string folder_key(const std::string& text, const std::string& home = {});

}  // namespace quorvane
