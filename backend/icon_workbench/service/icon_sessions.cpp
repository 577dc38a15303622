/*
 * Manages a session's target paths and keeps its folder records in step with them. Incoming paths
 * are checked and made absolute, stored as the session's targets, and then the folder list is
 * rebuilt from those targets, reusing a record wherever the path matches. Edits to an existing
 * session run inside IconSessionAccess::change, so a refusal thrown there leaves the stored
 * session as it was. Folder assets are removed and update events sent only after that save has
 * succeeded.
 */
#include "backend/icon_workbench/service/icon_sessions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/errors.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/path_utils.h"

namespace quorvane::icon {
namespace {

ServiceError missing_target() { return invalid_input("ICON_TARGET_MISSING", MISSING_TARGET_ERROR); }

// A root such as "/" has no filename, so the whole path serves as the name; "/home/pics" gives
// "pics".
std::string folder_name_of(const std::string& path) {
  const std::string name = path_to_utf8(fs::path(path).filename());
  return name.empty() ? path : name;
}

// Keeps the first occurrence of each text, so the caller's order survives.
std::vector<std::string> deduplicated(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : paths)
    if (seen.insert(p).second) out.push_back(p);
  return out;
}

}  // namespace

// The one form in which paths are compared here: with working directory /srv, "a/../b" becomes
// "/srv/b". The work is on text alone, so symbolic links are not resolved and the path need not
// exist.
std::string IconSessions::absolute_text(const std::string& raw) const {
  fs::path p(raw);
  if (!p.is_absolute()) p = cwd_ / p;
  return strip_trailing_slashes(p.lexically_normal().string(), true);
}

// One blank or missing directory refuses the whole list. Duplicates are dropped after normalising,
// so "/a/b" and "/a/./b" count as one target.
std::vector<std::string> IconSessions::normalize_targets(const std::vector<std::string>& paths,
                                                         bool allow_empty) const {
  if (paths.empty()) {
    if (allow_empty) return {};
    throw invalid_input("ICON_TARGETS_REQUIRED", "至少选择 1 个目标文件夹。");
  }
  std::vector<std::string> out;
  for (const std::string& raw : paths) {
    const std::string trimmed = trim(raw);
    if (trimmed.empty()) throw missing_target();
    std::string path = absolute_text(trimmed);
    if (!fs_.is_directory(path)) throw missing_target();
    out.push_back(std::move(path));
  }
  return deduplicated(out);
}

// Builds the new list in target order. A record whose path is no longer a target is not carried
// over, so it disappears with the old list.
void IconSessions::rebuild_folders(IconWorkbenchSession& session) const {
  // These pointers lead into session.folders, which must therefore not grow, shrink or be replaced
  // before the loop below has ended.
  std::map<std::string, FolderIconCandidate*> current;
  for (auto& f : session.folders)
    if (!f.folder_path.empty()) current[absolute_text(f.folder_path)] = &f;
  const std::string now = access_.now();
  std::vector<FolderIconCandidate> next;
  for (const std::string& target : session.target_paths) {
    const std::string path = absolute_text(target);
    const bool exists = fs_.is_directory(path);
    auto it = current.find(path);
    FolderIconCandidate folder;
    if (it != current.end()) {
      folder = std::move(*it->second);
      current.erase(it);  // a path listed twice keeps one record
      // Clears only the missing-directory text; an error from another cause stays although the
      // directory exists.
      if (exists && stored_text(folder.last_error) == MISSING_TARGET_ERROR) folder.last_error = Json();
    } else {
      folder.folder_id = random_uuid_v4(false);
    }
    folder.folder_path = path;
    folder.folder_name = folder_name_of(path);
    // Replaces whatever error the record held before.
    if (!exists) folder.last_error = Json(MISSING_TARGET_ERROR);
    folder.updated_at = now;
    next.push_back(std::move(folder));
  }
  session.folders = std::move(next);
}

Json IconSessions::create_session(const std::vector<std::string>& paths) {
  IconWorkbenchSession session;
  // Validation comes first, so a refused list leaves no session behind.
  session.target_paths = normalize_targets(paths, false);
  session.session_id = random_uuid_v4(false);
  session.created_at = session.updated_at = access_.now();
  rebuild_folders(session);
  access_.create(session);
  access_.log_event("session.created", session);
  access_.record_event("icon.session.created", session);
  return access_.answer(session);
}

Json IconSessions::get_session(const std::string& session_id) { return access_.answer(access_.load(session_id)); }

Json IconSessions::list_sessions(long long limit) {
  // Zero must be replaced before the clamp, which would turn it into 1. So 0 gives 20, -5 gives 1
  // and 500 gives 100.
  if (limit == 0) limit = 20;
  limit = std::clamp<long long>(limit, 1, 100);
  Json items = Json::array();
  for (const IconWorkbenchSession& s : access_.store().list_sessions()) {
    if (static_cast<long long>(items.size()) >= limit) break;
    items.push_back(history_item(s));
  }
  return Json{{"sessions", std::move(items)}};
}

Json IconSessions::delete_session(const std::string& session_id) {
  if (!access_.remove(session_id)) throw not_found("ICON_SESSION_NOT_FOUND", session_id);
  return Json{{"status", "deleted"}, {"session_id", session_id}};
}

// The directory checks run while the session's lock is held. Unlike the target updates, a rescan
// records no event.
Json IconSessions::scan_session(const std::string& session_id) {
  return access_.answer(access_.change(session_id, [&](IconWorkbenchSession& s) {
    rebuild_folders(s);
    s.updated_at = access_.now();
  }));
}

// Append puts the new paths after the old ones: /a, /b plus /b, /c gives /a, /b, /c. Replace keeps
// only the new paths, and with an empty list it clears the session.
Json IconSessions::update_session_targets(const std::string& session_id, const std::vector<std::string>& paths,
                                          const std::string& raw_mode) {
  std::string mode = to_lower_ascii(trim(raw_mode));
  if (mode.empty()) mode = "append";
  std::vector<std::string> removed;
  IconWorkbenchSession saved = access_.change(session_id, [&](IconWorkbenchSession& s) {
    // Paths are checked before the mode, so an empty list with an unknown mode is refused for its
    // missing targets.
    std::vector<std::string> incoming = normalize_targets(paths, mode == "replace");
    if (mode != "append" && mode != "replace")
      throw invalid_input("ICON_TARGET_MODE_UNSUPPORTED", "不支持的目标更新模式。");
    std::vector<std::string> next;
    if (mode == "append")
      for (const std::string& p : s.target_paths) next.push_back(absolute_text(p));
    next.insert(next.end(), incoming.begin(), incoming.end());
    next = deduplicated(next);
    const std::set<std::string> keep(next.begin(), next.end());
    // Must run before rebuild_folders, which replaces the folder list and with it the ids of the
    // dropped folders.
    for (const auto& f : s.folders)
      if (!keep.count(absolute_text(f.folder_path))) removed.push_back(f.folder_id);
    s.target_paths = std::move(next);
    rebuild_folders(s);
    s.updated_at = access_.now();
  });
  // Runs after the save, so a change that was refused or failed deletes no assets.
  for (const std::string& id : removed)
    if (IconWorkbenchStore::is_valid_id(id)) access_.store().remove_folder_assets(session_id, id);
  access_.record_event("icon.targets.updated", saved, Json{{"mode", mode}, {"removed_ids", removed}});
  return access_.answer(saved);
}

Json IconSessions::remove_session_target(const std::string& session_id, const std::string& folder_id) {
  IconWorkbenchSession saved = access_.change(session_id, [&](IconWorkbenchSession& s) {
    const FolderIconCandidate* folder = s.folder(folder_id);
    if (!folder) throw not_found("ICON_FOLDER_NOT_FOUND", folder_id);
    // Copied out first, because `folder` points into s.folders and the erase below shifts or
    // destroys its elements.
    const std::string path = absolute_text(folder->folder_path);
    // The target has to go along with the record; otherwise the next rebuild would create the
    // folder again under a new id.
    std::erase_if(s.target_paths, [&](const std::string& p) { return absolute_text(p) == path; });
    std::erase_if(s.folders, [&](const FolderIconCandidate& f) { return f.folder_id == folder_id; });
    s.updated_at = access_.now();
  });
  if (IconWorkbenchStore::is_valid_id(folder_id)) access_.store().remove_folder_assets(session_id, folder_id);
  access_.record_event("icon.targets.updated", saved,
                       Json{{"mode", "remove"}, {"removed_ids", Json::array({folder_id})}});
  return access_.answer(saved);
}

// Here ready_count counts versions, unlike the session answer, while errors count a folder at most
// once: two ready versions and one failed version in a folder give ready 2 and error 1.
Json history_item(const IconWorkbenchSession& s) {
  long long ready = 0, applied = 0, errors = 0;
  for (const auto& f : s.folders) {
    bool failed = json_truthy(f.last_error) || f.analysis_status == "error";
    for (const auto& v : f.versions) {
      if (v.status == "ready") ++ready;
      if (v.status == "error") failed = true;
    }
    if (json_truthy(f.applied_version_id)) ++applied;
    if (failed) ++errors;
  }
  Json first_two = Json::array();
  // Only the first two paths are listed; target_count still gives the full number.
  for (std::size_t i = 0; i < s.target_paths.size() && i < 2; ++i) first_two.push_back(s.target_paths[i]);
  const auto& action = s.last_client_action;
  return Json{{"session_id", s.session_id},
              {"created_at", s.created_at},
              {"updated_at", s.updated_at},
              {"target_count", s.target_paths.size()},
              {"folder_count", s.folders.size()},
              {"ready_count", ready},
              {"applied_count", applied},
              {"error_count", errors},
              {"target_paths", std::move(first_two)},
              {"last_action_type", action ? Json(action->action_type) : Json(nullptr)},
              {"last_action_message", action ? Json(action->message) : Json(nullptr)},
              {"last_action_at", action ? Json(action->updated_at) : Json(nullptr)}};
}

}  // namespace quorvane::icon
