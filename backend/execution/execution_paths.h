#pragma once
// Path forms shared by precheck, execution and rollback. An entry's path is
// resolved with every link followed except its own last component, so a
// link that is moved, tested or restored is the link, never its target.
// Comparison keys are this platform's: case kept, "/" separators, no
// trailing separator.
// Thread-safe: the functions are stateless (resolving reads the file
// system); an EntryResolver and a LinkFinder belong to one caller.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/shared/file_system.h"

namespace quorvane {

// Absolute, the parent resolved (links followed, need not exist), the last
// component kept as written; "." and ".." endings are resolved whole.
std::filesystem::path resolve_entry(const FileSystem& fs, const std::filesystem::path& p);
// resolve_entry with each parent folder resolved once: a plan of thousands
// of entries in a few folders is resolved in one pass over the disk as it
// stands then (the moves test every path again when they run).
//
// A path inside a folder given to keep_links_below (the session folder, a
// placement root, a source folder: the folders the user chose) is instead
// that folder, resolved once as an entry (its own name kept), joined with
// the rest of the path as written: no link below the folder is followed, so
// a folder of the plan that is, or becomes, a link stays a link on the way,
// which the no-follow moves refuse, instead of sending the step to wherever
// the link points. The outermost such folder of a path counts.
class EntryResolver {
 public:
  explicit EntryResolver(const FileSystem& fs) : fs_(fs) {}
  void keep_links_below(const std::filesystem::path& folder);
  std::filesystem::path operator()(const std::filesystem::path& p);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Folders = std::unordered_map<std::string, std::filesystem::path, Hash, std::equal_to<>>;
  // `clean`: absolute, without "." or ".." parts or trailing "/".
  std::optional<std::filesystem::path> below_kept_folder(std::string_view clean) const;

  const FileSystem& fs_;
  std::unordered_map<std::string, std::filesystem::path> parents_;  // folder as written -> resolved
  Folders kept_;  // chosen folder, as written and as resolved -> resolved
};

// The outermost link among the folders that lead to a path (its parent and
// the parent's ancestors), each folder looked at once per finder: what the
// no-follow moves would refuse. Nothing for a path whose folders are no links.
class LinkFinder {
 public:
  explicit LinkFinder(const FileSystem& fs) : fs_(fs) {}
  std::optional<std::filesystem::path> operator()(const std::filesystem::path& p);

 private:
  const std::optional<std::filesystem::path>& link_at_or_above(const std::filesystem::path& folder);

  const FileSystem& fs_;
  std::unordered_map<std::string, std::optional<std::filesystem::path>> folders_;
};
// The comparison key of a resolved path.
std::string path_key(const std::filesystem::path& resolved);
// `inner` lies strictly below `outer` (both resolved).
bool is_strictly_below(const std::filesystem::path& outer, const std::filesystem::path& inner);
// Relative to `base` with "/" where the path lies under it ("." for base),
// else the whole path with "/" (both resolved; nothing is read).
std::string display_path(const std::filesystem::path& resolved, const std::filesystem::path& base);
// display_path for a text: the base itself is named by its own name, not ".".
std::string text_path(const std::filesystem::path& resolved, const std::filesystem::path& base);
// The path with "/" separators, as reports and rollback records show it.
std::string slash_path(const std::filesystem::path& p);

}  // namespace quorvane
