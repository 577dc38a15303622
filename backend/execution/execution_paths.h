#pragma once
// Path forms shared by precheck, execution and rollback. An entry's path is
// resolved with every link followed except its own last component, so a
// link that is moved, tested or restored is the link, never its target.
// Comparison keys are this platform's: case kept, "/" separators, no
// trailing separator.
// Thread-safe: stateless; resolving reads the file system.
#include <filesystem>
#include <string>

#include "backend/shared/file_system.h"

namespace quorvane {

// Absolute, the parent resolved (links followed, need not exist), the last
// component kept as written; "." and ".." endings are resolved whole.
std::filesystem::path resolve_entry(const FileSystem& fs, const std::filesystem::path& p);
// The comparison key of a resolved path.
std::string path_key(const std::filesystem::path& resolved);
// `inner` lies strictly below `outer` (both resolved).
bool is_strictly_below(const std::filesystem::path& outer, const std::filesystem::path& inner);
// Relative to `base` with "/" where the path lies under it ("." for base),
// else the whole path with "/" (both resolved; nothing is read).
std::string display_path(const std::filesystem::path& resolved, const std::filesystem::path& base);
// The path with "/" separators, as reports and rollback records show it.
std::string slash_path(const std::filesystem::path& p);

}  // namespace quorvane
