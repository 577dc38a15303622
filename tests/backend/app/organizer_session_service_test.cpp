/*
 * Exercises the session hub and the resume step that works through it: loading with repairs, stage
 * guards, activity markers, event delivery, message ids, folder queries and locking per session.
 * Tests steer the surroundings through the fixture: f.planning().repair supplies the planning
 * repair, f.scope the folder's present contents, and f.fs.fail_on a disk refusal. Results are read
 * from the returned session, from f.store to see what was really saved, and from subscriber
 * queues. The concurrency tests hold threads at known points with promises, atomics and held
 * locks.
 */
#include "backend/app/sessions/organizer_session_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "backend/app/sessions/message_ids.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_lifecycle_service.h"
#include "backend/shared/errors.h"
#include "tests/backend/app/hub_fixture.h"
#include "tests/support/wait.h"

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

// Turns the outcome of a call into a string for tables: the ServiceError's code, or "" when the
// call returns normally. Other exception types pass through and fail the test.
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
    f.hub.load("0123456789abcdef0123456789abcdef");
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
  // Subscribed before the first load, so the single event found at the end also proves that the
  // first two loads announced nothing.
  auto events = f.hub.subscribe(session.session_id);

  // Without recover_locked the locked stage stays and the planning repairs run.
  EXPECT_EQ(f.hub.load(session.session_id).stage, STAGE_SCANNING);
  // The list of calls grows over the whole test: one entry now, two after the next load, and still
  // two after the recovery, which shows that the recovery returned before the planning repairs.
  EXPECT_EQ(f.planning().calls, (std::vector<std::string>{"repair_on_load"}));

  // A live scan keeps it; the planning repairs still run.
  f.hub.markers().mark_scan_active(session.session_id);
  EXPECT_EQ(f.hub.load(session.session_id, true).stage, STAGE_SCANNING);
  EXPECT_EQ(f.planning().calls.size(), 2u);

  // An orphaned scan becomes interrupted, is announced, and that load stops there.
  f.hub.markers().mark_scan_inactive(session.session_id);
  auto loaded = f.hub.load(session.session_id, true);
  EXPECT_EQ(loaded.stage, STAGE_INTERRUPTED);
  EXPECT_EQ(f.planning().calls.size(), 2u);
  // Read straight from the store, because the returned session alone would not show that the
  // interruption was saved.
  EXPECT_EQ(f.store.load(session.session_id)->stage, STAGE_INTERRUPTED);
  EXPECT_EQ(drain_types(events), (std::vector<std::string>{"session.interrupted"}));
}

TEST(HubLoad, RepairThatChangesTheSessionIsSavedOnce) {
  HubFixture f;
  auto session = f.make_session("a", [](OrganizerSession& s) {
    s.stage = STAGE_PLANNING;
    s.planning_schema_version = 4;
  });
  // The returned bool tells the hub whether to save. The first load finds version 4, changes the
  // session and returns true; a later one finds 5 and returns false, so the repair settles after
  // one run.
  f.planning().repair = [&](OrganizerSession& s) {
    if (s.planning_schema_version >= 5) return false;
    s.planning_schema_version = 5;
    s.stage = STAGE_STALE;
    s.stale_reason = "planning_schema_incompatible";
    return true;
  };
  auto loaded = f.hub.load(session.session_id);
  EXPECT_EQ(loaded.stage, STAGE_STALE);
  auto stored = f.store.load(session.session_id);
  EXPECT_EQ(stored->stage, STAGE_STALE);
  // Resume refuses a session of an old planning schema.
  SessionLifecycleService lifecycle(f.lifecycle_port(), f.store, f.clock);
  EXPECT_EQ(code_of([&] { lifecycle.resume_session(session.session_id); }), "SESSION_STAGE_CONFLICT");
  // A repair that changes nothing writes nothing.
  const auto file = f.store.root_dir() / (session.session_id + ".json");
  const std::string before = f.dir.read("sessions/" + session.session_id + ".json");
  // The file is dated an hour back so that a rewrite shows even where file times are coarse. The
  // stamp is then read back from the file, since the file system may have rounded the value.
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = std::filesystem::last_write_time(file);
  f.hub.load(session.session_id);
  EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
  EXPECT_EQ(f.dir.read("sessions/" + session.session_id + ".json"), before);
}

TEST(HubGuards, StageGuards) {
  struct Case {
    const char* stage;
    const char* not_locked;
    const char* mutable_stage;
  };
  // " Executing " shows that the guards ignore case and surrounding spaces. The two guards differ
  // at the edges: ready_to_execute and draft are not locked but still may not be changed, and a
  // locked stage reports a stage conflict, not a lock, from the mutable guard.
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
    EXPECT_EQ(code_of([&] { ensure_not_locked(s.stage); }), c.not_locked) << c.stage;
    EXPECT_EQ(code_of([&] { ensure_mutable_stage(s.stage); }), c.mutable_stage) << c.stage;
  }
}

TEST(HubMarkers, LockedStageMarker) {
  HubFixture f;
  ActivityMarkers& markers = f.hub.markers();
  // The stage is trimmed when recorded, so the query for "executing" below matches. A query
  // without a stage asks whether there is a marker at all.
  markers.mark_locked_stage_active("s", " executing ");
  EXPECT_TRUE(markers.is_locked_stage_active("s"));
  EXPECT_TRUE(markers.is_locked_stage_active("s", "executing"));
  EXPECT_FALSE(markers.is_locked_stage_active("s", "rolling_back"));
  // The lifecycle reads the same markers through its port.
  EXPECT_TRUE(f.lifecycle_port().is_locked_stage_active("s", "executing"));
  markers.mark_locked_stage_inactive("s", "rolling_back");  // another stage: kept
  EXPECT_TRUE(markers.is_locked_stage_active("s"));
  // Leaving out the stage clears the marker whatever it holds, while naming a stage clears it just
  // when it matches.
  markers.mark_locked_stage_inactive("s");
  EXPECT_FALSE(markers.is_locked_stage_active("s"));
  markers.mark_locked_stage_active("s", "  ");  // empty stage: nothing recorded
  EXPECT_FALSE(markers.is_locked_stage_active("s"));
  // Compares addresses, not values: callers that got different guard objects for one session could
  // not exclude each other.
  EXPECT_EQ(&f.hub.execution_guards().guard("s"), &f.hub.execution_guards().guard("s"));
}

TEST(HubEvents, RecordShapesAndFanOut) {
  HubFixture f;
  auto session = f.make_session("a");
  // Two subscribers to the same session, to show that each has its own queue and that draining one
  // takes nothing from the other.
  auto first = f.hub.subscribe(session.session_id);
  auto second = f.hub.subscribe(session.session_id);

  f.orchestrator_port().record_event_without_snapshot("session.created", session);
  // Runtime names are translated on the way out: tool_start becomes scan.action, ai_chunk becomes
  // scan.ai_typing, and the plan event becomes plan.progress with the original name kept in
  // planner_event.
  f.hub.forward_runtime_event("scan", session.session_id, "tool_start", Json{{"name", "read"}});
  f.hub.forward_runtime_event("scan", session.session_id, "ai_chunk", Json{{"content", "hi"}});
  f.hub.forward_runtime_event("scan", session.session_id, "batch_progress", Json::object());  // dropped
  f.hub.forward_runtime_event("plan", session.session_id, "ai_streaming_end", Json::object(), &session);
  f.planning_port().record_event("plan.updated", session, Json::object());
  f.hub.forward_runtime_event("scan", "", "tool_start", Json::object());  // no session id at all: nothing

  // The loop can poll with no waiting time because the events are already queued when the calls
  // above return; an empty queue ends it.
  std::vector<Json> seen;
  while (auto r = first->pop(0ms)) seen.push_back(*r);
  // Seven events went in and five arrive: batch_progress and the one with an empty session id are
  // dropped. The test must stop on another count, as the checks below index up to seen[4].
  ASSERT_EQ(seen.size(), 5u);
  std::vector<std::string> types;
  for (const auto& r : seen) types.push_back(r["event_type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"session.created", "scan.action", "scan.ai_typing", "plan.progress",
                                             "plan.updated"}));
  EXPECT_EQ(drain_types(second), types);

  EXPECT_EQ(seen[0]["stage"], "draft");
  EXPECT_FALSE(seen[0].contains("session_snapshot"));
  EXPECT_EQ(seen[1]["action"]["name"], "read");
  // No session was passed with this scan event, so there is no stage to report; session.created
  // has one, yet still carries no snapshot.
  EXPECT_FALSE(seen[1].contains("stage"));
  EXPECT_EQ(seen[2]["content"], "hi");
  EXPECT_FALSE(seen[2].contains("session_snapshot"));
  EXPECT_EQ(seen[3]["planner_event"], "ai_streaming_end");
  EXPECT_EQ(seen[4]["session_snapshot"]["session_id"], session.session_id);
  std::vector<std::string> keys;
  for (auto it = seen[4].begin(); it != seen[4].end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check. Json keeps them as inserted; sorted keys would put
  // timestamp last instead of third.
  EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "session_id", "timestamp", "stage", "session_snapshot"}));

  f.hub.unsubscribe(session.session_id, first);
  f.planning_port().record_event("plan.updated", session, Json::object());
  EXPECT_TRUE(drain_types(first).empty());
  // Exactly one, because this queue was emptied by the earlier drain and has received just the
  // event sent after the unsubscribe.
  EXPECT_EQ(drain_types(second).size(), 1u);
}

TEST(HubEvents, StalledSubscriberIsDropped) {
  // The argument limits a subscriber's queue to three events.
  HubFixture f(3);
  auto session = f.make_session("a");
  auto stalled = f.hub.subscribe(session.session_id);
  auto live = f.hub.subscribe(session.session_id);
  for (int i = 0; i < 8; ++i) {
    f.planning_port().record_event("plan.updated", session, Json::object());
    EXPECT_LE(stalled->size(), 3u);
    // Draining after each event keeps this queue at one entry at most, while the stalled one is
    // sent eight with room for three. The slow reader is closed without costing the other its
    // events, and recording does not wait for it.
    drain_types(live);
  }
  EXPECT_TRUE(stalled->closed());
  EXPECT_FALSE(live->closed());
}

TEST(HubMessages, MessageIds) {
  EXPECT_TRUE(new_message_id().starts_with("msg-"));
  // The underscore of the role turns into a hyphen in the prefix, and 32 characters follow it.
  const std::string id = new_message_id("tool_result");
  EXPECT_TRUE(id.starts_with("tool-result-"));
  EXPECT_EQ(id.size(), std::string("tool-result-").size() + 32);
  // An empty id counts as missing and is replaced by one that starts with the role; an existing id
  // is left alone.
  Json messages = Json::array({{{"role", "user"}, {"id", ""}}, {{"role", "assistant"}, {"id", "keep"}}});
  EXPECT_TRUE(ensure_message_ids(messages));
  EXPECT_TRUE(messages[0]["id"].get<std::string>().starts_with("user-"));
  EXPECT_EQ(messages[1]["id"], "keep");
  // The second pass finds nothing to fill in, and false tells the caller that the messages are
  // unchanged.
  EXPECT_FALSE(ensure_message_ids(messages));
}

TEST(HubQueries, UnreadableFolderIsAnErrorNotEmpty) {
  HubFixture f;
  f.dir.write("scan/a.txt", "x");
  f.dir.write("scan/.hidden", "x");
  std::filesystem::create_directories(f.dir.path() / "scan" / "sub");
  // a.txt and sub make two: folders count, names with a leading dot do not.
  EXPECT_EQ(f.hub.source_manager().count_visible_entries(f.dir.path() / "scan"), 2);
  EXPECT_EQ(code_of([&] { f.hub.source_manager().count_visible_entries(f.dir.path() / "missing"); }),
            "DIRECTORY_UNREADABLE");
}

// The hub's folder queries go through its file system, so a refusal the
// disk gives (which a test run as root cannot cause with file modes) reaches
// the caller as a clear error naming the folder.
TEST(HubQueries, AFolderTheDiskRefusesIsAnErrorNamingIt) {
  HubFixture f;
  f.dir.write("scan/a.txt", "x");
  const auto folder = f.dir.path() / "scan";
  // Refuses one operation on one path, so the listing of another folder later in the test still
  // works.
  f.fs.fail_on = [&](const std::string& operation, const std::filesystem::path& p) {
    return operation == "list_directory" && p == folder;
  };
  try {
    f.hub.source_manager().count_visible_entries(folder);
    ADD_FAILURE() << "a refused listing counted";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::LookupFailure);
    EXPECT_EQ(e.code(), "DIRECTORY_UNREADABLE");
    // The caller gets the folder's path followed by the system's own text, which is enough to tell
    // which folder was refused and why.
    EXPECT_EQ(e.detail(), folder.string() + ": Permission denied");
  }
  // Other folders are listed as before.
  f.dir.write("other/b.txt", "x");
  EXPECT_EQ(f.hub.source_manager().count_visible_entries(f.dir.path() / "other"), 1);
}

TEST(HubQueries, DirectoryChangedComparesTheScannedLevel) {
  HubFixture f;
  auto session =
      f.make_session("a", [](OrganizerSession& s) { s.scan_lines = "Docs | dir | p | s\nb.txt | file | p | s"; });
  // The last two fields are empty here but filled in the session's lines, and still nothing counts
  // as changed: the comparison does not depend on them.
  f.scope->lines = "Docs | dir | |\nb.txt | file | |";
  EXPECT_FALSE(f.lifecycle_port().directory_changed(session));
  f.scope->lines = "Docs | dir | |\nb.txt | file | |\nc.txt | file | |";
  EXPECT_TRUE(f.lifecycle_port().directory_changed(session));
  // Without scan lines there is nothing to compare with, so the answer is "not changed" although
  // the folder still has three entries.
  session.scan_lines.clear();
  EXPECT_FALSE(f.lifecycle_port().directory_changed(session));
}

// Resume compares the folder with the scan the session was planned from.
TEST(HubResume, ScannedSessionGoesStaleOnlyWhenItsFolderChanged) {
  HubFixture f;
  SessionLifecycleService lifecycle(f.lifecycle_port(), f.store, f.clock);
  struct Case {
    const char* now_on_disk;
    const char* stage;
  };
  // The same scan meets a folder that is unchanged, has one file more and has one file fewer.
  // Additions and removals must both make the session stale.
  const Case cases[] = {
      {"Docs | dir | |\nb.txt | file | |", STAGE_PLANNING},
      {"Docs | dir | |\nb.txt | file | |\nc.txt | file | |", STAGE_STALE},
      {"Docs | dir | |", STAGE_STALE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now_on_disk);
    auto session = f.make_session("a", [](OrganizerSession& s) {
      s.stage = STAGE_PLANNING;
      s.scan_lines = "Docs | dir | p | s\nb.txt | file | p | s";
    });
    f.scope->lines = c.now_on_disk;
    auto events = f.hub.subscribe(session.session_id);
    const OrganizerSession resumed = lifecycle.resume_session(session.session_id);
    EXPECT_EQ(resumed.stage, c.stage);
    EXPECT_EQ(f.store.load(session.session_id)->stage, c.stage);
    const bool stale = std::string(c.stage) == STAGE_STALE;
    // value_or lets a resumed session without a reason compare equal to the empty string.
    EXPECT_EQ(resumed.stale_reason.value_or(""), stale ? "directory_changed" : "");
    EXPECT_EQ(drain_types(events), (std::vector<std::string>{stale ? "session.stale" : "session.resumed"}));
    f.hub.unsubscribe(session.session_id, events);
    // The three sessions share folder "a". A lock left over from one case would stand in the way
    // of the next session's resume, so it is given back here.
    f.store.release_directory_lock(session.target_dir, session.session_id);
  }
}

// A resume that fails gives back the folder lock it took; one the session
// held before stays with it.
TEST(HubResume, FailedResumeReleasesTheLockItTook) {
  HubFixture f;
  SessionLifecycleService lifecycle(f.lifecycle_port(), f.store, f.clock);
  auto session = f.make_session("a", [](OrganizerSession& s) {
    s.stage = STAGE_PLANNING;
    s.scan_lines = "b.txt | file | p | s";
  });
  // Makes the folder reader throw, so resume fails while it is comparing the folder with the scan.
  f.scope->refuse = true;
  EXPECT_EQ(code_of([&] { lifecycle.resume_session(session.session_id); }), "SCAN_SCOPE_NOT_WIRED");
  EXPECT_EQ(f.store.directory_lock_owner(session.target_dir), std::nullopt);
  // The failed attempt also leaves the stored stage alone, so the session can be resumed later.
  EXPECT_EQ(f.store.load(session.session_id)->stage, STAGE_PLANNING);

  // Now the session owns the lock before resume is called. Resume must tell this from a lock it
  // took itself, or the failure would release the folder under its owner.
  ASSERT_TRUE(f.store.acquire_directory_lock(session.target_dir, session.session_id).acquired);
  EXPECT_EQ(code_of([&] { lifecycle.resume_session(session.session_id); }), "SCAN_SCOPE_NOT_WIRED");
  EXPECT_EQ(f.store.directory_lock_owner(session.target_dir), session.session_id);

  // Once the reader answers, the same session resumes.
  f.scope->refuse = false;
  f.scope->lines = "b.txt | file | |";
  EXPECT_EQ(lifecycle.resume_session(session.session_id).stage, STAGE_PLANNING);
  EXPECT_EQ(f.store.directory_lock_owner(session.target_dir), session.session_id);
}

// The session mutex is plain: a sequence takes it once and passes the lock
// to the loads and saves inside it, and a lock serves its own session only.
TEST(HubConcurrency, ALockServesItsOwnSessionOnly) {
  HubFixture f;
  auto a = f.make_session("a");
  auto b = f.make_session("b");
  LifecycleHost& hub = f.lifecycle_port();
  // Held in an optional so that reset() can release it in the middle of the test.
  std::optional<SessionLock> lock(hub.lock_session(a.session_id));
  // Passing the lock shows the hub that the session is already held. Calling update_session on
  // this thread now would try to take the same plain mutex again.
  OrganizerSession loaded = hub.load(*lock);
  loaded.summary = "kept";
  hub.save(*lock, loaded);
  // Using the lock of one session to save another is a mistake in the calling code, hence
  // logic_error and not a ServiceError.
  EXPECT_THROW(hub.save(*lock, b), std::logic_error);
  // Another thread waits for the lock instead of writing in between.
  auto other = std::async(std::launch::async, [&] {
    f.hub.update_session(a.session_id, [](OrganizerSession& s) { s.summary += "+later"; });
  });
  // Shows the other thread still waiting after 20 ms. A thread that merely started late would also
  // time out, so the real proof is "kept+later": the update must have loaded what was saved under
  // the lock.
  EXPECT_EQ(other.wait_for(20ms), std::future_status::timeout);
  // Must come before other.get(), which would otherwise wait for a thread that is itself waiting
  // for this lock.
  lock.reset();
  other.get();
  EXPECT_EQ(f.store.load(a.session_id)->summary, "kept+later");
  EXPECT_EQ(f.store.load(b.session_id)->summary, "");
}

// A user action and a background commit never undo each other.
TEST(HubConcurrency, UpdatesOfOneSessionAreSerialised) {
  HubFixture f;
  auto session = f.make_session("a");
  // Two threads append 25 characters each. If two updates loaded the same summary, the later save
  // would drop the other's character and the total would fall below 50.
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

// Snapshot reads that change nothing run side by side: the repairs of one
// wait here until a second read is inside them too.
TEST(HubConcurrency, SnapshotReadsOfOneSessionShareIt) {
  HubFixture f;
  auto session = f.make_session("a");
  std::atomic<int> inside{0};
  f.planning().repair = [&](OrganizerSession&) {
    ++inside;
    // Returns false, meaning unchanged, as soon as both reads are inside. If reads ran one after
    // another, the first would time out and report a change, and loading again would push the
    // counter past 2.
    return !eventually([&] { return inside.load() >= 2; });
  };
  auto first = std::async(std::launch::async, [&] { return f.hub.load_snapshot(session.session_id); });
  auto second = std::async(std::launch::async, [&] { return f.hub.load_snapshot(session.session_id); });
  EXPECT_EQ(first.get()["session_id"], session.session_id);
  EXPECT_EQ(second.get()["session_id"], session.session_id);
  EXPECT_EQ(inside.load(), 2);  // neither had to load again under the lock
}

// A read never sees a sequence under the session's lock half done, and a
// read whose repair changes the session saves it under the lock.
TEST(HubConcurrency, SnapshotReadsWaitForTheLockAndRepairUnderIt) {
  HubFixture f;
  auto session = f.make_session("a");
  LifecycleHost& hub = f.lifecycle_port();
  std::optional<SessionLock> lock(hub.lock_session(session.session_id));
  OrganizerSession held = hub.load(*lock);
  held.stage = STAGE_PLANNING;
  hub.save(*lock, held);
  // Set just before the read, so it shows that the thread runs, not that it already waits. The
  // result is the same either way, because the lock is held until after the second save.
  std::atomic<bool> reading{false};
  auto read = std::async(std::launch::async, [&] {
    reading = true;
    return f.hub.load_snapshot(session.session_id);
  });
  ASSERT_TRUE(eventually([&] { return reading.load(); }));
  // STAGE_PLANNING is already on disk at this point and is the half-done state the reader must not
  // return.
  held.stage = STAGE_READY_FOR_PRECHECK;
  hub.save(*lock, held);
  lock.reset();
  EXPECT_EQ(read.get()["stage"], STAGE_READY_FOR_PRECHECK);

  // Installed after read.get(), when no other thread can be calling the repair. It returns false
  // for a stale session, so loading again under the lock after a change comes to rest.
  f.planning().repair = [](OrganizerSession& s) {
    if (s.stage == STAGE_STALE) return false;
    s.stage = STAGE_STALE;
    return true;
  };
  EXPECT_EQ(f.hub.load_snapshot(session.session_id)["stage"], STAGE_STALE);
  EXPECT_EQ(f.store.load(session.session_id)->stage, STAGE_STALE);
}

// Plays a planner turn that ends after the user has abandoned the session. Two promises fix the
// order: the turn loads its copy, the abandon is saved, then the turn tries to commit.
TEST(HubConcurrency, AbandonDuringAPlannerTurnStands) {
  HubFixture f;
  auto session = f.make_session("a", [](OrganizerSession& s) { s.stage = STAGE_PLANNING; });
  std::promise<void> model_called;
  std::promise<void> release_model;
  auto released = release_model.get_future().share();

  std::future<bool> planner = std::async(std::launch::async, [&] {
    // The turn works on its own copy and holds no lock while the model runs.
    OrganizerSession copy = f.hub.load(session.session_id);
    model_called.set_value();
    released.wait();
    copy.summary = "plan from the model";
    // Checks the stored stage, not the one in the old copy. When the session has ended meanwhile,
    // the change is not applied and the call returns false.
    return f.hub.update_session_unless_terminal(session.session_id, [&](OrganizerSession& s) {
      s.summary = copy.summary;
      s.stage = STAGE_READY_FOR_PRECHECK;
    });
  });
  // Without this wait the abandon could be saved before the turn loads its copy, and the test
  // would no longer cover a turn already under way.
  model_called.get_future().wait();
  f.hub.update_session(session.session_id, [](OrganizerSession& s) { s.stage = STAGE_ABANDONED; });
  release_model.set_value();

  EXPECT_FALSE(planner.get());
  auto stored = f.store.load(session.session_id);
  EXPECT_EQ(stored->stage, STAGE_ABANDONED);
  // The summary is checked as well as the stage, since a partial commit could keep the abandoned
  // stage and still write the model's text.
  EXPECT_EQ(stored->summary, "");
}
