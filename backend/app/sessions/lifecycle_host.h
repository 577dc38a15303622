#pragma once
// What the session lifecycle (session_lifecycle_service.h: abandon, resume,
// orphan recovery) needs of the session hub: the session record calls
// (session_access.h) and the checks below. The hub implements it; the
// lifecycle reaches the store and the clock directly.
//
// The lifecycle changes a session under its mutex: it takes the SessionLock
// once and loads and saves with it. Its orphan recovery runs inside the
// hub's own loads, so it is handed the lock its caller already holds.
//
// Thread-safe: the hub's implementation may be called from any request or
// scan thread.
#include <optional>
#include <string>

#include "backend/app/sessions/session_access.h"
#include "backend/shared/core/json.h"

namespace quorvane {

class LifecycleHost : public virtual SessionAccess {
 public:
  // Whether the entries at the scanned depth differ from the session's scan.
  virtual bool directory_changed(OrganizerSession& session) = 0;
  // The folder's latest execution journal, if any.
  virtual std::optional<std::string> latest_execution_id(const std::string& folder) = 0;
  // Whether the journal of an execution was written: nullopt when that
  // cannot be told (the history cannot be read).
  virtual std::optional<bool> execution_journal_written(const std::string& execution_id) = 0;
  // The hub's activity markers (activity_markers.h).
  virtual bool is_scan_active(const std::string& session_id) const = 0;
  virtual bool is_locked_stage_active(const std::string& session_id, const std::string& stage) const = 0;
};

}  // namespace quorvane
