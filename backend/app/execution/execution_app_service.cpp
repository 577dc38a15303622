/*
 * Checks a session's plan against the disk, carries it out, undoes it and removes the folders it
 * left empty. The plan is rebuilt from the stored session when it is needed: run_precheck turns it
 * into a summary and moves the session to ready, execute accepts that stage alone and runs the
 * rebuilt plan, and rollback works from the run's journal. Sessions are changed under the session
 * lock, which is let go while files move; activity marks, and for a rollback a folder lock, cover
 * that time. Stages saved before and after the moves show how far an operation got.
 */
#include "backend/app/execution/execution_app_service.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/app/planning/planning_ports.h"
#include "backend/app/planning/precheck_issues.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/targets/target_paths.h"
#include "backend/app/targets/target_resolver.h"
#include "backend/execution/execution_paths.h"
#include "backend/execution/path_safety.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane::app {

namespace fs = std::filesystem;

namespace {

// Both a slot id and a folder name: mappings to this slot go to the review area, and without a
// review root of its own that area is a folder of this name.
constexpr const char* kReview = "Review";
constexpr const char* SESSION_FOLDER_CHANGED = "SESSION_FOLDER_CHANGED";
constexpr const char* TEXT_FOLDER_CHANGED =
    "整理目录在预检后已被移动、替换或变成链接，未执行任何移动；请返回规划后重新预检。";
constexpr const char* TEXT_FOLDER_CHANGED_SINCE_RUN =
    "整理目录在执行后已被移动、替换或变成链接，未回退任何移动；请把它放回原处后再回退。";
constexpr const char* NOTHING_TO_ROLL_BACK = "NOTHING_TO_ROLL_BACK";

// Flattens the slot tree, a parent before its children. emplace keeps the first slot when an id
// occurs twice.
void collect_slots(const std::vector<TargetSlot>& slots, std::map<std::string, TargetSlot>& out) {
  for (const auto& slot : slots) {
    out.emplace(slot.slot_id, slot);
    collect_slots(slot.children, out);
  }
}

// Maps a source's normalised relative path to its planner id. Entries that are no objects or have
// no path are left out, and the first entry wins for a repeated path. An id may be empty, which
// build_mapped_execution_plan checks for.
std::map<std::string, std::string> planner_ids_by_source(const OrganizerSession& session) {
  std::map<std::string, std::string> out;
  if (!session.planner_items.is_array()) return out;
  for (const Json& item : session.planner_items) {
    if (!item.is_object()) continue;
    const std::string path = normalize_path(item.value("source_relpath", std::string()));
    const std::string id = item.value("planner_id", std::string());
    if (!path.empty()) out.emplace(path, id);
  }
  return out;
}

Json review_kind(Json out, const std::string& slot_id) {
  const bool review = trim(slot_id) == kReview;
  out["target_kind"] = review ? "review" : "directory";
  out["is_review"] = review;
  return out;
}

// Clears a locked-stage mark and a folder lock however the operation ends.
class HeldMarks {
 public:
  HeldMarks(ActivityMarkers& markers, SessionStore& store) : markers_(markers), store_(store) {}
  // Runs on the normal way out and when an exception passes. Without a call of hold_folder,
  // lock_folder_ is empty and no folder lock is released.
  ~HeldMarks() {
    for (const auto& [id, stage] : marks_) markers_.mark_locked_stage_inactive(id, stage);
    if (!lock_folder_.empty()) {
      try {
        store_.release_directory_lock(lock_folder_, lock_owner_);
      } catch (...) {
        // The lock stays; the store reclaims it once its owner is finished.
      }
    }
  }
  void mark(const std::string& id, const std::string& stage) {
    markers_.mark_locked_stage_active(id, stage);
    marks_.emplace_back(id, stage);
  }
  // To be called only after acquire_directory_lock has succeeded: the destructor releases whatever
  // is named here, and naming a folder held by another owner would try to give up that lock.
  void hold_folder(const std::string& folder, const std::string& owner) {
    lock_folder_ = folder;
    lock_owner_ = owner;
  }

 private:
  ActivityMarkers& markers_;
  SessionStore& store_;
  std::vector<std::pair<std::string, std::string>> marks_;
  std::string lock_folder_, lock_owner_;
};

Json snapshot_result(Json snapshot) { return Json{{"session_snapshot", std::move(snapshot)}}; }

}  // namespace

// Copies the struct of pointers; what they point at belongs to the caller and has to outlive this
// service.
ExecutionAppService::ExecutionAppService(ExecutionDeps deps) : d_(deps) {}

// lstatus describes the entry itself and not what a link leads to. Path, device and inode together
// identify the folder, so another one put at the same path can be told apart.
Json ExecutionAppService::folder_identity(const fs::path& base) const {
  const FileStatus st = d_.fs->lstatus(base);
  return Json{{"path", path_key(base)}, {"device", st.device}, {"inode", st.inode}};
}

// Compares the folder on disk with the base_folder entry the precheck stored. With the first
// folder moved aside and another put at its path, the path matches but the inode differs, and the
// answer is true. Without a stored summary there is nothing to compare, and just the first test
// counts: present, a directory, no link.
bool ExecutionAppService::folder_changed_since_precheck(const OrganizerSession& session) const {
  FileSystem& fs = *d_.fs;
  const FileStatus now = fs.lstatus(session.target_dir);
  if (!now.exists || now.is_symlink || !now.is_directory) return true;
  if (!session.precheck_summary.is_object()) return false;
  const Json& summary = session.precheck_summary;
  auto it = summary.find("base_folder");
  if (it == summary.end() || !it->is_object()) return false;  // checked before folders were recorded
  // The path is resolved again because the precheck recorded the resolved one. A missing field
  // falls back to an empty path or 0, which reads as a change unless the disk has that very value.
  return path_key(fs.resolve(session.target_dir)) != it->value("path", std::string()) ||
         now.device != it->value("device", std::uint64_t{0}) || now.inode != it->value("inode", std::uint64_t{0});
}

// The reason is saved in last_error before the throw, so the session still shows it after the
// request has failed. The stage is left as it is, and no file has been moved yet when the two
// callers get here.
void ExecutionAppService::refuse_if_folder_changed(const SessionLock& lock, OrganizerSession& session,
                                                   const char* event, const char* text) {
  if (!folder_changed_since_precheck(session)) return;
  session.last_error = text;
  d_.planning->sync_session_views(session);
  d_.host->save(lock, session);
  d_.host->log_runtime_event(event, session, Json{{"reason", "session_folder_changed"}}, true);
  throw conflict(SESSION_FOLDER_CHANGED);
}

// The qualified name calls the free function; unqualified, the call would find this member and
// recurse without end.
std::string ExecutionAppService::display_path(const fs::path& path, const fs::path& base) const {
  return quorvane::display_path(path, base);
}

// Puts the number before the last extension: "a.txt" with 2 becomes "a (2).txt", and "x.tar.gz"
// becomes "x.tar (2).gz". A name without a dot, or whose last dot is its first character, gets the
// number at the end, as in ".profile (2)".
fs::path ExecutionAppService::sequenced_target_path(const fs::path& path, int n) {
  const std::string name = path.filename().string();
  const std::string suffix = " (" + std::to_string(n) + ")";
  const std::size_t dot = name.rfind('.');
  std::string numbered =
      dot == std::string::npos || dot == 0 ? name + suffix : name.substr(0, dot) + suffix + name.substr(dot);
  return path.parent_path() / numbered;
}

// Turns the session's mappings into concrete folder creations and moves. Each mapping is followed
// from its source and slot to a name, a destination and a source path; one that cannot be
// completed is skipped without an error, and run_precheck looks for missing slots by itself. The
// steps are only described here, not carried out, so the precheck and the run can both call it.
MappedExecutionPlan ExecutionAppService::build_mapped_execution_plan(OrganizerSession& session,
                                                                     const FinalPlan& final_plan,
                                                                     const OrganizeTask& task,
                                                                     const IdRegistry& registry) const {
  FileSystem& fs = *d_.fs;
  MappedExecutionPlan mapped;
  const fs::path base = fs.resolve(session.target_dir);
  mapped.base_dir = base;
  const std::string new_root = target_paths::normalize_placement_root(session.placement.new_directory_root);
  const std::string review_root = target_paths::normalize_placement_root(session.placement.review_root);
  const bool incremental = normalize_organize_mode(session.organize_mode) == "incremental";

  std::map<std::string, std::string> plan_names;
  for (const PlanMove& move : final_plan.moves) {
    const std::string source = normalize_path(move.source);
    // Keeps just the last component of each planned target, keyed by the normalised source; the
    // folder comes from the slot. A later move of the same source replaces an earlier one.
    if (!source.empty() && !trim(move.target).empty()) plan_names[source] = path_name(normalize_path(move.target));
  }
  std::map<std::string, const SourceRef*> sources;
  for (const auto& source : task.sources) sources.emplace(source.ref_id, &source);
  std::map<std::string, TargetSlot> slots;
  collect_slots(task.targets, slots);
  const std::map<std::string, std::string> planner_ids = planner_ids_by_source(session);

  // No link below the folders the user chose is followed: a folder of the
  // plan that is one now (made by another program since) is met as a link
  // by the steps, which refuse it.
  EntryResolver resolve(fs);
  resolve.keep_links_below(base);
  std::set<std::string> chosen;
  for (const std::string& root : {new_root, review_root})
    if (!root.empty()) chosen.insert(root);
  for (const auto& source : task.sources)
    if (!trim(source.origin).empty()) chosen.insert(source.origin);
  for (const std::string& folder : chosen) {
    resolve.keep_links_below(folder);
    mapped.chosen_folders.emplace_back(folder);
  }
  std::set<std::string> mkdir_keys;
  auto add_mkdir = [&](const fs::path& dir, const std::string& slot_id, const std::string& name) {
    // A folder is queued at most once, and only when nothing has its path. lstatus also sees a
    // link there, even a dangling one, so no creation is planned over it.
    if (fs.lstatus(dir).exists || !mkdir_keys.insert(path_key(dir)).second) return;
    MappedExecutionAction step;
    step.type = ACTION_MKDIR;
    step.target_path = dir;
    step.raw = std::string(ACTION_MKDIR) + " \"" + display_path(dir, base) + "\"";
    step.target_slot_id = slot_id;
    step.display_name = name;
    step.status = "planned";
    mapped.mkdir_actions.push_back(std::move(step));
  };

  for (const MappingEntry& mapping : task.mappings) {
    const std::string slot_id = trim(mapping.target_slot_id);
    if (slot_id.empty()) continue;
    // An incremental run leaves doubtful items where they are: neither review nor unresolved
    // mappings produce a move.
    if (incremental && (slot_id == kReview || mapping.status == "unresolved")) continue;
    auto found = sources.find(mapping.source_ref_id);
    if (found == sources.end()) continue;
    const SourceRef& source = *found->second;
    const std::string relpath = normalize_path(source.relpath);
    // The plan names a whole folder or file of a collection by its alias
    // ("photos_2"); a move keeps the item's disk name unless the plan gave it
    // a name of its own (a numbered one the user took from the precheck).
    const std::string disk_name = path_name(normalize_path(source.path_in_origin()));
    auto named = plan_names.find(relpath);
    std::string file_name = disk_name;
    // The plan's name counts only when it differs, ignoring ASCII case, from the source's own
    // alias. For source "photos_2" with disk name "photos", a plan saying "photos_2" keeps
    // "photos", while one saying "photos (2)" renames to that. Without a disk name the plan's name
    // is used in either case.
    if (named != plan_names.end() &&
        (disk_name.empty() || to_lower_ascii(named->second) != to_lower_ascii(path_name(relpath))))
      file_name = named->second;
    if (file_name.empty() || file_name == "." || file_name == "..") continue;
    const std::string display = trim(source.display_name).empty() ? file_name : source.display_name;

    fs::path destination;
    if (slot_id == kReview) {
      // A review root set for the session is used as it is; otherwise Review is placed below the
      // new-folder root, or below base when that is empty too.
      fs::path root = !review_root.empty() ? fs::path(review_root)
                                           : fs::path(new_root.empty() ? base.string() : new_root) / kReview;
      root = resolve(root);
      add_mkdir(root, kReview, "待确认区");
      destination = resolve(root / file_name);
    } else {
      auto slot = slots.find(slot_id);
      if (slot == slots.end()) continue;  // the precheck reports the missing slot
      try {
        destination = registry.resolve_target(slot_id, file_name);
      } catch (const ServiceError& e) {
        // Only a failed lookup may fall back to the slot's stored path. Other errors mean the
        // registry rejected the name, and joining it by hand would bypass that rejection.
        if (e.kind() != ErrorKind::LookupFailure) continue;  // a name that is not one plain component
        destination = fs::path(slot->second.real_path) / file_name;
      }
      destination = resolve(destination);
      // The folder to create is derived from the resolved destination, so that creation and move
      // agree on one path.
      add_mkdir(resolve(destination.parent_path()), slot_id, slot->second.display_name);
    }

    fs::path source_path;
    try {
      source_path = registry.resolve_source(source.ref_id);
    } catch (const ServiceError& e) {
      if (e.kind() != ErrorKind::LookupFailure) continue;  // it would leave its origin
      source_path = source.absolute_path();
    }
    MappedExecutionAction step;
    step.type = ACTION_MOVE;
    step.source_path = source_path;
    step.target_path = destination;
    step.raw = std::string(ACTION_MOVE) + " \"" + relpath + "\" \"" + display_path(destination, base) + "\"";
    auto planner = planner_ids.find(relpath);
    step.item_id = planner != planner_ids.end() && !planner->second.empty() ? planner->second : source.ref_id;
    step.source_ref_id = source.ref_id;
    step.target_slot_id = slot_id;
    step.display_name = display;
    step.status = mapping.status;
    step.decision_basis = mapping.user_overridden ? "user" : "ai";
    mapped.move_actions.push_back(std::move(step));
  }
  // A parent's path is a prefix of its child's and so sorts first, for instance /d/a before
  // /d/a/b; creation in this order finds the parent in place.
  std::stable_sort(mapped.mkdir_actions.begin(), mapped.mkdir_actions.end(),
                   [](const auto& a, const auto& b) { return slash_path(a.target_path) < slash_path(b.target_path); });
  sort_into_execution_order(mapped.move_actions, &MappedExecutionAction::source_path);
  return mapped;
}

// Finds targets that several moves share or that already exist, and proposes free names. For two
// moves to "a.txt" with nothing there, the first keeps it and the second gets "a (2).txt". If
// "a.txt" exists, they get "a (2).txt" and "a (3).txt". The result is advice for the summary; the
// mapped plan is not changed.
Json ExecutionAppService::target_conflict_suggestions(const MappedExecutionPlan& mapped) const {
  FileSystem& fs = *d_.fs;
  const fs::path& base = mapped.base_dir;
  std::vector<std::string> order;
  std::map<std::string, std::vector<const MappedExecutionAction*>> groups;
  for (const auto& step : mapped.move_actions) {
    const std::string key = path_key(step.target_path);
    // An item that stays where it is would collide only with itself.
    if (step.source_path && path_key(*step.source_path) == key) continue;
    if (!groups.count(key)) order.push_back(key);
    groups[key].push_back(&step);
  }
  std::set<std::string> taken;
  struct Conflict {
    std::string type;
    std::vector<const MappedExecutionAction*> steps;
  };
  std::vector<Conflict> conflicts;
  for (const std::string& key : order) {
    const auto& steps = groups[key];
    // A target wanted by a single move is reserved before any name is proposed, so no suggestion
    // lands on it. Shared targets are not reserved here, otherwise the first of the group could
    // not keep its name.
    if (steps.size() == 1) taken.insert(key);
    bool exists = false;
    for (const auto* step : steps) exists = exists || fs.lstatus(step->target_path).exists;
    // A target on disk outranks a clash between moves: a shared name that also exists is reported
    // as target_exists.
    if (steps.size() >= 2)
      conflicts.push_back({exists ? "target_exists" : "target_name_conflict", steps});
    else if (exists)
      conflicts.push_back({"target_exists", steps});
  }
  if (conflicts.empty()) return Json::array();
  std::stable_sort(conflicts.begin(), conflicts.end(), [&base](const Conflict& a, const Conflict& b) {
    return to_lower_ascii(quorvane::display_path(a.steps.front()->target_path, base)) <
           to_lower_ascii(quorvane::display_path(b.steps.front()->target_path, base));
  });
  Json out = Json::array();
  for (const Conflict& conflict : conflicts) {
    const fs::path& shared = conflict.steps.front()->target_path;
    int counter = 2;
    Json items = Json::array();
    for (std::size_t i = 0; i < conflict.steps.size(); ++i) {
      const MappedExecutionAction& step = *conflict.steps[i];
      fs::path suggested = step.target_path;
      const std::string key = path_key(step.target_path);
      // Only the first of a group may keep the name, and only while it is free on disk and not
      // given out by an earlier suggestion.
      const bool keep = i == 0 && !taken.count(key) && !fs.lstatus(step.target_path).exists;
      if (keep) {
        taken.insert(key);
      } else {
        // No upper bound is needed: the names taken and the entries on disk are finite, so a free
        // number turns up. counter then goes on after it, which spares the next item of the group
        // the numbers already tried.
        for (int n = std::max(counter, 2);; ++n) {
          fs::path candidate = sequenced_target_path(shared, n);
          const std::string candidate_key = path_key(candidate);
          if (!taken.count(candidate_key) && !fs.lstatus(candidate).exists) {
            suggested = candidate;
            taken.insert(candidate_key);
            counter = n + 1;
            break;
          }
        }
      }
      std::string name = trim(step.display_name);
      if (name.empty()) name = step.item_id;
      if (name.empty() && step.source_path) name = display_path(*step.source_path, base);
      items.push_back(review_kind({{"item_id", step.item_id},
                                   {"display_name", name},
                                   {"source", step.source_path ? display_path(*step.source_path, base) : ""},
                                   {"current_target", display_path(step.target_path, base)},
                                   {"suggested_target", display_path(suggested, base)},
                                   {"target_slot_id", step.target_slot_id}},
                                  step.target_slot_id));
    }
    out.push_back({{"type", conflict.type}, {"target", display_path(shared, base)}, {"items", items}});
  }
  return out;
}

// Derives everything from the session as it stands, so that precheck and run start from the same
// computation. A session without id state gets an empty registry. The session is taken by
// non-const reference, so execute gives it a copy when it runs beside a save.
ExecutionAppService::RebuiltPlan ExecutionAppService::rebuild_plan(OrganizerSession& session) const {
  RebuiltPlan r;
  r.final_plan = d_.planning->final_plan_from_session(session);
  r.task = d_.host->build_organize_task(session, nullptr);
  const IdRegistry registry = session.id_registry_state ? IdRegistry(*session.id_registry_state) : IdRegistry();
  r.mapped = build_mapped_execution_plan(session, r.final_plan, r.task, registry);
  r.plan = d_.precheck->build_execution_plan_from_mapped(r.mapped);
  return r;
}

// Null when no target folders were chosen; otherwise the snapshot that execute hands to the engine
// along with the plan, taken under the session lock. A blank profile id is left out.
Json ExecutionAppService::rule_snapshot_for_session(const OrganizerSession& session) const {
  if (session.selected_target_directory_details.empty()) return Json(nullptr);
  RuleSnapshot snapshot;
  const std::string profile = trim(session.target_profile_id);
  if (!profile.empty()) snapshot.profile_id = profile;
  snapshot.unattended = session.unattended;
  Json directories = Json::array();
  for (const auto& detail : session.selected_target_directory_details) directories.push_back(detail.to_dict());
  snapshot.directories = directories;
  return snapshot.to_dict();
}

// Takes the planning gate before the session lock and holds both until the verdict is saved, so no
// planning step that takes the gate changes the plan in between. A blocked plan is not an
// exception: the summary carries the reasons and the session goes to planning.
Json ExecutionAppService::run_precheck(const std::string& session_id) {
  ExecutionHost& host = *d_.host;
  Json summary;
  Json snapshot;
  {
    const SessionLock gate = d_.gates->hold(session_id);
    const SessionLock lock = host.lock_session(session_id);
    OrganizerSession session = host.load(lock);
    ensure_stage_in(session.stage, PLANNING_MUTABLE_STAGES);
    host.log_runtime_event("precheck.started", session, Json::object());
    host.write_session_debug_event("precheck.started", session, Json::object());

    RebuiltPlan r = rebuild_plan(session);
    const fs::path& base = r.mapped.base_dir;
    std::map<std::string, const SourceRef*> sources;
    for (const auto& source : r.task.sources) sources.emplace(source.ref_id, &source);
    std::map<std::string, TargetSlot> slots;
    collect_slots(r.task.targets, slots);
    auto item_name = [&sources](const std::string& ref_id) {
      auto it = sources.find(ref_id);
      if (it == sources.end()) return ref_id;
      if (!trim(it->second->display_name).empty()) return it->second->display_name;
      return it->second->relpath.empty() ? ref_id : it->second->relpath;
    };

    std::vector<std::string> missing;
    for (const auto& mapping : r.task.mappings) {
      const std::string slot = trim(mapping.target_slot_id);
      // These mappings produced no move in the mapped plan, so without this check they would drop
      // out silently. An empty slot means unassigned, and review needs no slot entry.
      if (slot.empty() || slot == kReview || slots.count(slot)) continue;
      missing.push_back(std::string("整理方案引用了不存在的目标目录：") + item_name(mapping.source_ref_id));
    }
    // The session folder was resolved when the session was made: a link
    // there now stands for another folder than the one the user chose.
    std::vector<std::string> folder_errors;
    if (d_.fs->lstatus(session.target_dir).is_symlink)
      folder_errors.push_back("整理目录已被替换为链接，不能在其中整理：" + session.target_dir);
    std::vector<std::string> scope;
    if (normalize_organize_mode(session.organize_mode) == "incremental") {
      const IdRegistry registry = session.id_registry_state ? IdRegistry(*session.id_registry_state) : IdRegistry();
      for (const auto& mapping : r.task.mappings) {
        const std::string slot_id = trim(mapping.target_slot_id);
        if (slot_id.empty() || slot_id == kReview) continue;
        auto source = sources.find(mapping.source_ref_id);
        auto slot = slots.find(slot_id);
        if (source == sources.end() || slot == slots.end()) continue;
        fs::path destination;
        try {
          destination = registry.resolve_target(slot_id, path_name(normalize_path(source->second->path_in_origin())));
        } catch (const ServiceError&) {
          destination = fs::path(slot->second.real_path) / path_name(normalize_path(source->second->path_in_origin()));
        }
        const fs::path parent = resolve_entry(*d_.fs, destination.parent_path());
        const std::string target_dir = is_strictly_below(base, parent) || path_key(parent) == path_key(base)
                                           ? display_path(parent, base)
                                           : slot->second.real_path;
        // Against the folders the session chose: without them every target
        // would count as outside and no incremental plan could run.
        if (!d_.resolver->validate_incremental_target_dir(session, target_dir, &session.incremental_selection)) {
          std::string name =
              trim(source->second->display_name).empty() ? source->second->ref_id : source->second->display_name;
          scope.push_back(std::string("“归入已有目录”任务的目标超出允许范围：") + name + " -> " +
                          (target_dir.empty() ? std::string("(root)") : target_dir));
        }
      }
    }

    PrecheckResult result = d_.precheck->validate_execution_preconditions(r.plan);
    std::vector<std::string> order = d_.precheck->order_conflicts(r.plan);
    std::vector<std::string> risky;
    for (const auto& step : r.mapped.move_actions) {
      if (!step.source_path) continue;
      const std::string source_text = display_path(*step.source_path, base);
      // A value here marks a high-impact move. It ends up among the warnings, so it informs the
      // user and does not stop the run; a code without a text is shown as it is.
      auto code = risky_move_reason(source_text, display_path(step.target_path, base));
      if (!code) continue;
      const auto& texts = risky_move_reason_copy();
      auto text = texts.find(*code);
      const std::string source_named = text_path(*step.source_path, base);
      std::string name = trim(step.display_name);
      if (name.empty()) name = step.item_id;
      if (name.empty()) name = source_named;
      risky.push_back("高影响移动：" + name + "（" + (text != texts.end() ? text->second : *code) + "，来源：" +
                      source_named + "）");
    }
    std::vector<std::string> blocking = result.blocking_errors;
    bool can_execute = result.can_execute;
    // The precheck's own verdict can only get worse here: one entry in any of the four lists makes
    // the plan impossible to execute, whatever result.can_execute said.
    for (auto* extra : {&missing, &scope, &order, &folder_errors}) {
      if (extra->empty()) continue;
      blocking.insert(blocking.end(), extra->begin(), extra->end());
      can_execute = false;
    }
    std::vector<std::string> warnings = result.warnings;
    warnings.insert(warnings.end(), risky.begin(), risky.end());

    Json skips = Json::array();
    std::vector<SkipLine> skip_lines;
    for (const auto& skip : result.item_skips) {
      skips.push_back(skip.to_dict());
      skip_lines.push_back({"将跳过（留在原地）：" + skip.message, skip.item_id.value_or("")});
    }
    Json mkdirs = Json::array();
    for (const auto& step : r.mapped.mkdir_actions) mkdirs.push_back(display_path(step.target_path, base));
    Json moves = Json::array();
    for (const auto& step : r.mapped.move_actions) {
      moves.push_back(review_kind({{"item_id", step.item_id},
                                   {"source", step.source_path ? display_path(*step.source_path, base) : ""},
                                   {"target", display_path(step.target_path, base)},
                                   {"target_slot_id", step.target_slot_id}},
                                  step.target_slot_id));
    }
    summary = Json::object();
    summary["can_execute"] = can_execute;
    summary["blocking_errors"] = blocking;
    summary["warnings"] = warnings;
    summary["item_skips"] = skips;
    summary["mkdir_preview"] = mkdirs;
    summary["move_preview"] = moves;
    summary["target_conflict_suggestions"] = target_conflict_suggestions(r.mapped);
    summary["issues"] =
        precheck_issues(blocking, warnings, skip_lines, r.final_plan.moves, planner_ids_by_source(session));
    // Recorded for folder_changed_since_precheck, which compares it when a run or a rollback
    // starts.
    summary["base_folder"] = folder_identity(base);
    session.precheck_summary = summary;
    session.stage = can_execute ? STAGE_READY_TO_EXECUTE : STAGE_PLANNING;
    d_.planning->sync_session_views(session);
    host.save_stage_change(lock, session);
    host.log_runtime_event("precheck.completed", session,
                           Json{{"can_execute", can_execute},
                                {"blocking_error_count", blocking.size()},
                                {"warning_count", warnings.size()},
                                {"item_skip_count", skips.size()}});
    host.write_session_debug_event("precheck.completed", session, summary);
    snapshot = host.snapshot(session);
    host.record_event("precheck.ready", session, Json::object(), &snapshot);
  }
  return snapshot_result(std::move(snapshot));
}

Json ExecutionAppService::return_to_planning(const std::string& session_id) {
  ExecutionHost& host = *d_.host;
  const SessionLock lock = host.lock_session(session_id);
  OrganizerSession session = host.load(lock);
  ensure_stage(session.stage, STAGE_READY_TO_EXECUTE);
  const PendingPlan pending = d_.planning->pending_plan_from_session(session);
  // Dropping the summary also drops the recorded folder identity; the next precheck records it
  // afresh.
  session.precheck_summary = Json(nullptr);
  session.stage = planning_stage_for(pending);
  d_.planning->sync_session_views(session);
  host.save(lock, session);
  Json snapshot = host.snapshot(session);
  host.record_event("plan.updated", session, Json::object(), &snapshot);
  return snapshot_result(std::move(snapshot));
}

// Takes the session lock itself, so it is called only after the block that held it has closed, as
// execute and rollback do. It reloads the session and overwrites the stage saved at the start,
// otherwise the session would stay in executing or rolling back.
void ExecutionAppService::mark_interrupted(const std::string& session_id, const std::string& event,
                                           const std::string& error) {
  ExecutionHost& host = *d_.host;
  const SessionLock lock = host.lock_session(session_id);
  OrganizerSession session = host.load(lock);
  session.stage = STAGE_INTERRUPTED;
  session.last_error = error;
  d_.planning->sync_session_views(session);
  host.save(lock, session);
  host.log_runtime_event(event, session, Json{{"error", error}}, true);
  host.write_session_debug_event(event, session, Json{{"error", error}, {"level", "ERROR"}});
  host.record_event("session.interrupted", session, Json::object());
}

// The stored session without the load repairs: a rollback reads it so, and
// the end of a run reads back what its start saved, repaired then (only the
// run itself may change it meanwhile).
OrganizerSession ExecutionAppService::stored_as_saved(const std::string& session_id, const SessionLock& lock) const {
  std::optional<OrganizerSession> stored = d_.store->load(session_id);
  return stored ? std::move(*stored) : d_.host->load(lock);
}

// Three phases: under the session lock the stage is saved as executing, then the engine moves
// files without that lock, then the lock is taken again to record the report. The per-session
// guard spans all three. An exception from the engine leaves the session interrupted and is
// rethrown.
Json ExecutionAppService::execute(const std::string& session_id, bool confirm) {
  if (!confirm) throw invalid_input("CONFIRMATION_REQUIRED");
  // Tries once and does not wait: a second request for the same session is refused at once instead
  // of queueing behind a run that may take long.
  std::unique_lock<std::mutex> guard(d_.guards->guard(session_id), std::try_to_lock);
  if (!guard.owns_lock()) throw conflict(SESSION_LOCKED);
  ExecutionHost& host = *d_.host;
  // Declared after the guard and so destroyed before it: the mark is cleared while a second
  // execution is still shut out.
  HeldMarks marks(*d_.markers, *d_.store);

  RebuiltPlan r;
  Json rules;
  ExecutionRunOptions run;
  {
    const SessionLock lock = host.lock_session(session_id);
    OrganizerSession session = host.load(lock);
    ensure_stage(session.stage, STAGE_READY_TO_EXECUTE);
    // Comes before the mark, the stage and the journal id are set, so a refusal leaves the session
    // in its ready stage.
    refuse_if_folder_changed(lock, session, "execution.refused", TEXT_FOLDER_CHANGED);
    marks.mark(session_id, STAGE_EXECUTING);
    session.stage = STAGE_EXECUTING;
    // The run's journal is named before it exists: after a crash the
    // recovery finds it (the run began) or not (nothing was moved, the
    // session is ready to execute again).
    run.execution_id = d_.engine->next_execution_id();
    session.last_journal_id = run.execution_id;
    d_.planning->sync_session_views(session);
    // The plan is rebuilt from a copy while the stage is saved: a large
    // session's save and rebuild each take a few tenths of a second, and
    // the moves wait for both.
    std::future<RebuiltPlan> rebuilt =
        std::async(std::launch::async, [this, copy = session]() mutable { return rebuild_plan(copy); });
    host.save_stage_change(lock, session);
    host.log_runtime_event("execution.started", session, Json::object());
    host.write_session_debug_event("execution.started", session, Json::object());
    host.record_event_after_save("execution.started", session, Json::object());
    r = rebuilt.get();
    rules = rule_snapshot_for_session(session);
  }

  ExecutionReport report;
  try {
    // Runs without the session lock, so the session can be read while files move; the mark and the
    // saved stage show that it is busy.
    report = d_.engine->execute_plan(r.plan, rules, run);
  } catch (const std::exception& e) {
    mark_interrupted(session_id, "execution.failed", e.what());
    throw;
  }

  // The journal this run wrote, not the index entry of the folder's path:
  // that path may lead elsewhere by now (a folder swapped during the run).
  const std::optional<std::string> latest =
      report.execution_id.empty() ? std::nullopt : std::optional<std::string>(report.execution_id);
  const SessionLock lock = host.lock_session(session_id);
  OrganizerSession session = stored_as_saved(session_id, lock);
  // An empty execution id means there is no journal to show or roll back, so the run counts as
  // interrupted although the engine returned normally.
  if (!latest) {
    session.stage = STAGE_INTERRUPTED;
    session.last_error = "missing_execution_journal";
    d_.planning->sync_session_views(session);
    host.save(lock, session);
    host.log_runtime_event("execution.failed", session, Json{{"reason", "missing_execution_journal"}}, true);
    host.write_session_debug_event("execution.failed", session, Json{{"reason", "missing_execution_journal"}});
    Json snapshot = host.snapshot(session);
    host.record_event("session.interrupted", session, Json::object(), &snapshot);
    return snapshot_result(std::move(snapshot));
  }
  Json execution_report = Json::object();
  execution_report["execution_id"] = *latest;
  execution_report["journal_id"] = *latest;
  execution_report["success_count"] = report.success_count;
  execution_report["failure_count"] = report.failure_count;
  // Reported, but not part of the verdict below: with no failures and no skips caused by order or
  // links, a run that skipped one item for another reason is still "success".
  execution_report["skipped_count"] = report.skipped_count;
  // Moves the plan's own order defeated, or a link on their way refused,
  // are no success either.
  execution_report["status"] =
      report.failure_count == 0 && report.order_skipped_count == 0 && report.link_skipped_count == 0
          ? "success"
          : "partial_failure";
  session.last_journal_id = *latest;
  // Counted now, so the page can offer the cleanup of what this run emptied;
  // from the items the run saved, not the journal read back.
  const std::size_t candidates = cleanup_candidates(session, report.items).size();
  execution_report["has_cleanup_candidates"] = candidates > 0;
  execution_report["cleanup_candidate_count"] = candidates;
  session.execution_report = execution_report;
  session.stage = STAGE_COMPLETED;
  d_.planning->sync_session_views(session);
  host.save_stage_change(lock, session);
  // Released only after the completed stage is saved, under the session's own id as owner. This
  // method takes no folder lock itself.
  d_.store->release_directory_lock(session.target_dir, session.session_id);
  host.log_runtime_event(
      "execution.completed", session,
      Json{
          {"execution_id", *latest}, {"success_count", report.success_count}, {"failure_count", report.failure_count}});
  host.write_session_debug_event("execution.completed", session, execution_report);
  Json snapshot = host.snapshot_after_stage_change(lock, session);
  host.record_event("execution.completed", session, Json::object(), &snapshot);
  return snapshot_result(std::move(snapshot));
}

// Builds and checks a rollback plan without running it, for the answer to an unconfirmed rollback.
// In a rollback action, source is where the item lies now and target is where it goes back to;
// current_path and original_path repeat the two under plainer names.
Json ExecutionAppService::rollback_preview(const ExecutionJournal& journal) const {
  const RollbackPlan plan = d_.rollback->build_rollback_plan(journal);
  const RollbackPrecheckResult check = d_.rollback->validate_rollback_preconditions(plan);
  Json skips = Json::array();
  for (const auto& skip : check.item_skips) skips.push_back(skip.to_dict());
  Json actions = Json::array();
  for (const RollbackAction& action : plan.actions) {
    std::string name = trim(action.display_name);
    if (name.empty()) name = action.item_id;
    if (name.empty()) name = path_name(normalize_path(action.source.string()));
    if (name.empty()) name = action.type;
    const bool review = trim(action.target_slot_id) == kReview;
    actions.push_back({{"type", action.type},
                       {"display_name", name},
                       {"source", slash_path(action.source)},
                       {"target", slash_path(action.target)},
                       {"target_slot_id", action.target_slot_id},
                       {"target_kind", review ? "review" : "directory"},
                       {"is_review", review},
                       {"restore_kind", review ? "from_review" : "from_directory"},
                       {"current_path", slash_path(action.source)},
                       {"original_path", slash_path(action.target)}});
  }
  return Json{{"can_execute", check.can_execute},
              {"blocking_errors", check.blocking_errors},
              {"item_skips", skips},
              {"actions", actions}};
}

// Gives a run without a session record the shape of a session snapshot, with the execution id in
// place of the session id. A report is passed once a rollback has run; it is then included and the
// result is flagged stale.
Json ExecutionAppService::journal_only_snapshot(const ExecutionJournal& journal, const std::string& stage,
                                                const Json* report) const {
  Json out = {
      {"session_id", journal.execution_id},
      {"target_dir", journal.target_dir},
      {"stage", stage},
      {"execution_report",
       {{"execution_id", journal.execution_id}, {"journal_id", journal.execution_id}, {"status", journal.status}}}};
  if (report) out["rollback_report"] = *report;
  out["integrity_flags"] = report ? Json{{"is_stale", true}} : Json::object();
  return out;
}

namespace {

// Stricter than the status of a run: a single skipped item already makes it partial_failure,
// because that item was not put back.
Json rollback_report_json(const std::string& journal_id, const RollbackReport& report) {
  Json out = Json::object();
  out["journal_id"] = journal_id;
  out["restored_from_execution_id"] = journal_id;
  out["success_count"] = report.success_count;
  out["failure_count"] = report.failure_count;
  out["skipped_count"] = report.skipped_count;
  out["status"] = report.failure_count == 0 && report.skipped_count == 0 ? "success" : "partial_failure";
  return out;
}

// A partly failed rollback may be tried again; a finished one, "rolled_back", is not in the list.
bool journal_can_roll_back(const ExecutionJournal& journal) {
  return journal.status == "completed" || journal.status == "partial_failure" ||
         journal.status == "rollback_partial_failure";
}

}  // namespace

// Rolls back a run that has no session record; rollback comes here when the id it was given names
// a journal instead. The folder lock is held under the execution id, and no session is saved: the
// outcome goes back in the returned snapshot.
Json ExecutionAppService::rollback_execution_journal(const ExecutionJournal& journal) {
  if (!journal_can_roll_back(journal)) throw conflict(SESSION_STAGE_CONFLICT);
  // The journal records no identity of its folder: a folder that is a link
  // now, or no folder, is not the one the run worked in.
  if (const FileStatus folder = d_.fs->lstatus(journal.target_dir); !folder.is_directory || folder.is_symlink)
    throw conflict(SESSION_FOLDER_CHANGED);
  HeldMarks marks(*d_.markers, *d_.store);
  if (!d_.store->acquire_directory_lock(journal.target_dir, journal.execution_id).acquired)
    throw conflict(SESSION_LOCKED);
  marks.hold_folder(journal.target_dir, journal.execution_id);
  marks.mark(journal.execution_id, STAGE_ROLLING_BACK);
  // Read again under the folder lock: another rollback may have finished
  // between the first read and the lock.
  std::optional<ExecutionJournal> fresh = d_.journals->load_execution_journal(journal.execution_id);
  if (!fresh || !journal_can_roll_back(*fresh)) throw conflict(SESSION_STAGE_CONFLICT);
  const RollbackReport report = d_.rollback->rollback_journal(*fresh);
  const Json report_json = rollback_report_json(fresh->execution_id, report);
  Json result = snapshot_result(journal_only_snapshot(*fresh, STAGE_STALE, &report_json));
  result["changed"] = true;
  return result;
}

std::optional<ExecutionJournal> ExecutionAppService::session_journal(const std::optional<std::string>& last_journal_id,
                                                                     const std::string& folder) const {
  // The session's own run; only a session that never recorded one (a run
  // cut off before recovery named it) falls back to the folder's latest,
  // which may be another session's.
  const std::string named = last_journal_id ? trim(*last_journal_id) : std::string();
  if (!named.empty()) return d_.journals->load_execution_journal(named);
  return d_.journals->load_latest_execution_for_directory(folder);
}

namespace {

// A rollback that finished on disk before its session recorded it: the
// report of the journal's last attempt.
RollbackReport last_attempt_report(const ExecutionJournal& journal) {
  // Counts that are missing or no integers read as 0, and a journal without attempts gives an
  // empty report, so the caller has a report to record in each of these cases.
  RollbackReport report;
  if (!journal.rollback_attempts.is_array() || journal.rollback_attempts.empty()) return report;
  const Json& last = journal.rollback_attempts.back();
  if (!last.is_object()) return report;
  auto count = [&last](const char* key) {
    auto it = last.find(key);
    return it != last.end() && it->is_number_integer() ? it->get<int>() : 0;
  };
  report.success_count = count("success_count");
  report.failure_count = count("failure_count");
  report.skipped_count = count("skipped_count");
  return report;
}

// Rolled back and recorded: nothing is left to roll back.
bool already_recorded(const std::string& stage, const ExecutionJournal& journal) {
  // Both halves are needed: a journal already rolled back whose session is not stale means the
  // session's last save was cut off, and rollback then still has to record it.
  return journal.status == "rolled_back" && stage == STAGE_STALE;
}

}  // namespace

// Without confirm it returns a preview and saves nothing. With it, the run is undone under the
// folder lock: the stage is saved as rolling back under the session lock, the files go back
// without that lock, and the report is saved under it again. An id without a session is tried as a
// journal id. A stale session is accepted too, since its earlier rollback may have been partial.
Json ExecutionAppService::rollback(const std::string& session_id, bool confirm) {
  ExecutionHost& host = *d_.host;
  // A first look, shared: the record is read again under the session lock.
  const std::shared_ptr<const OrganizerSession> plain = d_.store->load_shared(session_id);
  if (!plain) {
    std::optional<ExecutionJournal> journal = d_.journals->load_execution_journal(session_id);
    if (!journal) throw not_found("SESSION_NOT_FOUND", "Session " + session_id + " not found");
    if (!confirm) {
      Json result = snapshot_result(journal_only_snapshot(*journal, STAGE_COMPLETED, nullptr));
      result["changed"] = false;
      result["rollback_precheck"] = rollback_preview(*journal);
      return result;
    }
    return rollback_execution_journal(*journal);
  }
  const OrganizerSession& session = *plain;
  if (!confirm) {
    std::optional<ExecutionJournal> journal = session_journal(session.last_journal_id, session.target_dir);
    if (!journal || already_recorded(session.stage, *journal)) throw conflict(NOTHING_TO_ROLL_BACK);
    OrganizerSession shown = session;
    Json result = snapshot_result(host.snapshot(shown));
    result["changed"] = false;
    result["rollback_precheck"] = rollback_preview(*journal);
    return result;
  }

  ensure_stage_in(session.stage, {STAGE_COMPLETED, STAGE_INTERRUPTED, STAGE_STALE});
  HeldMarks marks(*d_.markers, *d_.store);
  if (!d_.store->acquire_directory_lock(session.target_dir, session_id).acquired) throw conflict(SESSION_LOCKED);
  marks.hold_folder(session.target_dir, session_id);
  marks.mark(session_id, STAGE_ROLLING_BACK);
  // Read under the folder lock, so a rollback that finished meanwhile is
  // seen, and while the session is read: a 10,000-move journal's read need
  // not wait for it.
  auto read_journal = [this, folder = session.target_dir](const std::optional<std::string>& named) {
    return session_journal(named, folder);
  };
  std::future<std::optional<ExecutionJournal>> journal_read =
      std::async(std::launch::async, read_journal, session.last_journal_id);
  std::optional<ExecutionJournal> journal;
  {
    const SessionLock lock = host.lock_session(session_id);
    OrganizerSession current = stored_as_saved(session_id, lock);
    ensure_stage_in(current.stage, {STAGE_COMPLETED, STAGE_INTERRUPTED, STAGE_STALE});
    // Checked before the new stage is saved, so a refused rollback leaves the stage as it was.
    refuse_if_folder_changed(lock, current, "rollback.refused", TEXT_FOLDER_CHANGED_SINCE_RUN);
    journal = journal_read.get();
    // The read was started with the id of the first look. If another run has been recorded since,
    // that journal is the wrong one and is replaced by the one now named.
    if (current.last_journal_id != session.last_journal_id) journal = read_journal(current.last_journal_id);
    // Nothing to undo is a refusal of its own that changes nothing: the
    // session keeps its stage and the folder is free again.
    if (!journal || already_recorded(current.stage, *journal)) throw conflict(NOTHING_TO_ROLL_BACK);
    // "rolled_back" is let through although it cannot be rolled back again: with a session that is
    // not yet stale, only the session's record is missing.
    if (journal->status != "rolled_back" && !journal_can_roll_back(*journal)) throw conflict(SESSION_STAGE_CONFLICT);
    current.stage = STAGE_ROLLING_BACK;
    d_.planning->sync_session_views(current);
    host.save_stage_change(lock, current);
    host.log_runtime_event("rollback.started", current, Json::object());
    host.write_session_debug_event("rollback.started", current, Json::object());
    host.record_event_after_save("rollback.started", current, Json::object());
  }

  const std::string journal_id = journal->execution_id;
  RollbackReport report;
  try {
    marks.mark(journal_id, STAGE_ROLLING_BACK);
    if (journal->status == "rolled_back") {
      // Cut off between the journal's last write and the session's.
      report = last_attempt_report(*journal);
    } else {
      report = d_.rollback->rollback_journal(*journal);
    }
  } catch (const std::exception& e) {
    mark_interrupted(session_id, "rollback.failed", e.what());
    throw;
  }

  const Json report_json = rollback_report_json(journal_id, report);
  const SessionLock lock = host.lock_session(session_id);
  OrganizerSession current = stored_as_saved(session_id, lock);
  current.rollback_report = report_json;
  // A session that found its journal through the folder's latest run has it named from now on.
  current.last_journal_id = journal_id;
  current.last_error.reset();  // whatever went wrong before, the run is undone now
  current.stage = STAGE_STALE;
  current.integrity_flags["is_stale"] = true;
  d_.planning->sync_session_views(current);
  host.save_stage_change(lock, current);
  host.log_runtime_event("rollback.completed", current,
                         Json{{"journal_id", journal_id},
                              {"success_count", report.success_count},
                              {"failure_count", report.failure_count}});
  host.write_session_debug_event("rollback.completed", current, report_json);
  Json snapshot = host.snapshot_after_stage_change(lock, current);
  host.record_event("rollback.completed", current, Json::object(), &snapshot);
  return snapshot_result(std::move(snapshot));
}

// Reads the journal of the last run for callers that have no items at hand; without a journal id,
// or when the journal is not found, there are no candidates.
std::vector<fs::path> ExecutionAppService::cleanup_candidates(const OrganizerSession& session) const {
  if (!session.last_journal_id) return {};
  std::optional<ExecutionJournal> journal = d_.journals->load_execution_journal(*session.last_journal_id);
  if (!journal) return {};
  return cleanup_candidates(session, journal->items);
}

// First choice are the folders the moves left empty, and only if there are none, the folders the
// run created that are still empty. Both lists come deepest first, so a folder is removed before
// its parent. To be offered, a folder must lie strictly below the session folder or one of the
// placement roots.
std::vector<fs::path> ExecutionAppService::cleanup_candidates(const OrganizerSession& session,
                                                              const std::vector<ExecutionJournalItem>& items) const {
  FileSystem& fs = *d_.fs;
  const fs::path base = fs.resolve(session.target_dir);
  std::vector<fs::path> roots{base};
  for (const std::string& root : {session.placement.new_directory_root, session.placement.review_root}) {
    const std::string normalized = target_paths::normalize_placement_root(root);
    if (!normalized.empty()) roots.push_back(fs.resolve(normalized));
  }
  auto inside_roots = [&roots](const fs::path& p) {
    return std::any_of(roots.begin(), roots.end(), [&p](const fs::path& r) { return is_strictly_below(r, p); });
  };
  // A folder that cannot be read or is gone counts as not empty, so doubt keeps it. Links are
  // refused before listing, as their contents lie elsewhere.
  auto empty_dir = [&fs](const fs::path& p) {
    try {
      const FileStatus st = fs.lstatus(p);
      return st.is_directory && !st.is_symlink && fs.list_directory(p).empty();
    } catch (const std::exception&) {
      return false;
    }
  };
  auto deepest_first = [](std::vector<fs::path>& paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
      // Counts path components: /d/a/b has four with the root and /d/a has three, so /d/a/b comes
      // first.
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
  };

  // Folders this run emptied: the former folders of the items it moved.
  std::set<std::string> seen;
  std::vector<fs::path> emptied;
  for (const auto& item : items) {
    if (item.action_type != ACTION_MOVE || item.status != "success" || !item.source_before) continue;
    // Climbs from the item's old folder to just below base: with base /d and the item /d/x/y/f.txt
    // it looks at /d/x/y and then /d/x. Each must be empty by itself, so /d/x is not offered while
    // it still holds y.
    for (fs::path p = fs::path(*item.source_before).parent_path(); is_strictly_below(base, p); p = p.parent_path()) {
      if (seen.insert(path_key(p)).second && inside_roots(p) && empty_dir(p)) emptied.push_back(p);
      if (p == p.parent_path()) break;
    }
  }
  if (!emptied.empty()) {
    deepest_first(emptied);
    return emptied;
  }
  // Else the folders this run created that are still empty.
  std::vector<fs::path> created;
  for (const auto& item : items) {
    if (item.action_type != ACTION_MKDIR || item.status != "success" || !item.created_path) continue;
    const fs::path p = *item.created_path;
    if (seen.insert(path_key(p)).second && inside_roots(p) && empty_dir(p)) created.push_back(p);
  }
  deepest_first(created);
  return created;
}

// Holds the session lock throughout, so other holders of that lock see the removal and the changed
// report as one step. Works only on a completed session; after a rollback the stage is stale and
// the call is refused.
Json ExecutionAppService::cleanup_empty_dirs(const std::string& session_id) {
  ExecutionHost& host = *d_.host;
  const SessionLock lock = host.lock_session(session_id);
  OrganizerSession session = host.load(lock);
  ensure_stage(session.stage, STAGE_COMPLETED);
  // Worked out afresh from the journal and the disk, not from the count saved after the run, as
  // folders may have been filled or removed meanwhile.
  const std::vector<fs::path> candidates = cleanup_candidates(session);
  const std::vector<fs::path> removed = d_.engine->cleanup_empty_dirs(candidates);
  if (session.execution_report.is_object()) {
    Json& report = session.execution_report;
    report["has_cleanup_candidates"] = false;
    // The counts are unsigned, so the difference is guarded against wrapping. With five candidates
    // and three removed, 2 is stored.
    report["cleanup_candidate_count"] =
        candidates.size() > removed.size() ? candidates.size() - removed.size() : std::size_t{0};
  }
  d_.planning->sync_session_views(session);
  host.save(lock, session);
  Json cleaned = Json::array();
  for (const auto& p : removed) cleaned.push_back(p.string());
  host.log_runtime_event("cleanup.completed", session,
                         Json{{"cleaned_count", removed.size()}, {"candidate_count", candidates.size()}});
  host.write_session_debug_event(
      "cleanup.completed", session,
      Json{{"candidate_count", candidates.size()}, {"cleaned_count", removed.size()}, {"cleaned_dirs", cleaned}});
  Json snapshot = host.snapshot(session);
  host.record_event("cleanup.completed", session, Json{{"cleaned_count", removed.size()}}, &snapshot);
  return Json{{"session_id", session_id}, {"cleaned_count", removed.size()}, {"session_snapshot", snapshot}};
}

}  // namespace quorvane::app
