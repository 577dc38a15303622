#include "backend/app/planning/planning_wiring.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/organizer_session_service.h"
#include "backend/app/sessions/session_store.h"
#include "backend/organize/strategy_templates.h"
#include "tests/backend/app/fake_planning_host.h"
#include "tests/support/temp_dir.h"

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

  HubWiring wiring() {
    HubWiring w;
    w.planning = planning_state_factory(organize::StrategyCatalog::embedded(), clock);
    return w;
  }
  HubOptions options() {
    HubOptions o;
    o.project_root = dir.path() / "project";
    return o;
  }
  // A stored fixture session whose folder lies in the temporary folder.
  OrganizerSession store_fixture(const std::string& name) {
    std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/tests/backend/app/fixtures/planning/" + name + ".json");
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
    session.messages.get() = Json::array({{{"role", "user"}, {"content", "hi"}}});
    EventQueuePtr queue = listening ? hub.subscribe(session.session_id) : nullptr;
    app::PlanningHost& port = hub;
    port.record_event("plan.updated", session, Json::object());
    store.save(session);
    const OrganizerSession stored = *store.load(session.session_id);
    ASSERT_EQ(stored.messages->size(), 1u);
    EXPECT_FALSE((*stored.messages)[0].value("id", "").empty());
    ASSERT_TRUE(stored.pending_plan);
    EXPECT_EQ(stored.pending_plan->moves.at(0).target, "Notes/b.txt");
    if (queue) {
      auto event = queue->pop(std::chrono::milliseconds(0));
      ASSERT_TRUE(event);
      EXPECT_EQ((*event)["session_snapshot"]["messages"][0]["id"], (*stored.messages)[0]["id"]);
      hub.unsubscribe(session.session_id, queue);
    }
  }
}

}  // namespace
}  // namespace quorvane
