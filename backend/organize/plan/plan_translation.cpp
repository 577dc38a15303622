/*
 * Converts the JSON arguments of the planning tools into PlanDiff and FinalPlan records. The read_
 * functions copy the fields as written, while the translate_ functions first build one
 * PlannerIndex from the planner items and pass every move and unresolved entry through it. A
 * translated move goes from id to source path, then to a directory by resolve_move_target_dir, and
 * last to a target by compose_target_from_dir. Unknown ids are passed on as text, so that the
 * later checks can report them.
 */
#include "backend/organize/plan/plan_translation.h"

#include <map>

#include <nlohmann/json.hpp>

#include "backend/organize/plan/plan_targets.h"
#include "backend/shared/core/text.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/path_utils.h"

namespace quorvane::organize {

namespace {

// Lookups over the planner items; a later item wins a clash.
struct PlannerIndex {
  // The source is empty for an item that has an id but no source_relpath.
  std::map<std::string, std::string> source_by_id;
  // Holds the source itself for an item without an id.
  std::map<std::string, std::string> id_by_source;

  // Items that are not an array leave both maps empty; source_of then just trims its argument.
  explicit PlannerIndex(const Json& items) {
    if (!items.is_array()) return;
    for (const auto& item : items) {
      const Json* id_value = json_field(item, "planner_id");
      const Json* source_value = json_field(item, "source_relpath");
      std::string id = id_value ? trim_white_space(json_text(*id_value)) : std::string{};
      std::string source = source_value ? normalize_path(json_text(*source_value)) : std::string{};
      // Stored even when the source is empty: source_of then answers "" for this id and the entry
      // is dropped, where an unknown id would be passed on as if it were a path.
      if (!id.empty()) source_by_id[id] = source;
      if (!source.empty()) id_by_source[source] = id.empty() ? source : id;
    }
  }

  // Ids are tried before paths, so a text that is both counts as an id. The path lookup normalises
  // first and returns the stored spelling, so "docs\a.txt" finds "docs/a.txt". Letter case must
  // match in both lookups.
  std::string source_of(const std::string& item_id) const {
    std::string id = trim_white_space(item_id);
    if (id.empty()) return {};
    if (auto it = source_by_id.find(id); it != source_by_id.end()) return it->second;
    if (auto it = id_by_source.find(normalize_path(id)); it != id_by_source.end()) return it->first;
    return id;
  }
};

std::string entry_text(const Json& entry, const char* key) {
  const Json* v = json_field(entry, key);
  return v ? trim_white_space(json_text(*v)) : std::string{};
}

// Entries that are no object or name no item are dropped. `raw` stays empty, so that
// to_move_command prints the translated paths and not the model's ids.
std::vector<PlanMove> translate_moves(const Json* list, const PlannerIndex& index, const Json& ctx) {
  std::vector<PlanMove> out;
  if (!list || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    std::string id = entry_text(entry, "item_id");
    // A blank item_id counts as absent, and `source` may hold an id as well as a path.
    if (id.empty()) id = entry_text(entry, "source");
    std::string source = index.source_of(id);
    if (source.empty()) continue;
    std::string target = compose_target_from_dir(source, resolve_move_target_dir(entry, source, ctx));
    out.push_back(PlanMove{source, std::move(target), ""});
  }
  return out;
}

// A missing "from" or "to" becomes an empty text and the rename is kept; only entries that are no
// object are skipped.
std::vector<PlanDirectoryRename> read_renames(const Json* list) {
  std::vector<PlanDirectoryRename> out;
  if (!list || !list->is_array()) return out;
  for (const auto& r : *list) {
    if (!r.is_object()) continue;
    const Json* from = json_field(r, "from");
    const Json* to = json_field(r, "to");
    out.push_back({from ? json_text(*from) : std::string{}, to ? json_text(*to) : std::string{}});
  }
  return out;
}

std::vector<std::string> read_texts(const Json* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& entry : *list) out.push_back(json_text(entry));
  return out;
}

// Unlike translate_moves, this takes the target as written, without adding the item's name, and
// keeps a move whose source is missing.
std::vector<PlanMove> read_moves(const Json* list) {
  std::vector<PlanMove> out;
  if (!list || !list->is_array()) return out;
  for (const auto& m : *list) {
    if (!m.is_object()) continue;
    auto text = [&](const char* key) {
      const Json* v = json_field(m, key);
      return v ? json_text(*v) : std::string{};
    };
    out.push_back({text("source"), text("target"), text("raw")});
  }
  return out;
}

// An entry with a note, such as "a.txt（待定）", matches no id or path and so passes through trimmed,
// note included. That leaves the matching of notes to apply_plan_diff.
std::vector<std::string> translate_items(const Json* list, const PlannerIndex& index) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& entry : *list)
    if (std::string source = index.source_of(json_text(entry)); !source.empty()) out.push_back(std::move(source));
  return out;
}

}  // namespace

// Builds the whole index for one lookup. To translate many ids, build one PlannerIndex and reuse
// it, as the translate_ functions do.
std::string planner_source_from_item_id(const std::string& item_id, const Json& planner_items) {
  return PlannerIndex(planner_items).source_of(item_id);
}

std::string planner_id_from_source(const std::string& source, const Json& planner_items) {
  PlannerIndex index(planner_items);
  // The normalised form is both the lookup key and the fallback result, so an unknown path may
  // come back spelled differently from the argument.
  std::string key = normalize_path(source);
  auto it = index.id_by_source.find(key);
  return it == index.id_by_source.end() ? key : it->second;
}

// An absent or non-array field simply leaves its list empty.
PlanDiff read_plan_diff_args(const Json& arguments) {
  PlanDiff diff;
  diff.directory_renames = read_renames(json_field(arguments, "directory_renames"));
  diff.move_updates = read_moves(json_field(arguments, "move_updates"));
  diff.unresolved_adds = read_texts(json_field(arguments, "unresolved_adds"));
  diff.unresolved_removals = read_texts(json_field(arguments, "unresolved_removals"));
  return diff;
}

FinalPlan read_final_plan_args(const Json& arguments) {
  FinalPlan plan;
  plan.directories = read_texts(json_field(arguments, "directories"));
  plan.moves = read_moves(json_field(arguments, "moves"));
  plan.unresolved_items = read_texts(json_field(arguments, "unresolved_items"));
  const Json* summary = json_field(arguments, "summary");
  plan.summary = summary ? json_text(*summary) : std::string{};
  return plan;
}

PlanDiff translate_plan_diff_args(const Json& arguments, const Json& planner_items, const Json& ctx) {
  PlanDiff diff;
  if (!arguments.is_object()) return diff;
  PlannerIndex index(planner_items);
  // Renames name directories, not items, so they bypass the index.
  diff.directory_renames = read_renames(json_field(arguments, "directory_renames"));
  diff.move_updates = translate_moves(json_field(arguments, "move_updates"), index, ctx);
  diff.unresolved_adds = translate_items(json_field(arguments, "unresolved_adds"), index);
  diff.unresolved_removals = translate_items(json_field(arguments, "unresolved_removals"), index);
  return diff;
}

FinalPlan translate_final_plan_args(const Json& arguments, const Json& planner_items, const Json& ctx) {
  FinalPlan plan;
  if (!arguments.is_object()) return plan;
  PlannerIndex index(planner_items);
  // Kept as the model listed them and not derived from the moves, since validate_final_plan
  // compares this very list with what the moves need. The summary argument is not read here,
  // unlike in read_final_plan_args.
  plan.directories = read_texts(json_field(arguments, "directories"));
  plan.moves = translate_moves(json_field(arguments, "moves"), index, ctx);
  plan.unresolved_items = translate_items(json_field(arguments, "unresolved_items"), index);
  return plan;
}

}  // namespace quorvane::organize
