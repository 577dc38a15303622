/*
 * Translates between a task's mappings (source to slot) and a plan's moves (path to path), and
 * rewrites single mappings for manual edits. Going out, a mapping's slot is resolved to a
 * directory and joined with the item's name; coming back, a move's folder becomes a slot and a
 * status, and the mapping list is rebuilt. Sources are matched by normalised path, and a target
 * equal to the source path means "stays in place" in both directions. Operations that change a
 * task work on a copy and leave its mappings in source order.
 */
#include "backend/app/planning/task_planner_adapter.h"

#include <algorithm>
#include <map>
#include <set>

#include "backend/app/planning/plan_paths.h"
#include "backend/app/sessions/path_keys.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/targets/target_paths.h"
#include "backend/app/targets/target_slot_registry.h"
#include "backend/domain/task_records.h"
#include "backend/organize/plan_records.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/review.h"

namespace quorvane {
namespace {

// Linear search, used by the single-item operations. The pointer leads into `task.sources`, so it
// holds only while that vector is unchanged.
const SourceRef* find_source(const OrganizeTask& task, const std::string& relpath) {
  std::string wanted = normalize_relpath(relpath);
  for (auto& s : task.sources)
    if (normalize_relpath(s.relpath) == wanted) return &s;
  return nullptr;
}

// A source can have several mappings; the first one is taken as its earlier state.
const MappingEntry* first_mapping(const OrganizeTask& task, const std::string& ref_id) {
  for (auto& m : task.mappings)
    if (m.source_ref_id == ref_id) return &m;
  return nullptr;
}

// Lookups over one task for whole-plan conversions (plans hold thousands of
// items, so no linear search per move).
struct TaskIndex {
  std::map<std::string, std::size_t> source_by_path;            // normalised relpath -> source index
  std::map<std::string, std::vector<std::size_t>> mappings_of;  // ref id -> mapping indexes, in order

  explicit TaskIndex(const OrganizeTask& task) {
    // `emplace` keeps the first source when two paths normalise alike, which is also the one
    // find_source returns.
    for (std::size_t i = 0; i < task.sources.size(); ++i)
      source_by_path.emplace(normalize_relpath(task.sources[i].relpath), i);
    for (std::size_t i = 0; i < task.mappings.size(); ++i) mappings_of[task.mappings[i].source_ref_id].push_back(i);
  }
  // The index stores positions, not pointers, so an index built from one task also serves a copy
  // of it whose sources have the same order.
  const SourceRef* source(const OrganizeTask& task, const std::string& relpath) const {
    auto it = source_by_path.find(normalize_relpath(relpath));
    return it == source_by_path.end() ? nullptr : &task.sources[it->second];
  }
  const MappingEntry* first_mapping(const OrganizeTask& task, const std::string& ref_id) const {
    auto it = mappings_of.find(ref_id);
    // `front()` needs a non-empty list; the constructor creates an entry only by pushing into it.
    return it == mappings_of.end() ? nullptr : &task.mappings[it->second.front()];
  }
};

// Mappings in the order of their sources; mappings of unknown sources last.
void sort_by_source(const OrganizeTask& task, std::vector<MappingEntry>& mappings) {
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < task.sources.size(); ++i) position.emplace(task.sources[i].ref_id, i);
  auto pos = [&](const MappingEntry& m) {
    auto it = position.find(m.source_ref_id);
    // One past the last source index, so mappings without a source sort behind the others. The
    // stable sort keeps several mappings of one source in their given order.
    return it == position.end() ? task.sources.size() : it->second;
  };
  std::stable_sort(mappings.begin(), mappings.end(),
                   [&](const MappingEntry& a, const MappingEntry& b) { return pos(a) < pos(b); });
}

// A new mapping for a source, carrying the reason, confidence and override
// bookkeeping of the source's earlier mapping.
MappingEntry carried_mapping(const SourceRef& source, const MappingEntry* previous, std::string slot,
                             std::string status) {
  MappingEntry m;
  m.source_ref_id = source.ref_id;
  m.target_slot_id = std::move(slot);
  m.status = std::move(status);
  // The override record is copied even when the slot changes, so the original choice can still be
  // restored after the plan has been applied again.
  if (previous) {
    m.reason = previous->reason;
    m.confidence = previous->confidence;
    m.user_overridden = previous->user_overridden;
    m.original_target_slot_id = previous->original_target_slot_id;
    m.original_status = previous->original_status;
    m.overridden_at = previous->overridden_at;
  } else {
    m.reason = source.suggested_purpose;
    m.confidence = source.confidence;
  }
  return m;
}

// The folder of a move target. An absolute target (into a slot outside the
// session folder, or the folder itself) keeps its root: read as a relative
// path it would name a folder below the session folder that no slot has.
std::string target_directory(const std::string& target) {
  const std::string text = normalize_path(target);
  if (!target_paths::is_absolute_target_path(text)) return plan_paths::move_target_directory(text);
  return strip_trailing_slashes(parent_path_text(text), true);
}

// A target that is the item's own place: the same path text, or an
// absolute target naming where the item lies.
bool stays(const SourceRef& source, const std::string& target, const std::filesystem::path& base) {
  if (plan_paths::stays_in_place(source.relpath, target)) return true;
  const std::string text = normalize_path(target);
  if (!target_paths::is_absolute_target_path(text)) return false;
  // An item without an origin lies below the session folder; one with an origin gives its own
  // absolute path. Both sides are compared as folder keys, not as raw text.
  const std::filesystem::path own = source.origin.empty() ? base / source.path_in_origin() : source.absolute_path();
  return folder_key(text) == folder_key(own.string());
}

// Removes every mapping of the source before adding the new one, so exactly one remains. Pointers
// into `task.mappings` do not survive this call.
void replace_mappings_of(OrganizeTask& task, const std::string& ref_id, MappingEntry mapping) {
  auto& ms = task.mappings;
  ms.erase(std::remove_if(ms.begin(), ms.end(), [&](const MappingEntry& m) { return m.source_ref_id == ref_id; }),
           ms.end());
  ms.push_back(std::move(mapping));
  sort_by_source(task, ms);
}

}  // namespace

// The base directory is made absolute here, so a later change of the working directory does not
// matter. The clock is held by reference and must outlive the adapter.
TaskPlannerAdapter::TaskPlannerAdapter(const std::filesystem::path& base_dir, const Clock& clock, bool strict_targets)
    : base_dir_(std::filesystem::absolute(base_dir).lexically_normal()), clock_(clock), strict_(strict_targets) {}

PendingPlan TaskPlannerAdapter::to_pending_plan(const OrganizeTask& task, const PendingPlan* previous) const {
  // The registry gets a copy of the slots, so nothing it does to the list reaches the caller's
  // task.
  std::vector<TargetSlot> slots = task.targets;
  TargetSlotRegistry registry(base_dir_, slots);
  std::map<std::string, std::string> previous_target;
  if (previous)
    for (auto& m : previous->moves) previous_target.emplace(normalize_relpath(m.source), m.target);

  PendingPlan plan;
  std::set<std::string> directories;
  TaskIndex index(task);
  std::map<std::string, std::string> dir_of_slot;  // resolving touches the disk; plans reuse few slots
  // Returning a reference is sound because growing a std::map does not move its entries.
  auto directory_for = [&](const std::string& slot_id) -> const std::string& {
    auto it = dir_of_slot.find(slot_id);
    if (it == dir_of_slot.end()) it = dir_of_slot.emplace(slot_id, registry.directory_for_slot(slot_id)).first;
    return it->second;
  };
  for (auto& source : task.sources) {
    std::string source_path = normalize_path(source.relpath);
    std::string name = last_path_component(normalize_path(source_path));
    // A numbered name the user took is formed from the disk name, which
    // differs from `name` for an aliased whole folder or file.
    const std::string disk_name = last_path_component(normalize_path(source.path_in_origin()));
    auto of = index.mappings_of.find(source.ref_id);
    // A source without a mapping yields no move; one with several mappings yields a move for each.
    if (of == index.mappings_of.end()) continue;
    for (std::size_t mi : of->second) {
      const MappingEntry& mapping = task.mappings[mi];
      const std::string& dir = directory_for(mapping.target_slot_id);
      // No directory means the item stays: the target repeats the source path, which
      // apply_pending_plan reads back as "skipped".
      std::string target = dir.empty() ? source_path : plan_paths::join_target(dir, name);
      auto prev = previous_target.find(normalize_relpath(source_path));
      // The earlier name is kept only if the directory is the same and the name still belongs to
      // this item. With "Docs/report (2).pdf" before, an item still bound for Docs keeps "report
      // (2).pdf"; bound for another directory, it gets its own name again.
      if (!dir.empty() && prev != previous_target.end() &&
          plan_paths::move_target_directory(prev->second) == normalize_relpath(dir) &&
          (plan_paths::names_same_item(last_path_component(normalize_path(prev->second)), name) ||
           plan_paths::names_same_item(last_path_component(normalize_path(prev->second)), disk_name)))
        target = plan_paths::join_target(dir, last_path_component(normalize_path(prev->second)));
      plan.moves.push_back(PlanMove{source_path, target, ""});
      if (!dir.empty()) directories.insert(dir);
      // An unresolved item still has its move, so a proposed folder is not lost on the way back.
      if (mapping.status == "unresolved") plan.unresolved_items.push_back(source_path);
    }
  }
  plan.directories.assign(directories.begin(), directories.end());
  plan.user_constraints = task.user_constraints;
  return plan;
}

// The mapping list is rebuilt from the plan alone: a source with neither a move nor an unresolved
// entry ends up without a mapping.
OrganizeTask TaskPlannerAdapter::apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan) const {
  OrganizeTask out = task;
  TargetSlotRegistry registry(base_dir_, out.targets);
  std::set<std::string> unresolved;
  for (auto& u : plan.unresolved_items) {
    std::string n = normalize_relpath(u);
    if (!n.empty()) unresolved.insert(n);
  }
  std::vector<MappingEntry> mappings;
  std::set<std::string> mapped;
  TaskIndex index(task);
  std::map<std::string, std::string> slot_of_dir;  // as above: many moves, few folders
  auto slot_for = [&](const std::string& dir) -> std::string {
    auto it = slot_of_dir.find(dir);
    if (it == slot_of_dir.end()) it = slot_of_dir.emplace(dir, registry.ensure_slot(dir, strict_)).first;
    return it->second;
  };
  for (auto& move : plan.moves) {
    const SourceRef* source = index.source(out, move.source);
    if (!source) continue;
    // A target equal to the source means "stays" (the padding of items the
    // model left out). With several sources the path carries its alias
    // folder, which must not become a slot: the item would be moved there.
    std::string dir = stays(*source, move.target, base_dir_) ? std::string() : target_directory(move.target);
    std::string slot, status;
    // Tested first, so an unresolved item stays unresolved whatever its target says. A proposed
    // folder is kept as its slot; without a usable one the item goes to the review slot.
    if (unresolved.count(normalize_relpath(source->relpath))) {
      slot = (!dir.empty() && dir != REVIEW_SLOT_ID) ? slot_for(dir) : REVIEW_SLOT_ID;
      if (slot.empty()) slot = REVIEW_SLOT_ID;
      status = "unresolved";
    } else if (dir == REVIEW_DIR_NAME) {
      slot = REVIEW_SLOT_ID;
      status = "review";
    } else if (dir.empty()) {
      // The slot id stays empty for an item that is not moved.
      status = "skipped";
    } else {
      slot = slot_for(dir);
      status = "assigned";
      // The registry gave no slot for the folder, as strict mode can cause; the item goes to
      // review as unresolved instead of dropping out.
      if (slot.empty()) {
        slot = REVIEW_SLOT_ID;
        status = "unresolved";
      }
    }
    mappings.push_back(carried_mapping(*source, index.first_mapping(task, source->ref_id), slot, status));
    mapped.insert(source->ref_id);
  }
  // Unresolved items for which the plan has no move still get a mapping, in the review slot.
  for (auto& source : out.sources) {
    if (mapped.count(source.ref_id) || !unresolved.count(normalize_relpath(source.relpath))) continue;
    mappings.push_back(carried_mapping(source, index.first_mapping(task, source.ref_id), REVIEW_SLOT_ID, "unresolved"));
    mapped.insert(source.ref_id);
  }
  sort_by_source(out, mappings);
  out.mappings = std::move(mappings);
  return out;
}

OrganizeTask TaskPlannerAdapter::assign_mapping(const OrganizeTask& task, const std::string& source_relpath,
                                                const std::string& target_dir, bool user_overridden) const {
  OrganizeTask out = task;
  const SourceRef* found = find_source(out, source_relpath);
  if (!found) throw not_found("ITEM_NOT_FOUND");
  const SourceRef source = *found;
  std::string dir = normalize_relpath(target_dir);
  MappingEntry m;
  m.source_ref_id = source.ref_id;
  if (dir == REVIEW_DIR_NAME) {
    m.target_slot_id = REVIEW_SLOT_ID;
    m.status = "review";
  } else if (dir.empty()) {
    m.status = "skipped";
  } else {
    TargetSlotRegistry registry(base_dir_, out.targets);
    // Strict mode does not bind a choice made by hand, hence `false`. The registry gets the raw
    // directory; the normalised `dir` only serves to recognise review and "stay".
    m.target_slot_id = registry.ensure_slot(target_dir, false);
    m.status = "assigned";
    // A directory that may not become a slot (outside the session folder)
    // is not silently turned into "stay in place".
    if (m.target_slot_id.empty()) throw invalid_input("TARGET_DIR_OUTSIDE_ROOT");
  }
  // Reason and confidence come afresh from the source, not from the earlier mapping as in
  // carried_mapping.
  m.reason = source.suggested_purpose;
  m.confidence = source.confidence;
  m.user_overridden = user_overridden;
  const MappingEntry* existing = first_mapping(task, source.ref_id);
  if (user_overridden) {
    // Repeated overrides keep the first record: moved by hand from slot A to B and then to C, the
    // item still has A as its original, and a restore leads back to A.
    if (existing && existing->user_overridden) {
      m.original_target_slot_id = existing->original_target_slot_id;
      m.original_status = existing->original_status;
      m.overridden_at = existing->overridden_at;
    } else if (existing) {
      m.original_target_slot_id = existing->target_slot_id;
      m.original_status = existing->status;
      m.overridden_at = utc_timestamp(clock_.now());
    } else {
      // Without an earlier mapping there is no original to record, so restore_ai_mapping will
      // refuse this item.
      m.overridden_at = utc_timestamp(clock_.now());
    }
  }
  replace_mappings_of(out, source.ref_id, std::move(m));
  return out;
}

OrganizeTask TaskPlannerAdapter::restore_ai_mapping(const OrganizeTask& task, const std::string& source_relpath) const {
  OrganizeTask out = task;
  const SourceRef* source = find_source(out, source_relpath);
  if (!source) throw not_found("ITEM_NOT_FOUND");
  const MappingEntry* existing = first_mapping(out, source->ref_id);
  if (!existing) throw not_found("ITEM_NOT_FOUND");
  // Both halves of the original are needed; a mapping never overridden, or one made without an
  // earlier choice, has none.
  if (!existing->original_target_slot_id || !existing->original_status) throw conflict("AI_SUGGESTION_NOT_FOUND");
  // Copied by value, because `existing` points into the list that replace_mappings_of rewrites.
  MappingEntry m = *existing;
  m.target_slot_id = *existing->original_target_slot_id;
  m.status = *existing->original_status;
  m.user_overridden = false;
  m.original_target_slot_id.reset();
  m.original_status.reset();
  m.overridden_at.reset();
  std::string ref_id = source->ref_id;
  replace_mappings_of(out, ref_id, std::move(m));
  return out;
}

}  // namespace quorvane
