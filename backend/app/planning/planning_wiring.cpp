/*
 * Defers building the planning state until the hub can pass itself in as the host.
 */
#include "backend/app/planning/planning_wiring.h"

#include "backend/app/planning/planning_state.h"

namespace quorvane {

HubFactory<app::PlanningPorts, app::PlanningHost> planning_state_factory(const organize::StrategyCatalog& catalog,
                                                                         const Clock& clock) {
  // Captures by reference: both arguments must still be alive when the hub calls this.
  return [&catalog, &clock](app::PlanningHost& host) -> std::unique_ptr<app::PlanningPorts> {
    return std::make_unique<PlanningState>(host, catalog, clock);
  };
}

}  // namespace quorvane
