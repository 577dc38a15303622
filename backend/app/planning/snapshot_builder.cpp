/*
 * Builds the plan snapshot JSON from a pending plan, the scan lines, the planner items and, when
 * given, the session's organize task. plan_snapshot makes items from the task's mappings first,
 * then from the plan's moves not yet listed, and only afterwards sorts, groups and counts them.
 * New directories get slots on the way: the slot list and its SlotState are passed together to
 * each step that may add one, and must describe the same list. The remaining functions reshape one
 * stored item, or compare two snapshots and return the differences as lines of text.
 */
#include "backend/app/planning/snapshot_builder.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "backend/app/planning/plan_paths.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"
#include "backend/shared/review.h"

namespace quorvane {
namespace {

// A field that is not found reads as empty text, so callers cannot tell missing from empty;
// opt_text_of keeps that difference.
std::string text_of(const Json& obj, const char* key) {
  const Json* v = json_field(obj, key);
  return v ? json_text(*v) : std::string{};
}

// The values are built before the call, even those after the winner, so each argument must guard
// its own null pointers, as the callers do with their conditional expressions.
std::string first_nonempty(std::initializer_list<std::string> values) {
  for (auto& v : values)
    if (!v.empty()) return v;
  return {};
}

using record::put;

// Ignores case, so a directory spelled "REVIEW" is also kept out of the groups and the move count.
bool is_review_dir(const std::string& dir) { return equals_icase(dir, "review"); }

// A number stored as text, such as "0.8", gives no value rather than being parsed.
std::optional<double> number_of(const Json* v) {
  return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

// A field present with empty text gives an engaged optional. The restore test depends on this, as
// it asks for presence and not for content.
std::optional<std::string> opt_text_of(const Json& obj, const char* key) {
  const Json* v = json_field(obj, key);
  return v ? std::optional<std::string>(json_text(*v)) : std::nullopt;
}

// The AI suggestion can be restored when both of its parts were kept.
bool can_restore_ai_suggestion(const MappingEntry& m) {
  // An original slot kept as empty text still counts, so a suggestion that had no target can be
  // restored too.
  return m.original_target_slot_id.has_value() && m.original_status.has_value();
}

// The decisions a task mapping carries into a plan item.
void take_decisions(PlanSnapshotItem& out, const MappingEntry& m) {
  out.reason = m.reason;
  out.user_overridden = m.user_overridden;
  out.original_target_slot_id = m.original_target_slot_id;
  out.original_status = m.original_status;
  out.overridden_at = m.overridden_at;
  out.can_restore_ai_suggestion = can_restore_ai_suggestion(m);
}

// Stable sort of JSON items by the number of their item id.
void sort_by_item_number(Json& list) {
  if (!list.is_array()) return;
  std::vector<std::pair<std::int64_t, std::size_t>> keys;
  keys.reserve(list.size());
  // Numbers are read before any element is moved out of the list. Comparing numbers puts item 2
  // before item 10, where comparing text would put "10" first.
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(planner_id_number(text_of(list[i], "item_id")), i);
  // Items with equal numbers keep the order they were built in: those from task mappings before
  // those from moves.
  std::stable_sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [n, i] : keys) out.push_back(std::move(list[i]));
  list = std::move(out);
}

// Slot id -> directory of one snapshot's slot list ("Review" for the
// review slot; unknown ids are absent).
std::unordered_map<std::string, std::string> slot_directories(const Json& target_slots) {
  // When a slot id occurs twice, the first entry's directory is kept.
  std::unordered_map<std::string, std::string> out;
  if (target_slots.is_array())
    for (auto& slot : target_slots) out.emplace(text_of(slot, "slot_id"), text_of(slot, "relpath"));
  return out;
}

// The review slot resolves without being in the list. An empty or unknown slot gives an empty
// text, which callers read as no target directory.
std::string directory_of(const std::string& slot, const std::unordered_map<std::string, std::string>& dirs) {
  if (slot.empty()) return {};
  if (slot == REVIEW_SLOT_ID) return REVIEW_DIR_NAME;
  auto it = dirs.find(slot);
  return it == dirs.end() ? std::string{} : it->second;
}

// Finds planner items by path. It stores pointers into the array it was built from, so that array
// must outlive the index and must not be changed meanwhile.
struct PlannerIndex {
  std::unordered_map<std::string, const Json*> by_source;  // source path -> planner item
  explicit PlannerIndex(const Json& planner_items) {
    if (!planner_items.is_array()) return;
    for (auto& item : planner_items) {
      // Paths are normalized here and again in find, so different spellings of one path meet.
      // Items without a path are left out, and the first item for a path wins.
      std::string path = normalize_path(text_of(item, "source_relpath"));
      if (!path.empty()) by_source.emplace(path, &item);
    }
  }
  const Json* find(const std::string& path) const {
    auto it = by_source.find(normalize_path(path));
    return it == by_source.end() ? nullptr : it->second;
  }
  std::string planner_id(const std::string& path) const {
    const Json* item = find(path);
    return item ? text_of(*item, "planner_id") : std::string{};
  }
};

}  // namespace

SnapshotBuilder::SnapshotBuilder(app::PlanningHost& host) : host_(host) {}

// Has the same 13 top-level keys as plan_snapshot, so a key added there belongs here too. The
// stats and readiness objects are empty, so readers must cope with missing counts and a missing
// can_precheck.
Json SnapshotBuilder::empty_plan_snapshot() {
  Json s = record::object_for(13);
  s["summary"] = "";
  s["stats"] = Json::object();
  s["placement"] = {{"new_directory_root", ""}, {"review_root", ""}};
  for (const char* k : {"groups", "items", "unresolved_items", "review_items", "invalidated_items", "diff_summary",
                        "change_highlights", "target_slots", "mappings"})
    s[k] = Json::array();
  s["readiness"] = Json::object();
  return s;
}

Json SnapshotBuilder::target_slot_payload(const std::string& slot_id, const std::string& display_name,
                                          const std::string& relpath, std::int64_t depth, bool is_new,
                                          const std::string& real_path) {
  // Trimming serves only this test; the slot id is stored as it was given.
  bool review = record::trim(slot_id) == REVIEW_SLOT_ID;
  Json slot = record::object_for(8);
  put(slot, "slot_id", slot_id);
  put(slot, "display_name", display_name);
  put(slot, "relpath", relpath);
  put(slot, "depth", depth);
  put(slot, "is_new", is_new);
  put(slot, "real_path", real_path);
  put(slot, "kind", review ? "review" : "directory");
  put(slot, "is_review", review);
  return slot;
}

// Derives the bookkeeping for adding slots from a list that already exists. If the highest listed
// number is 4, the next is 5, even when 2 and 3 are free; an empty list starts at 1.
SlotState SnapshotBuilder::target_slot_payload_state(const Json& target_slots) {
  SlotState state;
  std::int64_t highest = 0;
  if (target_slots.is_array())
    for (auto& slot : target_slots) {
      std::string id = text_of(slot, "slot_id");
      state.known_ids.insert(id);
      std::string rel = text_of(slot, "relpath");
      // A slot without a path is known by its id but cannot be found by directory. Of two slots
      // with the same path, the first is the one reused.
      if (!rel.empty()) state.id_by_relpath.emplace(rel, id);
      highest = std::max(highest, target_slot_number(id));
    }
  state.next_number = highest + 1;
  return state;
}

// Returns the slot id for a directory, appending a slot only when the directory has none. An empty
// directory gives an empty id, and the review directory gives its fixed id without adding an entry
// to the list. The state is updated with each new slot, so a second call for the same directory
// returns the same id.
std::string SnapshotBuilder::ensure_target_slot_payload(Json& target_slots, SlotState& state,
                                                        const std::string& directory, bool is_new,
                                                        const OrganizerSession* session) {
  std::string rel = normalize_relpath(directory);
  if (rel.empty()) return {};
  if (rel == REVIEW_DIR_NAME) return REVIEW_SLOT_ID;
  if (auto it = state.id_by_relpath.find(rel); it != state.id_by_relpath.end()) return it->second;
  std::string id;
  // The counter starts above the highest number found, and the loop also steps over an id that is
  // already taken.
  do {
    id = format_id('D', state.next_number++);
  } while (state.known_ids.count(id));
  state.known_ids.insert(id);
  state.id_by_relpath.emplace(rel, id);
  // Depth counts from zero: "Docs/2024/Invoices" has three parts and depth 2, "Docs" has depth 0.
  // A path that cannot be split counts no parts, and the lower bound keeps its depth from becoming
  // -1.
  std::int64_t parts = 0;
  for (auto& p : split_relative_parts(rel).value_or(std::vector<std::string>{}))
    if (!p.empty()) ++parts;
  std::string name = last_path_component(normalize_path(rel));
  // The real location depends on the session, so without one it stays empty.
  std::string real = session ? host_.resolve_target_real_path(*session, rel) : std::string{};
  if (!target_slots.is_array()) target_slots = Json::array();
  target_slots.push_back(
      target_slot_payload(id, name.empty() ? rel : name, rel, std::max<std::int64_t>(0, parts - 1), is_new, real));
  return id;
}

// Gives one payload per task mapping, in the task's order. The item id is the planner id, or the
// path where the planner does not know it. A mapping whose reference is not in the table still
// gives a payload, looked up with an empty path.
Json SnapshotBuilder::mapping_payloads_from_task(const OrganizerSession& session, const OrganizeTask& task,
                                                 const std::map<std::string, std::string>& relpath_by_ref_id) const {
  PlannerIndex planner(session.planner_items);
  Json out = Json::array();
  for (auto& m : task.mappings) {
    auto rel = relpath_by_ref_id.find(m.source_ref_id);
    std::string path = rel == relpath_by_ref_id.end() ? std::string{} : rel->second;
    std::string item_id = first_nonempty({planner.planner_id(path), path});
    out.push_back(PlanMappingPayload{m, std::move(item_id), can_restore_ai_suggestion(m)}.to_dict());
  }
  return out;
}

// Brings a stored item of varying form into the form PlanSnapshotItem writes. A default status
// other than "planned" replaces the stored one, and a given mapping status replaces the stored or
// derived one. It may append to target_slots, so callers must finish with it before they count or
// move the slots.
Json SnapshotBuilder::normalize_plan_snapshot_item(const Json& raw, Json& target_slots, SlotState& state,
                                                   const OrganizerSession* session, const std::string& default_status,
                                                   const std::optional<std::string>& default_mapping_status) {
  std::string source = normalize_relpath(first_nonempty({text_of(raw, "source_relpath"), text_of(raw, "item_id")}));
  std::string display =
      first_nonempty({text_of(raw, "display_name"), last_path_component(normalize_path(source)), source});
  std::string slot = record::trim(text_of(raw, "target_slot_id"));
  // An item that names a target path instead of a slot id is given the slot of that path's
  // directory, which is added if the list lacks it.
  if (slot.empty()) {
    std::string older = text_of(raw, "target_relpath");
    if (!older.empty())
      slot = ensure_target_slot_payload(target_slots, state, plan_paths::move_target_directory(older), false, session);
  }
  bool unresolved_flag = json_field(raw, "is_unresolved") && json_truthy(raw["is_unresolved"]);
  std::string stored_status = text_of(raw, "status");
  // The flag only fills a gap: a status stored as text takes precedence over it.
  if (stored_status.empty() && unresolved_flag) stored_status = "unresolved";
  std::string status = default_status != "planned" ? default_status : first_nonempty({stored_status, "planned"});
  // Only "planned" yields to the review slot. An item marked "unresolved" or "invalidated" keeps
  // that status even when it points there.
  if (status == "planned" && slot == REVIEW_SLOT_ID) status = "review";
  std::string mapping_status;
  if (default_mapping_status) {
    mapping_status = *default_mapping_status;
  } else {
    mapping_status = text_of(raw, "mapping_status");
    if (mapping_status.empty() && unresolved_flag) mapping_status = "unresolved";
    // Without a slot the mapping counts as skipped, whatever the item's status. An item with
    // status "planned", no slot and no stored mapping status therefore ends as "planned" with
    // mapping status "skipped".
    if (mapping_status.empty()) mapping_status = slot.empty() ? "skipped" : slot == REVIEW_SLOT_ID ? "review" : status;
  }
  auto original_slot = opt_text_of(raw, "original_target_slot_id");
  auto original_status = opt_text_of(raw, "original_status");
  const bool can_restore = original_slot.has_value() && original_status.has_value();
  // The fields are initialized in the order written, so item_id copies source before
  // source_relpath moves it away.
  return PlanSnapshotItem{.item_id = first_nonempty({text_of(raw, "item_id"), source}),
                          .display_name = std::move(display),
                          .source_relpath = std::move(source),
                          .entry_type = text_of(raw, "entry_type"),
                          .suggested_purpose = text_of(raw, "suggested_purpose"),
                          .content_summary = text_of(raw, "content_summary"),
                          .reason = text_of(raw, "reason"),
                          .confidence = number_of(json_field(raw, "confidence")),
                          .target_slot_id = std::move(slot),
                          .mapping_status = std::move(mapping_status),
                          .status = std::move(status),
                          .user_overridden = json_field(raw, "user_overridden") && json_truthy(raw["user_overridden"]),
                          .original_target_slot_id = std::move(original_slot),
                          .original_status = std::move(original_status),
                          .overridden_at = opt_text_of(raw, "overridden_at"),
                          .can_restore_ai_suggestion = can_restore}
      .to_dict();
}

// The key by which the diff recognizes an item in both snapshots. The path stands in for a missing
// id.
std::string SnapshotBuilder::item_identity(const Json& item) {
  std::string id = text_of(item, "item_id");
  return id.empty() ? normalize_path(text_of(item, "source_relpath")) : id;
}

std::string SnapshotBuilder::item_filename(const Json& item) {
  std::string name = last_path_component(normalize_path(text_of(item, "source_relpath")));
  return name.empty() ? text_of(item, "display_name") : name;
}

// Builds the slot table anew on each call, so it suits a single item. Loops in this code build the
// table once and call directory_of.
std::string SnapshotBuilder::target_directory_from_snapshot_item(const Json& item, const Json& target_slots) {
  return directory_of(text_of(item, "target_slot_id"), slot_directories(target_slots));
}

// Lines come in a fixed order: directories added and removed, moves added or changed, moves
// removed, then open questions settled and new. Within each group they follow the sorted keys, so
// equal input gives equal output.
std::vector<std::string> SnapshotBuilder::build_manual_sync_diff_lines(const Json& previous, const Json& updated) {
  struct Side {
    std::map<std::string, std::pair<std::string, std::string>> items;  // key -> (file name, target path)
    std::set<std::string> directories;
    std::set<std::string> unresolved;
  };
  auto read = [](const Json& snapshot) {
    Side side;
    // A snapshot that is no object counts as empty, so everything on the other side shows as added
    // or removed. The check must come first, since value() throws on anything but an object.
    if (!snapshot.is_object()) return side;
    auto dirs = slot_directories(snapshot.value("target_slots", Json::array()));
    if (auto it = snapshot.find("items"); it != snapshot.end() && it->is_array())
      for (auto& item : *it) {
        std::string key = item_identity(item);
        // Without an id or a path an item cannot be matched with its counterpart, so it is left
        // out.
        if (key.empty()) continue;
        std::string dir = directory_of(text_of(item, "target_slot_id"), dirs);
        std::string name = item_filename(item);
        // With target directory "Docs", a.txt becomes "Docs/a.txt"; without a directory it is just
        // "a.txt". A repeated key overwrites the earlier entry.
        side.items[key] = {name, dir.empty() ? name : dir + "/" + name};
        // Only directories that hold an item are collected. A slot that nothing uses gives no
        // line, and a directory counts as removed once its last item leaves.
        if (!dir.empty()) side.directories.insert(dir);
      }
    if (auto it = snapshot.find("unresolved_items"); it != snapshot.end() && it->is_array())
      for (auto& id : *it) side.unresolved.insert(json_text(id));
    return side;
  };
  Side before = read(previous), after = read(updated);
  std::vector<std::string> lines;
  for (auto& d : after.directories)
    if (!before.directories.count(d)) lines.push_back("新增目录：" + d);
  for (auto& d : before.directories)
    if (!after.directories.count(d)) lines.push_back("移除目录：" + d);
  for (auto& [key, now] : after.items) {
    auto old = before.items.find(key);
    // Only the target path is compared, so a changed reason or status gives no line. If a.txt goes
    // from "Docs" to "Work", one line shows it with "Work/a.txt".
    if (old != before.items.end() && old->second.second == now.second) continue;
    lines.push_back(std::string(old == before.items.end() ? "新增移动：" : "调整移动：") +
                    (now.first.empty() ? key : now.first) + " -> " + now.second);
  }
  for (auto& [key, old] : before.items)
    if (!after.items.count(key)) lines.push_back("移除移动：" + (old.first.empty() ? key : old.first));
  // Judged by the id lists alone: an id that is no longer listed counts as settled, whatever
  // became of its item.
  for (auto& id : before.unresolved)
    if (!after.unresolved.count(id)) lines.push_back("已解决待确认项：" + id);
  for (auto& id : after.unresolved)
    if (!before.unresolved.count(id)) lines.push_back("新增待确认项：" + id);
  return lines;
}

// The session may be null. Then there is no task, the items come from the plan's moves alone, new
// slots have no real path and the placement is empty.
Json SnapshotBuilder::plan_snapshot(const PendingPlan& plan, const Json& cycle_result, const std::string& scan_lines,
                                    const Json& planner_items, OrganizerSession* session) {
  const FolderKeyMemo memo;
  std::unordered_map<std::string, ScanEntry> scan;
  // Keys are normalized here but scan_of looks up its argument as given, so callers must pass
  // normalized paths. The first entry for a path wins.
  for (auto& e : scan_entries_from_lines(scan_lines)) scan.emplace(normalize_path(e.source_relpath), e);
  auto scan_of = [&](const std::string& path) -> const ScanEntry* {
    auto it = scan.find(path);
    return it == scan.end() ? nullptr : &it->second;
  };
  PlannerIndex planner(planner_items);

  Json target_slots = Json::array();
  Json mappings = Json::array();
  Json items = Json::array();
  // Item ids already used. Since the task's items enter first, a move with the same id adds
  // nothing, and of two such moves the first counts.
  std::set<std::string> listed;
  // Task mappings by source path, for items made from moves.
  std::unordered_map<std::string, const MappingEntry*> mapping_by_path;
  std::unordered_map<std::string, std::string> ref_by_path;
  // Declared outside the branch because mapping_by_path keeps pointers into its mappings, which
  // the loop over the moves still reads.
  OrganizeTask task;
  if (session) {
    task = host_.build_organize_task(*session, &plan);
    // The task's slots replace the empty list, so this has to happen before the slot state is read
    // from it.
    target_slots = host_.target_slot_payloads_from_task(*session, task);
    std::map<std::string, std::string> relpath_by_ref;
    std::unordered_map<std::string, const MappingEntry*> mapping_by_ref;
    for (auto& s : task.sources) {
      relpath_by_ref.emplace(s.ref_id, normalize_path(s.relpath));
      ref_by_path.emplace(normalize_path(s.relpath), s.ref_id);
    }
    for (auto& m : task.mappings) {
      // Should a source have several mappings, the first one is used for its item.
      mapping_by_ref.emplace(m.source_ref_id, &m);
      if (auto r = relpath_by_ref.find(m.source_ref_id); r != relpath_by_ref.end())
        mapping_by_path.emplace(r->second, &m);
    }
    mappings = mapping_payloads_from_task(*session, task, relpath_by_ref);
    if (!task.sources.empty() && !task.mappings.empty())
      for (auto& source : task.sources) {
        auto mit = mapping_by_ref.find(source.ref_id);
        // A source without a mapping gets no item here; it can still get one from a move below.
        if (mit == mapping_by_ref.end()) continue;
        const MappingEntry& m = *mit->second;
        std::string path = normalize_path(source.relpath);
        const Json* pi = planner.find(path);
        const ScanEntry* se = scan_of(path);
        std::string item_id = first_nonempty({pi ? text_of(*pi, "planner_id") : "", source.ref_id, path});
        // The review slot wins over the mapping's status, so an "unresolved" mapping that points
        // there shows as "review". "assigned" becomes "planned", other values such as "skipped"
        // pass through, and an empty status counts as "planned".
        std::string status = m.target_slot_id == REVIEW_SLOT_ID ? "review"
                             : m.status == "unresolved"         ? "unresolved"
                             : m.status == "assigned"           ? "planned"
                                                                : first_nonempty({m.status, "planned"});
        listed.insert(item_id);
        // For type, purpose and summary the scan is asked first, then the planner item, then the
        // task's source. The display name prefers the planner's.
        PlanSnapshotItem item{
            .item_id = std::move(item_id),
            .display_name = first_nonempty({pi ? text_of(*pi, "display_name") : "", source.display_name,
                                            last_path_component(normalize_path(path))}),
            .source_relpath = path,
            .entry_type =
                first_nonempty({se ? se->entry_type : "", pi ? text_of(*pi, "entry_type") : "", source.entry_type}),
            .suggested_purpose =
                first_nonempty({se ? se->suggested_purpose : "", pi ? text_of(*pi, "suggested_purpose") : "",
                                source.suggested_purpose}),
            .content_summary =
                first_nonempty({se ? se->summary : "", pi ? text_of(*pi, "summary") : "", source.content_summary}),
            .confidence = m.confidence ? m.confidence : source.confidence,
            .target_slot_id = m.target_slot_id,
            .mapping_status = m.status,
            .status = std::move(status)};
        take_decisions(item, m);
        items.push_back(std::move(item).to_dict());
      }
  }
  // Read after the task's slots are in place, so that new numbers continue above theirs. From here
  // on each added slot must go through this state.
  SlotState state = target_slot_payload_state(target_slots);

  std::set<std::string> unresolved_sources;
  for (auto& u : plan.unresolved_items) unresolved_sources.insert(normalize_path(u));
  for (auto& move : plan.moves) {
    std::string path = normalize_path(move.source);
    const Json* pi = planner.find(path);
    std::string planner_id = pi ? text_of(*pi, "planner_id") : std::string{};
    std::string item_id = first_nonempty({planner_id, path});
    // Skipping keeps the slot, status and user decisions that the task mapping gave the item.
    if (listed.count(item_id)) continue;
    listed.insert(item_id);
    std::string target = normalize_path(move.target);
    std::string status = "planned";
    // The review test on the next line comes later and therefore wins. It needs the exact name or
    // the name followed by a slash, so "Reviewed/a.txt" is not taken for the review directory.
    if (unresolved_sources.count(path)) status = "unresolved";
    if (target == REVIEW_DIR_NAME || target.starts_with(std::string(REVIEW_DIR_NAME) + "/")) status = "review";
    auto mit = mapping_by_path.find(path);
    const MappingEntry* m = mit == mapping_by_path.end() ? nullptr : mit->second;
    // A target equal to the source stays where it is: no slot, not even for
    // the alias folder of a source in a collection.
    const bool stays = plan_paths::stays_in_place(path, target);
    // A task mapping decides the slot even against the move's target. Only a move without a
    // mapping that really changes place may add a slot.
    std::string slot = m       ? m->target_slot_id
                       : stays ? std::string()
                               : ensure_target_slot_payload(target_slots, state,
                                                            plan_paths::move_target_directory(target), false, session);
    // A file that stays in place has mapping status "skipped" but keeps its item status, usually
    // "planned". The missing slot is what keeps it out of the move count below.
    std::string mapping_status = m ? m->status : (slot.empty() && stays) ? "skipped" : status;
    const ScanEntry* se = scan_of(path);
    // The scan's confidence comes before the planner's. A mapping's own value goes before both
    // when the item is built.
    const std::optional<double> conf =
        se && se->confidence ? se->confidence : number_of(pi ? json_field(*pi, "confidence") : nullptr);
    // Mappings from the task are already in the list, so only a move without one adds an entry. It
    // uses the same item id as the item below.
    if (!m) {
      auto ref = ref_by_path.find(path);
      MappingEntry fresh{
          .source_ref_id = first_nonempty({ref == ref_by_path.end() ? "" : ref->second, planner_id, path}),
          .target_slot_id = slot,
          .status = mapping_status,
          .confidence = conf};
      mappings.push_back(PlanMappingPayload{std::move(fresh), item_id}.to_dict());
    }
    // item_id is moved from here, so the mapping above has to be built first. path is read for the
    // display name before source_relpath takes it.
    PlanSnapshotItem item{
        .item_id = std::move(item_id),
        .display_name =
            first_nonempty({pi ? text_of(*pi, "display_name") : "", last_path_component(normalize_path(path))}),
        .source_relpath = std::move(path),
        .entry_type = first_nonempty({se ? se->entry_type : "", pi ? text_of(*pi, "entry_type") : ""}),
        .suggested_purpose =
            first_nonempty({se ? se->suggested_purpose : "", pi ? text_of(*pi, "suggested_purpose") : ""}),
        .content_summary = first_nonempty({se ? se->summary : "", pi ? text_of(*pi, "summary") : ""}),
        .confidence = m && m->confidence ? m->confidence : conf,
        .target_slot_id = std::move(slot),
        .mapping_status = std::move(mapping_status),
        .status = std::move(status)};
    if (m) take_decisions(item, *m);
    items.push_back(std::move(item).to_dict());
  }

  // Sorted before the loop below copies items into the groups and the review list, so those copies
  // follow the same order.
  sort_by_item_number(items);
  sort_by_item_number(mappings);
  auto dirs = slot_directories(target_slots);
  Json review_items = Json::array();
  Json unresolved_ids = Json::array();
  // An ordered map, so groups come out sorted by directory.
  std::map<std::string, Json> groups;
  std::int64_t move_count = 0, unresolved_count = 0, review_count = 0;
  for (auto& item : items) {
    std::string status = item["status"].get<std::string>();
    std::string slot = item["target_slot_id"].get<std::string>();
    std::string dir = directory_of(slot, dirs);
    if (status == "review") {
      // A copy: the item also remains in the main list. For unresolved items only the id is kept.
      review_items.push_back(item);
      ++review_count;
    }
    if (status == "unresolved") {
      unresolved_ids.push_back(item["item_id"]);
      ++unresolved_count;
    }
    // Counts an item only if it really has a directory to go to. "planned" with a slot for "Docs"
    // counts; "planned" without a slot, an unresolved item or one bound for review does not.
    bool effective = status != "review" && status != "skipped" && status != "unassigned" && status != "unresolved" &&
                     !slot.empty() && slot != REVIEW_SLOT_ID && !dir.empty() && !is_review_dir(dir);
    if (effective) ++move_count;
    // Grouping looks at the directory alone. An unresolved item with a slot for "Docs" is
    // therefore in that group and its count, yet not in move_count, so the two numbers may differ.
    if (!dir.empty() && !is_review_dir(dir)) {
      Json& g = groups[dir];
      // Indexing creates a null entry for a new directory, which is turned into a group before its
      // first item is added.
      if (g.is_null()) g = {{"directory", dir}, {"count", 0}, {"items", Json::array()}};
      g["items"].push_back(item);
      g["count"] = g["items"].size();
    }
  }
  Json group_list = Json::array();
  for (auto& [d, g] : groups) group_list.push_back(std::move(g));

  // These items are in neither the groups nor the move count. Reshaping them can add slots, so it
  // has to happen before the directories are counted and the slot list is moved into the result.
  Json invalidated = Json::array();
  if (cycle_result.is_object())
    if (auto it = cycle_result.find("invalidated_items"); it != cycle_result.end() && it->is_array())
      for (auto& raw : *it)
        if (raw.is_object())
          invalidated.push_back(normalize_plan_snapshot_item(raw, target_slots, state, session, "invalidated",
                                                             std::string("invalidated")));

  // Counts the listed slots, used or not, so it can exceed the number of groups. The review slot
  // and slots without a path are left out.
  std::int64_t directory_count = 0;
  for (auto& slot : target_slots)
    if (!text_of(slot, "relpath").empty() && text_of(slot, "slot_id") != REVIEW_SLOT_ID) ++directory_count;

  Json out = record::object_for(13);
  out["summary"] = plan.summary;
  out["stats"] = {{"move_count", move_count},
                  {"unresolved_count", unresolved_count},
                  {"review_count", review_count},
                  {"directory_count", directory_count}};
  out["placement"] = session ? session->placement.to_dict() : Json{{"new_directory_root", ""}, {"review_root", ""}};
  out["groups"] = std::move(group_list);
  // The items can be moved now because the groups and the review list hold their own copies.
  out["items"] = std::move(items);
  out["unresolved_items"] = std::move(unresolved_ids);
  out["review_items"] = std::move(review_items);
  out["invalidated_items"] = std::move(invalidated);
  Json diff = Json::array();
  if (cycle_result.is_object())
    if (auto it = cycle_result.find("diff_summary"); it != cycle_result.end() && it->is_array())
      for (auto& line : *it) diff.push_back(json_text(line));
  out["diff_summary"] = std::move(diff);
  // No highlights are worked out here; the key is written so that the result has the same keys as
  // the empty snapshot.
  out["change_highlights"] = Json::array();
  out["target_slots"] = std::move(target_slots);
  out["mappings"] = std::move(mappings);
  // Needs at least one real move and no open question: three moves with one unresolved item give
  // false. Items bound for review do not block it, but a plan made up only of them has no moves
  // and gives false.
  out["readiness"] = {{"can_precheck", move_count > 0 && unresolved_count == 0}};
  return out;
}

}  // namespace quorvane
