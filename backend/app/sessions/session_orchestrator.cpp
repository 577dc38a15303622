/*
 * Creates sessions and runs the automatic steps that can follow: planning after a scan, then
 * precheck and execution of an unattended session. Creation validates the request, builds the
 * whole record, and compares it with the latest unfinished session of the same directory to decide
 * whether to offer that one, refuse, or replace it. Replacement happens under the old session's
 * mutex, the store's write hold and the directory lock. The automatic steps are noexcept, do
 * nothing when the service they need is not set, and report failures through logs, with planning
 * failures also stored in the session.
 */
#include "backend/app/sessions/session_orchestrator.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/app/planning/planner_turn.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sessions/session_lifecycle_service.h"
#include "backend/app/targets/target_paths.h"
#include "backend/app/targets/target_resolver.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/core/text.h"
#include "backend/execution/execution_services.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane {
namespace {

// A missing key, a null and a value of another type all read as empty text, so callers need only
// one blank check.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Blank paths stay empty instead of being resolved, so an unset path matches only another unset
// one.
std::string key_or_empty(const std::string& text) {
  const std::string t = trim(text);
  return t.empty() ? std::string() : canonical_target_dir(t);
}

// Works on its own copy. Sorting makes the signature independent of listing order: ["b", "a"] and
// ["a", "b"] compare equal.
Json sorted(Json list) {
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace

// Reduces a session to the settings that define its job; equal results mean the existing session
// can be offered in place of a new one. Texts are trimmed and paths made canonical, so differences
// in spelling alone do not count. A setting left out of here cannot stop a resume.
Json SessionOrchestrator::resume_signature_of_session(const OrganizerSession& session) {
  Json sources = Json::array();
  // A record without a source collection counts as one that organises the contents of target_dir,
  // so it matches a session listing that directory explicitly in "contents" mode.
  if (session.source_collection.empty()) {
    sources.push_back(Json::array({"directory", key_or_empty(session.target_dir), "contents"}));
  }
  for (const auto& s : session.source_collection) {
    // Files have no directory mode, so they get the fixed value "atomic" and a stray stored mode
    // cannot cause a mismatch.
    sources.push_back(Json::array({s.source_type, key_or_empty(s.path),
                                   s.source_type == "directory" ? s.normalized_directory_mode() : "atomic"}));
  }
  Json dirs = Json::array();
  for (const auto& d : session.selected_target_directories)
    if (!trim(d).empty()) dirs.push_back(key_or_empty(d));
  Json details = Json::array();
  for (const auto& d : hub_.session_target_directory_details(session))
    if (!trim(d.path).empty())
      details.push_back(Json::array({key_or_empty(d.path), trim(d.label), trim(d.description)}));
  const PlacementPayload placement = TargetResolver::placement_payload(session.placement);
  // The depth is clamped before comparing, so a stored 0 equals 1 and a stored 7 equals 3.
  return Json{{"sources", sorted(sources)},
              {"organize_method", normalize_organize_method(session.organize_method)},
              {"organize_mode", normalize_organize_mode(session.organize_mode)},
              {"output_dir", key_or_empty(session.output_dir)},
              {"target_profile_id", trim(session.target_profile_id)},
              {"target_directories", sorted(dirs)},
              {"target_directory_details", sorted(details)},
              {"new_directory_root", key_or_empty(placement.new_directory_root)},
              {"review_root", key_or_empty(placement.review_root)},
              {"template_id", trim(session.strategy_template_id)},
              {"destination_index_depth", std::clamp<std::int64_t>(session.destination_index_depth, 1, 3)},
              {"language", trim(session.language)},
              {"density", trim(session.density)},
              {"prefix_style", trim(session.prefix_style)},
              {"caution_level", trim(session.caution_level)},
              {"note", trim(session.strategy_note)}};
}

// Returns "created" with the new session, or "resume_available" with the existing one. Bad input
// throws before a record is built or a lock taken; a clash with another session throws a
// SESSION_LOCKED conflict.
CreateSessionResult SessionOrchestrator::create_session(const CreateSessionRequest& request) {
  // Strategy: the request's own fields override the strategy's.
  Json selection = request.strategy.is_object() ? request.strategy : Json::object();
  const Json explicit_details =
      request.target_directory_details.is_array() ? request.target_directory_details : Json::array();
  // These assignments are unconditional: an empty request field also replaces the strategy's
  // value.
  selection["organize_method"] = request.organize_method;
  selection["output_dir"] = request.output_dir;
  selection["target_profile_id"] = request.target_profile_id;
  selection["target_directories"] = request.target_directories;
  selection["target_directory_details"] = explicit_details;
  selection["new_directory_root"] = request.new_directory_root;
  selection["review_root"] = request.review_root;
  const Json strategy = organize::StrategyCatalog::embedded().normalize_strategy_selection(selection);

  const auto sources = normalize_source_collection(request.sources.is_array() ? request.sources : Json::array());
  if (sources.empty()) throw invalid_input("SOURCES_REQUIRED");
  for (const auto& source : sources) {
    // The returned reason is itself the error code, and the first unsafe source ends the whole
    // creation.
    if (auto reason = safety_.unsafe_source_path_reason(source.path, source.source_type)) throw invalid_input(*reason);
  }

  std::vector<std::string> requested = request.target_directories;
  // Paths are taken from the details only when the directory list is empty; the two are not merged
  // here.
  if (requested.empty()) {
    for (const auto& detail : explicit_details)
      if (detail.is_object() && !trim(text_of(detail, "path")).empty())
        requested.push_back(trim(text_of(detail, "path")));
  }
  std::vector<std::string> selected = normalize_target_directories(requested);
  std::string profile_id = trim(request.target_profile_id);
  if (profile_id.empty()) profile_id = trim(text_of(strategy, "target_profile_id"));
  auto details = hub_.resolve_target_directory_details(profile_id, selected,
                                                       TargetProfileStore::directories_from_json(explicit_details));
  auto paths_of = [](const std::vector<TargetProfileDirectory>& list) {
    std::vector<std::string> paths;
    for (const auto& d : list) paths.push_back(d.path);
    return normalize_target_directories(paths);
  };
  // Once details are resolved, their paths replace the list so that both describe the same
  // directories. Without details the requested list stands.
  if (!details.empty()) selected = paths_of(details);

  const std::string output_dir = trim(text_of(strategy, "output_dir"));
  const std::string root = hub_.session_root_dir(sources, output_dir).string();

  const std::string method = normalize_organize_method(text_of(strategy, "organize_method"));
  std::string new_root = trim(request.new_directory_root);
  std::string review_root = trim(request.review_root);
  // A new structure needs an output directory, which is also the default place for new folders.
  // The other method needs at least one target directory and falls back to the session root for
  // new folders.
  if (organize_method_of(method) == OrganizeMethod::NewStructure) {
    if (output_dir.empty()) throw invalid_input("OUTPUT_DIR_REQUIRED");
    if (new_root.empty()) new_root = output_dir;
  } else {
    // The profile is read directly only when nothing so far gave a directory; it then fills both
    // the details and the selected paths.
    if (!trim(request.target_profile_id).empty() && selected.empty()) {
      auto profile = profiles_.get(request.target_profile_id);
      if (!profile) throw invalid_input("TARGET_PROFILE_NOT_FOUND");
      details = normalize_target_directory_details(profile->directories);
      selected = paths_of(details);
    }
    if (selected.empty()) throw invalid_input("TARGET_DIRECTORIES_REQUIRED");
    if (new_root.empty()) new_root = root;
  }
  // The default derives from new_root, so this must come after the branches above have settled it.
  if (review_root.empty()) review_root = target_paths::default_review_root(new_root);

  if (request.unattended) {
    if (organize_method_of(method) != OrganizeMethod::ExistingCategories)
      throw invalid_input("UNATTENDED_REQUIRES_EXISTING_CATEGORIES");
    // any_of is false for an empty list, hence the separate empty test. With two directories, one
    // described and one holding only spaces, the request is refused.
    const bool incomplete = details.empty() || std::any_of(details.begin(), details.end(),
                                                           [](const auto& d) { return trim(d.description).empty(); });
    if (incomplete) throw invalid_input("TARGET_RULES_INCOMPLETE");
  }

  const PlacementPayload placement = TargetResolver::placement_payload(PlacementPayload{}, new_root, review_root);
  // Checks the resolved roots rather than the request's raw texts, so defaults filled in above are
  // covered too.
  hub_.ensure_safe_placement(output_dir, placement.new_directory_root, placement.review_root, selected);

  // The new record, built before the comparison so that both sides of the
  // resume signature come from the same fields.
  OrganizerSession session = store_.create(root);
  session.source_collection = sources;
  session.placement = placement;
  session.organize_method = method;
  session.unattended = request.unattended;
  session.output_dir = output_dir;
  session.target_profile_id = profile_id;
  session.selected_target_directories = selected;
  session.selected_target_directory_details = normalize_target_directory_details(details);
  session.strategy_template_id = text_of(strategy, "template_id");
  session.strategy_template_label = text_of(strategy, "template_label");
  session.organize_mode = normalize_organize_mode(text_of(strategy, "organize_mode"));
  // A missing depth is passed as null, leaving the choice of value to the normaliser.
  session.destination_index_depth =
      normalize_destination_index_depth(strategy.value("destination_index_depth", Json()));
  session.language = text_of(strategy, "language");
  session.density = text_of(strategy, "density");
  session.prefix_style = text_of(strategy, "prefix_style");
  session.caution_level = text_of(strategy, "caution_level");
  session.strategy_note = text_of(strategy, "note");
  session.user_constraints.clear();
  // A strategy note also becomes the new session's only user constraint.
  if (!session.strategy_note.empty()) session.user_constraints.push_back(session.strategy_note);
  // The defaults, not the normalised form: over the empty stored selection
  // of a new record that form reads the missing status as "pending".
  session.incremental_selection = hub_.incremental_selection_defaults(session);

  std::optional<OrganizerSession> superseded;
  // A session in a terminal stage does not stand in the way and is neither offered nor replaced.
  if (auto existing = store_.find_latest_by_directory(session.target_dir);
      existing && !is_terminal_stage(existing->stage)) {
    // The job is the same, so the existing session is handed back and the record just built is
    // dropped unsaved. A caller that did not ask to resume gets a conflict naming the existing
    // session.
    if (resume_signature_of_session(*existing) == resume_signature_of_session(session)) {
      if (!request.resume_if_exists) throw conflict("SESSION_LOCKED", existing->session_id);
      const Json details_log{{"existing_session_id", existing->session_id}};
      hub_.log_runtime_event("session.resume_available", *existing, details_log);
      return CreateSessionResult{"resume_available", std::nullopt, std::move(*existing)};
    }
    // The job differs. A locked stage cannot be replaced; any other is only noted here and
    // abandoned later, under the locks.
    if (is_locked_stage(existing->stage)) throw conflict("SESSION_LOCKED", existing->session_id);
    superseded = std::move(*existing);
  }

  {
    // Old session's mutex before the store's lock, the order every save takes.
    std::optional<SessionLock> old_lock;
    // Declared outside the condition so that the mutex, when taken, is held to the end of the
    // block, past the save of the new session.
    if (superseded) old_lock.emplace(hub_.lock_session(superseded->session_id));
    auto writes = store_.hold_writes();
    if (superseded) {
      // The first read was made without these locks, so the old session is read again. If it has
      // gone or finished there is nothing left to abandon; if it has become locked, creation
      // stops.
      superseded = store_.load(superseded->session_id);
      if (superseded && is_locked_stage(superseded->stage)) throw conflict("SESSION_LOCKED", superseded->session_id);
      if (superseded && is_terminal_stage(superseded->stage)) superseded.reset();
    }
    LockResult lock = store_.acquire_directory_lock(session.target_dir, session.session_id);
    // Being refused because the superseded session owns the directory lock is expected and settled
    // below. A refusal by any other owner is a conflict.
    const bool held_by_old = !lock.acquired && superseded && lock.lock_owner_session_id == superseded->session_id;
    if (!lock.acquired && !held_by_old) throw conflict("SESSION_LOCKED", lock.lock_owner_session_id.value_or(""));
    if (superseded) {
      try {
        const Json reason{{"reason", "resume_scope_mismatch"}};
        hub_.log_runtime_event("session.superseded", *superseded, reason);
      } catch (const std::exception&) {
        // The abandonment stands even when its log line cannot be written.
      }
      // Passes on the mutex already held for the old session. This comes before the second lock
      // attempt because the old session may still own the directory lock.
      lifecycle_.abandon_session(*old_lock, false);
    }
    // A second try is needed only when the old session held the lock; the first call already
    // gained it otherwise.
    if (held_by_old && !store_.acquire_directory_lock(session.target_dir, session.session_id).acquired) {
      throw conflict("SESSION_LOCKED");
    }
    // Saved with the write hold and the directory lock still in place; the events below are sent
    // after the block has released its mutex and write hold.
    hub_.save(session);
  }

  const Json summary{{"strategy", hub_.strategy_runtime_summary(session)}};
  hub_.log_runtime_event("session.created", session, summary);
  hub_.write_session_debug_event("session.created", session, summary);
  hub_.record_event_without_snapshot("session.created", session);
  return CreateSessionResult{"created", std::move(session), std::nullopt};
}

// Converts the stored plan form to the planner's own and passes the call on. Failures, a missing
// planner included, reach the caller.
void SessionOrchestrator::run_planner_cycle_for_session(OrganizerSession& session, const std::string& source,
                                                        const std::optional<PendingPlanPayload>& pending_plan,
                                                        std::optional<bool> preserving_previous_plan) {
  if (!planner_) throw lookup_failure("PLANNER_NOT_AVAILABLE");
  std::optional<PendingPlan> plan;
  if (pending_plan) plan = pending_plan->to_plan();
  planner_->run(session, source, plan, preserving_previous_plan);
}

// The first try block decides whether to plan at all, and a failure there leaves the session as it
// was. The second does the planning, and a failure there is recorded in the session.
void SessionOrchestrator::maybe_run_auto_plan_after_scan(OrganizerSession& session) noexcept {
  if (!planner_ || !gates_) return;
  // Lives outside both try blocks, so the gate stays held while a failure is being saved.
  std::optional<SessionLock> gate;
  try {
    gate.emplace(gates_->hold(session.session_id));
    // A chat turn or an edit that came first has answered or placed items,
    // and the user has taken over: no automatic plan over their work.
    const std::optional<OrganizerSession> current = store_.load(session.session_id);
    // The stored record decides, since the caller's copy may predate changes made while this call
    // waited for the gate.
    if (!current || !is_planning_mutable_stage(current->stage)) return;
    if (current->assistant_message.is_object() || planner_->shows_moves(*current)) return;
    const std::string mode = normalize_organize_mode(session.organize_mode);
    const bool has_targets = !session.selected_target_directories.empty();
    // Mode "initial" qualifies by itself, "incremental" only with selected target directories, and
    // other modes not at all.
    if (!(mode == "initial" || (mode == "incremental" && has_targets))) return;
    if (session.assistant_message.is_object() || planner_->shows_moves(session)) return;
  } catch (const std::exception&) {
    return;
  }
  try {
    hub_.log_runtime_event("plan.auto_started", session, Json::object());
    hub_.write_session_debug_event("plan.auto_started", session, Json::object());
    run_planner_cycle_for_session(session, "auto_scan", session.pending_plan, planner_->shows_moves(session));
    // Views are synced before the save so the stored record carries them, and the save precedes
    // "plan.updated" so that the event announces a plan already stored.
    planner_->sync_views(session);
    hub_.save(session);
    const std::string summary = session.pending_plan ? session.pending_plan->summary : std::string();
    hub_.log_runtime_event("plan.auto_completed", session, Json{{"summary", summary}});
    hub_.write_session_debug_event("plan.auto_completed", session, Json{{"summary", summary}});
    hub_.record_event("plan.updated", session, Json::object());
  } catch (const std::exception& e) {
    // An exception leaving a noexcept function ends the process, so recording the failure has its
    // own handler, which only logs.
    try {
      log_.error("plan.auto_failed session_id={} target_dir={} error={}", session.session_id, session.target_dir,
                 e.what());
      const std::string error = std::string("自动规划失败: ") + e.what();
      session.last_error = error;
      planner_->fail_progress(session, error);
      // The error, the failed progress and the interrupted stage are set before the sync and save,
      // so they are stored together.
      session.stage = STAGE_INTERRUPTED;
      planner_->sync_views(session);
      hub_.save(session);
      hub_.log_runtime_event("plan.auto_failed", session, Json{{"error", error}}, true);
      hub_.write_session_debug_event("plan.auto_failed", session, Json{{"error", error}, {"level", "ERROR"}});
      hub_.record_event("plan.updated", session, Json::object());
    } catch (const std::exception& again) {
      log_.error("plan.auto_failed_unrecorded session_id={} error={}", session.session_id, again.what());
    }
  }
}

// Runs precheck and execution without a user, for unattended sessions still in a stage where
// planning can change. Both steps are given only the id, and the caller's record is not refreshed
// with their outcome.
void SessionOrchestrator::maybe_auto_advance_unattended(OrganizerSession& session) noexcept {
  if (!execution_ || !session.unattended || !is_planning_mutable_stage(session.stage)) return;
  const std::string id = session.session_id;
  try {
    hub_.log_runtime_event("unattended.advance_started", session, Json::object());
    execution_->run_precheck(id);
    // The precheck's verdict is read from the stored stage: anything but ready to execute ends the
    // run here, with a log entry and no execution.
    std::optional<OrganizerSession> checked = store_.load(id);
    if (!checked || checked->stage != STAGE_READY_TO_EXECUTE) {
      hub_.log_runtime_event("unattended.advance_blocked", checked ? *checked : session,
                             Json{{"reason", "precheck_not_executable"}});
      return;
    }
    execution_->execute(id, true);
    // Reloaded so the log entry describes the session after execution; the caller's older copy
    // serves only when the load gives nothing.
    std::optional<OrganizerSession> done = store_.load(id);
    hub_.log_runtime_event("unattended.advance_completed", done ? *done : session, Json::object());
  } catch (const std::exception& e) {
    // A failure is only logged here, without setting last_error or the stage. The second handler
    // keeps a failing log write from escaping the noexcept function.
    log_.error("unattended.advance_failed session_id={} target_dir={} error={}", id, session.target_dir, e.what());
    try {
      hub_.log_runtime_event("unattended.advance_failed", session, Json{{"error", e.what()}}, true);
    } catch (const std::exception&) {}
  }
}

}  // namespace quorvane
