/*
 * Checks, when a session is loaded, whether its stored planning data can still be used, and
 * returns true as soon as it has altered the record, so that the load knows to save it. Missing
 * derived data is rebuilt through the host or the inspection context.
 */
#include "backend/app/planning/planning_schema_check.h"

#include <nlohmann/json.hpp>

#include "backend/app/planning/inspection_context.h"
#include "backend/app/planning/planning_fields.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_models.h"
#include "backend/shared/json_readers.h"

namespace quorvane {

using planning_fields::is_incremental;

PlanningSchemaCheck::PlanningSchemaCheck(app::PlanningHost& host, InspectionContext& inspection)
    : host_(host), inspection_(inspection) {}

bool PlanningSchemaCheck::ensure_planning_schema_compatibility(OrganizerSession& session) {
  // A finished session keeps its older schema version and is not turned stale.
  if (is_terminal_stage(session.stage)) return false;
  if (session.planning_schema_version >= CURRENT_PLANNING_SCHEMA_VERSION) {
    if (is_incremental(session)) {
      Json selection = host_.incremental_selection_snapshot(session);
      // Until the incremental source scan is complete only the source tree is filled in; returning
      // inside this block keeps the planner-item rebuild below from running too early.
      if (!json_truthy(selection.value("source_scan_completed", Json(false)))) {
        const Json& tree = session.source_tree_entries;
        if (!session.scan_lines.empty() && (!tree.is_array() || tree.empty())) {
          session.source_tree_entries = host_.build_source_tree_entries(session, false);
          return true;
        }
        return false;
      }
    }
    const Json& items = session.planner_items;
    if (!session.scan_lines.empty() && (!items.is_array() || items.empty()))
      return inspection_.ensure_planner_items(session);
    return false;
  }
  // Raising the version along with the stale mark means a later load no longer takes this path.
  session.planning_schema_version = CURRENT_PLANNING_SCHEMA_VERSION;
  session.stage = STAGE_STALE;
  session.stale_reason = "planning_schema_incompatible";
  Json& flags = session.integrity_flags;
  // Indexing a JSON array or string with a text key throws, so any other value is replaced by an
  // empty object first.
  if (!flags.is_object()) flags = Json::object();
  flags["is_stale"] = true;
  flags["planning_schema_incompatible"] = true;
  return true;
}

}  // namespace quorvane
