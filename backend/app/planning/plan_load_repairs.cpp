/*
 * Repairs the planning state of a session as it is loaded and avoids repeating checks whose inputs
 * have not changed. A stale planner run or an outdated schema ends the repair at once; otherwise
 * the plan's identifiers and the AI baseline are put in order before the inspection context and
 * the plan snapshot are checked. A load that changes nothing yields a note of the folder keys and
 * folder stamps it relied on, and the next load given that note can skip the matching work.
 * Changes stay in memory, and the result tells the caller about them.
 */
#include "backend/app/planning/plan_load_repairs.h"

#include <chrono>
#include <future>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "backend/app/planning/ai_baseline.h"
#include "backend/app/planning/inspection_context.h"
#include "backend/app/planning/plan_forms.h"
#include "backend/app/planning/plan_paths.h"
#include "backend/app/planning/planner_progress.h"
#include "backend/app/planning/planning_fields.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/planning/planning_schema_check.h"
#include "backend/app/planning/snapshot_builder.h"
#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/record_cache.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_scope.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"

namespace quorvane {

using planning_fields::text_of;

namespace {

// Below this many planner items a thread of its own costs more than the
// inspection context it builds.
constexpr std::size_t kInspectionBesideFrom = 256;

// Snapshot parts that make a stored snapshot worth checking.
bool has_plan_parts(const std::optional<PlanSnapshotPayload>& s) {
  // A snapshot holding only a summary, diff lines or highlights does not count.
  return s && (!s->items.empty() || !s->mappings.empty() || !s->target_slots.empty() || !s->groups.empty() ||
               !s->review_items.empty() || !s->invalidated_items.empty());
}

// Puts the invalidated items and diff lines of a stored snapshot into the form of a cycle result,
// so that a rebuild carries them over.
Json cycle_json(const std::vector<PlanSnapshotItem>& invalidated, const std::vector<std::string>& diff) {
  Json items = Json::array();
  for (auto& i : invalidated) items.push_back(i.to_dict());
  return {{"invalidated_items", std::move(items)}, {"diff_summary", diff}};
}

}  // namespace

PlanLoadRepairs::PlanLoadRepairs(app::PlanningHost& host, const Clock& clock, PlannerProgress& progress,
                                 SnapshotBuilder& snapshots, PlanForms& forms, AiBaseline& baseline,
                                 InspectionContext& inspection, PlanningSchemaCheck& schema)
    : host_(host),
      clock_(clock),
      progress_(progress),
      snapshots_(snapshots),
      forms_(forms),
      baseline_(baseline),
      inspection_(inspection),
      schema_(schema) {}

// The first field of the result says whether the session changed. The second is false when one of
// the first two repairs ended the load early, and true once the plan was checked or a note stood
// in for the check. A new note comes along only when nothing changed.
PlanningStatePort::LoadRepairs PlanLoadRepairs::repair_on_load(OrganizerSession& session, const RepairNote* known) {
  const FolderKeyMemo memo;
  if (recover_stale_planner_progress(session)) return {true, false};
  if (schema_.ensure_planning_schema_compatibility(session)) return {true, false};
  bool changed = normalize_pending_plan_identifiers(session);
  // The call stands left of the || so that it runs even after an earlier repair changed something.
  changed = baseline_.normalize_last_ai_pending_plan(session) || changed;
  // Stamped before the folders are read: a change after this shows at the
  // next load as another stamp.
  const std::int64_t checked_at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  const auto stamps = host_.source_folder_stamps(session, false);
  // The stored context is reused only if the repairs above changed nothing and the folders carry
  // the stamps of the note. Without stamps it is always rebuilt.
  const bool inspection_known = !changed && known && stamps && known->inspected_folders == stamps;
  // Without a note the plan is checked whatever the inspection context
  // gives: for a large session the context (folders listed, planner items
  // read) is built beside the check, which neither reads it nor writes what
  // it reads, and set after.
  std::future<Json> inspection;
  if (!inspection_known) {
    inspection_reads_.fetch_add(1);
    // With a note the plan check may be skipped altogether, leaving nothing to run beside, so the
    // context is built on this thread.
    if (known || !session.planner_items.is_array() || session.planner_items.size() < kInspectionBesideFrom) {
      changed = inspection_.sync_inspection_context(session) || changed;
    } else {
      // The task holds a reference to the session. Should the check below throw, the destructor of
      // a future from std::async waits for the task, so the reference stays valid while it runs.
      inspection = std::async(std::launch::async, [this, &session] {
        const FolderKeyMemo keys;
        return inspection_.build_inspection_context(session);
      });
    }
  }
  // The stamps that a note may vouch for, or nullopt, which makes the next load read the folders
  // again.
  const auto inspected = [&]() -> std::optional<std::vector<FolderStamp>> {
    if (inspection_known) return stamps;
    if (!stamps) return std::nullopt;
    const std::int64_t racy = std::chrono::nanoseconds(RecordCache::kRacyWindow).count();
    // A folder modified just before checked_at could change again within the resolution of its
    // modification time and keep the same stamp, so it is not vouched for. A time later than
    // checked_at gives a negative difference and is refused too.
    for (const FolderStamp& stamp : *stamps)
      if (stamp.listed && checked_at - stamp.identity.mtime_ns < racy) return std::nullopt;
    // A stamp that differs now means a folder changed while the context was being built.
    if (host_.source_folder_stamps(session, true) != stamps) return std::nullopt;
    return stamps;
  };
  // The check reads the record and resolves folders, nothing else: on the
  // record it found sound, with every folder resolving as then, it would
  // find the same again.
  if (!changed && known && folder_keys_unchanged(known->folder_keys)) {
    // The old note still holds in full, so no new one is made; otherwise the old keys are paired
    // with new stamps.
    if (inspection_known) return {false, true};
    return {false, true, std::make_shared<const RepairNote>(RepairNote{known->folder_keys, inspected()})};
  }
  // The check keeps the id registry in memory only; a note is made only
  // when it left that as stored too.
  std::optional<IdRegistryState> registry;
  if (!changed) registry = session.id_registry_state;
  // Must exist before the check runs, as its keys are what the note records.
  const FolderKeyLog log;
  changed = ensure_plan_snapshot_consistency(session) || changed;
  // get() waits for the other thread and rethrows what it threw.
  if (inspection.valid()) changed = inspection_.set_inspection_context(session, inspection.get()) || changed;
  // A registry that differs on its own does not report the session as changed, but it withholds
  // the note, so the next load checks the plan again.
  if (changed || session.id_registry_state != registry) return {changed, true};
  return {false, true, std::make_shared<const RepairNote>(RepairNote{log.keys(), inspected()})};
}

// Makes a target end in an item name. For source "docs/report.pdf", target "archive" becomes
// "archive/report.pdf", "archive/summary.pdf" stays because the extension matches, and an empty
// target becomes "report.pdf".
std::string PlanLoadRepairs::normalize_move_target_for_source(const std::string& source, const std::string& target,
                                                              const std::string& disk_name) {
  std::string t = normalize_path(target);
  std::string name = last_path_component(normalize_path(source));
  if (name.empty()) return t;
  if (t.empty()) return name;
  std::string last = last_path_component(t);
  // The item's own name, or a conflict name given to it ("report (2).pdf",
  // from the disk name for an aliased item), or a renamed file of the same kind.
  for (const std::string& own : {name, disk_name}) {
    if (own.empty()) continue;
    const std::string ext = plan_paths::extension(own);
    // An item without an extension is recognised by name only, as an extension match would be
    // meaningless for it.
    if (plan_paths::names_same_item(last, own) || (!ext.empty() && equals_icase(plan_paths::extension(last), ext)))
      return t;
  }
  t = strip_trailing_slashes(t);
  return t.empty() ? name : t + "/" + name;
}

// Ranks targets for one source: naming the item comes first, then length. For "report.pdf",
// "docs/2024/report.pdf" gives (1, 20) and beats "docs/report.pdf" with (1, 15).
std::pair<int, std::size_t> PlanLoadRepairs::move_specificity(const std::string& source, const std::string& target) {
  std::string t = normalize_path(target);
  return {plan_paths::names_same_item(last_path_component(t), last_path_component(normalize_path(source))) ? 1 : 0,
          t.size()};
}

// Rewrites planner ids in moves and unresolved items as source paths and merges what then
// coincides. The payload is touched only when something differs.
bool PlanLoadRepairs::normalize_pending_plan_identifiers(OrganizerSession& session) {
  if (!session.pending_plan || session.pending_plan->is_empty()) return false;
  PendingPlanPayload& payload = *session.pending_plan;
  std::unordered_map<std::string, std::string> source_of;  // planner id or source path -> source path
  const Json& items = session.planner_items;
  if (items.is_array())
    for (auto& item : items) {
      std::string path = text_of(item, "source_relpath");
      if (path.empty()) continue;
      std::string id = text_of(item, "planner_id");
      // emplace keeps the first item for an id or path. Mapping a path to itself lets sources that
      // are already paths pass through the same lookup.
      if (!id.empty()) source_of.emplace(id, path);
      source_of.emplace(path, path);
    }
  auto map_source = [&](const std::string& raw) {
    auto it = source_of.find(raw);
    if (it == source_of.end()) it = source_of.find(record::trim(raw));
    return it != source_of.end() ? it->second : normalize_path(raw);
  };
  bool changed = false;
  std::vector<PlanMove> moves;
  std::unordered_map<std::string, std::size_t> at;
  const SourceOrigins origins = session_source_origins(session);
  for (auto& move : payload.moves) {
    PlanMove m = move;
    m.source = map_source(move.source);
    m.target = normalize_move_target_for_source(m.source, move.target, origins.disk_name_of(m.source));
    if (m.source != move.source || m.target != move.target) changed = true;
    auto seen = at.find(m.source);
    if (seen == at.end()) {
      at.emplace(m.source, moves.size());
      moves.push_back(std::move(m));
      continue;
    }
    changed = true;
    PlanMove& earlier = moves[seen->second];
    // The merged move keeps the place of the earlier one; on a tie the earlier target stays.
    if (move_specificity(m.source, m.target) > move_specificity(earlier.source, earlier.target)) earlier = std::move(m);
  }
  std::vector<std::string> unresolved;
  std::set<std::string> seen_unresolved;
  for (auto& u : payload.unresolved_items) {
    std::string mapped = map_source(u);
    if (mapped != u) changed = true;
    // Blank and repeated items are dropped; the rest keep their order.
    if (mapped.empty()) {
      changed = true;
      continue;
    }
    if (!seen_unresolved.insert(mapped).second) {
      changed = true;
      continue;
    }
    unresolved.push_back(mapped);
  }
  if (!changed) return false;
  payload.moves = std::move(moves);
  payload.unresolved_items = std::move(unresolved);
  // Folders follow from the repaired moves, so one that no move uses any more disappears.
  payload.directories = PlanForms::directories_from_moves(payload.moves);
  if (!record::trim(payload.summary).empty()) session.summary = payload.summary;
  return true;
}

bool PlanLoadRepairs::recover_stale_planner_progress(OrganizerSession& session) {
  if (!progress_.is_stale_run(session)) return false;
  interrupt_planner_run(session);
  return true;
}

void PlanLoadRepairs::interrupt_planner_run(OrganizerSession& session) {
  // An error already recorded is kept, as it may say more than the general interruption text.
  if (!session.last_error || session.last_error->empty()) session.last_error = PLANNING_INTERRUPTED_ERROR;
  Json& flags = session.integrity_flags;
  if (!flags.is_object()) flags = Json::object();
  flags["interrupted_during"] = "planning";
  progress_.fail(session, *session.last_error);
  // A session in another stage keeps it; only its planner run is failed.
  if (session.stage == STAGE_PLANNING) session.stage = STAGE_INTERRUPTED;
  // The session is brought to its final state before the events below are reported with it.
  forms_.sync_session_views(session);
  Json details = {{"interrupted_during", "planning"}};
  host_.log_runtime_event("session.interrupted", session, details);
  host_.write_session_debug_event("session.interrupted", session, details);
  host_.record_event("session.interrupted", session, Json::object());
}

// Rebuilds the snapshot from the pending plan and replaces the stored one only when they differ.
// The summary falls back from the plan to the session, then to the old snapshot, and last to a
// count of moves, provided there is something to count.
bool PlanLoadRepairs::ensure_plan_snapshot_consistency(OrganizerSession& session) {
  PendingPlan plan = forms_.pending_plan_from_session(session);
  std::string summary = record::trim(plan.summary);
  if (summary.empty()) summary = record::trim(session.summary);
  if (summary.empty() && session.plan_snapshot) summary = record::trim(session.plan_snapshot->summary);
  if (summary.empty() && (!plan.moves.empty() || !plan.unresolved_items.empty()))
    summary = PlanForms::local_pending_summary(plan);
  plan.summary = summary;
  if (plan.moves.empty() && plan.unresolved_items.empty() && !has_plan_parts(session.plan_snapshot)) return false;

  std::vector<PlanSnapshotItem> invalidated;
  std::vector<std::string> diff, highlights;
  if (session.plan_snapshot) {
    // The pending plan does not hold these parts; without carrying them over, the rebuild would
    // lose them and differ from the stored snapshot.
    invalidated = session.plan_snapshot->invalidated_items;
    diff = session.plan_snapshot->diff_summary;
    highlights = session.plan_snapshot->change_highlights;
  }
  plan_rebuilds_.fetch_add(1);
  Json rebuilt = snapshots_.plan_snapshot(plan, cycle_json(invalidated, diff), session.scan_lines,
                                          session.planner_items, &session);
  // Set after the build so that the stored highlights replace whatever the builder put there.
  rebuilt["change_highlights"] = highlights;
  auto fresh = PlanSnapshotPayload::from_dict(std::move(rebuilt));
  if (session.plan_snapshot && fresh && *fresh == *session.plan_snapshot) return false;
  session.plan_snapshot = std::move(fresh);
  // Reached only with a new snapshot: a fallback summary alone does not change the session.
  if (!summary.empty()) session.summary = summary;
  return true;
}

}  // namespace quorvane
