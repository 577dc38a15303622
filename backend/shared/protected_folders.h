#pragma once
// The folders of this platform that the service must never take items from
// or put items into: the file-system root itself; /bin, /boot, /dev, /etc,
// every top-level /lib*, /proc, /root, /run, /sbin, /sys, /usr, /var and
// everything inside them; /opt and everything inside it but the home
// folder's contents (a home below /opt); the home folder itself (not what is
// inside it);
// the user's configuration folder (XDG_CONFIG_HOME, else ~/.config) and
// everything inside it; the project data root, everything inside it and
// every folder that contains it. Session creation (sources and destinations)
// and execution use this one table.
// Inputs are explicit: HOME and XDG_CONFIG_HOME from the given environment
// (blank means unset), the project root, and the file system to resolve
// links with. Entries are kept both as written and resolved, so /lib behind
// a link to /usr/lib is covered either way.
// Thread-safe: immutable after construction.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"
#include "backend/shared/file_system.h"

namespace quorvane {

class ProtectedFolders {
 public:
  ProtectedFolders(const Environment& env, const std::filesystem::path& project_root, const FileSystem& fs);

  // The table entry that covers `canonical` (an absolute path with links
  // already resolved, as `canonical()` gives), e.g. "/etc" or the home
  // folder; nullopt when the path is not protected.
  std::optional<std::string> protecting_entry(const std::filesystem::path& canonical) const;
  bool protects(const std::filesystem::path& canonical) const { return protecting_entry(canonical).has_value(); }

  // "~" and "~/..." expanded to HOME, made absolute, links resolved, "." and
  // ".." folded, no trailing separator. A path holding NUL gives nullopt.
  std::optional<std::filesystem::path> canonical(const std::string& text) const;

  // The home folder from HOME (empty when unset) and the project root as given.
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& project_root() const { return project_root_; }

 private:
  enum class Rule { Exactly, SameOrInside, SameOrInsideOutsideHome, SameInsideOrContaining, TopLevelPrefix };
  struct Entry {
    std::string key;  // canonical text, no trailing "/"
    Rule rule;
    std::string label;
  };

  void add(const std::filesystem::path& path, Rule rule, const FileSystem& fs);
  bool inside_home(const std::string& key) const;  // strictly inside, as written or resolved

  std::filesystem::path home_;
  std::filesystem::path project_root_;
  std::vector<std::string> home_keys_;
  const FileSystem& fs_;
  std::vector<Entry> entries_;
};

}  // namespace quorvane
