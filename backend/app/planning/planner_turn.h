#pragma once
// One planner turn for a session: the opening conversation when there is
// none yet, the organiser cycle over the session's scan, plan, constraints,
// strategy and planning context, and the new plan, assistant message, AI
// baseline and planner progress written into the caller's record. The turn
// saves only the progress while the model runs (through the planning
// state's saves); the caller saves the result and records "plan.updated".
// A failed cycle leaves last_error and a failed progress in the record and
// is thrown on. The service's stop (`stop`, set from any thread) ends the
// model requests of every turn in flight: such a turn is recorded as
// interrupted (TurnPlanning::interrupt_planner_run) and fails with
// "planning_interrupted".
// Thread-safe: keeps no state; each call works on its caller's record.
#include <memory>
#include <optional>
#include <string>

#include "backend/organize/plan_records.h"
#include "backend/organize/organizer_services.h"
#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
namespace app {
class PlanningHost;
class TurnPlanning;
}  // namespace app
namespace organize {
class StrategyCatalog;
}

class PlannerTurn {
 public:
  PlannerTurn(app::TurnPlanning& planning, OrganizerConversation& conversation, app::PlanningHost& host,
              const organize::StrategyCatalog& catalog, std::shared_ptr<const ai::CancelToken> stop = {})
      : planning_(planning), conversation_(conversation), host_(host), catalog_(catalog), stop_(std::move(stop)) {}

  // `source` names the trigger in the log ("auto_scan", "user_intent", ...).
  void run(OrganizerSession& session, const std::string& source, const std::optional<PendingPlan>& pending_plan,
           std::optional<bool> preserving_previous_plan);
  // The organiser's first messages, each with an id, when the session has
  // scan lines and no conversation yet; true when it seeded them.
  bool seed_initial_messages(OrganizerSession& session);
  // Whether the plan snapshot shows moves (a move count, or an item not
  // invalidated).
  bool shows_moves(const OrganizerSession& session) const;
  // The failed progress with `detail`, for a turn that failed outside the cycle.
  void fail_progress(OrganizerSession& session, const std::string& detail);
  void sync_views(OrganizerSession& session);

 private:
  app::TurnPlanning& planning_;
  OrganizerConversation& conversation_;
  app::PlanningHost& host_;
  const organize::StrategyCatalog& catalog_;
  std::shared_ptr<const ai::CancelToken> stop_;
};

}  // namespace quorvane
