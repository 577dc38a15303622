#include "backend/app/planning/planning_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/app/execution/execution_host.h"
#include "backend/app/planning/planning_state.h"
#include "backend/app/scan/scan_scope.h"
#include "backend/app/sessions/organizer_session_service.h"
#include "backend/app/sessions/session_store.h"
#include "backend/organize/strategy_templates.h"
#include "tests/backend/app/fake_planning_host.h"
#include "tests/support/temp_dir.h"
#include "backend/shared/built_from.h"

namespace quorvane {
namespace {

// The planning state wired into the real hub: loads run its repairs and
// save, snapshots come from it.
class WiredHub : public ::testing::Test {
 protected:
  WiredHub()
      : clock(testing::at("2025-03-01T08:15:30+00:00")),
        store(dir.path() / "sessions", fs, clock),
        hub(store, fs, clock, wiring(), options()) {}

  // Wired as main wires it.
  HubWiring wiring() {
    HubWiring w;
    w.scope_reader = std::make_unique<app::ScanScope>(fs);
    w.planning = planning_state_factory(organize::StrategyCatalog::embedded(), clock);
    return w;
  }
  // The planning state the hub built, taken from the hub as main takes it.
  PlanningState& planning() { return static_cast<PlanningState&>(hub.planning()); }
  // The snapshot a hub that never loaded the session builds from the disk.
  Json fresh_snapshot(const std::string& id) {
    SessionStore other_store(dir.path() / "sessions", fs, clock);
    OrganizerSessionService other(other_store, fs, clock, wiring(), options());
    return other.load_snapshot(id);
  }
  HubOptions options() {
    HubOptions o;
    o.project_root = dir.path() / "project";
    return o;
  }
  // A stored fixture session whose folder lies in the temporary folder.
  OrganizerSession store_fixture(const std::string& name) {
    std::ifstream in(std::string(quorvane::built_source_dir()) + "/tests/backend/app/fixtures/planning/" + name +
                     ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    Json data = Json::parse(ss.str());
    std::filesystem::create_directories(dir.path() / "Downloads");
    data["target_dir"] = (dir.path() / "Downloads").string();
    OrganizerSession s = OrganizerSession::from_dict(data);
    store.save(s);
    return s;
  }

  testing::TempDir dir;
  RealFileSystem fs;
  testing::SteppingClock clock;
  SessionStore store;
  OrganizerSessionService hub;
};

TEST_F(WiredHub, LoadRepairsAndSnapshot) {
  OrganizerSession stored = store_fixture("plan_ids");
  OrganizerSession loaded = hub.load(stored.session_id);
  ASSERT_TRUE(loaded.pending_plan);
  EXPECT_EQ(loaded.pending_plan->moves.at(0).source, "b.txt");
  EXPECT_EQ(store.load(stored.session_id)->pending_plan->moves.at(0).target, "Notes/b.txt") << "saved by the load";

  Json snapshot = hub.snapshot(loaded);
  EXPECT_EQ(snapshot["session_title"], "Downloads");
  EXPECT_EQ(snapshot["plan_snapshot"]["stats"]["move_count"], 2);
  EXPECT_EQ(snapshot["plan_snapshot"]["target_slots"].size(), 2u);
  EXPECT_EQ(snapshot["strategy"]["template_id"], "general_downloads");
}

TEST_F(WiredHub, StalePlannerLoadsInterrupted) {
  OrganizerSession stored = store_fixture("stale_planner");
  OrganizerSession loaded = hub.load(stored.session_id);
  EXPECT_EQ(loaded.stage, "interrupted");
  EXPECT_EQ(store.load(stored.session_id)->stage, "interrupted");
}

// An event's snapshot repairs the session in memory; what is saved next is
// the same whether a page listens or not.
TEST_F(WiredHub, EventRepairsDoNotDependOnAListener) {
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "listening" : "nobody listening");
    OrganizerSession session = store_fixture("plan_ids");
    session.messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
    EventQueuePtr queue = listening ? hub.subscribe(session.session_id) : nullptr;
    app::PlanningHost& port = hub;
    port.record_event("plan.updated", session, Json::object());
    store.save(session);
    const OrganizerSession stored = *store.load(session.session_id);
    ASSERT_EQ(stored.messages.size(), 1u);
    EXPECT_FALSE((stored.messages)[0].value("id", "").empty());
    ASSERT_TRUE(stored.pending_plan);
    EXPECT_EQ(stored.pending_plan->moves.at(0).target, "Notes/b.txt");
    if (queue) {
      auto event = queue->pop(std::chrono::milliseconds(0));
      ASSERT_TRUE(event);
      EXPECT_EQ((*event)["session_snapshot"]["messages"][0]["id"], (stored.messages)[0]["id"]);
      hub.unsubscribe(session.session_id, queue);
    }
  }
}

// A load of an unchanged record does not rebuild its plan snapshot again
// once a load found it sound, and shows what a full build shows.
TEST_F(WiredHub, UnchangedRecordIsCheckedOnce) {
  const std::string id = store_fixture("plan_ids").session_id;
  std::filesystem::create_directories(dir.path() / "Downloads" / "Notes");
  hub.load_snapshot(id);  // the stored fixture is repaired and saved
  const std::uint64_t before = planning().repairs().plan_rebuilds();
  const Json first = hub.load_snapshot(id);
  const Json second = hub.load_snapshot(id);
  const Json third = hub.load_snapshot(id);
  EXPECT_EQ(planning().repairs().plan_rebuilds() - before, 1u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(third, first);
  EXPECT_EQ(third, fresh_snapshot(id));
  // A save makes a new record: it is checked again, once.
  OrganizerSession saved = hub.load(id);
  store.save(saved);
  hub.load_snapshot(id);
  hub.load_snapshot(id);
  EXPECT_EQ(planning().repairs().plan_rebuilds() - before, 2u);
}

// A stage change saved as such keeps what the load found on the plan: the
// next load does not check it again and shows what a full check shows; a
// plain save makes a record that is checked again.
TEST_F(WiredHub, StageChangeSaveKeepsTheCheckOfThePlan) {
  const std::string id = store_fixture("plan_ids").session_id;
  std::filesystem::create_directories(dir.path() / "Downloads" / "Notes");
  hub.load_snapshot(id);  // the stored fixture is repaired and saved
  hub.load_snapshot(id);  // checked and noted
  app::ExecutionHost& host = hub;
  const auto change_stage = [&](const char* stage, bool as_stage_change) {
    const SessionLock lock = host.lock_session(id);
    OrganizerSession session = host.load(lock);
    session.stage = stage;
    session.precheck_summary = Json{{"can_execute", true}};
    if (as_stage_change)
      host.save_stage_change(lock, session);
    else
      host.save(lock, session);
  };
  const std::uint64_t before = planning().repairs().plan_rebuilds();
  change_stage("ready_to_execute", true);
  change_stage("completed", true);
  const Json kept = hub.load_snapshot(id);
  EXPECT_EQ(planning().repairs().plan_rebuilds() - before, 0u);
  EXPECT_EQ(kept["stage"], "completed");
  EXPECT_EQ(kept, fresh_snapshot(id));

  change_stage("stale", false);
  hub.load_snapshot(id);
  EXPECT_EQ(planning().repairs().plan_rebuilds() - before, 1u);
}

// The reply after a stage change shows the plan as stored while the saved
// record keeps the check of a load and its folders resolve alike: nothing is
// rebuilt and it is what a full build shows. A plain save, or a target
// folder that is a link elsewhere now, gets the full build.
TEST_F(WiredHub, SnapshotAfterStageChangeBuildsThePlanOnlyWhenUnchecked) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool as_stage_change;
    bool relink_notes;
    std::uint64_t rebuilds;
  };
  for (const Case& c : {Case{"stage change", true, false, 0}, Case{"plain save", false, false, 1},
                        Case{"folder now a link", true, true, 1}}) {
    SCOPED_TRACE(c.name);
    const std::string id = store_fixture("plan_ids").session_id;
    const fs::path notes = dir.path() / "Downloads" / "Notes";
    fs::remove_all(notes);
    fs::create_directories(notes);
    hub.load_snapshot(id);  // the stored fixture is repaired and saved
    app::ExecutionHost& host = hub;
    const SessionLock lock = host.lock_session(id);
    OrganizerSession session = host.load(lock);  // checked and noted
    session.stage = "completed";
    session.execution_report = Json{{"status", "success"}};
    if (c.as_stage_change)
      host.save_stage_change(lock, session);
    else
      host.save(lock, session);
    if (c.relink_notes) {
      fs::remove_all(notes);
      fs::create_directories(dir.path() / "Elsewhere");
      fs::create_directory_symlink(dir.path() / "Elsewhere", notes);
    }
    const std::uint64_t before = planning().repairs().plan_rebuilds();
    const Json shown = host.snapshot_after_stage_change(lock, session);
    EXPECT_EQ(planning().repairs().plan_rebuilds() - before, c.rebuilds);
    EXPECT_EQ(shown["stage"], "completed");
    EXPECT_EQ(shown["plan_snapshot"], fresh_snapshot(id)["plan_snapshot"]);
  }
}

// An event about a session that was just saved builds no snapshot while
// nobody listens, and the usual one for a listener.
TEST_F(WiredHub, EventAfterASaveIsBuiltOnlyForAListener) {
  const std::string id = store_fixture("plan_ids").session_id;
  std::filesystem::create_directories(dir.path() / "Downloads" / "Notes");
  OrganizerSession session = hub.load(id);
  app::ExecutionHost& reporter = hub;
  std::uint64_t before = planning().repairs().plan_rebuilds();
  reporter.record_event_after_save("execution.started", session, Json::object());
  EXPECT_EQ(planning().repairs().plan_rebuilds() - before, 0u);

  EventQueuePtr queue = hub.subscribe(id);
  reporter.record_event_after_save("execution.started", session, Json::object());
  auto event = queue->pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event_type"], "execution.started");
  EXPECT_EQ((*event)["session_snapshot"], hub.snapshot(session));
  hub.unsubscribe(id, queue);
}

// What changed on disk between two loads of the same record is seen by the
// second: it shows what a hub that never keeps a record shows (every load of
// a fresh hub runs the whole check), on a twin of the session.
TEST_F(WiredHub, DiskChangeBetweenLoadsOfOneRecordIsSeen) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& downloads, const fs::path& outside)> change;
  };
  for (const auto& c : std::vector<Case>{
           {"a target folder replaced by a link out of the folder",
            [](const fs::path&downloads, const fs::path&outside) {
              fs::remove_all(downloads / "Notes");
              fs::create_symlink(outside, downloads / "Notes");
            }},
           {"a target folder replaced by a link to another folder inside",
            [](const fs::path&downloads, const fs::path&) {
              fs::remove_all(downloads / "Notes");
              fs::create_directories(downloads / "Archive");
              fs::create_symlink(downloads / "Archive", downloads / "Notes");
            }},
           {"the session folder replaced by a link",
            [](const fs::path&downloads, const fs::path&outside) {
              fs::rename(downloads, outside / "Moved");
              fs::create_symlink(outside / "Moved", downloads);
            }},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path downloads = dir.path() / "Downloads";
    const fs::path outside = dir.path() / "Elsewhere";
    fs::remove_all(downloads);
    fs::remove_all(outside);
    fs::create_directories(outside);
    const std::string id = store_fixture("plan_ids").session_id;
    OrganizerSession twin = *store.load(id);
    twin.session_id = "twin";
    store.save(twin);
    fs::create_directories(downloads / "Notes");
    const auto without_id = [](Json snapshot) {
      snapshot.erase("session_id");
      return snapshot;
    };
    for (int i = 0; i < 2; ++i) {
      hub.load_snapshot(id);
      fresh_snapshot("twin");
    }
    const Json sound = hub.load_snapshot(id);  // found sound and noted
    const std::uint64_t before = planning().repairs().plan_rebuilds();
    c.change(downloads, outside);
    const Json after = hub.load_snapshot(id);
    EXPECT_EQ(planning().repairs().plan_rebuilds() - before, 1u);
    EXPECT_NE(after["plan_snapshot"]["target_slots"], sound["plan_snapshot"]["target_slots"]);
    EXPECT_EQ(without_id(after), without_id(fresh_snapshot("twin")));
    fs::remove_all(downloads);
  }
}

// The inspection context is read from the session folder once while the
// folder keeps its entries; a change of its entries, or a link among them,
// makes every load read it again, and what it stores then is what a load by
// a hub that keeps nothing stores.
TEST_F(WiredHub, InspectionContextIsReadAgainOnlyWhenTheFolderChanged) {
  namespace fs = std::filesystem;
  const fs::path downloads = dir.path() / "Downloads";
  // Modified long before the (fixed) clock: a note can be taken at once.
  const auto settle = [&] {
    fs::last_write_time(downloads, fs::file_time_type::clock::now() - std::chrono::hours(24 * 3650));
  };
  const auto stored_context = [&](const std::string& id) { return Json(store.load(id)->inspection_context); };
  const std::string id = store_fixture("plan_ids").session_id;
  for (const char* name : {"a.pdf", "b.txt", "c.jpg"}) std::ofstream(downloads / name) << "x";
  fs::create_directories(downloads / "Notes");
  settle();
  hub.load_snapshot(id);  // repaired, saved
  hub.load_snapshot(id);  // read and noted
  ASSERT_EQ(stored_context(id).size(), 3u);
  std::uint64_t before = planning().repairs().inspection_reads();
  for (int i = 0; i < 3; ++i) hub.load_snapshot(id);
  EXPECT_EQ(planning().repairs().inspection_reads() - before, 0u) << "unchanged folder";

  struct Case {
    const char* name;
    std::function<void()> change;
    std::size_t entries;
  };
  for (const auto& c : std::vector<Case>{
           {"an item removed", [&] { fs::remove(downloads / "c.jpg"); }, 2},
           {"an item back, another folder's entry added",
            [&] {
              std::ofstream(downloads / "c.jpg") << "x";
              std::ofstream(downloads / "d.txt") << "x";
            },
            3},
           {"an item replaced by a link",
            [&] {
              fs::remove(downloads / "b.txt");
              std::ofstream(dir.path() / "b-elsewhere.txt") << "x";
              fs::create_symlink(dir.path() / "b-elsewhere.txt", downloads / "b.txt");
            },
            3},
       }) {
    SCOPED_TRACE(c.name);
    hub.load_snapshot(id);  // read again after the last save, and noted
    before = planning().repairs().inspection_reads();
    hub.load_snapshot(id);
    ASSERT_EQ(planning().repairs().inspection_reads() - before, 0u);
    c.change();
    settle();
    before = planning().repairs().inspection_reads();
    hub.load_snapshot(id);
    EXPECT_EQ(planning().repairs().inspection_reads() - before, 1u);
    EXPECT_EQ(stored_context(id).size(), c.entries);
    const Json seen = stored_context(id);
    fresh_snapshot(id);
    EXPECT_EQ(stored_context(id), seen) << "a hub that keeps nothing finds the same";
  }
  // A folder holding a link is read at every load.
  before = planning().repairs().inspection_reads();
  hub.load_snapshot(id);
  hub.load_snapshot(id);
  EXPECT_EQ(planning().repairs().inspection_reads() - before, 2u);
  EXPECT_NE(stored_context(id)["F002"]["absolute_path"], (downloads / "b.txt").string());
}

// A large session's inspection context is built beside the plan check: the
// check runs, and the context holds every item as read from the folder.
TEST_F(WiredHub, LargeSessionsInspectionContextIsBuiltBesideThePlanCheck) {
  namespace fs = std::filesystem;
  const fs::path downloads = dir.path() / "Downloads";
  OrganizerSession s = store_fixture("plan_ids");
  for (const char* name : {"a.pdf", "b.txt", "c.jpg"}) std::ofstream(downloads / name) << "x";
  const int extra = 300;  // past the size that gets a thread
  for (int i = 0; i < extra; ++i) {
    const std::string name = "n" + std::to_string(i) + ".txt";
    std::ofstream(downloads / name) << "x";
    s.planner_items.push_back({{"planner_id", "N" + std::to_string(i)},
                               {"source_relpath", name},
                               {"display_name", name},
                               {"entry_type", "file"}});
  }
  store.save(s);
  const std::uint64_t rebuilds = planning().repairs().plan_rebuilds();
  hub.load_snapshot(s.session_id);
  EXPECT_EQ(planning().repairs().plan_rebuilds() - rebuilds, 1u);
  const Json context = store.load(s.session_id)->inspection_context;
  ASSERT_EQ(context.size(), extra + 3u);
  EXPECT_EQ(context["N7"]["absolute_path"], (downloads / "n7.txt").string());
  EXPECT_EQ(context["F002"]["absolute_path"], (downloads / "b.txt").string());
}

}  // namespace
}  // namespace quorvane
