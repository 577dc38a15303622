#pragma once
// The planner progress record of a session (`planner_progress`): what the
// planner is doing while the organiser talks to the model, set when a run
// begins, completes or fails, and moved along by the organiser's events.
// Also keeps the in-process register of planner runs, so that the stale-run
// recovery at load never interrupts a run this process is still executing,
// and takes a run no process executes any more (one begun before a restart)
// for stale at once.
// Thread-safe: the record operations work on the caller's session; the run
// marker is guarded by its own lock.
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
}

namespace quorvane {

namespace app {
class PlanningHost;
}

// Keys to change; unset members stay as stored. `phase` and `detail` are set
// to a text or to null (the inner nullopt).
using NullableText = std::optional<std::string>;
struct PlannerProgressUpdate {
  std::optional<std::string> status;
  std::optional<NullableText> phase;
  std::optional<long long> attempt;
  std::optional<bool> preserving_previous_plan;
  std::optional<std::string> message;
  std::optional<NullableText> detail;
  std::optional<std::string> started_at;
  std::optional<std::string> last_completed_at;
};

class PlannerProgress {
 public:
  PlannerProgress(app::PlanningHost& host, const Clock& clock);

  // The record of a session that has none, built once.
  const Json& defaults() const { return defaults_; }
  // Headline and second line (none for an unknown phase) shown for a phase.
  static std::pair<std::string, NullableText> phase_copy(const std::string& phase);

  // The stored record merged over the defaults.
  Json snapshot(const OrganizerSession& session) const;
  // Applies the update; true when anything changed (then `updated_at` is now).
  bool set(OrganizerSession& session, const PlannerProgressUpdate& update);

  // A run begins: clears last_error, sets running/waiting_model, saves the
  // session and records "plan.progress" (planner_started); marks the run
  // live in this process.
  void begin(OrganizerSession& session, std::optional<bool> preserving_previous_plan = std::nullopt);
  void complete(OrganizerSession& session);
  void fail(OrganizerSession& session, const std::string& error);
  // Follows one organiser event; true when the record changed.
  bool update_from_event(OrganizerSession& session, const std::string& event_type, const Json& data);
  bool has_existing_plan_content(const OrganizerSession& session) const;

  // A stale run at load: true when the record says running, no run of this
  // process holds the session, and either no run of the session began in
  // this process (the record was left by an earlier one) or the last
  // activity is at least the stream limit plus 60 s old.
  bool is_stale_run(const OrganizerSession& session) const;

  // In-process marker of planner runs (set by begin, cleared by complete and
  // fail; end_run clears it for a run that leaves by another way).
  bool is_run_active(const std::string& session_id) const;
  void end_run(const std::string& session_id);
  // Whether a run of the session began in this process (live or not).
  bool began_here(const std::string& session_id) const;

 private:
  std::string now_text() const;

  // A stored key's value, else its default (no merged copy).
  const Json& value_of(const OrganizerSession& session, const char* key) const;

  app::PlanningHost& host_;
  const Clock& clock_;
  const Json defaults_;
  mutable std::mutex runs_mutex_;
  std::set<std::string> active_runs_;
  std::set<std::string> begun_runs_;
};

}  // namespace quorvane
