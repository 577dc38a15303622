/*
 * Gathers what the organiser must know about a session into one JSON object. The scope comes from
 * the planner items or the scan, the directory choices from the host's selection snapshot, and the
 * sources and slots from a task built on the pending plan. Paths are normalised on the way, so
 * that entries from different places can be matched as text. Nothing is saved here.
 */
#include "backend/app/planning/planning_context.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/app/planning/plan_forms.h"
#include "backend/app/planning/planning_fields.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/shared/organize_method.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"

namespace quorvane {

using planning_fields::is_incremental;
using planning_fields::text_of;

namespace {

// Works on the path text alone, without touching the disk or resolving links. With base /data/out,
// /data/out/docs gives "docs", while /data/out itself gives "." and so an empty string.
// /data/other gives "../other", which is also returned as empty, so an empty result means either
// the base or a place outside it.
std::string relative_inside(const std::filesystem::path& path, const std::filesystem::path& base) {
  std::error_code ec;
  auto rel = path.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return {};
  std::string out = normalize_relpath(rel.generic_string());
  return out == "." ? std::string{} : out;
}

}  // namespace

PlanningContext::PlanningContext(app::PlanningHost& host, const PlanForms& forms) : host_(host), forms_(forms) {}

Json PlanningContext::planning_context(OrganizerSession& session) {
  Json ctx = Json::object();
  ctx["organize_method"] = organize_method_name(organize_method_of(session.organize_method));
  ctx["organize_mode"] = is_incremental(session) ? "incremental" : "initial";
  Json scope = Json::array();
  const Json& items = session.planner_items;
  // The scan lines are read only when there are no planner items at all. Items whose paths are all
  // blank give an empty scope, not a fallback to the scan.
  if (items.is_array() && !items.empty()) {
    for (auto& item : items) {
      std::string p = normalize_path(text_of(item, "source_relpath"));
      if (!p.empty()) scope.push_back(p);
    }
  } else {
    for (auto& e : scan_entries_from_lines(session.scan_lines)) {
      std::string p = normalize_path(e.source_relpath);
      if (!p.empty()) scope.push_back(p);
    }
  }
  ctx["scope_sources"] = std::move(scope);
  Json selection = host_.incremental_selection_snapshot(session);
  // The defaults stand in for missing keys only: value() throws when the selection is not an
  // object or a stored value has the wrong type.
  ctx["destination_index_depth"] = selection.value("destination_index_depth", 2);
  ctx["new_directory_root"] = record::trim(session.placement.new_directory_root);
  ctx["review_root"] = record::trim(session.placement.review_root);
  ctx["root_directory_options"] = selection.value("root_directory_options", Json::array());
  ctx["target_directories"] = selection.value("target_directories", Json::array());
  // Details are keyed exactly like the target directories they describe
  // (normalize_folder_text), so the organiser's lookup by directory finds them.
  Json details = Json::array();
  // Runs parallel to details: keys[i] is the path of details[i], so both must be changed at the
  // same index.
  std::vector<std::string> keys;
  Json given = host_.target_directory_details(session);
  if (given.is_array())
    for (auto& d : given) {
      if (!d.is_object()) continue;
      std::string key = normalize_folder_text(text_of(d, "path"));
      // A detail without a usable path could not be looked up by directory and is left out.
      if (key.empty()) continue;
      Json entry = d;
      entry["path"] = key;
      auto at = std::find(keys.begin(), keys.end(), key);
      // For a repeated directory the later entry wins and takes the later place: A, B, A again
      // gives B and then the second A. Both lists drop the same index to stay in step.
      if (at != keys.end()) {
        details.erase(details.begin() + (at - keys.begin()));
        keys.erase(at);
      }
      keys.push_back(key);
      details.push_back(std::move(entry));
    }
  ctx["target_directory_details"] = std::move(details);
  ctx["target_directory_tree"] = selection.value("target_directory_tree", Json::array());
  ctx["output_dir"] = record::trim(session.output_dir);
  ctx["target_profile_id"] = record::trim(session.target_profile_id);

  // The task is built on the pending plan, so the refs and slots below describe the plan as it now
  // stands, not just the scan.
  PendingPlan plan = forms_.pending_plan_from_session(session);
  OrganizeTask task = host_.build_organize_task(session, &plan);
  Json refs = Json::array();
  for (auto& s : task.sources)
    refs.push_back(
        {{"ref_id", s.ref_id}, {"display_name", s.display_name}, {"entry_type", s.entry_type}, {"relpath", s.relpath}});
  ctx["source_refs"] = std::move(refs);
  // The base that slot paths are made relative to; the session's resolved target directory serves
  // when the host has none.
  std::filesystem::path base = host_.resolve_target_real_path(session, "");
  if (base.empty()) base = session.resolved_target_dir();
  Json slots = Json::array();
  // Since relpath is empty both for the base and for a target outside it, real_path goes along to
  // tell the two apart.
  for (auto& t : task.targets)
    slots.push_back({{"slot_id", t.slot_id},
                     {"display_name", t.display_name},
                     {"relpath", relative_inside(std::filesystem::path(t.real_path), base)},
                     {"real_path", t.real_path},
                     {"depth", t.depth},
                     {"is_new", t.is_new}});
  ctx["target_slots"] = std::move(slots);
  ctx["inspection_context"] = session.inspection_context;
  return ctx;
}

}  // namespace quorvane
