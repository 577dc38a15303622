#pragma once
// Wires the planning state into the session hub: the hub's factory for its
// planning ports makes one PlanningState over the hub's PlanningHost, the
// strategy catalogue and the clock. Main passes it in HubWiring::planning
// and gives the services their ports from the hub's `planning()`.
// Thread-safe: the factory is called once, when the hub is built; the
// catalogue and clock must outlive the hub.
#include "backend/app/sessions/hub_ports.h"
#include "backend/shared/clock.h"

namespace quorvane {
namespace organize {
class StrategyCatalog;
}

HubFactory<app::PlanningPorts, app::PlanningHost> planning_state_factory(const organize::StrategyCatalog& catalog,
                                                                         const Clock& clock);

}  // namespace quorvane
