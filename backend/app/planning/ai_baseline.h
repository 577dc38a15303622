#pragma once
// The AI baseline of a session (`last_ai_pending_plan`: the last plan the
// model produced) and the internal message that describes the manual edits
// made since then to the model. The baseline is set after every planner
// turn, made consistent at load, and compared with the current plan after
// every manual edit.
// Thread-safe: no state of its own; every call works on the caller's own
// session record.
#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;
class PlanForms;
namespace app {
class PlanningHost;
}

inline constexpr const char* MANUAL_ADJUSTMENT_TAG = "[用户手动调整记录]";

class AiBaseline {
 public:
  AiBaseline(app::PlanningHost& host, PlanForms& forms);

  bool normalize_last_ai_pending_plan(OrganizerSession& session);
  void set_last_ai_pending_state(OrganizerSession& session, const PendingPlan* plan = nullptr,
                                 const OrganizeTask* task = nullptr);
  void sync_manual_diff_from_last_ai(OrganizerSession& session, const PendingPlan& plan);
  static bool clear_manual_sync_messages(OrganizerSession& session);
  static bool is_manual_adjustment_message(const Json& message);

 private:
  app::PlanningHost& host_;
  PlanForms& forms_;
};

}  // namespace quorvane
