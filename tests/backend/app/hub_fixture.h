#pragma once
// A session hub over a temporary store, with small fakes for the planning
// state's hub calls, the lifecycle's orphan recovery and the scan scope. Tests reach the
// hub's ports as the services do (planning_port(), lifecycle_port(), ...).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/app/planning/planning_state.h"
#include "backend/app/sessions/organizer_session_service.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_store.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/errors.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

// The hub's calls of the planning state are recorded fakes; the services'
// ports stay the real ones (no hub test uses them).
struct FakePlanning final : PlanningState {
  FakePlanning(app::PlanningHost& hub, const Clock& clock)
      : PlanningState(hub, organize::StrategyCatalog::embedded(), clock), hub(hub) {}
  app::PlanningHost& hub;
  std::vector<std::string> calls;
  // The load repair: by default nothing changes.
  std::function<bool(OrganizerSession&)> repair = [](OrganizerSession&) { return false; };

  LoadRepairs repair_on_load(OrganizerSession& session, const RepairNote*) override {
    calls.push_back("repair_on_load");
    return {repair(session), true};
  }
  int normalized = 0;  // normalize calls, apart from the calls above
  void normalize(OrganizerSession&) override { ++normalized; }
  Json build_normalized_snapshot(OrganizerSession& session) override {
    return Json{{"session_id", session.session_id}, {"stage", session.stage}};
  }
  Json build_snapshot(OrganizerSession& session) override { return build_normalized_snapshot(session); }
  Json build_loaded_snapshot(OrganizerSession& session) override { return build_normalized_snapshot(session); }
  void forward_planner_event(OrganizerSession& session, const std::string& event, const Json&) override {
    calls.push_back("forward:" + event);
    hub.record_event("plan.progress", session, Json{{"planner_event", event}});
  }
  void sync_session_views(OrganizerSession&) override {}
  OrganizeTask apply_pending_plan(const OrganizeTask& task, const PendingPlan&, const std::filesystem::path&,
                                  bool) override {
    return task;
  }
};

struct FakeRecovery final : OrphanRecovery {
  explicit FakeRecovery(LifecycleHost& hub) : hub(hub) {}
  LifecycleHost& hub;
  void recover_orphaned_locked_session(const SessionLock& lock, OrganizerSession& session) override {
    if (hub.is_scan_active(session.session_id)) return;
    session.stage = STAGE_INTERRUPTED;
    hub.save(lock, session);
    hub.record_event("session.interrupted", session, Json::object());
  }
};

struct FakeScope final : ScanScopeReader {
  std::string lines;
  bool refuse = false;  // answers as an unwired reader does
  std::string current_scope_scan_lines(OrganizerSession&) override {
    if (refuse) throw lookup_failure("SCAN_SCOPE_NOT_WIRED");
    return lines;
  }
  Json source_collection_entry_context(const OrganizerSession&) override { return Json::object(); }
  std::optional<std::vector<FolderStamp>> source_folder_stamps(const OrganizerSession&, bool) override {
    return std::nullopt;
  }
};

class HubFixture {
 public:
  explicit HubFixture(std::size_t bound = SessionEventBus::kDefaultBound)
      : store(dir.path() / "sessions", fs, clock), hub(store, fs, clock, wiring(), options(bound)) {}

  // A stored session over `folder` (created when missing).
  OrganizerSession make_session(const std::string& folder_name,
                                const std::function<void(OrganizerSession&)>& fill = {}) {
    OrganizerSession session;
    session.session_id = random_uuid_v4(false);
    const auto folder = dir.path() / folder_name;
    std::filesystem::create_directories(folder);
    session.target_dir = folder.string();
    session.source_collection = {SourceCollectionItem{"directory", folder.string(), "contents"}};
    if (fill) fill(session);
    store.save(session);
    return session;
  }

  // The hub as each of its services sees it.
  app::PlanningHost& planning_port() { return hub; }
  LifecycleHost& lifecycle_port() { return hub; }
  OrchestratorHost& orchestrator_port() { return hub; }
  TargetResolverHost& resolver_port() { return hub; }
  // The fake planning state the hub built, taken from the hub as main takes it.
  FakePlanning& planning() { return static_cast<FakePlanning&>(hub.planning()); }

  TempDir dir;
  FailingFileSystem fs;  // the real disk until a test names calls to fail
  SystemClock clock;
  SessionStore store;
  FakeScope* scope = nullptr;
  OrganizerSessionService hub;

 private:
  HubWiring wiring() {
    HubWiring w;
    w.planning = [this](app::PlanningHost& h) { return std::make_unique<FakePlanning>(h, clock); };
    w.orphan_recovery = [](LifecycleHost& h) { return std::make_unique<FakeRecovery>(h); };
    auto s = std::make_unique<FakeScope>();
    scope = s.get();
    w.scope_reader = std::move(s);
    return w;
  }
  HubOptions options(std::size_t bound) {
    HubOptions o;
    o.project_root = dir.path() / "project";
    o.subscriber_queue_bound = bound;
    return o;
  }
};

inline std::vector<std::string> drain_types(const EventQueuePtr& queue) {
  std::vector<std::string> types;
  while (auto record = queue->pop(std::chrono::milliseconds(0))) types.push_back((*record)["event_type"]);
  return types;
}

}  // namespace quorvane::testing
