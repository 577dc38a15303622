#include "backend/app/planning/planning_wiring.h"

#include "backend/app/planning/planning_state.h"
#include "backend/app/sessions/organizer_session_service.h"

namespace quorvane {

HubFactory<PlanningStatePort> planning_state_factory(const organize::StrategyCatalog& catalog, const Clock& clock) {
  return [&catalog, &clock](OrganizerSessionService& hub) -> std::unique_ptr<PlanningStatePort> {
    return std::make_unique<PlanningState>(hub, catalog, clock);
  };
}

}  // namespace quorvane
