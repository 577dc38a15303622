#pragma once
// Folder resolution and comparison keys for the session hub's checks, on
// top of the shared path rules. Unlike the shared text rule, "absolute" here
// is this platform's own rule, so "C:\x" on POSIX is a relative name and is
// never resolved against the working directory by accident.
// Thread-safe: stateless.
#include <filesystem>
#include <string>

namespace quorvane {

bool is_absolute_folder_text(const std::string& text);
// Made absolute, "." and ".." folded, existing links followed; "~" expanded.
std::filesystem::path resolve_folder(const std::string& text);
// The shared canonical folder key (canonical_target_dir).
std::string folder_key(const std::string& text);
// The relative-path rule (backslashes to "/", trimmed, outer slashes
// removed), except that an absolute POSIX path keeps its leading "/" so it
// is never mistaken for a relative one.
std::string normalize_folder_text(const std::string& text);
// `path` relative to `base` by their keys: "." for base itself, empty when
// outside.
std::string relative_inside(const std::string& path, const std::string& base);

}  // namespace quorvane
