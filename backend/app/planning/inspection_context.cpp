/*
 * Joins the planner items of a session with the entry context of its sources and stores the
 * result, keyed by planner id. The join runs over normalised relative paths, since the entries are
 * not looked up by planner id. Building leaves the session alone; the setter compares the built
 * context with the stored one and reports a change only when they differ, which lets callers
 * decide whether a save is due.
 */
#include "backend/app/planning/inspection_context.h"

#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backend/app/planning/planning_fields.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/sessions/session_models.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

using planning_fields::text_of;

InspectionContext::InspectionContext(app::PlanningHost& host) : host_(host) {}

bool InspectionContext::ensure_planner_items(OrganizerSession& session, const std::string* scan_lines) {
  bool changed = host_.rebuild_planner_items(session, scan_lines ? *scan_lines : session.scan_lines);
  // The sync stands left of the || so that it runs even when the items changed; swapped, a rebuild
  // would leave the old context in place.
  return sync_inspection_context(session) || changed;
}

Json InspectionContext::build_inspection_context(const OrganizerSession& session) {
  Json out = Json::object();
  const Json& items = session.planner_items;
  if (!items.is_array() || items.empty()) return out;
  Json entries = host_.source_collection_entry_context(session);
  if (!entries.is_object() || entries.empty()) return out;
  std::unordered_map<std::string, const Json*> by_path;
  for (auto& [id, entry] : entries.items()) {
    std::string key = normalize_relpath(text_of(entry, "source_relpath"));
    if (key.empty()) key = normalize_relpath(text_of(entry, "entry_name"));
    // The first entry with a given path wins. The map points into entries, which must stay
    // unmodified until the loop below ends.
    if (!key.empty()) by_path.emplace(key, &entry);
  }
  std::unordered_set<std::string> ids;
  for (auto& item : items) {
    std::string id = text_of(item, "planner_id");
    std::string path = normalize_relpath(text_of(item, "source_relpath"));
    if (id.empty() || path.empty()) continue;
    auto it = by_path.find(path);
    // An item without a source entry gets no context, as its absolute path and allowed base folder
    // would be unknown.
    if (it == by_path.end()) continue;
    const Json& rec = *it->second;
    // First text that is not empty: for "docs/a.pdf" with no display name in the item or the
    // entry, the name is "a.pdf".
    auto pick = [](std::initializer_list<std::string> v) {
      for (auto& s : v)
        if (!s.empty()) return s;
      return std::string{};
    };
    Json entry = record::object_for(6);  // appended, as the context below
    record::put(entry, "item_id", id);
    record::put(entry, "source_relpath", path);
    record::put(
        entry, "display_name",
        pick({text_of(item, "display_name"), text_of(rec, "display_name"), last_path_component(normalize_path(path))}));
    record::put(entry, "entry_type", pick({text_of(item, "entry_type"), text_of(rec, "entry_type"), "file"}));
    record::put(entry, "absolute_path", text_of(rec, "absolute_path"));
    record::put(entry, "allowed_base_dir", text_of(rec, "allowed_base_dir"));
    // A new id is appended without a search per key (quadratic for 10,000
    // items); a repeated one replaces its entry in place, as before.
    if (ids.insert(id).second)
      out.get_ref<Json::object_t&>().emplace_back(id, std::move(entry));
    else
      out[id] = std::move(entry);
  }
  return out;
}

bool InspectionContext::sync_inspection_context(OrganizerSession& session) {
  return set_inspection_context(session, build_inspection_context(session));
}

bool InspectionContext::set_inspection_context(OrganizerSession& session, Json built) {
  if (built == session.inspection_context) return false;
  session.inspection_context = std::move(built);
  return true;
}

}  // namespace quorvane
