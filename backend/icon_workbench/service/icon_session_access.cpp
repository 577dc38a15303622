/*
 * Carries out the shared session steps on top of the store, the clock and the event bus. A change
 * takes the session's mutex from a table, loads the session afresh, runs the caller's function on
 * it and saves, so concurrent changes to one session follow each other. Callers then hand the
 * saved session on to be turned into an answer or an event, after the lock is released. Removal
 * uses the same mutex before it drops the table entry and the event state.
 */
#include "backend/icon_workbench/service/icon_session_access.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/shared/errors.h"

namespace quorvane::icon {

std::string IconSessionAccess::now() const { return icon_timestamp(clock_.now()); }

IconWorkbenchSession IconSessionAccess::load(const std::string& session_id) const {
  return store_.load_session(session_id);
}

// Creates the mutex on first use while the table is held, so two first callers get the same one.
// The shared pointer keeps it alive for its holder even after remove() erases the table entry.
std::shared_ptr<std::mutex> IconSessionAccess::lock_of(const std::string& session_id) {
  std::lock_guard table(table_mutex_);
  auto& slot = locks_[session_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

IconWorkbenchSession IconSessionAccess::change(const std::string& session_id,
                                               const std::function<void(IconWorkbenchSession&)>& change) {
  const std::shared_ptr<std::mutex> lock = lock_of(session_id);
  // The mutex is not recursive: `change` must not call change() or remove() for the same session.
  std::lock_guard hold(*lock);
  IconWorkbenchSession session = store_.load_session(session_id);
  change(session);
  store_.save_session(session);
  return session;
}

void IconSessionAccess::create(const IconWorkbenchSession& session) { store_.save_session(session); }

bool IconSessionAccess::remove(const std::string& session_id) {
  bool existed = false;
  {
    const std::shared_ptr<std::mutex> lock = lock_of(session_id);
    std::lock_guard hold(*lock);
    existed = store_.delete_session(session_id);
  }
  if (existed) {
    std::lock_guard table(table_mutex_);
    locks_.erase(session_id);
  }
  if (existed) events_.forget(session_id);
  return existed;
}

// ready_count counts folders whose current version is ready, not versions: a folder with two ready
// versions whose current one is still generating adds 0.
Json IconSessionAccess::answer(const IconWorkbenchSession& session) const {
  Json out = session.to_dict();
  const std::string base = "/api/icon-workbench/sessions/" + session.session_id + "/folders/";
  long long ready = 0;
  for (std::size_t i = 0; i < session.folders.size(); ++i) {
    const FolderIconCandidate& folder = session.folders[i];
    // Relies on to_dict() listing folders in the order of session.folders.
    Json& versions = out["folders"][i]["versions"];
    for (Json& version : versions)
      version["image_url"] =
          base + folder.folder_id + "/versions/" + version["version_id"].get<std::string>() + "/image";
    const IconPreviewVersion* current = folder.current_version();
    if (current && current->status == "ready") ++ready;
  }
  out["folder_count"] = session.folders.size();
  out["ready_count"] = ready;
  return out;
}

void IconSessionAccess::record_event(const std::string& event_type, const IconWorkbenchSession& session, Json own) {
  Json record{{"event_type", event_type}, {"session_id", session.session_id}, {"session_snapshot", answer(session)}};
  // Extra fields are written last, so one that shares a name with a base field replaces it.
  if (own.is_object())
    for (auto& [key, value] : own.items()) record[key] = value;
  events_.publish(session.session_id, std::make_shared<const Json>(std::move(record)));
}

void IconSessionAccess::record_event(const std::string& event_type, const IconWorkbenchSession& session) {
  record_event(event_type, session, Json::object());
}

EventQueuePtr IconSessionAccess::subscribe(const std::string& session_id) { return events_.subscribe(session_id); }

void IconSessionAccess::unsubscribe(const std::string& session_id, const EventQueuePtr& queue) {
  events_.unsubscribe(session_id, queue);
}

void IconSessionAccess::log_event(const std::string& event, const IconWorkbenchSession& session,
                                  const LogValues& values) const {
  std::string extra;
  for (const auto& [name, value] : values)
    if (!value.empty()) extra += " " + name + "=" + value;
  log_.info("icon_workbench.{} session_id={} target_count={}{}", event, session.session_id, session.folders.size(),
            extra);
}

// Walks the session's folders, not the given ids, which fixes the order and drops repeats: ids c,
// a, a on folders a, b, c give a, c. A session without folders gives an empty list when no ids
// were given.
std::vector<std::string> resolve_folder_ids(const IconWorkbenchSession& session,
                                            const std::vector<std::string>& folder_ids) {
  std::vector<std::string> out;
  for (const auto& f : session.folders)
    if (folder_ids.empty() || std::find(folder_ids.begin(), folder_ids.end(), f.folder_id) != folder_ids.end())
      out.push_back(f.folder_id);
  if (!folder_ids.empty() && out.empty()) throw not_found("ICON_FOLDER_NOT_FOUND");
  return out;
}

// Negative counts become 0; completed is not capped at total.
Json progress_payload(const std::string& stage, long long total, long long completed,
                      const FolderIconCandidate* folder) {
  return Json{{"stage", stage},
              {"totalFolders", std::max(0LL, total)},
              {"completedFolders", std::max(0LL, completed)},
              {"currentFolderId", folder ? Json(folder->folder_id) : Json(nullptr)},
              {"currentFolderName", folder ? Json(folder->folder_name) : Json(nullptr)}};
}

}  // namespace quorvane::icon
