/*
 * Keeps a session's planner progress as a JSON record inside the session, and two sets of session
 * ids that tell which runs this process started and which still execute. Changes to the record go
 * through set, which merges the stored keys over the defaults and writes back only on a real
 * change. A run goes from begin through organiser events to complete or fail. Only begin saves the
 * session itself; after the others the caller has to save. The stale check reads both the record
 * and the sets.
 */
#include "backend/app/planning/planner_progress.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/app/planning/planning_host.h"
#include "backend/app/sessions/session_models.h"
#include "backend/shared/record_fields.h"

namespace quorvane {
namespace {

Json nullable(const NullableText& v) { return v ? Json(*v) : Json(nullptr); }

// value_of looks keys up here through a const operator[], which must not be given a missing key,
// so each key it is asked for needs a default. The 9 matches the number of keys put.
Json default_record() {
  Json rec = record::object_for(9);
  record::put(rec, "status", "idle");
  record::put(rec, "phase", nullptr);
  record::put(rec, "message", "");
  record::put(rec, "detail", nullptr);
  record::put(rec, "attempt", 1);
  record::put(rec, "started_at", nullptr);
  record::put(rec, "updated_at", nullptr);
  record::put(rec, "last_completed_at", nullptr);
  record::put(rec, "preserving_previous_plan", false);
  return rec;
}

}  // namespace

PlannerProgress::PlannerProgress(app::PlanningHost& host, const Clock& clock)
    : host_(host), clock_(clock), defaults_(default_record()) {}

std::string PlannerProgress::now_text() const { return utc_timestamp(clock_.now()); }

std::pair<std::string, NullableText> PlannerProgress::phase_copy(const std::string& phase) {
  if (phase == "waiting_model") return {"正在理解你的新要求", "正在结合目录状态与最新要求更新方案"};
  if (phase == "streaming_reply") return {"正在生成整理方案", "内容会逐步更新到对话区"};
  if (phase == "validating") return {"正在校验方案完整性", "正在检查条目完整性与目标结构"};
  if (phase == "retrying") return {"发现问题，正在自动修正", "上一轮结果未通过校验，系统正在继续处理"};
  if (phase == "repairing") return {"正在进行深度修复", "系统正在重建一版更完整的方案"};
  if (phase == "applying") return {"正在应用本轮更新", "马上会同步到右侧预览"};
  return {"正在更新方案", std::nullopt};
}

// The reference points into the session or defaults_, so it must not be kept across a set, which
// replaces the stored record. A stored null is returned as null, not as the default.
const Json& PlannerProgress::value_of(const OrganizerSession& session, const char* key) const {
  const Json& stored = session.planner_progress;
  if (stored.is_object())
    if (auto it = stored.find(key); it != stored.end()) return *it;
  return defaults_[key];
}

// Stored keys win even when null, and keys without a default are carried along. An attempt that is
// unreadable or below 1 becomes 1, so callers can read it as an integer.
Json PlannerProgress::snapshot(const OrganizerSession& session) const {
  Json rec = defaults_;
  const Json& stored = session.planner_progress;
  if (stored.is_object())
    for (auto& [k, v] : stored.items()) rec[k] = v;
  long long attempt = json_int(rec["attempt"]).value_or(1);
  rec["attempt"] = std::max<long long>(1, attempt);
  rec["preserving_previous_plan"] = json_truthy(rec["preserving_previous_plan"]);
  return rec;
}

bool PlannerProgress::set(OrganizerSession& session, const PlannerProgressUpdate& u) {
  Json rec = snapshot(session);
  bool changed = false;
  auto put = [&](const char* key, const Json& value) {
    if (rec[key] != value) {
      rec[key] = value;
      changed = true;
    }
  };
  if (u.status) put("status", *u.status);
  if (u.phase) put("phase", nullable(*u.phase));
  if (u.attempt) put("attempt", std::max<long long>(1, *u.attempt));
  if (u.preserving_previous_plan) put("preserving_previous_plan", *u.preserving_previous_plan);
  if (u.started_at) put("started_at", *u.started_at);
  if (u.last_completed_at) put("last_completed_at", *u.last_completed_at);

  // A phase in the update wins, even a null one; otherwise the recorded phase is used if it is
  // text. An update of the attempt alone therefore still resets the message to that phase's copy.
  NullableText effective_phase;
  if (u.phase) {
    effective_phase = *u.phase;
  } else if (rec["phase"].is_string()) {
    effective_phase = rec["phase"].get<std::string>();
  }
  if (u.message) {
    put("message", *u.message);
  } else if (effective_phase) {
    auto [message, detail] = phase_copy(*effective_phase);
    put("message", message);
    // Skipped when the update brings its own detail: writing the copy first and the detail after
    // it would report a change even if the detail was already stored.
    if (!u.detail) put("detail", nullable(detail));
  }
  if (u.detail) {
    put("detail", nullable(*u.detail));
  } else if (!effective_phase) {
    // Without a phase an old detail would outlive its step, so it is cleared. With a phase and a
    // message given but no detail, the stored detail stays.
    put("detail", nullptr);
  }
  if (changed) {
    // Stamped after the comparisons, so time alone is no change: a second "ai_chunk" in a row
    // returns false and leaves updated_at as it was.
    rec["updated_at"] = now_text();
    session.planner_progress = rec;
  }
  return changed;
}

void PlannerProgress::begin(OrganizerSession& session, std::optional<bool> preserving_previous_plan) {
  session.last_error.reset();
  PlannerProgressUpdate u;
  u.status = "running";
  u.phase = NullableText("waiting_model");
  u.attempt = 1;
  u.started_at = now_text();
  u.preserving_previous_plan = preserving_previous_plan.value_or(has_existing_plan_content(session));
  set(session, u);
  {
    // The run is registered before the save below, so a load that reads the saved "running" record
    // finds it active and not stale. The lock ends with this block and is not held during the host
    // calls.
    std::lock_guard lock(runs_mutex_);
    active_runs_.insert(session.session_id);
    begun_runs_.insert(session.session_id);
  }
  host_.save(session);
  host_.record_event("plan.progress", session, Json{{"planner_event", "planner_started"}});
}

void PlannerProgress::complete(OrganizerSession& session) {
  PlannerProgressUpdate u;
  u.status = "completed";
  // This sets the outer optional with an empty inner one, which writes null; a plain nullopt would
  // leave the old phase in place. With no phase and no detail given, set also clears the detail.
  u.phase = NullableText();
  u.message = "方案已更新";
  u.preserving_previous_plan = false;
  u.last_completed_at = now_text();
  set(session, u);
  end_run(session.session_id);
}

// Leaves last_completed_at and the attempt as they were, and does not touch the session's
// last_error.
void PlannerProgress::fail(OrganizerSession& session, const std::string& error) {
  PlannerProgressUpdate u;
  u.status = "failed";
  u.phase = NullableText();
  u.message = "本轮方案更新失败";
  u.detail = NullableText(error.empty() ? std::string("请稍后重试") : error);
  u.preserving_previous_plan = false;
  set(session, u);
  end_run(session.session_id);
}

// Event types outside the table change nothing and return false.
bool PlannerProgress::update_from_event(OrganizerSession& session, const std::string& event_type, const Json&) {
  static const std::pair<const char*, const char*> kPhases[] = {
      {"model_wait_start", "waiting_model"}, {"ai_chunk", "streaming_reply"},
      {"ai_streaming_end", "validating"},    {"command_validation_fail", "retrying"},
      {"repair_mode_start", "repairing"},    {"command_validation_pass", "applying"}};
  auto it = std::find_if(std::begin(kPhases), std::end(kPhases), [&](auto& p) { return event_type == p.first; });
  if (it == std::end(kPhases)) return false;
  PlannerProgressUpdate u;
  u.status = "running";
  u.phase = NullableText(it->second);
  // The rising attempt makes each failed validation a change, even when the phase is already
  // "retrying": attempt 1 becomes 2, then 3, until begin sets it back to 1.
  if (event_type == "command_validation_fail") u.attempt = snapshot(session)["attempt"].get<long long>() + 1;
  return set(session, u);
}

// A snapshot whose five parts are all empty counts as no plan.
bool PlannerProgress::has_existing_plan_content(const OrganizerSession& session) const {
  if (!session.plan_snapshot) return false;
  const auto& s = *session.plan_snapshot;
  return !s.summary.empty() || !s.items.empty() || !s.groups.empty() || !s.review_items.empty() ||
         !s.invalidated_items.empty();
}

bool PlannerProgress::is_stale_run(const OrganizerSession& session) const {
  if (value_of(session, "status") != "running") return false;
  if (is_run_active(session.session_id)) return false;
  // No run of this process left it: the process that ran it has stopped.
  if (!began_here(session.session_id)) return true;
  // Reached when a run began here and has left the active set while the record still says running.
  // The age counts from the record's last change, else from the session's update or creation time.
  const Json& updated_at = value_of(session, "updated_at");
  std::string last;
  if (updated_at.is_string() && !updated_at.get<std::string>().empty())
    last = updated_at.get<std::string>();
  else if (!session.updated_at.empty())
    last = session.updated_at;
  else
    last = session.created_at;
  auto when = parse_timestamp(last);
  // An unreadable time leaves the run alone.
  if (!when) return false;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *when);
  // With a stream limit of 300 s the run is stale from 360 s on; a time in the future gives a
  // negative age and is not stale.
  return age.count() >= static_cast<long long>(host_.text_stream_max_seconds()) + 60;
}

bool PlannerProgress::is_run_active(const std::string& session_id) const {
  std::lock_guard lock(runs_mutex_);
  return active_runs_.count(session_id) > 0;
}

bool PlannerProgress::began_here(const std::string& session_id) const {
  std::lock_guard lock(runs_mutex_);
  return begun_runs_.count(session_id) > 0;
}

// The id stays in begun_runs_, so a record still marked running is then judged by its age and not
// taken for stale at once. Ending a run twice does no harm.
void PlannerProgress::end_run(const std::string& session_id) {
  std::lock_guard lock(runs_mutex_);
  active_runs_.erase(session_id);
}

}  // namespace quorvane
