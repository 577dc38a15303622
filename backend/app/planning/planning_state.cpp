#include "backend/app/planning/planning_state.h"

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backend/app/planning/plan_paths.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/planning/task_planner_adapter.h"
#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/record_cache.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/sources/source_scope.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"
#include "backend/shared/review.h"

namespace quorvane {
namespace {

std::string text_of(const Json& obj, const char* key) {
  const Json* v = json_field(obj, key);
  return v ? json_text(*v) : std::string{};
}

bool is_incremental(const OrganizerSession& s) { return record::lower(record::trim(s.organize_mode)) == "incremental"; }

Json snapshot_dict(const std::optional<PlanSnapshotPayload>& s) {
  return s ? s->to_dict() : SnapshotBuilder::empty_plan_snapshot();
}

// Snapshot parts that make a stored snapshot worth checking.
bool has_plan_parts(const std::optional<PlanSnapshotPayload>& s) {
  return s && (!s->items.empty() || !s->mappings.empty() || !s->target_slots.empty() || !s->groups.empty() ||
               !s->review_items.empty() || !s->invalidated_items.empty());
}

Json cycle_json(const std::vector<PlanSnapshotItem>& invalidated, const std::vector<std::string>& diff) {
  Json items = Json::array();
  for (auto& i : invalidated) items.push_back(i.to_dict());
  return {{"invalidated_items", std::move(items)}, {"diff_summary", diff}};
}

std::string relative_inside(const std::filesystem::path& path, const std::filesystem::path& base) {
  std::error_code ec;
  auto rel = path.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return {};
  std::string out = normalize_relpath(rel.generic_string());
  return out == "." ? std::string{} : out;
}

}  // namespace

PlanningState::PlanningState(app::PlanningHost& host, const organize::StrategyCatalog& catalog, const Clock& clock)
    : host_(host), catalog_(catalog), clock_(clock), snapshots_(host), progress_(host, clock) {}

// ---------------------------------------------------------------- load & snapshot

PlanningStatePort::LoadRepairs PlanningState::repair_on_load(OrganizerSession& session, const RepairNote* known) {
  const FolderKeyMemo memo;
  if (recover_stale_planner_progress(session)) return {true, false};
  if (ensure_planning_schema_compatibility(session)) return {true, false};
  bool changed = normalize_pending_plan_identifiers(session);
  changed = normalize_last_ai_pending_plan(session) || changed;
  // Stamped before the folders are read: a change after this shows at the
  // next load as another stamp.
  const std::int64_t checked_at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  const auto stamps = host_.source_folder_stamps(session, false);
  const bool inspection_known = !changed && known && stamps && known->inspected_folders == stamps;
  if (!inspection_known) {
    inspection_reads_.fetch_add(1);
    changed = sync_inspection_context(session) || changed;
  }
  const auto inspected = [&]() -> std::optional<std::vector<FolderStamp>> {
    if (inspection_known) return stamps;
    if (!stamps) return std::nullopt;
    const std::int64_t racy = std::chrono::nanoseconds(RecordCache::kRacyWindow).count();
    for (const FolderStamp& stamp : *stamps)
      if (stamp.listed && checked_at - stamp.identity.mtime_ns < racy) return std::nullopt;
    if (host_.source_folder_stamps(session, true) != stamps) return std::nullopt;
    return stamps;
  };
  // The check reads the record and resolves folders, nothing else: on the
  // record it found sound, with every folder resolving as then, it would
  // find the same again.
  if (!changed && known && folder_keys_unchanged(known->folder_keys)) {
    if (inspection_known) return {false, true};
    return {false, true, std::make_shared<const RepairNote>(RepairNote{known->folder_keys, inspected()})};
  }
  // The check keeps the id registry in memory only; a note is made only
  // when it left that as stored too.
  std::optional<IdRegistryState> registry;
  if (!changed) registry = session.id_registry_state;
  const FolderKeyLog log;
  changed = ensure_plan_snapshot_consistency(session) || changed;
  if (changed || session.id_registry_state != registry) return {changed, true};
  return {false, true, std::make_shared<const RepairNote>(RepairNote{log.keys(), inspected()})};
}

void PlanningState::assign_message_ids(OrganizerSession& session) {
  Json& messages = *session.messages;
  if (!messages.is_array()) messages = Json::array();
  for (auto& m : messages)
    if (m.is_object() && text_of(m, "id").empty()) m["id"] = host_.new_message_id(text_of(m, "role"));
  Json& assistant = *session.assistant_message;
  if (assistant.is_object() && text_of(assistant, "id").empty())
    assistant["id"] = host_.new_message_id(text_of(assistant, "role"));
}

void PlanningState::normalize(OrganizerSession& session) {
  const FolderKeyMemo memo;
  assign_message_ids(session);
  normalize_pending_plan_identifiers(session);
  normalize_last_ai_pending_plan(session);
  ensure_plan_snapshot_consistency(session);
  sync_session_views(session);
}

Json PlanningState::build_snapshot(OrganizerSession& session) {
  const FolderKeyMemo memo;
  normalize(session);
  return build_normalized_snapshot(session);
}

Json PlanningState::build_loaded_snapshot(OrganizerSession& session) {
  const FolderKeyMemo memo;
  assign_message_ids(session);
  sync_session_views(session);
  return build_normalized_snapshot(session);
}

Json PlanningState::build_normalized_snapshot(OrganizerSession& session) {
  const FolderKeyMemo memo;
  Json tree = *session.source_tree_entries;
  if (!tree.is_array() || tree.empty()) tree = host_.build_source_tree_entries(session, true);

  Json out = record::object_for(24);
  out["session_id"] = session.session_id;
  out["session_title"] = host_.session_title(session);
  out["target_dir"] = session.target_dir;
  out["placement"] =
      PlacementPayload{record::trim(session.placement.new_directory_root), record::trim(session.placement.review_root)}
          .to_dict();
  out["stage"] = session.stage;
  out["summary"] = session.summary;
  out["scanner_progress"] = *session.scanner_progress;
  out["planner_progress"] = progress_.snapshot(session);
  out["plan_snapshot"] = snapshot_dict(session.plan_snapshot);
  out["precheck_summary"] = *session.precheck_summary;
  out["execution_report"] = *session.execution_report;
  out["rollback_report"] = *session.rollback_report;
  out["assistant_message"] = *session.assistant_message;
  out["messages"] = *session.messages;
  out["user_constraints"] = session.user_constraints;
  out["source_tree_entries"] = std::move(tree);
  out["incremental_selection"] = host_.incremental_selection_snapshot(session);
  out["integrity_flags"] = *session.integrity_flags;
  out["stale_reason"] = record::to_json(session.stale_reason);
  out["last_journal_id"] = record::to_json(session.last_journal_id);
  out["last_error"] = record::to_json(session.last_error);
  out["created_at"] = session.created_at;
  out["updated_at"] = session.updated_at;
  out["strategy"] = catalog_.normalize_strategy_selection(host_.strategy_selection(session));
  return out;
}

void PlanningState::forward_planner_event(OrganizerSession& session, const std::string& event_type, const Json& data) {
  const TypingKey key{session.session_id, std::this_thread::get_id()};
  // Streamed text still held back belongs before this event.
  if (event_type != "ai_chunk") flush_typing(session, key);
  bool changed = progress_.update_from_event(session, event_type, data);
  if (changed) host_.save(session);
  if (event_type == "tool_start" || event_type == "model_wait_start") {
    host_.record_event("plan.action", session, Json{{"action", data}});
  } else if (event_type == "ai_chunk") {
    // A streamed reply arrives in hundreds of chunks that change nothing but
    // the text: chunks are joined for up to kTypingWindow and share the
    // snapshot of the last one sent (same record, same planner thread), so a
    // large session is not rebuilt and copied per chunk.
    std::string content = text_of(data, "content");
    TimePoint now = clock_.now();
    Json snapshot;
    {
      std::lock_guard lock(typing_mutex_);
      TypingState& t = typing_[key];
      if (!changed && !t.snapshot.is_null()) {
        if (now - t.last_sent < kTypingWindow) {
          t.pending += content;
          return;
        }
        snapshot = *t.snapshot;
      }
      content = t.pending + content;
      t.pending.clear();
    }
    if (snapshot.is_null()) snapshot = build_snapshot(session);
    host_.record_event("plan.ai_typing", session, Json{{"content", content}}, &snapshot);
    std::lock_guard lock(typing_mutex_);
    TypingState& t = typing_[key];
    t.last_sent = now;
    t.snapshot = std::move(snapshot);
  } else if (changed) {
    host_.record_event("plan.progress", session, Json{{"planner_event", event_type}});
  }
}

void PlanningState::flush_typing(OrganizerSession& session, const TypingKey& key) {
  std::string pending;
  Json snapshot;
  {
    std::lock_guard lock(typing_mutex_);
    auto it = typing_.find(key);
    if (it == typing_.end()) return;
    pending = std::move(it->second.pending);
    snapshot = *it->second.snapshot;
    typing_.erase(it);
  }
  if (!pending.empty())
    host_.record_event("plan.ai_typing", session, Json{{"content", pending}}, snapshot.is_null() ? nullptr : &snapshot);
}

OrganizeTask PlanningState::apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan,
                                               const std::filesystem::path& session_folder, bool strict) {
  return TaskPlannerAdapter(session_folder, clock_, strict).apply_pending_plan(task, plan);
}

// ---------------------------------------------------------------- context & conversions

Json PlanningState::planning_context(OrganizerSession& session) {
  Json ctx = Json::object();
  ctx["organize_method"] = organize_method_name(organize_method_of(session.organize_method));
  ctx["organize_mode"] = is_incremental(session) ? "incremental" : "initial";
  Json scope = Json::array();
  const Json& items = *session.planner_items;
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
  ctx["destination_index_depth"] = selection.value("destination_index_depth", 2);
  ctx["new_directory_root"] = record::trim(session.placement.new_directory_root);
  ctx["review_root"] = record::trim(session.placement.review_root);
  ctx["root_directory_options"] = selection.value("root_directory_options", Json::array());
  ctx["target_directories"] = selection.value("target_directories", Json::array());
  // Details are keyed exactly like the target directories they describe
  // (normalize_folder_text), so the organiser's lookup by directory finds them.
  Json details = Json::array();
  std::vector<std::string> keys;
  Json given = host_.target_directory_details(session);
  if (given.is_array())
    for (auto& d : given) {
      if (!d.is_object()) continue;
      std::string key = normalize_folder_text(text_of(d, "path"));
      if (key.empty()) continue;
      Json entry = d;
      entry["path"] = key;
      auto at = std::find(keys.begin(), keys.end(), key);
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

  PendingPlan plan = pending_plan_from_session(session);
  OrganizeTask task = host_.build_organize_task(session, &plan);
  Json refs = Json::array();
  for (auto& s : task.sources)
    refs.push_back(
        {{"ref_id", s.ref_id}, {"display_name", s.display_name}, {"entry_type", s.entry_type}, {"relpath", s.relpath}});
  ctx["source_refs"] = std::move(refs);
  std::filesystem::path base = host_.resolve_target_real_path(session, "");
  if (base.empty()) base = session.resolved_target_dir();
  Json slots = Json::array();
  for (auto& t : task.targets)
    slots.push_back({{"slot_id", t.slot_id},
                     {"display_name", t.display_name},
                     {"relpath", relative_inside(std::filesystem::path(t.real_path), base)},
                     {"real_path", t.real_path},
                     {"depth", t.depth},
                     {"is_new", t.is_new}});
  ctx["target_slots"] = std::move(slots);
  ctx["inspection_context"] = *session.inspection_context;
  return ctx;
}

std::string PlanningState::local_pending_summary(const PendingPlan& plan) {
  std::size_t total = plan.moves.size(), unresolved = plan.unresolved_items.size();
  std::size_t classified = total > unresolved ? total - unresolved : 0;
  return "已分类 " + std::to_string(classified) + " 项，待移动 " + std::to_string(total) + " 项，待确认 " +
         std::to_string(unresolved) + " 项";
}

std::string PlanningState::sync_pending_summary(OrganizerSession& session, PendingPlan& plan, bool prefer_local) {
  std::string summary = record::trim(plan.summary);
  if (prefer_local || summary.empty()) summary = local_pending_summary(plan);
  plan.summary = summary;
  session.summary = summary;
  return summary;
}

PendingPlan PlanningState::pending_plan_from_payload(const OrganizerSession& session, const Json& payload) const {
  auto stored = PendingPlanPayload::from_dict(payload);
  if (!stored || stored->is_empty()) {
    PendingPlan plan;
    plan.user_constraints = session.user_constraints;
    return plan;
  }
  PendingPlan plan = stored->to_plan();
  if (plan.user_constraints.empty()) plan.user_constraints = session.user_constraints;
  return plan;
}

PendingPlan PlanningState::pending_plan_from_session(const OrganizerSession& session) const {
  if (!session.pending_plan || session.pending_plan->is_empty()) {
    PendingPlan plan;
    plan.user_constraints = session.user_constraints;
    return plan;
  }
  PendingPlan plan = session.pending_plan->to_plan();
  if (plan.user_constraints.empty()) plan.user_constraints = session.user_constraints;
  return plan;
}

FinalPlan PlanningState::final_plan_from_session(const OrganizerSession& session) const {
  PendingPlan plan = pending_plan_from_session(session);
  FinalPlan out;
  out.directories = plan.directories;
  out.moves = plan.moves;
  out.unresolved_items = plan.unresolved_items;
  return out;
}

std::vector<std::string> PlanningState::directories_from_moves(const std::vector<PlanMove>& moves) {
  std::set<std::string> dirs;
  for (auto& m : moves)
    if (m.target.find('/') != std::string::npos) dirs.insert(parent_path_text(m.target));
  return {dirs.begin(), dirs.end()};
}

TaskPlannerAdapter PlanningState::task_planner_adapter(const OrganizerSession& session) const {
  return TaskPlannerAdapter(session.resolved_target_dir(), clock_, is_incremental(session));
}

OrganizeTask PlanningState::task_from_session(OrganizerSession& session) {
  const auto& ts = session.task_state;
  if (ts && (!ts->sources.empty() || !ts->targets.empty() || !ts->mappings.empty())) {
    OrganizeTask task = ts->to_task(session.session_id);
    task.user_constraints = session.user_constraints;
    return task;
  }
  return host_.build_organize_task(session, nullptr);
}

PendingPlan PlanningState::pending_plan_from_task(const OrganizerSession& session, const OrganizeTask& task) const {
  PendingPlan current = pending_plan_from_session(session);
  PendingPlan plan = task_planner_adapter(session).to_pending_plan(task, &current);
  if (!session.user_constraints.empty()) plan.user_constraints = session.user_constraints;
  return plan;
}

// ---------------------------------------------------------------- applying plans

void PlanningState::sync_session_views(OrganizerSession& session, const OrganizeTask* task) {
  host_.reconcile_session_strategy_fields(session);
  OrganizeTask t = task ? *task : task_from_session(session);
  if (!session.user_constraints.empty()) t.user_constraints = session.user_constraints;
  session.task_state = TaskState::from_task(&t);
  // No view held: the record is written with these two made from its own
  // fields, so they always agree and no second copy is kept.
  session.conversation_state.reset();
  session.execution_state.reset();
}

void PlanningState::apply_pending_plan_state(OrganizerSession& session, PendingPlan plan, const Json& cycle_result,
                                             bool prefer_local_summary, const OrganizeTask* task) {
  OrganizeTask t = task ? *task : host_.build_organize_task(session, &plan);
  sync_pending_summary(session, plan, prefer_local_summary);
  session.pending_plan = PendingPlanPayload::from_plan(plan);
  session.task_state = TaskState::from_task(&t);
  Json snapshot = snapshots_.plan_snapshot(plan, cycle_result, session.scan_lines, *session.planner_items, &session);
  session.plan_snapshot = PlanSnapshotPayload::from_dict(snapshot);
  session.stage = planning_stage_for(plan);
  session.precheck_summary = Json(nullptr);
  sync_session_views(session, &t);
}

PendingPlan PlanningState::apply_task_state(OrganizerSession& session, const OrganizeTask& task,
                                            const Json& cycle_result, bool prefer_local_summary) {
  OrganizeTask t = task;
  t.strategy = host_.strategy_selection(session);
  if (!session.user_constraints.empty()) t.user_constraints = session.user_constraints;
  t.phase = task_phase_for_stage(session.stage);
  PendingPlan plan = pending_plan_from_task(session, t);
  apply_pending_plan_state(session, plan, cycle_result, prefer_local_summary, &t);
  return pending_plan_from_session(session);
}

bool PlanningState::plan_snapshot_has_moves(const Json& snapshot) {
  if (!snapshot.is_object()) return false;
  const Json* stats = json_field(snapshot, "stats");
  if (stats && json_int(stats->value("move_count", Json(0))).value_or(0) > 0) return true;
  if (auto it = snapshot.find("items"); it != snapshot.end() && it->is_array())
    for (auto& item : *it)
      if (text_of(item, "status") != "invalidated") return true;
  return false;
}

Json PlanningState::structured_plan_snapshot_for_pending(OrganizerSession& session, const PendingPlan& plan) {
  return snapshots_.plan_snapshot(plan, Json::object(), session.scan_lines, *session.planner_items, &session);
}

// ---------------------------------------------------------------- AI baseline

bool PlanningState::normalize_last_ai_pending_plan(OrganizerSession& session) {
  if (!session.last_ai_pending_plan) return false;
  const AIPendingBaseline& stored = *session.last_ai_pending_plan;
  PendingPlan plan =
      pending_plan_from_payload(session, stored.pending_plan ? stored.pending_plan->to_dict() : Json::object());
  AIPendingBaseline rebuilt;
  rebuilt.schema_version = CURRENT_AI_BASELINE_SCHEMA_VERSION;
  rebuilt.pending_plan = PendingPlanPayload::from_plan(plan);
  if (stored.plan_snapshot && !stored.plan_snapshot->is_empty())
    rebuilt.plan_snapshot = stored.plan_snapshot;
  else
    rebuilt.plan_snapshot = PlanSnapshotPayload::from_dict(structured_plan_snapshot_for_pending(session, plan));
  if (rebuilt == stored) return false;
  session.last_ai_pending_plan = std::move(rebuilt);
  return true;
}

void PlanningState::set_last_ai_pending_state(OrganizerSession& session, const PendingPlan* plan,
                                              const OrganizeTask* task) {
  OrganizeTask t = task ? *task : plan ? host_.build_organize_task(session, plan) : task_from_session(session);
  PendingPlan p = plan ? *plan : pending_plan_from_task(session, t);
  AIPendingBaseline baseline;
  baseline.schema_version = CURRENT_AI_BASELINE_SCHEMA_VERSION;
  baseline.pending_plan = PendingPlanPayload::from_plan(p);
  baseline.plan_snapshot = PlanSnapshotPayload::from_dict(structured_plan_snapshot_for_pending(session, p));
  session.last_ai_pending_plan = std::move(baseline);
  sync_session_views(session, &t);
}

bool PlanningState::is_manual_adjustment_message(const Json& message) {
  return message.is_object() && text_of(message, "role") == "user" && text_of(message, "visibility") == "internal" &&
         text_of(message, "content").find(MANUAL_ADJUSTMENT_TAG) != std::string::npos;
}

bool PlanningState::clear_manual_sync_messages(OrganizerSession& session) {
  Json& messages = *session.messages;
  if (!messages.is_array()) return false;
  Json kept = Json::array();
  for (auto& m : messages)
    if (!is_manual_adjustment_message(m)) kept.push_back(m);
  bool removed = kept.size() != messages.size();
  if (removed) messages = std::move(kept);
  return removed;
}

void PlanningState::sync_manual_diff_from_last_ai(OrganizerSession& session, const PendingPlan& plan) {
  if (!session.last_ai_pending_plan) {
    set_last_ai_pending_state(session, &plan);
    clear_manual_sync_messages(session);
    return;
  }
  const AIPendingBaseline& baseline = *session.last_ai_pending_plan;
  Json before;
  if (baseline.plan_snapshot && !baseline.plan_snapshot->is_empty()) {
    before = baseline.plan_snapshot->to_dict();
  } else {
    PendingPlan base_plan =
        pending_plan_from_payload(session, baseline.pending_plan ? baseline.pending_plan->to_dict() : Json::object());
    before = structured_plan_snapshot_for_pending(session, base_plan);
  }
  Json after = structured_plan_snapshot_for_pending(session, plan);
  auto lines = SnapshotBuilder::build_manual_sync_diff_lines(before, after);
  if (lines.empty()) {
    clear_manual_sync_messages(session);
    return;
  }
  std::string content = std::string(MANUAL_ADJUSTMENT_TAG) + "\n用户在预览区域对方案进行了如下手动调整：";
  for (auto& l : lines) content += "\n- " + l;
  Json& messages = *session.messages;
  if (!messages.is_array()) messages = Json::array();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (is_manual_adjustment_message(*it)) {
      (*it)["content"] = content;
      (*it)["visibility"] = "internal";
      return;
    }
  messages.push_back(
      {{"role", "user"}, {"content", content}, {"visibility", "internal"}, {"id", host_.new_message_id("user")}});
}

// ---------------------------------------------------------------- precheck rows

std::vector<std::string> PlanningState::related_item_ids_for_message(
    const std::string& message, const std::map<std::string, std::string>& planner_items_by_source,
    const std::vector<PlanMove>& moves) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto occurs = [&](const std::string& s) { return !s.empty() && message.find(s) != std::string::npos; };
  for (auto& move : moves) {
    std::string source = normalize_path(move.source);
    if (!occurs(source) && !occurs(move.target)) continue;
    auto it = planner_items_by_source.find(source);
    std::string id = it != planner_items_by_source.end() && !it->second.empty() ? it->second : source;
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

Json PlanningState::precheck_issues(const std::vector<std::string>& blocking_errors,
                                    const std::vector<std::string>& warnings, const std::vector<PlanMove>& moves,
                                    const std::map<std::string, std::string>& planner_items_by_source) {
  Json rows = Json::array();
  auto add = [&](const std::string& prefix, const char* severity, const char* type,
                 const std::vector<std::string>& messages) {
    for (std::size_t i = 0; i < messages.size(); ++i)
      rows.push_back({{"id", prefix + std::to_string(i + 1)},
                      {"severity", severity},
                      {"issue_type", type},
                      {"message", messages[i]},
                      {"related_item_ids", related_item_ids_for_message(messages[i], planner_items_by_source, moves)}});
  };
  add("blocking-", "blocking", "precheck_blocking_error", blocking_errors);
  add("warning-", "warning", "precheck_warning", warnings);
  std::vector<std::string> review_ids;
  std::set<std::string> seen;
  std::size_t review_moves = 0;
  for (auto& move : moves) {
    if (parent_path_text(move.target) != REVIEW_DIR_NAME) continue;
    ++review_moves;
    std::string source = normalize_path(move.source);
    auto it = planner_items_by_source.find(source);
    std::string id = it != planner_items_by_source.end() && !it->second.empty() ? it->second : source;
    if (!id.empty() && seen.insert(id).second) review_ids.push_back(id);
  }
  if (review_moves > 0)
    rows.push_back({{"id", "review-items"},
                    {"severity", "review"},
                    {"issue_type", "review_items"},
                    {"message", "这次有 " + std::to_string(review_moves) + " 项会先进入待确认区，建议执行前先核对。"},
                    {"related_item_ids", review_ids}});
  return rows;
}

// ---------------------------------------------------------------- repairs

bool PlanningState::ensure_planner_items(OrganizerSession& session, const std::string* scan_lines) {
  bool changed = host_.rebuild_planner_items(session, scan_lines ? *scan_lines : session.scan_lines);
  return sync_inspection_context(session) || changed;
}

Json PlanningState::build_inspection_context(const OrganizerSession& session) {
  Json out = Json::object();
  const Json& items = *session.planner_items;
  if (!items.is_array() || items.empty()) return out;
  Json entries = host_.source_collection_entry_context(session);
  if (!entries.is_object() || entries.empty()) return out;
  std::unordered_map<std::string, const Json*> by_path;
  for (auto& [id, entry] : entries.items()) {
    std::string key = normalize_relpath(text_of(entry, "source_relpath"));
    if (key.empty()) key = normalize_relpath(text_of(entry, "entry_name"));
    if (!key.empty()) by_path.emplace(key, &entry);
  }
  std::unordered_set<std::string> ids;
  for (auto& item : items) {
    std::string id = text_of(item, "planner_id");
    std::string path = normalize_relpath(text_of(item, "source_relpath"));
    if (id.empty() || path.empty()) continue;
    auto it = by_path.find(path);
    if (it == by_path.end()) continue;
    const Json& rec = *it->second;
    auto pick = [](std::initializer_list<std::string> v) {
      for (auto& s : v)
        if (!s.empty()) return s;
      return std::string{};
    };
    Json entry = {{"item_id", id},
                  {"source_relpath", path},
                  {"display_name", pick({text_of(item, "display_name"), text_of(rec, "display_name"),
                                         last_path_component(normalize_path(path))})},
                  {"entry_type", pick({text_of(item, "entry_type"), text_of(rec, "entry_type"), "file"})},
                  {"absolute_path", text_of(rec, "absolute_path")},
                  {"allowed_base_dir", text_of(rec, "allowed_base_dir")}};
    // A new id is appended without a search per key (quadratic for 10,000
    // items); a repeated one replaces its entry in place, as before.
    if (ids.insert(id).second)
      out.get_ref<Json::object_t&>().emplace_back(id, std::move(entry));
    else
      out[id] = std::move(entry);
  }
  return out;
}

bool PlanningState::sync_inspection_context(OrganizerSession& session) {
  Json ctx = build_inspection_context(session);
  if (ctx == *session.inspection_context) return false;
  session.inspection_context = std::move(ctx);
  return true;
}

std::string PlanningState::normalize_move_target_for_source(const std::string& source, const std::string& target,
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
    if (plan_paths::names_same_item(last, own) || (!ext.empty() && equals_icase(plan_paths::extension(last), ext)))
      return t;
  }
  t = strip_trailing_slashes(t);
  return t.empty() ? name : t + "/" + name;
}

std::pair<int, std::size_t> PlanningState::move_specificity(const std::string& source, const std::string& target) {
  std::string t = normalize_path(target);
  return {plan_paths::names_same_item(last_path_component(t), last_path_component(normalize_path(source))) ? 1 : 0,
          t.size()};
}

bool PlanningState::normalize_pending_plan_identifiers(OrganizerSession& session) {
  if (!session.pending_plan || session.pending_plan->is_empty()) return false;
  PendingPlanPayload& payload = *session.pending_plan;
  std::unordered_map<std::string, std::string> source_of;  // planner id or source path -> source path
  const Json& items = *session.planner_items;
  if (items.is_array())
    for (auto& item : items) {
      std::string path = text_of(item, "source_relpath");
      if (path.empty()) continue;
      std::string id = text_of(item, "planner_id");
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
    if (move_specificity(m.source, m.target) > move_specificity(earlier.source, earlier.target)) earlier = std::move(m);
  }
  std::vector<std::string> unresolved;
  std::set<std::string> seen_unresolved;
  for (auto& u : payload.unresolved_items) {
    std::string mapped = map_source(u);
    if (mapped != u) changed = true;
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
  payload.directories = directories_from_moves(payload.moves);
  if (!record::trim(payload.summary).empty()) session.summary = payload.summary;
  return true;
}

bool PlanningState::ensure_planning_schema_compatibility(OrganizerSession& session) {
  if (is_terminal_stage(session.stage)) return false;
  if (session.planning_schema_version >= CURRENT_PLANNING_SCHEMA_VERSION) {
    if (is_incremental(session)) {
      Json selection = host_.incremental_selection_snapshot(session);
      if (!json_truthy(selection.value("source_scan_completed", Json(false)))) {
        const Json& tree = *session.source_tree_entries;
        if (!session.scan_lines.empty() && (!tree.is_array() || tree.empty())) {
          session.source_tree_entries = host_.build_source_tree_entries(session, false);
          return true;
        }
        return false;
      }
    }
    const Json& items = *session.planner_items;
    if (!session.scan_lines.empty() && (!items.is_array() || items.empty())) return ensure_planner_items(session);
    return false;
  }
  session.planning_schema_version = CURRENT_PLANNING_SCHEMA_VERSION;
  session.stage = STAGE_STALE;
  session.stale_reason = "planning_schema_incompatible";
  Json& flags = *session.integrity_flags;
  if (!flags.is_object()) flags = Json::object();
  flags["is_stale"] = true;
  flags["planning_schema_incompatible"] = true;
  return true;
}

bool PlanningState::recover_stale_planner_progress(OrganizerSession& session) {
  if (!progress_.is_stale_run(session)) return false;
  if (!session.last_error || session.last_error->empty()) session.last_error = "planning_interrupted";
  Json& flags = *session.integrity_flags;
  if (!flags.is_object()) flags = Json::object();
  flags["interrupted_during"] = "planning";
  progress_.fail(session, *session.last_error);
  if (session.stage == STAGE_PLANNING) session.stage = STAGE_INTERRUPTED;
  sync_session_views(session);
  Json details = {{"interrupted_during", "planning"}};
  host_.log_runtime_event("session.interrupted", session, details);
  host_.write_session_debug_event("session.interrupted", session, details);
  host_.record_event("session.interrupted", session, Json::object());
  return true;
}

bool PlanningState::ensure_plan_snapshot_consistency(OrganizerSession& session) {
  PendingPlan plan = pending_plan_from_session(session);
  std::string summary = record::trim(plan.summary);
  if (summary.empty()) summary = record::trim(session.summary);
  if (summary.empty() && session.plan_snapshot) summary = record::trim(session.plan_snapshot->summary);
  if (summary.empty() && (!plan.moves.empty() || !plan.unresolved_items.empty())) summary = local_pending_summary(plan);
  plan.summary = summary;
  if (plan.moves.empty() && plan.unresolved_items.empty() && !has_plan_parts(session.plan_snapshot)) return false;

  std::vector<PlanSnapshotItem> invalidated;
  std::vector<std::string> diff, highlights;
  if (session.plan_snapshot) {
    invalidated = session.plan_snapshot->invalidated_items;
    diff = session.plan_snapshot->diff_summary;
    highlights = session.plan_snapshot->change_highlights;
  }
  plan_rebuilds_.fetch_add(1);
  Json rebuilt = snapshots_.plan_snapshot(plan, cycle_json(invalidated, diff), session.scan_lines,
                                          *session.planner_items, &session);
  rebuilt["change_highlights"] = highlights;
  auto fresh = PlanSnapshotPayload::from_dict(rebuilt);
  if (session.plan_snapshot && fresh && *fresh == *session.plan_snapshot) return false;
  session.plan_snapshot = std::move(fresh);
  if (!summary.empty()) session.summary = summary;
  return true;
}

}  // namespace quorvane
