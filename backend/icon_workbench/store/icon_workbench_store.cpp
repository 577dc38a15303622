/*
 * Keeps sessions, preview images and user templates as files under one root. A session is one JSON
 * file named by its id, and its images lie in a folder per session with a folder per icon folder
 * below it. Ids are checked whenever a path is built from them, so a malformed id ends as a
 * not-found refusal before the disk is touched. JSON goes through write_json, which replaces files
 * atomically, while images are written directly. No lock is taken here, so callers must serialise
 * a load, change and save.
 */
#include "backend/icon_workbench/store/icon_workbench_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/icon_workbench/templates/builtin_templates.h"
#include "backend/shared/atomic_write.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/errors.h"
#include "backend/shared/record_id.h"

namespace quorvane::icon {
namespace {

// Mode 0644: the owner may write, everyone may read. Used for JSON files and images alike.
constexpr auto kFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// Returns its argument so that it can stand inside a path expression. The result refers to the
// caller's string.
const std::string& checked_session(const std::string& id) {
  if (!IconWorkbenchStore::is_valid_id(id)) throw not_found("ICON_SESSION_NOT_FOUND", id);
  return id;
}

const std::string& checked_folder(const std::string& id) {
  if (!IconWorkbenchStore::is_valid_id(id)) throw not_found("ICON_FOLDER_NOT_FOUND", id);
  return id;
}

// Inside `root` by whole components (both already resolved).
bool inside(const fs::path& root, const fs::path& path) {
  // Compared by component because a text prefix would mislead: with root /p/s1, the path /p/s10/x
  // starts with the same characters, but s1 and s10 differ as components.
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  // Something must remain after the root, so the root itself does not count as inside.
  return p != path.end();
}

}  // namespace

IconWorkbenchStore::IconWorkbenchStore(fs::path root, FileSystem& fs, const Clock& clock)
    : root_(std::move(root)),
      sessions_dir_(root_ / "sessions"),
      previews_dir_(root_ / "previews"),
      templates_path_(root_ / "templates.json"),
      fs_(fs),
      clock_(clock) {
  // Created up front so that list_sessions can read its directory even before a first save.
  fs_.create_directories(sessions_dir_);
  fs_.create_directories(previews_dir_);
}

bool IconWorkbenchStore::is_valid_id(const std::string& id) { return is_record_id(id, UNCAPPED_ID_LENGTH); }

std::string IconWorkbenchStore::now() const { return icon_timestamp(clock_.now()); }

fs::path IconWorkbenchStore::session_path(const std::string& session_id) const {
  return sessions_dir_ / (checked_session(session_id) + ".json");
}

IconWorkbenchSession IconWorkbenchStore::load_session(const std::string& session_id) const {
  const fs::path path = session_path(session_id);
  // Also refuses a directory that happens to carry the session's name. A file that exists but
  // cannot be parsed throws from the next line instead, unlike in list_sessions.
  if (!fs_.status(path).is_regular_file) throw not_found("ICON_SESSION_NOT_FOUND", session_id);
  return IconWorkbenchSession::from_dict(parse_json(fs_.read_file(path)), now());
}

std::vector<IconWorkbenchSession> IconWorkbenchStore::list_sessions() const {
  std::vector<IconWorkbenchSession> out;
  for (const std::string& name : fs_.list_directory(sessions_dir_)) {
    if (!name.ends_with(".json")) continue;
    try {
      const fs::path path = sessions_dir_ / name;
      if (!fs_.status(path).is_regular_file) continue;
      IconWorkbenchSession s = IconWorkbenchSession::from_dict(parse_json(fs_.read_file(path)), now());
      // A record without an id could not be opened again, so it is left out.
      if (!s.session_id.empty()) out.push_back(std::move(s));
    } catch (const std::exception&) {
      // unreadable files are not sessions
    }
  }
  // Newest first; the stable sort keeps sessions with equal times in directory order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

void IconWorkbenchStore::save_session(const IconWorkbenchSession& session) {
  write_json(session_path(session.session_id), session.to_dict());
}

bool IconWorkbenchStore::delete_session(const std::string& session_id) {
  const fs::path path = session_path(session_id);
  // lstatus looks at the entry itself, so a dangling link is found and removed too.
  const bool existed = fs_.lstatus(path).exists;
  if (existed) fs_.remove_file(path);
  // Runs even when the session file was missing, which clears previews left by an earlier partial
  // deletion. The return value speaks only of the session file.
  remove_session_assets(session_id);
  return existed;
}

fs::path IconWorkbenchStore::session_previews(const std::string& session_id) const {
  return previews_dir_ / checked_session(session_id);
}

// Has a side effect: the directory exists on return, so add_processed_version can write its image
// at once.
fs::path IconWorkbenchStore::preview_directory(const std::string& session_id, const std::string& folder_id) {
  fs::path dir = session_previews(session_id) / checked_folder(folder_id);
  fs_.create_directories(dir);
  return dir;
}

void IconWorkbenchStore::remove_session_assets(const std::string& session_id) {
  remove_tree(session_previews(session_id));
}

void IconWorkbenchStore::remove_folder_assets(const std::string& session_id, const std::string& folder_id) {
  remove_tree(session_previews(session_id) / checked_folder(folder_id));
}

// Both sides are resolved before the comparison, so a link or ".." is judged by where it really
// leads. Relative and empty paths are refused, and a malformed session id throws instead of giving
// false.
bool IconWorkbenchStore::is_session_image(const std::string& session_id, const fs::path& path) const {
  if (path.empty() || !path.is_absolute()) return false;
  const fs::path root = fs_.resolve(session_previews(session_id));
  const fs::path resolved = fs_.resolve(path);
  return inside(root, resolved) && fs_.status(resolved).is_regular_file;
}

void IconWorkbenchStore::write_image(const fs::path& path, const std::string& bytes) {
  fs_.write_file(path, bytes, kFileMode);
}

void IconWorkbenchStore::remove_image(const fs::path& path) { fs_.remove_file(path); }

// Returns the built-ins first, then the user's templates in file order. A first call without a
// file creates one with an empty list.
std::vector<IconTemplate> IconWorkbenchStore::load_templates() {
  const std::string stamp = now();
  std::vector<IconTemplate> out = builtin_templates(stamp);
  if (!fs_.lstatus(templates_path_).exists) {
    save_user_templates({});
    return out;
  }
  const Json file = parse_json(fs_.read_file(templates_path_));
  // Two layouts are read: a bare array of templates, or an object holding them under
  // user_templates. If neither is found, list stays null and only the built-ins are returned.
  const Json* list = nullptr;
  if (file.is_array()) {
    list = &file;
  } else if (file.is_object()) {
    // An absent or null schema_version passes. Its value is not compared with the current one,
    // only its type is checked.
    if (auto v = file.find("schema_version"); v != file.end() && !v->is_null() && !json_int(*v))
      throw IconRecordError("schema_version is not a whole number");
    if (auto v = file.find("user_templates"); v != file.end()) {
      if (!v->is_array()) throw IconRecordError("user_templates is not a list");
      list = &*v;
    }
  }
  if (list) {
    for (const Json& entry : *list) {
      // One bad entry fails the whole load. Skipping it would let the next save of the list drop
      // it for good.
      if (!entry.is_object()) throw IconRecordError("template entry is not an object");
      IconTemplate t = IconTemplate::from_dict(entry, stamp);
      // The file has no say in this: an entry that claims to be built in is still loaded as the
      // user's.
      t.is_builtin = false;
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Replaces the whole stored list, so pass every user template and no built-in: a built-in in the
// list would be saved as the user's own.
void IconWorkbenchStore::save_user_templates(const std::vector<IconTemplate>& templates) {
  Json list = Json::array();
  // Taken by value so that clearing the flag does not touch the caller's template.
  for (IconTemplate t : templates) {
    t.is_builtin = false;
    list.push_back(t.to_dict());
  }
  write_json(templates_path_, Json{{"schema_version", TEMPLATES_SCHEMA_VERSION}, {"user_templates", std::move(list)}});
}

void IconWorkbenchStore::write_json(const fs::path& target, const Json& value) {
  fs_.create_directories(target.parent_path());
  atomic_write_text(fs_, target, dump_json_pretty(value), kFileMode);
}

void IconWorkbenchStore::remove_tree(const fs::path& path) {
  // lstatus does not follow links, so a link to a directory is removed as a link and what it
  // points to stays.
  const FileStatus st = fs_.lstatus(path);
  if (!st.exists) return;
  if (st.is_directory && !st.is_symlink) {
    // Contents go first, since the directory can only be removed once it is empty.
    for (const std::string& name : fs_.list_directory(path)) remove_tree(path / name);
    fs_.remove_empty_directory(path);
  } else {
    fs_.remove_file(path);
  }
}

}  // namespace quorvane::icon
