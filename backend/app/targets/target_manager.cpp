/*
 * Builds the target folders of a session as slots and keeps the session's incremental selection in
 * a usable form. In incremental mode, target_slots_from_session reads the cleaned selection from
 * incremental_selection_snapshot and numbers its folder tree; in other modes it takes the live
 * task's targets or rebuilds them from the plan snapshot. set_incremental_selection_pending starts
 * a fresh selection from scan lines and writes it into the session, where the snapshot later lays
 * it over the defaults. Separately, filter_pending_scan_lines removes scan lines that already lie
 * in a chosen target.
 */
#include "backend/app/targets/target_manager.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/targets/target_resolver.h"
#include "backend/app/targets/target_slot_registry.h"
#include "backend/shared/core/text.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Compares numbers, not text, so that 2 comes before 10; slots with equal numbers keep their
// order.
void sort_by_slot_number(std::vector<TargetSlot>& slots) {
  std::stable_sort(slots.begin(), slots.end(), [](const TargetSlot& a, const TargetSlot& b) {
    return TargetSlotRegistry::slot_number(a.slot_id) < TargetSlotRegistry::slot_number(b.slot_id);
  });
}

bool is_directory_type(const std::string& type) {
  const std::string t = to_lower_ascii(trim(type));
  return t == "dir" || t == "folder" || t == "directory";
}

// The added slash stops /a/bc from counting as inside /a/b. The root already ends in one, and a
// second would match nothing.
bool key_same_or_inside(const std::string& key, const std::string& parent) {
  if (key == parent) return true;
  const std::string prefix = parent == "/" ? "/" : parent + "/";
  return key.starts_with(prefix);
}

}  // namespace

// The source of the slots depends on the mode. Outside incremental mode a non-empty target list of
// the live task wins and is returned as it stands, unsorted; the plan snapshot is read only
// without one. In incremental mode neither is consulted, and slot numbers are made anew on each
// call.
std::vector<TargetSlot> TargetManager::target_slots_from_session(const OrganizerSession& session) const {
  const std::string folder = resolve_folder(session.target_dir).string();
  auto absolute_or_under = [&](const std::string& relpath) {
    if (is_absolute_folder_text(relpath)) return resolve_folder(relpath).string();
    return resolve_folder((fs::path(folder) / relpath).string()).string();
  };
  if (normalize_organize_mode(session.organize_mode) != "incremental") {
    if (session.task_state && !session.task_state->targets.empty()) return session.task_state->targets;
    std::vector<TargetSlot> slots;
    if (session.plan_snapshot) {
      for (const auto& payload : session.plan_snapshot->target_slots) {
        const std::string id = trim(payload.slot_id);
        if (id.empty()) continue;
        const std::string relpath = normalize_relpath(payload.relpath);
        TargetSlot slot;
        slot.slot_id = id;
        slot.real_path = trim(payload.real_path);
        // The stored real path wins. Without it, an absolute relpath is resolved directly, a
        // relative one goes through the resolver, and a slot with neither stands for the session
        // folder.
        if (slot.real_path.empty()) {
          if (is_absolute_folder_text(trim(payload.relpath))) {
            slot.real_path = resolve_folder(trim(payload.relpath)).string();
          } else if (!relpath.empty()) {
            slot.real_path = resolver_.resolve_target_real_path(session, relpath);
          } else {
            slot.real_path = folder;
          }
        }
        slot.display_name = payload.display_name;
        if (slot.display_name.empty()) {
          // With no relpath the name comes from the real path, so it must be settled before this
          // step.
          slot.display_name = last_path_component(relpath.empty() ? normalize_relpath(slot.real_path) : relpath);
        }
        slot.depth = payload.depth;
        slot.is_new = payload.is_new;
        slots.push_back(slot);
      }
    }
    sort_by_slot_number(slots);
    return slots;
  }

  const Json selection = incremental_selection_snapshot(session);
  Json tree = selection.value("target_directory_tree", Json::array());
  if (!tree.is_array()) tree = Json::array();
  // Without a scanned tree, the chosen directories serve as a flat one: Docs/Taxes becomes a
  // top-level node named Taxes, with depth 0 and no children.
  if (tree.empty()) {
    for (const auto& dir : selection.value("target_directories", Json::array())) {
      const std::string relpath = dir.is_string() ? normalize_folder_text(dir.get<std::string>()) : "";
      if (!relpath.empty()) tree.push_back({{"relpath", relpath}, {"name", last_path_component(relpath)}});
    }
  }
  std::vector<TargetSlot> all;
  std::int64_t number = 0;
  // Walks depth first and numbers a node before its children: A with child A/x, then B, get 1, 2
  // and 3. A node without a usable relpath is skipped with its whole subtree and uses up no
  // number. Because numbers follow position, a changed tree can give the same folder another
  // identifier.
  std::function<std::vector<TargetSlot>(const Json&, std::int64_t)> walk = [&](const Json& nodes, std::int64_t depth) {
    std::vector<TargetSlot> made;
    if (!nodes.is_array()) return made;
    for (const auto& node : nodes) {
      if (!node.is_object()) continue;
      const Json* rel = json_field(node, "relpath");
      const std::string relpath = rel && rel->is_string() ? normalize_folder_text(rel->get<std::string>()) : "";
      if (relpath.empty()) continue;
      TargetSlot slot;
      slot.slot_id = format_id('D', ++number);
      slot.real_path = absolute_or_under(relpath);
      const Json* name = json_field(node, "name");
      slot.display_name = name && name->is_string() && !name->get<std::string>().empty() ? name->get<std::string>()
                                                                                         : last_path_component(relpath);
      slot.depth = depth;
      slot.is_new = false;
      // An index, not a reference: the recursive call appends to `all`, which may move its
      // elements.
      const std::size_t index = all.size();
      all.push_back(slot);
      const Json* children = json_field(node, "children");
      auto kids = children ? walk(*children, depth + 1) : std::vector<TargetSlot>{};
      // Children are set before the copy into `made`, so the parent receives the complete subtree.
      all[index].children = kids;
      made.push_back(all[index]);
    }
    return made;
  };
  // The nested return value is not needed here, since `all` already holds a slot for each numbered
  // node at any depth, and each slot also carries its children.
  walk(tree, 0);
  sort_by_slot_number(all);
  return all;
}

std::vector<PlanTargetSlotPayload> TargetManager::target_slot_payloads_from_task(const OrganizerSession& session,
                                                                                 const OrganizeTask& task) const {
  std::vector<PlanTargetSlotPayload> payloads;
  for (const auto& target : task.targets) {
    const std::string real = resolve_folder(target.real_path).string();
    std::string relpath = relative_inside(real, session.target_dir);
    // When no relative form comes back, relpath carries the absolute path, a form that
    // target_slots_from_session accepts when it reads plan slots.
    if (relpath.empty()) relpath = real;
    PlanTargetSlotPayload payload;
    payload.slot_id = target.slot_id;
    payload.display_name = target.display_name;
    payload.relpath = relpath;
    payload.depth = target.depth;
    payload.is_new = target.is_new;
    payload.real_path = real;
    payload.make_consistent();
    payloads.push_back(payload);
  }
  return payloads;
}

std::vector<std::string> TargetManager::root_directory_options_from_scan(const std::string& scan_lines) const {
  std::vector<std::string> options;
  for (const auto& entry : scan_entries_from_lines(scan_lines)) {
    if (!is_directory_type(entry.entry_type)) continue;
    const std::string path = normalize_relpath(entry.source_relpath);
    // Top-level folders only: Photos is offered, Photos/2023 is not.
    if (path.empty() || path.find('/') != std::string::npos) continue;
    options.push_back(path);
  }
  return options;
}

std::string TargetManager::filter_incremental_pending_scan_lines(const std::string& scan_lines,
                                                                 const std::vector<std::string>& target_directories,
                                                                 const std::string& session_folder) const {
  return filter_pending_scan_lines(scan_lines, target_directories, session_folder);
}

// Compares folder keys, not raw text. With session folder /home/x and target Docs, the line for
// Docs/a.txt is dropped and the one for Docs2/a.txt stays. Relative targets are taken under the
// session folder, absolute ones as they are. With no effective target, every line that has a path
// is kept.
std::string filter_pending_scan_lines(const std::string& scan_lines, const std::vector<std::string>& target_directories,
                                      const std::string& session_folder) {
  const fs::path folder = resolve_folder(session_folder);
  const std::string folder_self = folder_key(folder.string());
  std::vector<std::string> selected;
  for (const auto& dir : target_directories) {
    const std::string text = trim(dir);
    if (normalize_relpath(text).empty()) continue;
    std::string key =
        is_absolute_folder_text(text) ? folder_key(text) : folder_key((folder / normalize_relpath(text)).string());
    // The session folder itself (or a folder holding it) as a target: its
    // entries are what is to be placed, so it filters nothing.
    if (key_same_or_inside(folder_self, key)) continue;
    selected.push_back(std::move(key));
  }
  std::string kept;
  std::size_t start = 0;
  // The bound includes the end, so a final piece without a newline, or an empty text, passes
  // through the same steps and leaves by the break.
  while (start <= scan_lines.size()) {
    std::size_t end = scan_lines.find('\n', start);
    std::string line = scan_lines.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The path is the text before the first bar, or the whole line when there is none. A line with
    // an empty path is dropped.
    const std::string path = normalize_relpath(line.substr(0, line.find('|')));
    if (!path.empty()) {
      const std::string key = folder_key((folder / path).string());
      bool dropped = std::any_of(selected.begin(), selected.end(),
                                 [&](const std::string& root) { return key_same_or_inside(key, root); });
      // The newline goes before each line but the first, so the result has no trailing one.
      if (!dropped) kept += (kept.empty() ? "" : "\n") + line;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return kept;
}

Json TargetManager::incremental_selection_defaults(const OrganizerSession& session) const {
  Json chosen = record::array_for(session.selected_target_directories.size());
  for (const auto& dir : session.selected_target_directories) chosen.push_back(dir);
  // Member by member: every snapshot builds it (a braced list copies each).
  Json out = record::object_for(8);
  record::put(out, "required", normalize_organize_mode(session.organize_mode) == "incremental");
  record::put(out, "status", chosen.empty() ? "pending" : "ready");
  record::put(out, "destination_index_depth", normalize_destination_index_depth(Json(session.destination_index_depth)));
  record::put(out, "root_directory_options", Json::array());
  record::put(out, "target_directories", std::move(chosen));
  record::put(out, "target_directory_tree", Json::array());
  record::put(out, "pending_items_count", 0);
  record::put(out, "source_scan_completed", false);
  return out;
}

// Lays the stored selection over the defaults, then checks each known field again, so malformed
// stored values do not reach callers. The result is an object even when nothing is stored.
Json TargetManager::incremental_selection_snapshot(const OrganizerSession& session) const {
  Json result = incremental_selection_defaults(session);
  const Json& stored = session.incremental_selection;
  if (!stored.is_object()) return result;
  // Copies unknown members too, and these pass through unchecked. The known ones are overwritten
  // below, so this copy has to come first.
  for (auto it = stored.begin(); it != stored.end(); ++it) result[it.key()] = it.value();
  // Taken from the current mode, whatever was stored.
  result["required"] = normalize_organize_mode(session.organize_mode) == "incremental";
  const Json* status = json_field(stored, "status");
  const std::string status_text = status && status->is_string() ? trim(status->get<std::string>()) : "";
  // A missing or unknown status becomes pending, even where the default was ready because
  // directories are selected.
  result["status"] =
      status_text == "ready" || status_text == "pending" || status_text == "scanning" ? status_text : "pending";
  const Json* depth = json_field(stored, "destination_index_depth");
  // The depth stored with the selection takes precedence over the session's own.
  result["destination_index_depth"] =
      normalize_destination_index_depth(depth ? *depth : Json(session.destination_index_depth));
  for (const char* key : {"root_directory_options", "target_directories"}) {
    const Json* list = json_field(stored, key);
    if (!list) continue;  // the default stays
    Json cleaned = Json::array();
    // A stored value that is not an array ends as an empty list, unlike an absent one, which keeps
    // the default. Entries that are not text or are blank are left out.
    if (list->is_array()) {
      for (const auto& value : *list) {
        std::string path = value.is_string() ? normalize_folder_text(value.get<std::string>()) : "";
        if (!path.empty()) cleaned.push_back(std::move(path));
      }
    }
    result[key] = std::move(cleaned);
  }
  const Json* tree = json_field(stored, "target_directory_tree");
  result["target_directory_tree"] = tree && tree->is_array() ? *tree : Json::array();
  const Json* count = json_field(stored, "pending_items_count");
  auto number = count ? json_int(*count) : std::nullopt;
  // A negative count becomes 0, as does one that is not a number.
  result["pending_items_count"] = number ? std::max<std::int64_t>(*number, 0) : 0;
  const Json* done = json_field(stored, "source_scan_completed");
  result["source_scan_completed"] = done ? json_truthy(*done) : false;
  return result;
}

// Starts the selection over for a new scan. Outside incremental mode it stores the plain defaults,
// with required false, and does not read the scan lines.
void TargetManager::set_incremental_selection_pending(OrganizerSession& session, const std::string& scan_lines) const {
  if (normalize_organize_mode(session.organize_mode) != "incremental") {
    session.incremental_selection = incremental_selection_defaults(session);
    return;
  }
  // Written back to the session first, so that the list stored below and the session's own agree,
  // and the status reflects what is left after normalising.
  session.selected_target_directories = normalize_target_directories(session.selected_target_directories);
  Json chosen = Json::array();
  for (const auto& dir : session.selected_target_directories) chosen.push_back(dir);
  Json options = Json::array();
  for (const auto& option : root_directory_options_from_scan(scan_lines)) options.push_back(option);
  // Replaces the whole object, so an earlier tree, pending count and completed flag are gone,
  // along with any extra members.
  session.incremental_selection =
      Json{{"required", true},
           {"status", chosen.empty() ? "pending" : "ready"},
           {"destination_index_depth", normalize_destination_index_depth(Json(session.destination_index_depth))},
           {"root_directory_options", options},
           {"target_directories", chosen},
           {"target_directory_tree", Json::array()},
           {"pending_items_count", 0},
           {"source_scan_completed", false}};
}

}  // namespace quorvane
