#pragma once
// The steps every icon-session operation shares: load, the load-change-save
// under the session's own lock (so no change is lost to another and a
// removed folder never comes back), the session answer sent to the page,
// the icon events, and the runtime log lines.
// Thread-safe: the lock table has its own mutex, held only for the table;
// a session's lock is held for one load-change-save; the event bus guards
// its subscribers. No lock is held while events are put into queues.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/icon_workbench/records/icon_records.h"
#include "backend/icon_workbench/store/icon_workbench_store.h"
#include "backend/shared/clock.h"
#include "backend/shared/event_bus.h"
#include "backend/shared/logging.h"

namespace quorvane::icon {

inline constexpr const char* MISSING_TARGET_ERROR = "目标文件夹不存在。";

// Named values of a runtime log line, in order; empty values are left out.
using LogValues = std::vector<std::pair<std::string, std::string>>;

class IconSessionAccess {
 public:
  IconSessionAccess(IconWorkbenchStore& store, const Clock& clock) : store_(store), clock_(clock) {}

  IconWorkbenchStore& store() { return store_; }
  std::string now() const;

  // Throws not found (ICON_SESSION_NOT_FOUND) when there is no session file.
  IconWorkbenchSession load(const std::string& session_id) const;
  // Under the session's lock: a fresh load, `change`, then the save. A change
  // that throws saves nothing. Answers the saved session.
  IconWorkbenchSession change(const std::string& session_id, const std::function<void(IconWorkbenchSession&)>& change);
  // Saves a session that nobody else knows yet.
  void create(const IconWorkbenchSession& session);
  // Deletes the session's file and previews under its lock; false when there was no file.
  bool remove(const std::string& session_id);

  // The session's JSON form plus image_url on every version and
  // folder_count / ready_count.
  Json answer(const IconWorkbenchSession& session) const;
  // {"event_type", "session_id", "session_snapshot", ...own} to every subscriber.
  void record_event(const std::string& event_type, const IconWorkbenchSession& session, Json own);
  void record_event(const std::string& event_type, const IconWorkbenchSession& session);
  EventQueuePtr subscribe(const std::string& session_id);
  void unsubscribe(const std::string& session_id, const EventQueuePtr& queue);

  // "icon_workbench.<event> session_id=<id> target_count=<folders>[ name=value...]"
  void log_event(const std::string& event, const IconWorkbenchSession& session, const LogValues& values = {}) const;

 private:
  std::shared_ptr<std::mutex> lock_of(const std::string& session_id);

  IconWorkbenchStore& store_;
  const Clock& clock_;
  SessionEventBus events_;
  std::mutex table_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  Logger log_{"quorvane.icon_workbench.service"};
};

// The ids of the folders an operation works on, in session order: every
// folder when `folder_ids` is empty, else those named (unknown ids ignored);
// not found (ICON_FOLDER_NOT_FOUND) when ids were given and none is a folder.
std::vector<std::string> resolve_folder_ids(const IconWorkbenchSession& session,
                                            const std::vector<std::string>& folder_ids);

// {stage, totalFolders, completedFolders, currentFolderId, currentFolderName}.
Json progress_payload(const std::string& stage, long long total, long long completed,
                      const FolderIconCandidate* folder = nullptr);

}  // namespace quorvane::icon
