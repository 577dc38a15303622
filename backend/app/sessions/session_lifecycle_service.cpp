#include "backend/app/sessions/session_lifecycle_service.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "backend/app/sessions/organizer_session_service.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"

namespace quorvane {

bool SessionLifecycleService::_scanning_session_recently_active(const OrganizerSession& session) const {
  std::string stamp = trim(session.updated_at);
  if (stamp.empty()) stamp = trim(session.created_at);
  if (stamp.empty()) return false;
  const auto written = parse_timestamp(stamp);
  if (!written) return false;
  const auto age = helpers.clock().now() - *written;
  return age >= std::chrono::seconds(0) && age < std::chrono::seconds(kScanningRecoveryGraceSeconds);
}

bool SessionLifecycleService::_locked_work_live(const OrganizerSession& session) const {
  if (helpers._is_locked_stage_active(session.session_id, session.stage)) return true;
  if (session.stage != STAGE_SCANNING) return false;
  return helpers._is_scan_active(session.session_id) || _scanning_session_recently_active(session);
}

void SessionLifecycleService::mark_interrupted(OrganizerSession& session, const std::string& stage) {
  session.integrity_flags.get()["interrupted_during"] = stage;
  session.stage = STAGE_INTERRUPTED;
  if (!session.last_journal_id) session.last_journal_id = helpers._latest_execution_id(session.target_dir);
}

void SessionLifecycleService::announce(const std::string& event, OrganizerSession& session, const Json& details) {
  helpers._log_runtime_event(event, session, false, &details);
  helpers._write_session_debug_event(event, session, "INFO", &details);
  helpers._record_event(event, &session);
}

void SessionLifecycleService::recover_orphaned_locked_session(OrganizerSession& session) {
  if (!is_locked_stage(session.stage) || _locked_work_live(session)) return;
  auto lock = helpers.lock_session(session.session_id);
  const std::string stage = session.stage;
  mark_interrupted(session, stage);
  if (!session.last_error) session.last_error = stage + "_interrupted";
  helpers.save_session(session);
  announce("session.interrupted", session, Json{{"interrupted_during", stage}});
}

Json SessionLifecycleService::abandon_session(const std::string& session_id, bool emit_event_snapshot) {
  auto lock = helpers.lock_session(session_id);
  OrganizerSession session = helpers._load_or_raise(session_id);
  if (is_locked_stage(session.stage)) {
    recover_orphaned_locked_session(session);
    if (is_locked_stage(session.stage)) throw conflict("SESSION_LOCKED");
  }
  helpers.store().mark_session_abandoned(session);
  const Json none = Json::object();
  helpers._log_runtime_event("session.abandoned", session, false, &none);
  helpers._write_session_debug_event("session.abandoned", session, "INFO", &none);
  if (!emit_event_snapshot) return Json::object();
  Json snapshot = helpers._build_snapshot(session);
  const Json extra = Json::object();
  helpers.record_event("session.abandoned", session, extra, &snapshot);
  return snapshot;
}

OrganizerSession SessionLifecycleService::resume_session(const std::string& session_id) {
  auto lock = helpers.lock_session(session_id);
  OrganizerSession session = helpers._load_or_raise(session_id);
  OrganizerSessionService::_ensure_schema_compatible_for_resume(session);
  if (!helpers.store().acquire_directory_lock(session.target_dir, session.session_id).acquired) {
    throw conflict("SESSION_LOCKED");
  }
  if (is_locked_stage(session.stage)) {
    if (_locked_work_live(session)) {
      helpers.save_session(session);
      announce("session.resumed", session, Json::object());
      return session;
    }
    mark_interrupted(session, session.stage);
  }
  if (helpers._directory_changed(session)) {
    session.stage = STAGE_STALE;
    session.stale_reason = "directory_changed";
    session.integrity_flags.get()["is_stale"] = true;
    helpers.save_session(session);
    announce("session.stale", session, Json{{"reason", "directory_changed"}});
    return session;
  }
  helpers.save_session(session);
  announce("session.resumed", session, Json::object());
  return session;
}

}  // namespace quorvane
