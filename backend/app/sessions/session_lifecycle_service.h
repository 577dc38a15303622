#pragma once
// What happens to a session the user leaves or comes back to, and to one
// left in a locked stage (scanning, executing, rolling_back) by work that
// no longer runs: abandon, resume (with the folder-changed check) and
// orphan recovery.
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
// Thread-safe: keeps no state; called from request and scan threads.
#include <string>

#include "backend/app/sessions/hub_ports.h"
#include "backend/app/sessions/lifecycle_host.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sessions/session_store.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"

namespace quorvane {

class SessionLifecycleService final : public OrphanRecovery {
 public:
  static constexpr int SCANNING_RECOVERY_GRACE_SECONDS = 45;

  SessionLifecycleService(LifecycleHost& hub, SessionStore& store, const Clock& clock)
      : hub_(hub), store_(store), clock_(clock) {}

  // The snapshot with stage "abandoned" when emitting, else {}. Not found;
  // conflict SESSION_LOCKED while its locked-stage work is live.
  Json abandon_session(const std::string& session_id, bool emit_event_snapshot = true);
  // The same for a caller that already holds the session's lock.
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
  // interrupted_during, stage "interrupted", last_journal_id kept or the
  // folder's latest execution.
  void mark_interrupted(OrganizerSession& session, const std::string& stage);
  void announce(const std::string& event, OrganizerSession& session, const Json& details);

  LifecycleHost& hub_;
  SessionStore& store_;
  const Clock& clock_;
};

}  // namespace quorvane
