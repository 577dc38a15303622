/*
 * Runs a session's scan from its start to a stored result, either on a worker or on the caller's
 * own thread. start_scan stores the session as scanning and launches the worker; its events pass
 * through on_scan_event, and its end goes to finish_async_scan or fail_async_scan, which store an
 * empty, incomplete, complete or failed outcome. Refresh and target confirmation analyse on the
 * calling thread and then run the planner. Incremental sessions first get a listing of their root
 * and wait for target folders to be chosen. The long model calls run without the session lock, so
 * an activity marker keeps a second scan out and save_scan checks the stored session again before
 * writing.
 */
#include "backend/app/scan/scan_workflow_service.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/analysis/loop/analysis_cycle.h"
#include "backend/analysis/loop/analysis_errors.h"
#include "backend/analysis/loop/request_retry.h"
#include "backend/app/planning/planner_turn.h"
#include "backend/app/planning/plan_forms.h"
#include "backend/app/planning/planning_ports.h"
#include "backend/app/planning/snapshot_builder.h"
#include "backend/app/scan/scan_progress.h"
#include "backend/app/scan/scan_scope.h"
#include "backend/app/sessions/activity_markers.h"
#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_orchestrator.h"
#include "backend/app/sessions/session_store.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/targets/target_manager.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane::app {

namespace fs = std::filesystem;

namespace {

// Serves as the stored last_error, as the conflict code and as the return value that run_scan_sync
// compares, so the three must stay the same text.
constexpr const char* SCAN_EMPTY_RESULT = "scan_empty_result";
constexpr std::int64_t SCHEMA_VERSION = CURRENT_PLANNING_SCHEMA_VERSION;
// The marks a scan outcome leaves in integrity_flags. clear_scan_recovery_state erases them, so a
// new outcome flag has to be listed here or it would outlive the next successful scan. The list
// includes the empty-result flag, so clearing it also makes is_empty_completed false.
constexpr const char* RECOVERY_FLAGS[] = {"interrupted_during",
                                          "scan_incomplete",
                                          "scan_placeholder_count",
                                          "scan_had_failed_batches",
                                          "scan_unrecovered_failed_batches",
                                          EMPTY_SCAN_RESULT_FLAG};

// Clears a scan marker set elsewhere (by start_scan) when a handler ends.
struct ScanMarkerRelease {
  // Both members are references, so the handler's id argument has to outlive this object.
  ActivityMarkers& markers;
  const std::string& id;
  ~ScanMarkerRelease() { markers.mark_scan_inactive(id); }
};

// Sets the hub's scan marker and clears it however the holder's work ends.
class ScanMarker {
 public:
  // Keeps its own copy of the id, because the destructor needs it after the caller's string may be
  // gone.
  ScanMarker(ActivityMarkers& markers, std::string id) : markers_(markers), id_(std::move(id)) {
    markers_.mark_scan_active(id_);
  }
  ~ScanMarker() { markers_.mark_scan_inactive(id_); }
  // A copy's destructor would clear the marker while the other holder is still working.
  ScanMarker(const ScanMarker&) = delete;
  ScanMarker& operator=(const ScanMarker&) = delete;

 private:
  ActivityMarkers& markers_;
  std::string id_;
};

// A missing key and a value that json_int cannot read both give 0, which the callers treat as "not
// known".
long long int_field(const Json& object, const char* key) {
  const Json* v = json_field(object, key);
  return v ? json_int(*v).value_or(0) : 0;
}

bool bool_field(const Json& object, const char* key) {
  const Json* v = json_field(object, key);
  return v && json_truthy(*v);
}

// A missing or non-array value gives an empty list, and items that are not strings are skipped.
std::vector<std::string> text_list(const Json& object, const char* key) {
  std::vector<std::string> out;
  const Json* v = json_field(object, key);
  if (v && v->is_array())
    for (const auto& item : *v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Builds a flat tree with one node per target and no children: "work/docs" gets the name "docs". A
// path without a last component is shown whole.
Json target_tree(const std::vector<std::string>& targets) {
  Json tree = Json::array();
  for (const auto& t : targets) {
    std::string name = last_path_component(t);
    tree.push_back({{"relpath", t}, {"name", name.empty() ? t : name}, {"children", Json::array()}});
  }
  return tree;
}

Json to_json_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// What the page shows of a failure: the model service's in its own words.
std::string failure_text(const std::exception& failure) {
  if (dynamic_cast<const ai::ModelRequestError*>(&failure)) return analysis::_summarize_api_error(failure);
  return failure.what();
}

// A scan the service's stop cut short is recorded as the recovery after a
// restart records a scan that was cut off: interrupted during "scanning",
// no live progress.
void record_cut_short(OrganizerSession& session) {
  // Sets the flag and the progress but not the stage; both callers have already made the session
  // interrupted. Values that are not objects are replaced first, since keys cannot be set on them.
  if (!session.integrity_flags.is_object()) session.integrity_flags = Json::object();
  session.integrity_flags["interrupted_during"] = STAGE_SCANNING;
  Json& progress = session.scanner_progress;
  if (!progress.is_object()) progress = Json::object();
  progress["status"] = "failed";
  progress["ai_thinking"] = false;
  progress["is_retrying"] = false;
}

// Passes analysed entries through the renderer used for disk listings, so both kinds of lines have
// the same format.
std::string entries_text(const std::vector<ScanEntry>& entries) {
  std::vector<ScopeEntry> scope;
  for (const auto& e : entries)
    scope.push_back({e.source_relpath, e.display_name, e.entry_type, e.suggested_purpose, e.summary});
  return render_scan_lines(scope);
}

}  // namespace

// Shared by start_scan and the event handler through a shared_ptr, so it lives on after start_scan
// has returned. Its session is a copy of its own: the outcome handlers load the stored session
// instead of reading this one.
struct ScanWorkflowService::ScanState {
  OrganizerSession session;  // the progress callback's record
  fs::path folder;
  // Handed to the progress rules with each event, so entries named by earlier tool calls are
  // remembered for the whole scan.
  std::set<std::string> seen;
  // Held for a whole event. The order is this lock first and the session lock inside it; taking
  // them the other way round elsewhere could deadlock.
  std::mutex lock;
};

ScanWorkflowService::ScanWorkflowService(ScanDeps deps) : d_(deps) {}

// The callbacks given to scanner_ capture this object, so the scanner is stopped before any member
// is destroyed.
ScanWorkflowService::~ScanWorkflowService() { scanner_.stop(); }

// ---- small helpers ----------------------------------------------------------

bool ScanWorkflowService::is_incremental(const OrganizerSession& session) const {
  // Has to agree with the same test in scan_scope.cpp, or the scope lines and the stages would
  // follow different modes.
  return to_lower_ascii(trim(session.organize_mode)) == "incremental";
}

bool ScanWorkflowService::is_empty_completed(const OrganizerSession& session) const {
  // The stage alone is not enough: the flag tells a scan that found nothing from other completed
  // sessions. Such a session may be started or refreshed again although its stage is completed.
  return session.stage == STAGE_COMPLETED && bool_field(session.integrity_flags, EMPTY_SCAN_RESULT_FLAG);
}

fs::path ScanWorkflowService::session_folder(const OrganizerSession& session) const {
  return resolve_folder(session.target_dir);
}

void ScanWorkflowService::sync(OrganizerSession& session) { d_.planning->sync_session_views(session); }

bool ScanWorkflowService::save_scan(const SessionLock& lock, OrganizerSession& session, bool require_scanning) {
  // The caller's session is a copy that may have been loaded long ago, so the stored one is read
  // again under the lock. False means nothing was written because the session is gone or was
  // abandoned; callers then skip their events or report a conflict. With require_scanning, a
  // session that has left the scanning stage is refused too, which stops a late progress event
  // from overwriting a stored outcome.
  auto stored = d_.store->load(session.session_id);
  if (!stored || stored->stage == STAGE_ABANDONED) return false;
  if (require_scanning && stored->stage != STAGE_SCANNING) return false;
  d_.host->save(lock, session);
  return true;
}

void ScanWorkflowService::clear_scan_recovery_state(OrganizerSession& session) const {
  session.last_error.reset();
  Json& flags = session.integrity_flags;
  // Other flags, such as is_stale, are left alone.
  if (!flags.is_object()) flags = Json::object();
  for (const char* key : RECOVERY_FLAGS) flags.erase(key);
}

Json ScanWorkflowService::initial_progress(const OrganizerSession& session) const {
  // The test is the one that later picks analyse_folder or analyse_collection, so the first
  // progress record covers the same entries as the analysis.
  if (d_.scope->can_use_single_directory_scan(session))
    return initial_scan_progress(*d_.scope, session_folder(session));
  return initial_source_collection_scan_progress(*d_.scope, d_.scope->entry_context(session), session_folder(session));
}

Json ScanWorkflowService::empty_plan_snapshot(OrganizerSession& session, const std::string& summary,
                                              const std::vector<std::string>& diff_summary) {
  // Reads scan_lines and planner_items as they stand at the call, so a caller that replaces them
  // has to do so first.
  PendingPlan plan;
  plan.summary = summary;
  Json cycle = Json::object();
  if (!diff_summary.empty()) cycle["diff_summary"] = to_json_list(diff_summary);
  return d_.planning->snapshots().plan_snapshot(plan, cycle, session.scan_lines, session.planner_items, &session);
}

// A refresh that sends an incremental session back to choosing its folders:
// nothing is stale any more, and the reset is saved and reported.
SessionMutationResult ScanWorkflowService::finish_scope_reset(const SessionLock& lock, OrganizerSession& session,
                                                              const Json& debug_payload) {
  Json& flags = session.integrity_flags;
  flags["is_stale"] = false;
  flags["has_invalidated_items"] = false;
  session.stale_reason.reset();
  sync(session);
  // The session was abandoned or removed, so the caller gets a conflict instead of a snapshot that
  // was not stored.
  if (!save_scan(lock, session)) throw conflict(SESSION_STAGE_CONFLICT);
  d_.host->log_runtime_event("session.refreshed", session, Json{{"invalidated_count", 0}});
  d_.host->write_session_debug_event("session.refreshed", session, debug_payload);
  d_.host->record_event("plan.updated", session, Json::object());
  return result_of(session);
}

SessionMutationResult ScanWorkflowService::result_of(OrganizerSession& session, bool with_assistant) {
  SessionMutationResult result;
  result.session_snapshot = d_.host->snapshot(session);
  if (with_assistant) result.assistant_message = session.assistant_message;
  return result;
}

// ---- the analysis -----------------------------------------------------------

ScanWorkflowService::Lines ScanWorkflowService::analyse_folder(
    const OrganizerSession& session, const EventHandler& on_event,
    const std::shared_ptr<const ai::CancelToken>& cancel) const {
  analysis::CycleOptions options;
  options.on_event = on_event;
  options.session_id = session.session_id;
  // A background scan brings its own cancel token. The synchronous callers pass none and are then
  // bound to the service-wide stop.
  options.cancel = cancel ? cancel : d_.stop;
  return d_.cycle->run_analysis_cycle(session_folder(session), options);
}

std::pair<std::string, std::size_t> ScanWorkflowService::analyse_collection(
    const OrganizerSession& session, const EventHandler& on_event,
    const std::shared_ptr<const ai::CancelToken>& cancel) const {
  // Returns the lines together with the number of entries offered to the analysis. That count lets
  // the caller tell "nothing to scan" from "nothing came back": {"", 0} is an empty source, while
  // {"", 3} is an analysis that lost three entries.
  const analysis::EntryContext context = d_.scope->entry_context(session);
  // No model call is made for sources without entries.
  if (context.empty()) return {std::string(), 0};
  analysis::CycleOptions options;
  options.on_event = on_event;
  options.session_id = session.session_id;
  options.cancel = cancel ? cancel : d_.stop;
  const std::string lines = d_.cycle->run_analysis_cycle_for_entry_context(session_folder(session), context, options);
  std::vector<ScanEntry> entries;
  // Lines whose path normalises to nothing name no entry, so they are dropped before the rest is
  // rendered again.
  for (auto& entry : scan_entries_from_lines(lines))
    if (!normalize_relpath(entry.source_relpath).empty()) entries.push_back(std::move(entry));
  return {entries_text(entries), context.size()};
}

// ---- starting a scan ----------------------------------------------------------

OrganizerSession ScanWorkflowService::start_scan(const std::string& session_id) {
  std::shared_ptr<ScanState> state;
  OrganizerSession scope_copy;
  bool single = false;
  {
    // This lock covers the checks, the stored scanning stage and the marker together, so two
    // starts cannot both pass. It is released before the events are recorded and the worker is
    // launched.
    const SessionLock lock = d_.host->lock_session(session_id);
    OrganizerSession session = d_.host->load(lock);
    if (session.stale_reason && *session.stale_reason == "planning_schema_incompatible")
      throw conflict(SESSION_STAGE_CONFLICT);
    // A thread still finishing (its automatic plan) counts as running: a
    // second start would save over what it is about to store.
    if (scanner_.is_running(session_id) || d_.markers->is_scan_active(session_id)) throw conflict(SESSION_LOCKED);
    // An empty completed session skips the stage list below, which does not contain the completed
    // stage.
    ensure_not_locked(session.stage);
    if (!is_empty_completed(session))
      ensure_stage_in(session.stage,
                      {STAGE_DRAFT, STAGE_STALE, STAGE_INTERRUPTED, STAGE_PLANNING, STAGE_SELECTING_INCREMENTAL_SCOPE});
    // An incremental session without targets has nothing to analyse yet. The root listing needs no
    // model call, so it runs here under the lock, and the reply is the session as then stored.
    if (is_incremental(session) && session.selected_target_directories.empty()) {
      run_incremental_target_discovery(lock, session);
      return d_.host->load(lock);
    }
    single = d_.scope->can_use_single_directory_scan(session);
    session.stage = STAGE_SCANNING;
    clear_scan_recovery_state(session);
    // Computed after the old recovery marks are gone and before the save, so the page sees the new
    // entry count together with the scanning stage.
    session.scanner_progress = initial_progress(session);
    sync(session);
    // Saved directly, without save_scan's second look: the session was loaded under this same
    // lock.
    d_.host->save(lock, session);
    state = std::make_shared<ScanState>();
    state->session = session;
    state->folder = session_folder(session);
    // The analysis reads this copy, while the event handler changes state->session under the
    // state's lock. Sharing one object would let the analysis read it during a change.
    scope_copy = session;
    // Set before the lock is released, so no second start fits between here and the launch. The
    // outcome handlers clear it.
    d_.markers->mark_scan_active(session_id);
  }
  const Json started{{"entry_count", int_field(state->session.scanner_progress, "total_count")}};
  d_.host->log_runtime_event("scan.started", state->session, started);
  d_.host->write_session_debug_event("scan.started", state->session, started);
  // Taken before the worker starts, because from then on events may change state->session at any
  // time.
  OrganizerSession reply = state->session;
  d_.host->record_event("scan.started", state->session, Json::object());

  // The lambda holds the shared state and the scope copy by value, since it runs after this
  // function's locals are gone.
  auto run = [this, state, scope_copy, single](const std::shared_ptr<const ai::CancelToken>& cancel) -> Lines {
    EventHandler on_event = [this, state](const std::string& event, const Json& data) {
      on_scan_event(*state, event, data);
    };
    if (single) return analyse_folder(scope_copy, on_event, cancel);
    // The offered count is dropped here; finish_async_scan takes the expected number from the
    // progress record.
    return analyse_collection(scope_copy, on_event, cancel).first;
  };
  const bool launched = scanner_.start(
      session_id, std::move(run), [this](const std::string& id, const Lines& lines) { finish_async_scan(id, lines); },
      [this](const std::string& id, const std::exception& error) { fail_async_scan(id, error); });
  // Without this the marker would stay set and the stored session would remain in the scanning
  // stage, so later starts would be refused.
  if (!launched) {
    // The service is stopping: the scan never ran.
    fail_async_scan(session_id, std::runtime_error("scan_not_started"));
  }
  return reply;
}

// ---- the progress callback -------------------------------------------------------

void ScanWorkflowService::on_scan_event(ScanState& state, const std::string& event, const Json& data) {
  // Events are handled one at a time, so each starts from the progress the previous one left.
  std::lock_guard guard(state.lock);
  const std::string& id = state.session.session_id;
  // Forwarded before the progress rules run, so events that change no progress are passed on as
  // well.
  d_.host->forward_runtime_event("scan", id, event, data);
  // The rules work on a copy, which replaces the record after one of them reports a change.
  Json progress = state.session.scanner_progress;
  bool changed = false;
  if (event == "batch_split") {
    changed = apply_batch_split(progress, data);
  } else {
    if (event == "batch_progress") changed = apply_batch_processed_count(progress, data);
    // A "batch_progress" event goes through both sets of rules. The call stands to the left of ||,
    // so it runs even when the first rule has already set changed; the other way round it would be
    // skipped.
    changed = update_single_scan_progress(progress, *d_.scope, state.folder, state.seen, event, data) || changed;
  }
  // No change means no save and no page event, which keeps frequent events cheap.
  if (!changed) return;
  state.session.scanner_progress = progress;
  sync(state.session);
  {
    const SessionLock lock = d_.host->lock_session(id);
    // The whole session copy is written, not just its progress, so a copy that is behind the store
    // must not be saved once the stage has moved on. The progress event follows only a successful
    // save.
    if (!save_scan(lock, state.session, true)) return;
  }
  d_.host->record_event("scan.progress", state.session, Json::object());
}

// ---- outcomes ------------------------------------------------------------------

std::string ScanWorkflowService::handle_empty_scan_result(const SessionLock& lock, OrganizerSession& session,
                                                          long long expected, const std::string& mode) {
  // Stores a scan that ended without entries. The expected count decides the outcome: 0 means the
  // folder is empty and the session is completed, while 12 means the analysis lost twelve entries
  // and the session is interrupted. The returned code tells run_scan_sync which of the two
  // happened.
  Json& progress = session.scanner_progress;
  if (!progress.is_object()) progress = Json::object();
  if (expected <= 0) {
    // Clears the old marks, among them the empty-result flag, which is set again further down; the
    // other order would erase it.
    clear_scan_recovery_state(session);
    session.scan_lines.clear();
    session.source_tree_entries = Json::array();
    // Set first, because the pending plan and the snapshot below both take their summary from it.
    session.summary = "当前目录为空，无需整理";
    PendingPlanPayload empty;
    empty.summary = session.summary;
    // The plan, messages, reports and journal id of an earlier run are replaced or dropped, so a
    // completed empty session does not show results for entries that no longer exist.
    session.pending_plan = empty;
    session.plan_snapshot = PlanSnapshotPayload::from_dict(empty_plan_snapshot(session, session.summary, {}));
    session.assistant_message = Json{{"role", "assistant"}, {"content", "当前目录为空，没有可整理的文件。"}};
    session.messages = Json::array();
    session.precheck_summary = Json(nullptr);
    session.execution_report = Json(nullptr);
    session.rollback_report = Json(nullptr);
    session.last_journal_id.reset();
    session.last_ai_pending_plan.reset();
    session.stage = STAGE_COMPLETED;
    session.stale_reason.reset();
    (session.integrity_flags)["is_stale"] = false;
    (session.integrity_flags)[EMPTY_SCAN_RESULT_FLAG] = true;
    progress["status"] = "completed";
    progress["processed_count"] = 0;
    progress["total_count"] = 0;
    progress["current_item"] = nullptr;
    progress["recent_analysis_items"] = Json::array();
    progress["message"] = "目录为空，无需整理";
    // An abandoned session returns the same code but records no events.
    if (!save_scan(lock, session)) return "empty_directory";
    d_.host->log_runtime_event("scan.completed", session,
                               Json{{"entry_count", 0}, {"mode", mode}, {"auto_plan_pending", false}});
    d_.host->write_session_debug_event("scan.completed", session,
                                       Json{{"entry_count", 0}, {"mode", mode}, {"reason", "empty_directory"}});
    d_.host->record_event("scan.completed", session, Json::object());
    return "empty_directory";
  }
  // Entries were expected, so this is a failure. The lines and the tree are emptied, while the
  // plan fields stay as they were, unlike in the empty case above.
  session.stage = STAGE_INTERRUPTED;
  session.scan_lines.clear();
  session.source_tree_entries = Json::array();
  session.last_error = SCAN_EMPTY_RESULT;
  progress["status"] = "failed";
  progress["processed_count"] = 0;
  // No entry is left to point at, so the page gets neither a current item nor recent ones.
  progress["current_item"] = nullptr;
  progress["recent_analysis_items"] = Json::array();
  progress["message"] = "扫描未返回任何条目，请检查模型输出或调试日志";
  if (!save_scan(lock, session)) return SCAN_EMPTY_RESULT;
  d_.host->log_runtime_event("scan.failed", session, Json{{"error", SCAN_EMPTY_RESULT}, {"mode", mode}}, true);
  d_.host->write_session_debug_event("scan.failed", session,
                                     Json{{"error", SCAN_EMPTY_RESULT}, {"mode", mode}, {"level", "ERROR"}});
  d_.host->record_event("session.error", session, Json::object());
  return SCAN_EMPTY_RESULT;
}

void ScanWorkflowService::handle_incomplete_scan_result(const SessionLock& lock, OrganizerSession& session,
                                                        const std::vector<ScanEntry>& entries, long long expected,
                                                        const std::string& mode) {
  // Stores a result with placeholders or with batches that failed even after a retry. The session
  // is interrupted, and the message, flags and counts say why. The scan lines already placed on
  // the session by finish_async_scan are kept.
  Json& progress = session.scanner_progress;
  const std::size_t n = placeholder_scan_item_count(entries);
  // had_failed also covers batches that a retry repaired; unrecovered means some are still
  // missing. Only the second is given as a reason, but both are stored as flags.
  const bool had_failed = bool_field(progress, "had_failed_batches");
  const bool unrecovered = bool_field(progress, "unrecovered_failed_batches");
  std::vector<std::string> reasons;
  if (unrecovered) reasons.push_back("重试后仍有失败批次");
  if (n > 0) reasons.push_back(std::to_string(n) + " 项未成功分析");
  // With unrecovered batches and three placeholders the detail reads "重试后仍有失败批次，3 项未成功分析". The
  // general text stands in when neither reason applies.
  const std::string detail = reasons.empty() ? std::string("扫描结果不完整") : join_text(reasons, "，");
  const std::string message = "扫描结果不完整：" + detail + "。请稍后重试或降低并发后重新扫描。";
  session.stage = STAGE_INTERRUPTED;
  session.last_error = message;
  // Summary, plan, snapshot and assistant message are emptied, so the interrupted session offers
  // no plan beside its partial result.
  session.summary.clear();
  session.pending_plan = PendingPlanPayload{};
  session.plan_snapshot = PlanSnapshotPayload::from_dict(Json::object());
  session.assistant_message = Json(nullptr);
  Json& flags = session.integrity_flags;
  // These four keys are listed in RECOVERY_FLAGS, so the next scan removes them.
  flags["scan_incomplete"] = true;
  flags["scan_placeholder_count"] = n;
  flags["scan_had_failed_batches"] = had_failed;
  flags["scan_unrecovered_failed_batches"] = unrecovered;
  progress["status"] = "failed";
  // Counts the entries that came back, placeholders included; placeholder_count says how many of
  // them were not analysed.
  progress["processed_count"] = entries.size();
  progress["total_count"] = expected;
  progress["current_item"] = nullptr;
  progress["recent_analysis_items"] = last_scan_items(entries);
  progress["placeholder_count"] = n;
  progress["ai_thinking"] = false;
  progress["is_retrying"] = false;
  progress["message"] = message;
  // An abandoned session keeps its stored state, and the failure is not reported.
  if (!save_scan(lock, session)) return;
  const Json details{{"error", "scan_incomplete_result"},
                     {"mode", mode},
                     {"placeholder_count", n},
                     {"had_failed_batches", had_failed},
                     {"unrecovered_failed_batches", unrecovered}};
  d_.host->log_runtime_event("scan.failed", session, details, true);
  Json debug = details;
  debug["recent_items"] = last_scan_items(entries);
  debug["level"] = "ERROR";
  d_.host->write_session_debug_event("scan.failed", session, debug);
  d_.host->record_event("session.interrupted", session, Json::object());
}

void ScanWorkflowService::place_result(OrganizerSession& session, bool sync_scan) {
  // Moves a successful result to its next stage: planning for ordinary sessions, and planning or
  // target selection for incremental ones. It changes the session in memory; the caller saves it.
  if (!is_incremental(session)) {
    session.incremental_selection = d_.targets->incremental_selection_defaults(session);
    session.stage = STAGE_PLANNING;
    // Messages are seeded just for a background scan with lines, no conversation yet and a planner
    // present. A synchronous scan leaves this to the refresh, which runs the planner itself.
    if (!sync_scan && session.messages.empty() && !session.scan_lines.empty() && d_.planner)
      d_.planner->seed_initial_messages(session);
    return;
  }
  const std::vector<std::string> targets = session.selected_target_directories;
  // Filtered before the entries are counted and the planner items rebuilt, so pending_items_count,
  // items and lines describe the same set.
  if (!targets.empty()) session.scan_lines = filter_pending_scan_lines(session.scan_lines, targets, session.target_dir);
  const auto entries = scan_entries_from_lines(session.scan_lines);
  session.pending_plan = PendingPlanPayload{};
  session.messages = Json::array();
  session.assistant_message = Json(nullptr);
  session.summary.clear();
  // With sync_scan the precheck and the last AI plan are left as they are.
  if (!sync_scan) {
    session.precheck_summary = Json(nullptr);
    session.last_ai_pending_plan.reset();
  }
  // Comes before the snapshot, which reads the planner items.
  d_.host->rebuild_planner_items(session, session.scan_lines);
  session.plan_snapshot = PlanSnapshotPayload::from_dict(empty_plan_snapshot(session, "", {}));
  if (!targets.empty()) {
    session.source_tree_entries = d_.host->build_source_tree_entries(session, true);
    // Starts from the current selection and overwrites the keys below, so its other keys are kept.
    Json selection = d_.targets->incremental_selection_snapshot(session);
    selection["status"] = "ready";
    selection["target_directories"] = to_json_list(targets);
    selection["target_directory_tree"] = target_tree(targets);
    selection["pending_items_count"] = entries.size();
    // From here on current_scope_scan_lines describes this session by its sources instead of its
    // root listing.
    selection["source_scan_completed"] = true;
    session.incremental_selection = selection;
    session.stage = STAGE_PLANNING;
  } else {
    // Without targets there is nothing to plan: the planner items are emptied, and the lines are
    // offered as the choice of folders.
    session.planner_items = Json::array();
    session.inspection_context = Json::object();
    session.source_tree_entries = d_.host->build_source_tree_entries(session, false);
    d_.targets->set_incremental_selection_pending(session, session.scan_lines);
    session.stage = STAGE_SELECTING_INCREMENTAL_SCOPE;
  }
}

void ScanWorkflowService::finish_async_scan(const std::string& session_id, const Lines& lines) {
  // Declared first and so destroyed last: the marker stays set through the saves and the automatic
  // plan, and is cleared on every return or exception.
  const ScanMarkerRelease release{*d_.markers, session_id};
  OrganizerSession session;
  Json recent;
  {
    const SessionLock lock = d_.host->lock_session(session_id);
    // Loads the stored session instead of using the callback's copy. The progress events have
    // saved their counts there, and a change of stage made meanwhile shows up.
    session = d_.host->load(lock);
    // Something else has moved the session on, for example an abandonment, so the result is logged
    // as dropped and not stored.
    if (session.stage != STAGE_SCANNING) {
      d_.host->log_runtime_event("scan.result_dropped", session, Json{{"reason", "stage_changed"}});
      return;
    }
    // Cancelled (the service stops) once the analysis had ended: no result
    // and no plan; the error handler stores the cancelled outcome.
    if (scanner_.cancel_requested(session_id))
      throw analysis::AnalysisError(analysis::AnalysisError::Kind::Cancelled, analysis::SCAN_CANCELLED_ERROR);
    Json& progress = session.scanner_progress;
    if (!progress.is_object()) progress = Json::object();
    // An analysis without a result is treated as empty text and ends in the empty-result branch.
    const std::string text = lines.value_or("");
    auto entries = scan_entries_from_lines(text);
    const bool single = d_.scope->can_use_single_directory_scan(session);
    // The total from the progress record comes first. If it is 0, a single folder is listed again,
    // so files that are there still make an empty result a failure. A collection falls back to the
    // number of returned entries, so 0 returned with a total of 0 counts as an empty source.
    long long expected = int_field(progress, "total_count");
    if (expected <= 0)
      expected = single ? static_cast<long long>(d_.scope->list_visible_entries(session_folder(session)).size())
                        : static_cast<long long>(entries.size());
    if (entries.empty()) {
      handle_empty_scan_result(lock, session, expected, "async");
      return;
    }
    // Placed before the check for completeness, so an incomplete scan keeps its lines and planner
    // items too.
    session.scan_lines = text;
    session.planning_schema_version = SCHEMA_VERSION;
    d_.host->rebuild_planner_items(session, session.scan_lines);
    const bool had_failed = bool_field(progress, "had_failed_batches");
    const bool unrecovered = bool_field(progress, "unrecovered_failed_batches");
    const std::size_t n = placeholder_scan_item_count(entries);
    recent = last_scan_items(entries);
    // Provisional: handle_incomplete_scan_result overwrites the status and message if the result
    // turns out to be incomplete.
    progress["status"] = "completed";
    progress["processed_count"] = entries.size();
    progress["total_count"] = expected;
    // back() needs at least one entry, which the return above guarantees.
    progress["current_item"] = entries.back().display_name;
    progress["recent_analysis_items"] = recent;
    progress["placeholder_count"] = n;
    progress["ai_thinking"] = false;
    progress["is_retrying"] = false;
    // A batch count of 0 means the scan was not split. With 4 batches the completed count is
    // brought to 4, whatever the last event reported. The last argument of the message is true
    // just when batches failed and all were repaired.
    const long long batches = int_field(progress, "batch_count");
    if (batches != 0) {
      progress["completed_batches"] = batches;
      progress["message"] = scan_completion_message(entries, true, batches, had_failed && !unrecovered);
    } else {
      progress["message"] = scan_completion_message(entries, false, 0, false);
    }
    // One placeholder is enough to hold the result back from planning.
    if (unrecovered || n > 0) {
      handle_incomplete_scan_result(lock, session, entries, expected, "async");
      return;
    }
    // After this the session carries no failure marks; the progress record keeps its own batch
    // flags.
    clear_scan_recovery_state(session);
    place_result(session, false);
    if (!save_scan(lock, session)) return;
  }
  // The result is stored: from here on a failure is logged and never turns
  // the session back to interrupted.
  try {
    // Parsed again because place_result may have filtered the lines, so this count can be lower
    // than the number of analysed entries. The recent items were taken before that filter.
    const auto placed = scan_entries_from_lines(session.scan_lines);
    // Pending means that there is neither an assistant message nor a move in the snapshot. It is
    // reported in the log and does not control the calls below.
    const bool auto_plan_pending =
        !session.assistant_message.is_object() &&
        !PlanForms::plan_snapshot_has_moves(session.plan_snapshot ? session.plan_snapshot->to_dict() : Json());
    d_.host->log_runtime_event("scan.completed", session,
                               Json{{"entry_count", placed.size()}, {"auto_plan_pending", auto_plan_pending}});
    d_.host->write_session_debug_event("scan.completed", session,
                                       Json{{"entry_count", placed.size()}, {"recent_items", recent}});
    d_.host->record_event("scan.completed", session, Json::object());
    // Runs without the session lock but with the scan marker still set, so start_scan refuses a
    // second scan until this has ended.
    d_.orchestrator->maybe_run_auto_plan_after_scan(session);
    d_.orchestrator->maybe_auto_advance_unattended(session);
  } catch (const std::exception& e) {
    log_.error("scan.after_result_failed session_id={} error={}", session_id, e.what());
  }
}

// Stores a background scan that failed, was cancelled or could not be launched. start_scan calls
// it directly in the last case.
void ScanWorkflowService::fail_async_scan(const std::string& session_id, const std::exception& error) {
  const ScanMarkerRelease release{*d_.markers, session_id};
  // Whatever a cancelled scan ended with, the cancel is the cause (an
  // abandonment's is saved over by nothing: the save is skipped).
  const bool cut_short = scanner_.cancel_requested(session_id);
  // For a cancelled scan the fixed cancel text replaces the error's own, so the stored error does
  // not depend on where the analysis was stopped.
  const std::string text = cut_short ? std::string(analysis::SCAN_CANCELLED_ERROR) : failure_text(error);
  OrganizerSession session;
  {
    const SessionLock lock = d_.host->lock_session(session_id);
    // Reloading keeps the counts that the progress events have saved; the code below changes just
    // the outcome.
    session = d_.host->load(lock);
    session.stage = STAGE_INTERRUPTED;
    session.last_error = text;
    Json& progress = session.scanner_progress;
    if (!progress.is_object()) progress = Json::object();
    progress["status"] = "failed";
    progress["message"] = text;
    // Adds the interrupted flag and ends any thinking or retrying state the progress still shows.
    if (cut_short) record_cut_short(session);
    if (!save_scan(lock, session)) return;
  }
  log_.error("scan.failed session_id={} target_dir={} error={}", session.session_id, session.target_dir, text);
  d_.host->log_runtime_event("scan.failed", session, Json{{"error", text}}, true);
  d_.host->write_session_debug_event("scan.failed", session, Json{{"error", text}, {"level", "ERROR"}});
  // A cancel is announced as an interruption, other failures as an error.
  d_.host->record_event(cut_short ? "session.interrupted" : "session.error", session, Json::object());
}

// ---- root discovery and the synchronous scan ---------------------------------------

std::string ScanWorkflowService::run_incremental_target_discovery(const SessionLock& lock, OrganizerSession& session) {
  // Lists the root of an incremental session so that its target folders can be chosen. It reads
  // one folder level and calls no model, which lets both callers run it under the lock they
  // already hold.
  const fs::path folder = session_folder(session);
  session.stage = STAGE_SCANNING;
  session.scanner_progress = initial_scan_progress(*d_.scope, folder);
  // The scanning stage is stored before the events announce it; the result is saved over it at the
  // end.
  d_.host->save(lock, session);
  const Json started{{"entry_count", int_field(session.scanner_progress, "total_count")},
                     {"incremental_target_discovery", true}};
  d_.host->log_runtime_event("scan.started", session, Json{{"entry_count", started["entry_count"]}});
  d_.host->write_session_debug_event("scan.started", session, started);
  d_.host->record_event("scan.started", session, Json::object());

  const std::string lines = d_.scope->incremental_root_discovery_lines(folder);
  const auto entries = scan_entries_from_lines(lines);
  if (entries.empty()) {
    // The expected count is a fixed 0: a root listing without entries means an empty folder, not a
    // failed analysis.
    handle_empty_scan_result(lock, session, 0, "sync");
    return lines;
  }
  session.scan_lines = lines;
  session.planning_schema_version = SCHEMA_VERSION;
  // Results of an earlier plan are cleared first, because the snapshot below is built from the
  // planner items and lines on the session.
  session.planner_items = Json::array();
  session.inspection_context = Json::object();
  session.pending_plan = PendingPlanPayload{};
  session.plan_snapshot = PlanSnapshotPayload::from_dict(empty_plan_snapshot(session, "", {}));
  session.precheck_summary = Json(nullptr);
  session.messages = Json::array();
  session.assistant_message = Json(nullptr);
  session.last_ai_pending_plan.reset();
  session.summary.clear();
  session.source_tree_entries = d_.host->build_source_tree_entries(session, false);
  // Offers the discovered lines as the choice of target folders.
  d_.targets->set_incremental_selection_pending(session, lines);
  // confirm_target_directories accepts this stage alone, so a session stored in another one could
  // not take the user's choice.
  session.stage = STAGE_SELECTING_INCREMENTAL_SCOPE;
  Json& progress = session.scanner_progress;
  progress["status"] = "completed";
  progress["processed_count"] = entries.size();
  // The total is taken from the discovered entries, so it equals the processed count even if the
  // folder changed after the first record.
  progress["total_count"] = entries.size();
  progress["current_item"] = entries.back().display_name;
  progress["recent_analysis_items"] = last_scan_items(entries);
  progress["message"] = "已发现 " + std::to_string(entries.size()) + " 个根目录条目，请先选择目标目录。";
  if (!save_scan(lock, session)) return lines;
  d_.host->log_runtime_event("scan.completed", session, Json{{"entry_count", entries.size()}, {"mode", "sync"}});
  d_.host->write_session_debug_event(
      "scan.completed", session,
      Json{{"entry_count", entries.size()}, {"mode", "sync"}, {"incremental_target_discovery", true}});
  d_.host->record_event("scan.completed", session, Json::object());
  return lines;
}

void ScanWorkflowService::interrupt_with(OrganizerSession& session, const std::string& error) {
  // Stores a failed synchronous analysis as interrupted. It takes the session lock itself, and
  // both callers reach it without holding one.
  session.stage = STAGE_INTERRUPTED;
  session.last_error = error;
  Json& progress = session.scanner_progress;
  // A progress record that is not running keeps its status and message, unless the scan was
  // cancelled.
  if (progress.is_object() && progress.value("status", "") == "running") {
    progress["status"] = "failed";
    progress["message"] = error;
  }
  // A cancel is recognised by its text here, because this path has no worker to ask.
  const bool cut_short = error == analysis::SCAN_CANCELLED_ERROR;
  if (cut_short) record_cut_short(session);
  sync(session);
  {
    const SessionLock lock = d_.host->lock_session(session.session_id);
    if (!save_scan(lock, session)) return;
  }
  d_.host->log_runtime_event("scan.failed", session, Json{{"error", error}, {"mode", "sync"}}, true);
  d_.host->write_session_debug_event("scan.failed", session,
                                     Json{{"error", error}, {"mode", "sync"}, {"level", "ERROR"}});
  d_.host->record_event(cut_short ? "session.interrupted" : "session.error", session, Json::object());
}

std::string ScanWorkflowService::run_scan_sync(OrganizerSession& session) {
  // Scans on the caller's thread and returns the lines. The session belongs to the caller and is
  // changed in place. The lock is taken for storing the start and again for storing the result,
  // but not during the analysis.
  const bool single = d_.scope->can_use_single_directory_scan(session);
  {
    const SessionLock lock = d_.host->lock_session(session.session_id);
    session.stage = STAGE_SCANNING;
    clear_scan_recovery_state(session);
    session.scanner_progress = initial_progress(session);
    // The session was abandoned or removed since the caller loaded it, so no analysis is started.
    if (!save_scan(lock, session)) throw conflict(SESSION_STAGE_CONFLICT);
  }
  d_.host->record_event("scan.started", session, Json::object());

  std::string text;
  long long expected = 0;
  try {
    if (single) {
      // No event handler is passed, so the progress record stays at its initial state until the
      // result is stored.
      text = analyse_folder(session, nullptr, nullptr).value_or("");
      // Counted on disk after the analysis, so an empty result can be told from an empty folder.
      expected = static_cast<long long>(d_.scope->list_visible_entries(session_folder(session)).size());
    } else {
      auto [lines, offered] = analyse_collection(session, nullptr, nullptr);
      text = std::move(lines);
      expected = static_cast<long long>(offered);
    }
  } catch (const std::exception& e) {
    // Reported at once rather than left "scanning" for the orphan recovery.
    interrupt_with(session, failure_text(e));
    // Thrown again so that the refresh stops here and does not plan on lines it does not have.
    throw;
  }
  const SessionLock lock = d_.host->lock_session(session.session_id);
  const auto entries = scan_entries_from_lines(text);
  if (entries.empty()) {
    // A failed analysis becomes a conflict. An empty folder returns normally with the session
    // completed, which refresh_session detects through is_empty_completed.
    if (handle_empty_scan_result(lock, session, expected, "sync") == SCAN_EMPTY_RESULT)
      throw conflict(SCAN_EMPTY_RESULT);
    return text;
  }
  session.scan_lines = text;
  session.planning_schema_version = SCHEMA_VERSION;
  clear_scan_recovery_state(session);
  d_.host->rebuild_planner_items(session, session.scan_lines);
  // Changes stage and plan fields before the progress is marked completed, so one save stores
  // both.
  place_result(session, true);
  Json& progress = session.scanner_progress;
  progress["status"] = "completed";
  progress["processed_count"] = entries.size();
  progress["total_count"] = expected;
  progress["current_item"] = entries.back().display_name;
  progress["recent_analysis_items"] = last_scan_items(entries);
  progress["message"] = scan_completion_message(entries, false, 0, false);
  // An abandonment during the analysis surfaces here as a conflict, and the result is not stored.
  if (!save_scan(lock, session)) throw conflict(SESSION_STAGE_CONFLICT);
  d_.host->log_runtime_event("scan.completed", session, Json{{"entry_count", entries.size()}, {"mode", "sync"}});
  d_.host->write_session_debug_event("scan.completed", session,
                                     Json{{"entry_count", entries.size()}, {"mode", "sync"}});
  d_.host->record_event("scan.completed", session, Json::object());
  // No automatic plan or unattended advance here: the refresh that called
  // this runs the planner itself and saves after it, so an execution started
  // here would be saved over with the older copy.
  return text;
}

void ScanWorkflowService::run_planner(OrganizerSession& session, const std::string& source,
                                      const PendingPlanPayload& plan, bool preserving_previous_plan) {
  try {
    // Runs without the session lock, as the planner may take long; the caller's marker keeps scans
    // out meanwhile.
    d_.orchestrator->run_planner_cycle_for_session(session, source, plan, preserving_previous_plan);
  } catch (...) {
    // A planner failure must not leave the session in the planning stage without a plan. It is
    // stored as interrupted and the exception goes on to the caller. If the save is refused, the
    // stored session simply stays as it is.
    session.stage = STAGE_INTERRUPTED;
    sync(session);
    {
      const SessionLock lock = d_.host->lock_session(session.session_id);
      save_scan(lock, session);
    }
    d_.host->record_event("plan.updated", session, Json::object());
    throw;
  }
}

// ---- refresh -----------------------------------------------------------------------

SessionMutationResult ScanWorkflowService::refresh_session(const std::string& session_id) {
  OrganizerSession session;
  // Declared outside the locked block and filled inside it: it is set while the checks still hold,
  // then lasts through the analysis and the planner until this function returns or throws.
  std::optional<ScanMarker> marker;
  {
    const SessionLock lock = d_.host->lock_session(session_id);
    session = d_.host->load(lock);
    if (session.stale_reason && *session.stale_reason == "planning_schema_incompatible")
      throw conflict(SESSION_STAGE_CONFLICT);
    if (!is_stage_in(session.stage, {STAGE_STALE, STAGE_INTERRUPTED, STAGE_SELECTING_INCREMENTAL_SCOPE}) &&
        !is_empty_completed(session))
      throw conflict(SESSION_STAGE_CONFLICT);
    if (scanner_.is_running(session_id) || d_.markers->is_scan_active(session_id))
      throw conflict(SESSION_STAGE_CONFLICT);
    marker.emplace(*d_.markers, session_id);
    // A session still choosing its folders has no plan to carry over, so the root is listed again
    // and the refresh ends here, under the same lock.
    if (is_incremental(session) && session.stage == STAGE_SELECTING_INCREMENTAL_SCOPE) {
      run_incremental_target_discovery(lock, session);
      session.plan_snapshot = PlanSnapshotPayload::from_dict(empty_plan_snapshot(session, "", {"refresh"}));
      return finish_scope_reset(lock, session, Json{{"invalidated_count", 0}, {"incremental_scope_reset", true}});
    }
  }

  // What the old plan held, by source path (else item id).
  std::map<std::string, Json> old_items;
  Json old_highlights = Json::array();
  if (session.plan_snapshot) {
    for (const auto& item : session.plan_snapshot->items) {
      // An item without a usable source path is kept under its item id. If two items share a key,
      // emplace keeps the first.
      const std::string key = !normalize_relpath(item.source_relpath).empty() ? item.source_relpath : item.item_id;
      if (!key.empty()) old_items.emplace(key, item.to_dict());
    }
    old_highlights = to_json_list(session.plan_snapshot->change_highlights);
  }
  // Copied now because run_scan_sync and the planner may replace the plan on the session.
  const PendingPlan old_plan = session.pending_plan ? session.pending_plan->to_plan() : PendingPlan{};
  const bool incremental = is_incremental(session);

  std::string active;
  if (incremental) {
    // Works on a copy, which is put on the session after the targets and the analysis have been
    // checked.
    Json selection = d_.targets->incremental_selection_snapshot(session);
    const std::vector<std::string> selected = text_list(selection, "target_directories");
    const bool single = d_.scope->can_use_single_directory_scan(session);
    std::string discovery;
    std::string collection_lines;
    // A single folder needs just a listing to check its targets, so the model is not called before
    // they are known to exist. A collection is analysed at once, and its lines serve both as the
    // listing and as the result.
    if (single) {
      discovery = d_.scope->incremental_root_discovery_lines(session_folder(session));
    } else {
      collection_lines = analyse_collection(session, nullptr, nullptr).first;
      discovery = collection_lines;
    }
    std::vector<std::string> available = d_.targets->root_directory_options_from_scan(discovery);
    std::set<std::string> available_set(available.begin(), available.end());
    // One missing target resets the whole choice. With the session folder "/data/in", the target
    // "/data/in/Docs" is looked up as "Docs" among the folders found now; a relative target is
    // looked up as it stands.
    const bool targets_gone =
        selected.empty() || std::any_of(selected.begin(), selected.end(), [&](const std::string& t) {
          // Targets chosen at creation are absolute folders inside the session's.
          const std::string relative =
              is_absolute_folder_text(trim(t)) ? relative_inside(trim(t), session.target_dir) : t;
          return !available_set.count(normalize_relpath(relative));
        });
    if (targets_gone) {
      const SessionLock lock = d_.host->lock_session(session_id);
      // The plan, messages and planner items refer to the old choice, so they are dropped, and the
      // session returns to selecting folders with the fresh listing.
      session.scan_lines = discovery;
      session.messages = Json::array();
      session.assistant_message = Json(nullptr);
      session.pending_plan = PendingPlanPayload{};
      session.precheck_summary = Json(nullptr);
      session.last_ai_pending_plan.reset();
      session.summary.clear();
      session.planner_items = Json::array();
      session.inspection_context = Json::object();
      session.plan_snapshot = PlanSnapshotPayload::from_dict(empty_plan_snapshot(session, "", {"refresh"}));
      session.source_tree_entries = d_.host->build_source_tree_entries(session, false);
      d_.targets->set_incremental_selection_pending(session, discovery);
      session.stage = STAGE_SELECTING_INCREMENTAL_SCOPE;
      return finish_scope_reset(
          lock, session,
          Json{{"invalidated_count", 0}, {"incremental_scope_reset", true}, {"reason", "target_dirs_changed"}});
    }
    // The collection's lines are used again here, so a refresh does not analyse it twice.
    const std::string full = single ? analyse_folder(session, nullptr, nullptr).value_or("") : collection_lines;
    // An analysis that gave nothing for a folder with items is a failure,
    // not an empty scope: keeping no current ids would drop every move.
    if (scan_entries_from_lines(full).empty()) {
      interrupt_with(session, SCAN_EMPTY_RESULT);
      throw conflict(SCAN_EMPTY_RESULT);
    }
    // Takes the place of the text that run_scan_sync returns for ordinary sessions; the code below
    // treats both alike.
    active = filter_pending_scan_lines(full, selected, session.target_dir);
    // Sorted just for storing; the lookup above used its own set.
    std::sort(available.begin(), available.end());
    selection["status"] = "ready";
    selection["root_directory_options"] = to_json_list(available);
    selection["target_directories"] = to_json_list(selected);
    selection["target_directory_tree"] = target_tree(selected);
    selection["pending_items_count"] = scan_entries_from_lines(active).size();
    selection["source_scan_completed"] = true;
    session.incremental_selection = selection;
  } else {
    active = run_scan_sync(session);
  }

  // run_scan_sync has already stored an empty folder as completed. There is nothing to plan, so
  // the refresh is reported and ends without calling the planner.
  if (is_empty_completed(session)) {
    sync(session);
    {
      const SessionLock lock = d_.host->lock_session(session_id);
      if (!save_scan(lock, session)) throw conflict(SESSION_STAGE_CONFLICT);
    }
    d_.host->log_runtime_event("session.refreshed", session, Json{{"invalidated_count", 0}, {"empty_result", true}});
    d_.host->write_session_debug_event(
        "session.refreshed", session,
        Json{{"invalidated_count", 0}, {"is_incremental", incremental}, {"empty_result", true}});
    d_.host->record_event("plan.updated", session, Json::object());
    return result_of(session);
  }

  // Keep what still applies.
  session.scan_lines = active;
  // Rebuilt from the lines just set, so the planner works on current entries.
  d_.host->rebuild_planner_items(session, session.scan_lines);
  std::set<std::string> current;
  for (const auto& entry : scan_entries_from_lines(active)) current.insert(entry.source_relpath);
  PendingPlan rebuilt;
  // A move or an open item stays if its source is among the current paths. With moves for "a.txt"
  // and "b.txt" and only "a.txt" left on disk, the first is kept and the second dropped.
  for (const auto& move : old_plan.moves)
    if (current.count(move.source)) rebuilt.moves.push_back(move);
  for (const auto& item : old_plan.unresolved_items)
    if (current.count(item)) rebuilt.unresolved_items.push_back(item);
  // Derived from the kept moves, so a folder that was needed by dropped moves alone disappears
  // from the plan.
  rebuilt.directories = PlanForms::directories_from_moves(rebuilt.moves);
  rebuilt.user_constraints = old_plan.user_constraints;
  rebuilt.summary = old_plan.summary;
  session.planning_schema_version = SCHEMA_VERSION;
  session.pending_plan = PendingPlanPayload::from_plan(rebuilt);

  // These are old snapshot items whose key is no current path; they are shown as invalidated
  // instead of silently missing.
  std::vector<Json> vanished;
  for (const auto& [key, item] : old_items)
    if (!current.count(key)) vanished.push_back(item);
  // Takes the slots by reference and passes them on with their state, so all vanished items are
  // normalised against one list. That list is written back to the snapshot afterwards.
  auto normalize_invalidated = [&](Json& slots) {
    SlotState state = SnapshotBuilder::target_slot_payload_state(slots);
    Json out = Json::array();
    for (const auto& raw : vanished)
      out.push_back(d_.planning->snapshots().normalize_plan_snapshot_item(raw, slots, state, &session, "invalidated",
                                                                          std::string("invalidated")));
    return out;
  };
  Json& flags = session.integrity_flags;
  if (!flags.is_object()) flags = Json::object();
  // The stale marks are cleared before the planner runs, so the session it works on already counts
  // as current.
  flags["is_stale"] = false;
  flags["has_invalidated_items"] = !vanished.empty();
  session.stale_reason.reset();
  session.precheck_summary = Json(nullptr);
  session.stage = STAGE_PLANNING;

  // The last argument tells the planner whether anything of the old plan survived.
  run_planner(session, "refresh", *session.pending_plan, !rebuilt.moves.empty() || !rebuilt.unresolved_items.empty());
  // The additions go onto the snapshot the planner left on the session, so they are made after its
  // run; an absent snapshot is replaced by an empty one.
  Json snapshot = session.plan_snapshot ? session.plan_snapshot->to_dict() : SnapshotBuilder::empty_plan_snapshot();
  Json slots = snapshot.contains("target_slots") && snapshot["target_slots"].is_array() ? snapshot["target_slots"]
                                                                                        : Json::array();
  const Json invalidated = normalize_invalidated(slots);
  snapshot["target_slots"] = slots;
  snapshot["invalidated_items"] = invalidated;
  // The highlights saved from the old plan replace those of the new snapshot.
  snapshot["change_highlights"] = old_highlights;
  session.plan_snapshot = PlanSnapshotPayload::from_dict(std::move(snapshot));
  const PendingPlan after = session.pending_plan ? session.pending_plan->to_plan() : PendingPlan{};
  // The stage follows from the plan the planner left, not from the provisional planning stage set
  // before it.
  session.stage = planning_stage_for(after);
  sync(session);
  {
    const SessionLock lock = d_.host->lock_session(session_id);
    // Abandoned while the planner ran: the caller gets a conflict and the refreshed plan is not
    // stored.
    if (!save_scan(lock, session)) throw conflict(SESSION_STAGE_CONFLICT);
  }
  d_.host->log_runtime_event("session.refreshed", session, Json{{"invalidated_count", invalidated.size()}});
  d_.host->write_session_debug_event("session.refreshed", session,
                                     Json{{"invalidated_count", invalidated.size()},
                                          {"is_incremental", incremental},
                                          {"invalidated_items", invalidated}});
  d_.host->record_event("plan.updated", session, Json::object());
  return result_of(session);
}

// ---- target confirmation --------------------------------------------------------------

void ScanWorkflowService::take_confirmed_targets(OrganizerSession& session, const std::vector<std::string>& picked) {
  // Checks the picked folders, analyses the session folder and puts the result on the session.
  // Each check throws before the session is changed, and nothing is saved here, so after a refusal
  // the stored session is still waiting for a choice.
  Json selection = d_.targets->incremental_selection_snapshot(session);
  std::vector<std::string> targets;
  for (const auto& raw : picked) {
    const std::string path = normalize_relpath(raw);
    // Duplicates are dropped after normalising, and the order of the user's picks is kept.
    if (!path.empty() && std::find(targets.begin(), targets.end(), path) == targets.end()) targets.push_back(path);
  }
  if (targets.empty()) throw conflict("INCREMENTAL_TARGETS_EMPTY");
  // The picks are compared with the options stored at discovery, not with a new listing, so a
  // folder created since then is refused until a refresh.
  const std::vector<std::string> options = text_list(selection, "root_directory_options");
  for (const auto& t : targets)
    if (std::find(options.begin(), options.end(), t) == options.end())
      throw conflict("INCREMENTAL_TARGET_DIR_NOT_FOUND");
  const Lines full = analyse_folder(session, nullptr, nullptr);
  // A failed analysis is no folder without items to place.
  if (!full) throw conflict(SCAN_EMPTY_RESULT);
  // The filter leaves the entries still to be placed. If none are left there is nothing to plan,
  // and the choice is refused.
  const std::string remaining = filter_pending_scan_lines(*full, targets, session.target_dir);
  const auto entries = scan_entries_from_lines(remaining);
  if (entries.empty()) throw conflict("INCREMENTAL_SOURCE_EMPTY");
  session.scan_lines = remaining;
  session.planning_schema_version = SCHEMA_VERSION;
  session.organize_mode = "incremental";
  session.organize_method = organize::organize_method_for_organize_mode("incremental");
  // Follows the new lines and mode, because the planner items and the source tree are built from
  // the session.
  d_.host->rebuild_planner_items(session, session.scan_lines);
  session.source_tree_entries = d_.host->build_source_tree_entries(session, true);
  selection["status"] = "ready";
  selection["target_directories"] = to_json_list(targets);
  selection["target_directory_tree"] = target_tree(targets);
  selection["pending_items_count"] = entries.size();
  selection["source_scan_completed"] = true;
  session.incremental_selection = selection;
}

SessionMutationResult ScanWorkflowService::confirm_target_directories(const std::string& session_id,
                                                                      const std::vector<std::string>& picked) {
  OrganizerSession session;
  std::optional<ScanMarker> marker;
  {
    const SessionLock lock = d_.host->lock_session(session_id);
    session = d_.host->load(lock);
    // Only an incremental session that is waiting for its folders may confirm them, so a repeated
    // confirmation fails once the first has been stored.
    if (!is_incremental(session) || session.stage != STAGE_SELECTING_INCREMENTAL_SCOPE)
      throw conflict(SESSION_STAGE_CONFLICT);
    if (scanner_.is_running(session_id) || d_.markers->is_scan_active(session_id))
      throw conflict(SESSION_STAGE_CONFLICT);
    // Covers the analysis and the planner, which both run after this lock is released.
    marker.emplace(*d_.markers, session_id);
  }
  take_confirmed_targets(session, picked);
  // Planning starts from nothing: the empty plan, messages and summary replace what an earlier
  // choice left. The snapshot is built after take_confirmed_targets, so it sees the new lines and
  // items.
  session.pending_plan = PendingPlanPayload{};
  session.plan_snapshot =
      PlanSnapshotPayload::from_dict(empty_plan_snapshot(session, "", {"confirm_target_directories"}));
  session.precheck_summary = Json(nullptr);
  session.messages = Json::array();
  session.assistant_message = Json(nullptr);
  session.summary.clear();
  session.stage = STAGE_PLANNING;
  sync(session);
  run_planner(session, "confirm_target_directories", PendingPlanPayload{}, false);
  // Repeated because the planner has changed the session since the last sync.
  sync(session);
  {
    const SessionLock lock = d_.host->lock_session(session_id);
    if (!save_scan(lock, session)) throw conflict(SESSION_STAGE_CONFLICT);
  }
  d_.host->record_event("plan.updated", session, Json::object());
  // The assistant message is returned too, so the caller gets the planner's answer along with the
  // snapshot.
  return result_of(session, true);
}

}  // namespace quorvane::app
