/*
 * Builds a table of folders, each with a matching rule, and reports which entry covers a path.
 * Lookup stops at the first match, so the order of adding decides which label is returned. Paths
 * are compared as text keys, so callers pass a path through canonical() first. The file system is
 * held by reference and must outlive the object, because canonical() resolves through it later.
 */
#include "backend/shared/protected_folders.h"

#include <system_error>

#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

namespace {

// A plain path is its own key; normalizing it would only give it back.
std::string key_of(const fs::path& p) {
  if (is_plain_absolute(p.native())) return p.native();
  return strip_trailing_slashes(p.lexically_normal().generic_string(), true);
}

std::string_view first_component(std::string_view key) {
  if (key.size() < 2 || key[0] != '/') return {};
  // For "/lib64/x" find gives 6, and the 5 characters from 1 are "lib64".
  return key.substr(1, key.find('/', 1) - 1);  // npos - 1 is still "to the end"
}

}  // namespace

ProtectedFolders::ProtectedFolders(const Environment& env, const fs::path& project_root, const FileSystem& fs)
    : project_root_(project_root), fs_(fs) {
  add("/", Rule::Exactly, fs);
  for (const char* folder :
       {"/bin", "/boot", "/dev", "/etc", "/proc", "/root", "/run", "/sbin", "/sys", "/usr", "/var"}) {
    add(folder, Rule::SameOrInside, fs);
  }
  // This is a name prefix, not a folder to resolve, so it bypasses add().
  entries_.push_back({"/lib", Rule::TopLevelPrefix, "/lib*"});

  const std::string home = trim(env.get_or("HOME", ""));
  if (!home.empty() && fs::path(home).is_absolute()) {
    home_ = fs::path(home);
    home_keys_.push_back(key_of(home_));
    try {
      const std::string resolved = key_of(fs.resolve(home_));
      // A linked home keeps both forms, since inside_home must recognise a path written either
      // way.
      if (resolved != home_keys_.front()) home_keys_.push_back(resolved);
    } catch (const std::exception&) {}
  }
  if (!home_.empty()) add(home_, Rule::Exactly, fs);
  // Installed software; a home folder placed below it keeps its own rules.
  add("/opt", Rule::SameOrInsideOutsideHome, fs);
  const std::string config = trim(env.get_or("XDG_CONFIG_HOME", ""));
  if (!config.empty() && fs::path(config).is_absolute()) {
    add(config, Rule::SameOrInside, fs);
  } else if (!home_.empty()) {
    add(home_ / ".config", Rule::SameOrInside, fs);  // the default when XDG_CONFIG_HOME is unset
  }
  if (!project_root.empty()) add(project_root, Rule::SameInsideOrContaining, fs);
}

void ProtectedFolders::add(const fs::path& path, Rule rule, const FileSystem& fs) {
  const std::string label = key_of(path);
  entries_.push_back({label, rule, label});
  try {
    const std::string resolved = key_of(fs.resolve(path));
    // The resolved twin keeps the written label: with /bin linked to /usr/bin, a path below
    // /usr/bin is reported as "/bin", whose entries come before /usr.
    if (resolved != label) entries_.push_back({resolved, rule, label});
  } catch (const std::exception&) {
    // An unreadable entry is still protected as written.
  }
}

std::optional<std::string> ProtectedFolders::protecting_entry(const fs::path& canonical) const {
  const std::string key = key_of(canonical);
  for (const auto& entry : entries_) {
    switch (entry.rule) {
      case Rule::Exactly:
        if (key == entry.key) return entry.label;
        break;
      case Rule::SameOrInside:
        if (key_is_inside(entry.key, key)) return entry.label;
        break;
      case Rule::SameOrInsideOutsideHome:
        if (key_is_inside(entry.key, key) && !inside_home(key)) return entry.label;
        break;
      case Rule::SameInsideOrContaining:
        // Tested both ways round: for a root of "/srv/app", both "/srv/app/x" and "/srv" are
        // covered, but "/srv/other" is not.
        if (key_is_inside(entry.key, key) || key_is_inside(key, entry.key)) return entry.label;
        break;
      case Rule::TopLevelPrefix:
        // first_component has no leading "/", so the one in the key is dropped before comparing.
        if (first_component(key).starts_with(std::string_view(entry.key).substr(1))) return entry.label;
        break;
    }
  }
  return std::nullopt;
}

bool ProtectedFolders::inside_home(const std::string& key) const {
  for (const std::string& home : home_keys_)
    if (key != home && key_is_inside(home, key)) return true;
  return false;
}

std::optional<fs::path> ProtectedFolders::canonical(const std::string& text) const {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  fs::path p(text);
  // Without a home, or in the form "~user", the tilde stays an ordinary character of the name.
  if (!home_.empty() && !text.empty() && text[0] == '~') {
    if (text.size() == 1)
      p = home_;
    else if (text[1] == '/')
      p = home_ / text.substr(2);
  }
  try {
    return fs::path(key_of(fs_.resolve(p)));
  } catch (const std::exception&) {
    // When resolving fails, the absolute path folded as text is returned, with its links not
    // followed.
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return fs::path(key_of(ec ? p : abs));
  }
}

}  // namespace quorvane
