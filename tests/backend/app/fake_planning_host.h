/*
 * Lets a PlanningState run without a real hub: planning calls in, and the host answers from the
 * session it is handed and appends what it is told to public vectors. Host and planning need each
 * other, so PlanningFixture builds the clock, the host and the planning state in that order and
 * attaches the last to the host afterwards. Nothing here locks, so a fixture is meant for one
 * thread at a time.
 */
#pragma once
// A small stand-in for the session hub as planning sees it: the organise
// task is the session's planner items with the stored task's slots and
// mappings, followed by the plan through the real adapter; events, saves and
// log lines are recorded for the tests to read.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/app/planning/planning_host.h"
#include "backend/app/planning/planning_state.h"
#include "backend/app/planning/task_planner_adapter.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/record_fields.h"

namespace quorvane::testing {

// Time stands still until set() is called, so timestamps in a test are exact; set() also accepts
// an earlier time.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(TimePoint t) : now_(t) {}
  TimePoint now() const override { return now_; }
  void set(TimePoint t) { now_ = t; }

 private:
  TimePoint now_;
};

// The text must be one that parse_timestamp accepts, because the result is dereferenced unchecked.
inline TimePoint at(const std::string& iso) { return *parse_timestamp(iso); }

class FakePlanningHost : public app::PlanningHost {
 public:
  explicit FakePlanningHost(const Clock& clock) : clock_(clock) {}

  // A separate step because the planning state takes the host in its constructor. Only the address
  // is kept, so the planning state must outlive the host's use of it.
  void attach(PlanningState& planning) { planning_ = &planning; }

  // The task is built afresh on each call, so changes a caller makes to the result do not reach
  // the session.
  OrganizeTask build_organize_task(OrganizerSession& s, const PendingPlan* plan) override {
    ++task_builds;
    OrganizeTask task;
    task.task_id = s.session_id;
    task.sources = source_refs_from_planner_items(s.planner_items, s.target_dir);
    if (s.task_state) {
      task.targets = s.task_state->targets;
      task.mappings = s.task_state->mappings;
    }
    task.user_constraints = s.user_constraints;
    // A plan passed in wins over the session's pending one; with neither, an empty plan is
    // applied.
    PendingPlan p = plan ? *plan : (s.pending_plan ? s.pending_plan->to_plan() : PendingPlan{});
    // The mode is lower-cased first, so "Incremental" turns on strict handling too, while any
    // other mode leaves it off.
    bool strict = record::lower(s.organize_mode) == "incremental";
    return TaskPlannerAdapter(s.target_dir, clock_, strict).apply_pending_plan(task, p);
  }
  Json strategy_selection(OrganizerSession& s) override {
    return {{"template_id", s.strategy_template_id},
            {"organize_mode", s.organize_mode},
            {"organize_method", s.organize_method},
            {"destination_index_depth", s.destination_index_depth},
            {"language", s.language},
            {"density", s.density},
            {"prefix_style", s.prefix_style},
            {"caution_level", s.caution_level},
            {"note", s.strategy_note}};
  }
  void reconcile_session_strategy_fields(OrganizerSession&) override {}
  Json target_directory_details(const OrganizerSession& s) override {
    Json out = Json::array();
    for (auto& d : s.selected_target_directory_details) out.push_back(d.to_dict());
    return out;
  }
  Json incremental_selection_snapshot(const OrganizerSession& s) override {
    Json out = {{"required", false},
                {"status", "pending"},
                {"destination_index_depth", 2},
                {"root_directory_options", Json::array()},
                {"target_directories", Json::array()},
                {"target_directory_tree", Json::array()},
                {"pending_items_count", 0},
                {"source_scan_completed", false}};
    // Stored keys overwrite the defaults one by one, so a selection of {"status": "ready"} still
    // reports a destination_index_depth of 2. A selection that is not an object leaves all the
    // defaults standing.
    if (s.incremental_selection.is_object())
      for (auto& [k, v] : s.incremental_selection.items()) out[k] = v;
    return out;
  }
  Json source_collection_entry_context(const OrganizerSession&) override { return entry_context; }
  std::optional<std::vector<FolderStamp>> source_folder_stamps(const OrganizerSession&, bool) override {
    return std::nullopt;
  }
  // The previous items are handed to the builder along with the scan lines, and the comparison
  // comes before the assignment; the other way round the result would always be false.
  bool rebuild_planner_items(OrganizerSession& s, const std::string& scan_lines) override {
    Json items = build_planner_items_from_scan_lines(scan_lines, s.planner_items);
    bool changed = items != s.planner_items;
    s.planner_items = items;
    return changed;
  }
  // The tree is derived from the session's scan lines on each call; an entry type other than "dir"
  // is shown as "file".
  Json build_source_tree_entries(const OrganizerSession& s, bool) override {
    Json out = Json::array();
    for (auto& e : scan_entries_from_lines(s.scan_lines))
      out.push_back({{"source_relpath", e.source_relpath},
                     {"display_name", e.display_name},
                     {"entry_type", e.entry_type == "dir" ? "directory" : "file"}});
    return out;
  }
  Json target_slot_payloads_from_task(const OrganizerSession& s, const OrganizeTask& task) override {
    Json out = Json::array();
    for (auto& t : task.targets) {
      std::string rel = std::filesystem::path(t.real_path).lexically_relative(s.target_dir).generic_string();
      // A slot outside the target folder is shown by its full path: with target /t, /t/Docs
      // becomes "Docs", but /u/Docs would become "../u/Docs" and so stays "/u/Docs". An empty
      // result means that no relative path exists.
      if (rel.empty() || rel.starts_with("..")) rel = t.real_path;
      out.push_back(
          SnapshotBuilder::target_slot_payload(t.slot_id, t.display_name, rel, t.depth, t.is_new, t.real_path));
    }
    return out;
  }
  std::string resolve_target_real_path(const OrganizerSession& s, const std::string& dir) override {
    // The join is purely textual and does not touch the disk: /t with "a/../b" gives /t/b. An
    // absolute dir replaces the target folder, as path's operator/ does.
    return (std::filesystem::path(s.target_dir) / dir).lexically_normal().generic_string();
  }
  std::string session_title(const OrganizerSession& s) override {
    // "/data/Inbox" gives "Inbox"; a trailing slash would give an empty title.
    return std::filesystem::path(s.target_dir).filename().string();
  }
  // Each save is stored as a JSON copy, so later changes to the session do not alter what a test
  // finds here.
  void save(OrganizerSession& s) override { saved.push_back(s.to_dict()); }
  // extra is copied before the stage is set, so the session's own stage wins over one in extra.
  // The snapshot is the caller's if given, otherwise one built by the attached planning state;
  // with neither, the key is left out.
  void record_event(const std::string& type, OrganizerSession& s, const Json& extra, const Json* snapshot) override {
    Json e = {{"event_type", type}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    e["stage"] = s.stage;
    if (snapshot)
      e["session_snapshot"] = *snapshot;
    else if (planning_)
      e["session_snapshot"] = planning_->build_snapshot(s);
    events.push_back(std::move(e));
  }
  void log_runtime_event(const std::string& event, const OrganizerSession&, const Json& details, bool) override {
    logs.push_back({{"event", event}, {"details", details}});
  }
  void write_session_debug_event(const std::string& kind, const OrganizerSession&, const Json& payload) override {
    debug.push_back({{"kind", kind}, {"payload", payload}});
  }
  std::string new_message_id(const std::string& role) override {
    // One counter serves all roles, so ids are predictable and do not repeat within a host:
    // "user-1", "assistant-2", then "msg-3" for an empty role.
    return (role.empty() ? std::string("msg") : role) + "-" + std::to_string(++ids_);
  }
  int text_stream_max_seconds() override { return stream_max_seconds; }
  int stream_max_seconds = 900;

  Json entry_context = Json::object();
  std::vector<Json> saved, events, logs, debug;
  // Lets a test check how often planning had the task rebuilt.
  int task_builds = 0;

 private:
  const Clock& clock_;
  PlanningState* planning_ = nullptr;
  int ids_ = 0;
};

// A planning state over the fake host and the built-in catalogue.
struct PlanningFixture {
  explicit PlanningFixture(const std::string& now = "2025-03-01T08:15:30+00:00")
      : clock(at(now)), host(clock), planning(host, organize::StrategyCatalog::embedded(), clock) {
    // The host now holds the address of this fixture's own planning member, so a copied or moved
    // fixture would still point at the old one.
    host.attach(planning);
  }
  // Members are initialised in declaration order whatever the constructor's list says; the host
  // refers to the clock and planning to both, so this order must stay.
  SteppingClock clock;
  FakePlanningHost host;
  PlanningState planning;
};

}  // namespace quorvane::testing
