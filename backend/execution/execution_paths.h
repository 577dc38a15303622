#pragma once
// Path forms shared by precheck, execution and rollback. An entry's path is
// resolved with every link followed except its own last component, so a
// link that is moved, tested or restored is the link, never its target.
// Comparison keys are this platform's: case kept, "/" separators, no
// trailing separator.
// Thread-safe: the functions are stateless (resolving reads the file
// system); an EntryResolver belongs to one caller.
#include <filesystem>
#include <string>
#include <unordered_map>

#include "backend/shared/file_system.h"

namespace quorvane {

// Absolute, the parent resolved (links followed, need not exist), the last
// component kept as written; "." and ".." endings are resolved whole.
std::filesystem::path resolve_entry(const FileSystem& fs, const std::filesystem::path& p);
// resolve_entry with each parent folder resolved once: a plan of thousands
// of entries in a few folders is resolved in one pass over the disk as it
// stands then (the moves test every path again when they run).
class EntryResolver {
 public:
  explicit EntryResolver(const FileSystem& fs) : fs_(fs) {}
  std::filesystem::path operator()(const std::filesystem::path& p);

 private:
  const FileSystem& fs_;
  std::unordered_map<std::string, std::filesystem::path> parents_;  // folder as written -> resolved
};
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
