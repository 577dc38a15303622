#include "backend/app/sessions/organizer_session_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "backend/app/sessions/session_constants.h"
#include "backend/shared/errors.h"
#include "tests/backend/app/hub_fixture.h"

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ServiceError& e) {
    return e.code();
  }
  return "";
}

}  // namespace

TEST(HubLoad, UnknownSessionIsNotFound) {
  HubFixture f;
  try {
    f.hub._load_or_raise("0123456789abcdef0123456789abcdef");
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(e.code(), "SESSION_NOT_FOUND");
    EXPECT_EQ(e.detail(), "Session 0123456789abcdef0123456789abcdef not found");
  }
}

TEST(HubLoad, OrphanRecoveryComesFirstAndEndsTheRepairs) {
  HubFixture f;
  auto session = f.make_session("a", [](OrganizerSession& s) { s.stage = STAGE_SCANNING; });
  auto events = f.hub.subscribe(session.session_id);

  // Without recover_locked the locked stage stays and the planning repairs run.
  EXPECT_EQ(f.hub._load_or_raise(session.session_id).stage, STAGE_SCANNING);
  EXPECT_EQ(f.planning->calls, (std::vector<std::string>{"repair_on_load"}));

  // A live scan keeps it; the planning repairs still run.
  f.hub._mark_scan_active(session.session_id);
  EXPECT_EQ(f.hub._load_or_raise(session.session_id, true).stage, STAGE_SCANNING);
  EXPECT_EQ(f.planning->calls.size(), 2u);

  // An orphaned scan becomes interrupted, is announced, and that load stops there.
  f.hub._mark_scan_inactive(session.session_id);
  auto loaded = f.hub._load_or_raise(session.session_id, true);
  EXPECT_EQ(loaded.stage, STAGE_INTERRUPTED);
  EXPECT_EQ(f.planning->calls.size(), 2u);
  EXPECT_EQ(f.store.load(session.session_id)->stage, STAGE_INTERRUPTED);
  EXPECT_EQ(drain_types(events), (std::vector<std::string>{"session.interrupted"}));
}

TEST(HubLoad, RepairThatChangesTheSessionIsSavedOnce) {
  HubFixture f;
  auto session = f.make_session("a", [](OrganizerSession& s) {
    s.stage = STAGE_PLANNING;
    s.planning_schema_version = 4;
  });
  f.planning->repair = [&](OrganizerSession& s) {
    if (s.planning_schema_version >= 5) return false;
    s.planning_schema_version = 5;
    s.stage = STAGE_STALE;
    s.stale_reason = "planning_schema_incompatible";
    return true;
  };
  auto loaded = f.hub._load_or_raise(session.session_id);
  EXPECT_EQ(loaded.stage, STAGE_STALE);
  auto stored = f.store.load(session.session_id);
  EXPECT_EQ(stored->stage, STAGE_STALE);
  EXPECT_EQ(code_of([&] { f.hub._ensure_schema_compatible_for_resume(*stored); }), "SESSION_STAGE_CONFLICT");
  // A repair that changes nothing writes nothing.
  const auto file = f.store.root_dir() / (session.session_id + ".json");
  const std::string before = f.dir.read("sessions/" + session.session_id + ".json");
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = std::filesystem::last_write_time(file);
  f.hub._load_or_raise(session.session_id);
  EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
  EXPECT_EQ(f.dir.read("sessions/" + session.session_id + ".json"), before);
}

TEST(HubGuards, StageGuards) {
  struct Case {
    const char* stage;
    const char* not_locked;
    const char* mutable_stage;
  };
  const Case cases[] = {
      {"scanning", "SESSION_LOCKED", "SESSION_STAGE_CONFLICT"},
      {" Executing ", "SESSION_LOCKED", "SESSION_STAGE_CONFLICT"},
      {"rolling_back", "SESSION_LOCKED", "SESSION_STAGE_CONFLICT"},
      {"planning", "", ""},
      {"ready_for_precheck", "", ""},
      {"ready_to_execute", "", "SESSION_STAGE_CONFLICT"},
      {"draft", "", "SESSION_STAGE_CONFLICT"},
  };
  for (const auto& c : cases) {
    OrganizerSession s;
    s.stage = c.stage;
    EXPECT_EQ(code_of([&] { OrganizerSessionService::_ensure_not_locked(s); }), c.not_locked) << c.stage;
    EXPECT_EQ(code_of([&] { OrganizerSessionService::_ensure_mutable_stage(s); }), c.mutable_stage) << c.stage;
  }
}

TEST(HubMarkers, LockedStageMarker) {
  HubFixture f;
  f.hub._mark_locked_stage_active("s", " executing ");
  EXPECT_TRUE(f.hub._is_locked_stage_active("s"));
  EXPECT_TRUE(f.hub._is_locked_stage_active("s", "executing"));
  EXPECT_FALSE(f.hub._is_locked_stage_active("s", "rolling_back"));
  f.hub._mark_locked_stage_inactive("s", "rolling_back");  // another stage: kept
  EXPECT_TRUE(f.hub._is_locked_stage_active("s"));
  f.hub._mark_locked_stage_inactive("s");
  EXPECT_FALSE(f.hub._is_locked_stage_active("s"));
  f.hub._mark_locked_stage_active("s", "  ");  // empty stage: nothing recorded
  EXPECT_FALSE(f.hub._is_locked_stage_active("s"));
  EXPECT_EQ(&f.hub._execution_guard("s"), &f.hub._execution_guard("s"));
}

TEST(HubEvents, RecordShapesAndFanOut) {
  HubFixture f;
  auto session = f.make_session("a");
  auto first = f.hub.subscribe(session.session_id);
  auto second = f.hub.subscribe(session.session_id);

  f.hub._record_event("session.created", &session, std::nullopt, false);
  f.hub._forward_runtime_event("scan", session.session_id, "tool_start", Json{{"name", "read"}});
  f.hub._forward_runtime_event("scan", session.session_id, "ai_chunk", Json{{"content", "hi"}});
  f.hub._forward_runtime_event("scan", session.session_id, "batch_progress", Json::object());  // dropped
  f.hub._forward_runtime_event("plan", session.session_id, "ai_streaming_end", Json::object(), &session);
  f.hub._record_event("plan.updated", &session);
  f.hub._record_event("scan.progress", nullptr);  // no session id at all: nothing

  std::vector<Json> seen;
  while (auto r = first->pop(0ms)) seen.push_back(*r);
  ASSERT_EQ(seen.size(), 5u);
  std::vector<std::string> types;
  for (const auto& r : seen) types.push_back(r["event_type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"session.created", "scan.action", "scan.ai_typing", "plan.progress",
                                             "plan.updated"}));
  EXPECT_EQ(drain_types(second), types);

  EXPECT_EQ(seen[0]["stage"], "draft");
  EXPECT_FALSE(seen[0].contains("session_snapshot"));
  EXPECT_EQ(seen[1]["action"]["name"], "read");
  EXPECT_FALSE(seen[1].contains("stage"));
  EXPECT_EQ(seen[2]["content"], "hi");
  EXPECT_FALSE(seen[2].contains("session_snapshot"));
  EXPECT_EQ(seen[3]["planner_event"], "ai_streaming_end");
  EXPECT_EQ(seen[4]["session_snapshot"]["session_id"], session.session_id);
  std::vector<std::string> keys;
  for (auto it = seen[4].begin(); it != seen[4].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "session_id", "timestamp", "stage", "session_snapshot"}));

  f.hub.unsubscribe(session.session_id, first);
  f.hub._record_event("plan.updated", &session);
  EXPECT_TRUE(drain_types(first).empty());
  EXPECT_EQ(drain_types(second).size(), 1u);
}

TEST(HubEvents, StalledSubscriberIsDropped) {
  HubFixture f(3);
  auto session = f.make_session("a");
  auto stalled = f.hub.subscribe(session.session_id);
  auto live = f.hub.subscribe(session.session_id);
  for (int i = 0; i < 8; ++i) {
    f.hub._record_event("plan.updated", &session);
    EXPECT_LE(stalled->size(), 3u);
    drain_types(live);
  }
  EXPECT_TRUE(stalled->closed());
  EXPECT_FALSE(live->closed());
}

TEST(HubMessages, MessageIds) {
  EXPECT_EQ(OrganizerSessionService::_new_message_id().rfind("msg-", 0), 0u);
  const std::string id = OrganizerSessionService::_new_message_id("tool_result");
  EXPECT_EQ(id.rfind("tool-result-", 0), 0u);
  EXPECT_EQ(id.size(), std::string("tool-result-").size() + 32);
  Json messages = Json::array({{{"role", "user"}, {"id", ""}}, {{"role", "assistant"}, {"id", "keep"}}});
  EXPECT_TRUE(OrganizerSessionService::_ensure_message_ids(messages));
  EXPECT_EQ(messages[0]["id"].get<std::string>().rfind("user-", 0), 0u);
  EXPECT_EQ(messages[1]["id"], "keep");
  EXPECT_FALSE(OrganizerSessionService::_ensure_message_ids(messages));
}

TEST(HubQueries, UnreadableFolderIsAnErrorNotEmpty) {
  HubFixture f;
  f.dir.write("scan/a.txt", "x");
  f.dir.write("scan/.hidden", "x");
  std::filesystem::create_directories(f.dir.path() / "scan" / "sub");
  EXPECT_EQ(OrganizerSessionService::_count_visible_entries(f.dir.path() / "scan"), 2);
  EXPECT_EQ(code_of([&] { OrganizerSessionService::_count_visible_entries(f.dir.path() / "missing"); }),
            "DIRECTORY_UNREADABLE");
}

TEST(HubQueries, DirectoryChangedComparesTheScannedLevel) {
  HubFixture f;
  auto session = f.make_session("a", [](OrganizerSession& s) { s.scan_lines = "Docs | dir | p | s\nb.txt | file | p | s"; });
  f.scope->lines = "Docs | dir | |\nb.txt | file | |";
  EXPECT_FALSE(f.hub._directory_changed(session));
  f.scope->lines = "Docs | dir | |\nb.txt | file | |\nc.txt | file | |";
  EXPECT_TRUE(f.hub._directory_changed(session));
  session.scan_lines.clear();
  EXPECT_FALSE(f.hub._directory_changed(session));
}

// A user action and a background commit never undo each other.
TEST(HubConcurrency, UpdatesOfOneSessionAreSerialised) {
  HubFixture f;
  auto session = f.make_session("a");
  auto bump = [&] {
    for (int i = 0; i < 25; ++i) {
      f.hub.update_session(session.session_id, [](OrganizerSession& s) { s.summary += "x"; });
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  EXPECT_EQ(f.store.load(session.session_id)->summary.size(), 50u);
}

TEST(HubConcurrency, AbandonDuringAPlannerTurnStands) {
  HubFixture f;
  auto session = f.make_session("a", [](OrganizerSession& s) { s.stage = STAGE_PLANNING; });
  std::promise<void> model_called;
  std::promise<void> release_model;
  auto released = release_model.get_future().share();

  std::future<bool> planner = std::async(std::launch::async, [&] {
    // The turn works on its own copy and holds no lock while the model runs.
    OrganizerSession copy = f.hub._load_or_raise(session.session_id);
    model_called.set_value();
    released.wait();
    copy.summary = "plan from the model";
    return f.hub.update_session_unless_terminal(session.session_id, [&](OrganizerSession& s) {
      s.summary = copy.summary;
      s.stage = STAGE_READY_FOR_PRECHECK;
    });
  });
  model_called.get_future().wait();
  f.hub.update_session(session.session_id, [](OrganizerSession& s) { s.stage = STAGE_ABANDONED; });
  release_model.set_value();

  EXPECT_FALSE(planner.get());
  auto stored = f.store.load(session.session_id);
  EXPECT_EQ(stored->stage, STAGE_ABANDONED);
  EXPECT_EQ(stored->summary, "");
}
