/*
 * Gives paths one resolved form, finds links on the way to them, and compares or shows them by
 * their text. EntryResolver looks among the kept folders first and then falls back on its cache of
 * resolved parents, so keep_links_below has to be called before the paths it should affect are
 * resolved. Both it and LinkFinder hold on to their answers, so one object does not notice later
 * changes on disk to folders it has already looked at.
 */
#include "backend/execution/execution_paths.h"

#include "backend/shared/path_utils.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

template <typename ResolveParent>
fs::path resolve_entry_with(const FileSystem& fs, const fs::path& p, ResolveParent&& resolve_parent) {
  fs::path clean = p.lexically_normal();
  fs::path name = clean.filename();
  if (clean.empty()) return fs.resolve(p);
  // These endings carry no entry name to keep, so the path is resolved whole. A trailing slash
  // lands here too, because it leaves the filename empty.
  if (name.empty() || name == "." || name == ".." || clean == clean.root_path()) {
    return fs::path(path_key(fs.resolve(clean)));
  }
  fs::path parent = clean.parent_path();
  // A bare name such as "a.txt" has no parent; "." makes it resolve against the current folder.
  if (parent.empty()) parent = ".";
  return resolve_parent(parent) / name;
}

}  // namespace

fs::path resolve_entry(const FileSystem& fs, const fs::path& p) {
  return resolve_entry_with(fs, p, [&fs](const fs::path& parent) { return fs::path(path_key(fs.resolve(parent))); });
}

void EntryResolver::keep_links_below(const fs::path& folder) {
  // Dropping the trailing slash matters: with it, resolve_entry would see an empty name and
  // resolve the folder whole instead of keeping its last component.
  const fs::path written = fs::path(path_key(fs::absolute(folder).lexically_normal()));
  if (written.empty() || written == written.root_path()) return;
  const fs::path resolved = resolve_entry(fs_, written);
  // Both spellings lead to the same folder, so paths already resolved match as well as paths as
  // written.
  kept_.emplace(written.native(), resolved);
  kept_.emplace(resolved.native(), resolved);
}

std::optional<fs::path> EntryResolver::below_kept_folder(std::string_view clean) const {
  // Prefixes are tried from short to long, so the outermost kept folder wins: "/a/b/c" tests "/a",
  // "/a/b", then "/a/b/c". Starting at 1 skips the root slash.
  for (std::size_t slash = clean.find('/', 1);; slash = clean.find('/', slash + 1)) {
    const std::string_view folder = slash == std::string_view::npos ? clean : clean.substr(0, slash);
    if (auto it = kept_.find(folder); it != kept_.end()) {
      if (slash == std::string_view::npos) return it->second;
      // The rest must start after the slash, since joining an absolute path would discard the
      // folder. If "/a/b" is kept as "/r/b", "/a/b/c" gives "/r/b/c".
      return it->second / clean.substr(slash + 1);
    }
    if (slash == std::string_view::npos) return std::nullopt;
  }
}

fs::path EntryResolver::operator()(const fs::path& p) {
  if (!kept_.empty() && p.is_absolute()) {
    const std::string& s = p.native();
    const std::optional<fs::path> kept =
        is_plain_absolute(s) ? below_kept_folder(s) : below_kept_folder(path_key(p.lexically_normal()));
    if (kept) return *kept;
  }
  // The returned reference stays valid when the map grows, as unordered_map does not move its
  // elements.
  const auto resolved_parent = [this](const std::string& parent) -> const fs::path& {
    auto it = parents_.find(parent);
    if (it == parents_.end()) it = parents_.emplace(parent, fs::path(path_key(fs_.resolve(parent)))).first;
    return it->second;
  };
  // A plain path is split as a string: lexically_normal would give it back
  // unchanged, at the cost of a path object per component.
  if (const std::string& s = p.native(); is_plain_absolute(s)) {
    const std::size_t slash = s.rfind('/');
    // For "/x" the slash is at 0 and the parent must be "/", not an empty string.
    return resolved_parent(slash == 0 ? std::string("/") : s.substr(0, slash)) / s.substr(slash + 1);
  }
  return resolve_entry_with(fs_, p, [&](const fs::path& parent) { return resolved_parent(parent.native()); });
}

std::optional<fs::path> LinkFinder::operator()(const fs::path& p) {
  const fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return std::nullopt;
  return link_at_or_above(parent);
}

const std::optional<fs::path>& LinkFinder::link_at_or_above(const fs::path& folder) {
  if (auto it = folders_.find(folder.native()); it != folders_.end()) return it->second;
  std::optional<fs::path> found;
  // Ancestors are asked first, so the outermost link is the one reported and the folders below it
  // need no lstatus. The root, whose parent is itself, ends the recursion.
  if (const fs::path up = folder.parent_path(); !up.empty() && up != folder) found = link_at_or_above(up);
  if (!found && fs_.lstatus(folder).is_symlink) found = folder;
  return folders_.emplace(folder.native(), std::move(found)).first->second;
}

std::string path_key(const fs::path& resolved) { return strip_trailing_slashes(resolved.generic_string(), true); }

bool is_strictly_below(const fs::path& outer, const fs::path& inner) {
  const std::string o = path_key(outer);
  const std::string i = path_key(inner);
  return i != o && key_is_inside(o, i);
}

std::string display_path(const fs::path& resolved, const fs::path& base) {
  const std::string p = path_key(resolved);
  const std::string b = path_key(base);
  if (p == b) return ".";
  // The key "/" already ends in its separator, so one character is cut; base "/a/b" cuts five from
  // "/a/b/c", leaving "c".
  if (is_strictly_below(base, resolved)) return b == "/" ? p.substr(1) : p.substr(b.size() + 1);
  return slash_path(resolved);
}

std::string text_path(const fs::path& resolved, const fs::path& base) {
  std::string shown = display_path(resolved, base);
  if (shown != ".") return shown;
  const fs::path folder(path_key(base));
  // The root has no name of its own and is shown as "/".
  return folder.has_filename() ? folder.filename().string() : slash_path(folder);
}

// A backslash is an ordinary name character here, so nothing is rewritten.
std::string slash_path(const fs::path& p) { return p.generic_string(); }

}  // namespace quorvane
