#pragma once
// What happens to a session the user leaves or comes back to, and to one
// left in a locked stage (scanning, executing, rolling_back) by work that
// no longer runs: abandon, resume (with the folder-changed check) and
// orphan recovery.
//
// An "executing" session whose run never wrote its journal (the journal the
// session names is not there: the process ended between the stage's save
// and the run's first write) moved nothing; its recovery puts it back to
// "ready_to_execute" (last_error says so) instead of "interrupted". When
// that cannot be told (the history cannot be read), it is interrupted.
//
// Locked work counts as live when the hub's locked-stage marker names the
// session's stage, or, while scanning, when the hub's scan marker is set or
// the record was written less than 45 s ago. A written time in the future
// (the clock was set back) is not recent activity: such a session would
// otherwise stay "scanning" for good.
//
// Abandon and resume hold the session's lock for their whole
// load-change-save, so they never interleave with another holder's save;
// background work saves through update_session_unless_terminal and so never
// writes over an abandonment. The hub is reached through LifecycleHost.
//
// Abandoning a session whose scan runs here stops that scan: under the
// session's lock, while the stored stage is "scanning" (a scan that has just
// placed its result is not cut off), its cancel token is set and the session
// is abandoned at once (progress "cancelled"), so the page sees one change;
// the call returns once the scan thread, which saves nothing over an
// abandoned session, has ended.
//
// Thread-safe: keeps no state; called from request and scan threads.
#include <string>

#include "backend/app/sessions/hub_ports.h"
#include "backend/app/sessions/lifecycle_host.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sessions/session_store.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"

namespace quorvane {

// What abandoning needs of the background scans (the scan workflow's thread
// registry), wired once at start.
class ScanStopper {
 public:
  virtual ~ScanStopper() = default;
  // Sets the cancel token of the session's running scan; false when none runs.
  virtual bool cancel_scan(const std::string& session_id) = 0;
  // Returns once the session's scan thread has ended (its handlers included);
  // called without the session's lock.
  virtual void wait_scan_ended(const std::string& session_id) = 0;
};

class SessionLifecycleService final : public OrphanRecovery {
 public:
  static constexpr int SCANNING_RECOVERY_GRACE_SECONDS = 45;

  SessionLifecycleService(LifecycleHost& hub, SessionStore& store, const Clock& clock)
      : hub_(hub), store_(store), clock_(clock) {}

  // Null (the default) abandons no live scan: SESSION_LOCKED, as for other
  // live locked work. Set once, before requests are served.
  void stop_scans_with(ScanStopper* scans) { scans_ = scans; }

  // The snapshot with stage "abandoned" when emitting, else {}. A live scan
  // is stopped first (see above). Not found; conflict SESSION_LOCKED while
  // other locked-stage work is live.
  Json abandon_session(const std::string& session_id, bool emit_event_snapshot = true);
  // The same for a caller that already holds the session's lock; a live
  // scan is not stopped (its thread needs that lock to end).
  Json abandon_session(const SessionLock& lock, bool emit_event_snapshot);
  // Not found; conflict SESSION_STAGE_CONFLICT for an old planning schema;
  // conflict SESSION_LOCKED when another live session holds the folder lock.
  // A resume that fails after taking the folder lock releases it again
  // (unless the session held it before).
  OrganizerSession resume_session(const std::string& session_id);
  void recover_orphaned_locked_session(const SessionLock& lock, OrganizerSession& session) override;

 private:
  // Resume's steps once the folder lock is held.
  OrganizerSession resume_locked(const SessionLock& lock, OrganizerSession& session);
  bool scanning_session_recently_active(const OrganizerSession& session) const;
  bool locked_work_live(const OrganizerSession& session) const;
  bool run_never_began(const OrganizerSession& session);
  void back_to_ready_to_execute(OrganizerSession& session);
  // interrupted_during, stage "interrupted", last_journal_id kept or the
  // folder's latest execution.
  void mark_interrupted(OrganizerSession& session, const std::string& stage);
  void announce(const std::string& event, OrganizerSession& session, const Json& details);
  // Abandon under the lock; with `scans`, a live scan is cancelled instead of
  // refused (`scan_cancelled` tells the caller to wait for its thread).
  Json abandon_locked(const SessionLock& lock, bool emit_event_snapshot, ScanStopper* scans, bool* scan_cancelled);

  LifecycleHost& hub_;
  SessionStore& store_;
  const Clock& clock_;
  ScanStopper* scans_ = nullptr;
};

}  // namespace quorvane
