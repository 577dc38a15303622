#pragma once
// What the history service (history_app_service.h) needs of the session
// hub: a session found with its load repairs (and, when asked, the recovery
// of a locked stage left by a crash), the stored sessions, deleting one, the
// in-process locked-stage marks and a folder's latest execution. The hub
// implements it privately.
// Thread-safe: the hub's implementation may be called from any request thread.
#include <optional>
#include <string>
#include <vector>

#include "backend/app/sessions/session_models.h"

namespace quorvane::app {

class HistoryHost {
 public:
  virtual ~HistoryHost() = default;
  // nullopt when no session has this id; a damaged file fails.
  virtual std::optional<OrganizerSession> find_session(const std::string& session_id, bool recover_locked) = 0;
  // Every readable stored session.
  virtual std::vector<OrganizerSession> stored_sessions() = 0;
  // The file, its index entry and its folder lock; false when nothing was deleted.
  virtual bool delete_stored_session(const std::string& session_id) = 0;
  virtual bool is_locked_stage_active(const std::string& session_id, const std::string& stage) const = 0;
  virtual std::optional<std::string> latest_execution_id(const std::string& folder) = 0;
};

}  // namespace quorvane::app
