/*
 * Turns a session record into the JSON object the page reads. build_snapshot runs the full
 * normalize chain first, build_loaded_snapshot only fills message ids and syncs the views, and
 * both end in build_normalized_snapshot. That last step copies the record's fields and asks the
 * host, the planner progress and the strategy catalog for the derived ones. The preparing steps
 * write into the caller's session, so they must run before the fields are copied.
 */
#include "backend/app/planning/session_snapshots.h"

#include <nlohmann/json.hpp>

#include "backend/app/planning/ai_baseline.h"
#include "backend/app/planning/plan_forms.h"
#include "backend/app/planning/plan_load_repairs.h"
#include "backend/app/planning/planner_progress.h"
#include "backend/app/planning/planning_fields.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/planning/snapshot_builder.h"
#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_scope.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"

namespace quorvane {

using planning_fields::text_of;

namespace {

// The folder or file each alias of a several-source session stands for: an
// item's source_relpath names its source by the alias, which is no path on
// disk (the second notes.md is "notes.md_2"). Empty when the session has no
// aliases, as with one folder organised by its contents.
Json source_origins(const OrganizerSession& session) {
  Json out = Json::array();
  for (const auto& [alias, source] : source_alias_map_for_items(normalize_source_collection(session.source_collection)))
    out.push_back({{"alias", alias}, {"path", with_forward_slashes(trim(source.path))}});
  return out;
}

}  // namespace

// Keeps its six collaborators by reference, so they must outlive this object.
SessionSnapshots::SessionSnapshots(app::PlanningHost& host, const organize::StrategyCatalog& catalog,
                                   PlannerProgress& progress, PlanForms& forms, AiBaseline& baseline,
                                   PlanLoadRepairs& repairs)
    : host_(host),
      catalog_(catalog),
      progress_(progress),
      forms_(forms),
      baseline_(baseline),
      repairs_(repairs),
      empty_plan_snapshot_(SnapshotBuilder::empty_plan_snapshot()) {}

// Fills only ids that are empty, so a second call leaves given ids as they are. A messages value
// that is not an array is replaced by an empty one, and entries that are not objects are passed
// over.
void SessionSnapshots::assign_message_ids(OrganizerSession& session) {
  Json& messages = session.messages;
  if (!messages.is_array()) messages = Json::array();
  for (auto& m : messages)
    if (m.is_object() && text_of(m, "id").empty()) m["id"] = host_.new_message_id(text_of(m, "role"));
  // The assistant message gets its id by its own request to the host; it is not looked up in the
  // messages list.
  Json& assistant = session.assistant_message;
  if (assistant.is_object() && text_of(assistant, "id").empty())
    assistant["id"] = host_.new_message_id(text_of(assistant, "role"));
}

void SessionSnapshots::normalize(OrganizerSession& session) {
  const FolderKeyMemo memo;
  assign_message_ids(session);
  // Identifiers are repaired before the baseline and the consistency check run, so both work on
  // the repaired plan. The views are synced last because they are derived from the result.
  repairs_.normalize_pending_plan_identifiers(session);
  baseline_.normalize_last_ai_pending_plan(session);
  repairs_.ensure_plan_snapshot_consistency(session);
  forms_.sync_session_views(session);
}

Json SessionSnapshots::build_snapshot(OrganizerSession& session) {
  const FolderKeyMemo memo;
  normalize(session);
  return build_normalized_snapshot(session);
}

// Leaves out identifier repair, baseline and consistency check, so the plan appears as the record
// holds it. A caller that needs those repairs uses build_snapshot.
Json SessionSnapshots::build_loaded_snapshot(OrganizerSession& session) {
  const FolderKeyMemo memo;
  assign_message_ids(session);
  forms_.sync_session_views(session);
  return build_normalized_snapshot(session);
}

Json SessionSnapshots::build_normalized_snapshot(OrganizerSession& session) {
  const FolderKeyMemo memo;
  // Works on a copy, so moving the tree into the snapshot below leaves the session's own entries
  // intact. A missing or empty tree is built by the host for this snapshot and not assigned to the
  // session here.
  Json tree = session.source_tree_entries;
  if (!tree.is_array() || tree.empty()) tree = host_.build_source_tree_entries(session, true);

  using record::put;
  // The number equals the keys put below; keep the two in step when adding a key.
  Json out = record::object_for(25);
  put(out, "session_id", session.session_id);
  put(out, "session_title", host_.session_title(session));
  put(out, "target_dir", session.target_dir);
  put(out, "placement",
      PlacementPayload{record::trim(session.placement.new_directory_root), record::trim(session.placement.review_root)}
          .to_dict());
  put(out, "stage", session.stage);
  put(out, "summary", session.summary);
  put(out, "scanner_progress", session.scanner_progress);
  put(out, "planner_progress", progress_.snapshot(session));
  // A session without a plan shows the prepared empty snapshot, so the page finds the same
  // top-level keys in both cases.
  put(out, "plan_snapshot", session.plan_snapshot ? session.plan_snapshot->to_dict() : empty_plan_snapshot_);
  put(out, "precheck_summary", session.precheck_summary);
  put(out, "execution_report", session.execution_report);
  put(out, "rollback_report", session.rollback_report);
  put(out, "assistant_message", session.assistant_message);
  put(out, "messages", session.messages);
  put(out, "user_constraints", session.user_constraints);
  put(out, "source_tree_entries", std::move(tree));
  put(out, "source_origins", source_origins(session));
  put(out, "incremental_selection", host_.incremental_selection_snapshot(session));
  put(out, "integrity_flags", session.integrity_flags);
  put(out, "stale_reason", record::as_json(session.stale_reason));
  put(out, "last_journal_id", record::as_json(session.last_journal_id));
  put(out, "last_error", record::as_json(session.last_error));
  put(out, "created_at", session.created_at);
  put(out, "updated_at", session.updated_at);
  put(out, "strategy", catalog_.normalize_strategy_selection(host_.strategy_selection(session)));
  return out;
}

}  // namespace quorvane
