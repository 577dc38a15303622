/*
 * Decides what becomes of a session that is abandoned, resumed or found in a locked stage. Each
 * path changes the record under the session's lock, asks locked_work_live whether work may still
 * be running, and then either refuses, leaves the session alone or takes it out of its stage;
 * run_never_began chooses between a return to ready_to_execute and an interruption. A changed
 * record is stored before announce or the abandon events report it, so the event names a state
 * that is already saved. Abandoning may first cancel a live scan through the ScanStopper.
 */
#include "backend/app/sessions/session_lifecycle_service.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "backend/app/sessions/session_constants.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"

namespace quorvane {

namespace {

constexpr const char* TEXT_RUN_NEVER_BEGAN = "执行在移动任何文件之前中断，整理目录未被改动；可以再次执行。";

// The progress of a scan that no longer runs is never drawn as live again.
void end_running_progress(OrganizerSession& session, const char* status) {
  Json& progress = session.scanner_progress;
  // The object test comes first because value() throws on any other kind of JSON. A progress
  // without a status, or one that has already ended, is left as it is.
  if (!progress.is_object() || progress.value("status", Json()) != "running") return;
  progress["status"] = status;
  progress["ai_thinking"] = false;
  progress["is_retrying"] = false;
}

}  // namespace

// The age counts from updated_at, or from created_at when that is blank. A stamp that is blank or
// cannot be parsed counts as no activity, so the session can be recovered.
bool SessionLifecycleService::scanning_session_recently_active(const OrganizerSession& session) const {
  std::string stamp = trim(session.updated_at);
  if (stamp.empty()) stamp = trim(session.created_at);
  if (stamp.empty()) return false;
  const auto written = parse_timestamp(stamp);
  if (!written) return false;
  const auto age = clock_.now() - *written;
  // With a grace of 45 s an age of 44.9 s is still recent and one of exactly 45 s is not.
  return age >= std::chrono::seconds(0) && age < std::chrono::seconds(SCANNING_RECOVERY_GRACE_SECONDS);
}

bool SessionLifecycleService::locked_work_live(const OrganizerSession& session) const {
  if (hub_.is_locked_stage_active(session.session_id, session.stage)) return true;
  // The weaker signs below serve scans alone: an executing or rolling_back session without its
  // marker is orphaned at once, with no grace period.
  if (session.stage != STAGE_SCANNING) return false;
  return hub_.is_scan_active(session.session_id) || scanning_session_recently_active(session);
}

void SessionLifecycleService::mark_interrupted(OrganizerSession& session, const std::string& stage) {
  // Must stay ahead of the stage change: resume_locked passes session.stage itself, so `stage`
  // refers to the very string that the next line overwrites.
  session.integrity_flags["interrupted_during"] = stage;
  session.stage = STAGE_INTERRUPTED;
  end_running_progress(session, "failed");
  if (!session.last_journal_id) session.last_journal_id = hub_.latest_execution_id(session.target_dir);
}

bool SessionLifecycleService::run_never_began(const OrganizerSession& session) {
  if (session.stage != STAGE_EXECUTING || !session.last_journal_id || trim(*session.last_journal_id).empty())
    return false;
  // Compared with false instead of negated, so that a definite no is needed before the run counts
  // as never begun.
  return hub_.execution_journal_written(*session.last_journal_id) == false;
}

void SessionLifecycleService::back_to_ready_to_execute(OrganizerSession& session) {
  session.stage = STAGE_READY_TO_EXECUTE;
  // The id names a journal that was not written. Left in place, it would be kept by a later
  // mark_interrupted instead of the folder's latest execution.
  session.last_journal_id.reset();
  session.last_error = TEXT_RUN_NEVER_BEGAN;
}

void SessionLifecycleService::announce(const std::string& event, OrganizerSession& session, const Json& details) {
  hub_.log_runtime_event(event, session, details);
  hub_.write_session_debug_event(event, session, details);
  hub_.record_event(event, session, Json::object());
}

void SessionLifecycleService::recover_orphaned_locked_session(const SessionLock& lock, OrganizerSession& session) {
  if (!is_locked_stage(session.stage) || locked_work_live(session)) return;
  if (run_never_began(session)) {
    back_to_ready_to_execute(session);
    hub_.save(lock, session);
    announce("execution.not_started", session, Json{{"interrupted_during", STAGE_EXECUTING}});
    return;
  }
  // A copy, because mark_interrupted replaces session.stage while the error text and the event
  // still need the old name: "executing" gives the error "executing_interrupted".
  const std::string stage = session.stage;
  mark_interrupted(session, stage);
  if (!session.last_error) session.last_error = stage + "_interrupted";
  hub_.save(lock, session);
  announce("session.interrupted", session, Json{{"interrupted_during", stage}});
}

Json SessionLifecycleService::abandon_session(const std::string& session_id, bool emit_event_snapshot) {
  bool scan_cancelled = false;
  Json reply;
  {
    const SessionLock lock = hub_.lock_session(session_id);
    reply = abandon_locked(lock, emit_event_snapshot, scans_, &scan_cancelled);
  }
  // The thread needs the lock to end; it saves nothing over "abandoned".
  if (scan_cancelled) scans_->wait_scan_ended(session_id);
  return reply;
}

Json SessionLifecycleService::abandon_session(const SessionLock& lock, bool emit_event_snapshot) {
  return abandon_locked(lock, emit_event_snapshot, nullptr, nullptr);
}

Json SessionLifecycleService::abandon_locked(const SessionLock& lock, bool emit_event_snapshot, ScanStopper* scans,
                                             bool* scan_cancelled) {
  OrganizerSession session = hub_.load(lock);
  // When cancel_scan finds nothing to stop, control falls to the next branch, where a scan without
  // a thread is treated like any other orphan.
  if (session.stage == STAGE_SCANNING && scans && scans->cancel_scan(session.session_id)) {
    // The scan of this process is told to stop; under the lock it can store
    // no result before the abandonment does.
    *scan_cancelled = true;
    end_running_progress(session, "cancelled");
  } else if (is_locked_stage(session.stage)) {
    recover_orphaned_locked_session(lock, session);
    // Recovery leaves a locked stage in place just when the work is live, so a stage that is still
    // locked here means refusal.
    if (is_locked_stage(session.stage)) throw conflict(SESSION_LOCKED);
  }
  store_.mark_session_abandoned(session);
  const Json none = Json::object();
  hub_.log_runtime_event("session.abandoned", session, none);
  hub_.write_session_debug_event("session.abandoned", session, none);
  if (!emit_event_snapshot) return Json::object();
  Json snapshot = hub_.snapshot(session);
  hub_.record_event("session.abandoned", session, none, &snapshot);
  return snapshot;
}

OrganizerSession SessionLifecycleService::resume_session(const std::string& session_id) {
  const SessionLock lock = hub_.lock_session(session_id);
  OrganizerSession session = hub_.load(lock);
  if (session.stale_reason && *session.stale_reason == "planning_schema_incompatible") {
    throw conflict(SESSION_STAGE_CONFLICT);
  }
  // Asked before the acquire: afterwards this session is the owner in either case, and the handler
  // below could not tell a lock it took from one it already had.
  const bool held_before = store_.directory_lock_owner(session.target_dir) == session.session_id;
  if (!store_.acquire_directory_lock(session.target_dir, session.session_id).acquired) {
    throw conflict(SESSION_LOCKED);
  }
  try {
    return resume_locked(lock, session);
  } catch (...) {
    // A resume that fails takes nothing with it: a folder lock it took is
    // released, so the folder is not held by a session that never resumed.
    if (!held_before) {
      try {
        store_.release_directory_lock(session.target_dir, session.session_id);
      } catch (const std::exception&) {
        // The failure that ended the resume is the one to report.
      }
    }
    throw;
  }
}

OrganizerSession SessionLifecycleService::resume_locked(const SessionLock& lock, OrganizerSession& session) {
  if (is_locked_stage(session.stage)) {
    // Live work keeps its stage, and the folder check further down is skipped while that work
    // runs.
    if (locked_work_live(session)) {
      hub_.save(lock, session);
      announce("session.resumed", session, Json::object());
      return session;
    }
    if (run_never_began(session))
      back_to_ready_to_execute(session);
    else
      mark_interrupted(session, session.stage);
  }
  // Reached after the recovery above as well, so a session just put back to ready_to_execute still
  // turns stale if its folder has changed.
  if (hub_.directory_changed(session)) {
    session.stage = STAGE_STALE;
    session.stale_reason = "directory_changed";
    session.integrity_flags["is_stale"] = true;
    hub_.save(lock, session);
    announce("session.stale", session, Json{{"reason", "directory_changed"}});
    return session;
  }
  hub_.save(lock, session);
  announce("session.resumed", session, Json::object());
  return session;
}

}  // namespace quorvane
