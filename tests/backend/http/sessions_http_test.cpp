/*
 * Drives the session routes over HTTP against a running service: creating, resuming, superseding
 * and abandoning sessions, the refusals on the way, the event stream, and recovery after a
 * restart. Each test starts its service on the project of its own Folders, so no session or lock
 * passes between tests. A lock held by another session, a running scan or a ready plan is made by
 * rewriting the lock or record file on disk. The next request then shows how the service takes
 * that file, mostly through the stage in session_snapshot.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <signal.h>
#include <string>
#include <utility>
#include <vector>

#include "backend/shared/clock.h"
#include "tests/backend/http/service_fixture.h"
#include "tests/support/event_stream_reader.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The steps on folder a depend on their order: its first session is created, refused a second
// creation, then superseded, and the successor is resumed and abandoned, which frees the folder
// for one more creation.
TEST(SessionsHttp, CreateResumeAbandonAndCreationRefusals) {
  Folders f;
  RunningService service(f.project);
  // Sent unchanged three times, so the different answers come from the state of the folder and its
  // lock, not from the request.
  const Json request{{"target_dir", f.dir("a")}};

  const Reply created = service.post("/api/sessions", request);
  ASSERT_EQ(created.status, 200) << created.text;
  EXPECT_EQ(created.body["mode"], "created");
  const std::string id = created.body["session_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(created.body["session_snapshot"]["stage"], "draft");
  EXPECT_TRUE(created.body["restorable_session"].is_null());
  // Stops the test here if there is no lock, since the next line indexes the list.
  ASSERT_EQ(f.locks().size(), 1u);
  EXPECT_EQ(read_json(f.locks()[0])["owner_session_id"], id);

  // The same request with the flag set gets an offer of the existing session; without it, a few
  // lines down, it gets a 409.
  Json again = request;
  again["resume_if_exists"] = true;
  const Reply offer = service.post("/api/sessions", again);
  EXPECT_EQ(offer.body["mode"], "resume_available");
  EXPECT_EQ(offer.body["session_id"], id);
  EXPECT_EQ(offer.body["restorable_session"], offer.body["session_snapshot"]);
  const Reply locked = service.post("/api/sessions", request);
  EXPECT_EQ(locked.status, 409);
  // The refusal names the session that holds the folder, to resume or abandon.
  EXPECT_EQ(locked.body, (Json{{"error_code", "SESSION_LOCKED"}, {"lock_owner_session_id", id}}));

  // Another live session holds the folder lock: superseding the first
  // session is refused and leaves it as it was.
  const std::string other = service.post("/api/sessions", Json{{"target_dir", f.dir("b")}}).body["session_id"];
  // Folders a and b each hold a lock now, and nothing fixes the order in which they are listed.
  // The owner stored in the first one tells which of the two belongs to folder a.
  const fs::path lock_a = f.locks()[read_json(f.locks()[0])["owner_session_id"] == id ? 0 : 1];
  Json lock = read_json(lock_a);
  lock["owner_session_id"] = other;
  write_json(lock_a, lock);
  // The added strategy is what makes this a different request: the plain one is refused while the
  // session lives, this one may replace it.
  Json changed = request;
  changed["strategy"] = {{"note", "先整理文档"}};
  const Reply refused = service.post("/api/sessions", changed);
  EXPECT_EQ(refused.body, (Json{{"error_code", "SESSION_LOCKED"}, {"lock_owner_session_id", other}}));
  EXPECT_EQ(service.call("GET", "/api/sessions/" + id).body["session_snapshot"]["stage"], "draft");
  // Hands the lock back by changing only the owner; the other fields are still those read from the
  // file.
  lock["owner_session_id"] = id;
  write_json(lock_a, lock);
  // With the lock its own, a changed request supersedes it.
  const Reply superseding = service.post("/api/sessions", changed);
  ASSERT_EQ(superseding.status, 200) << superseding.text;
  EXPECT_NE(superseding.body["session_id"], id);
  // The old session stays readable after it is replaced, only its stage changes.
  EXPECT_EQ(service.call("GET", "/api/sessions/" + id).body["session_snapshot"]["stage"], "abandoned");
  const std::string current = superseding.body["session_id"];

  const Reply resumed = service.post("/api/sessions/" + current + "/resume", Json::object());
  ASSERT_EQ(resumed.status, 200) << resumed.text;
  EXPECT_EQ(resumed.body["session_id"], current);
  EXPECT_EQ(resumed.body["session_snapshot"]["stage"], "draft");
  const Reply abandoned = service.post("/api/sessions/" + current + "/abandon", Json::object());
  EXPECT_EQ(abandoned.body["session_snapshot"]["stage"], "abandoned");
  EXPECT_EQ(f.locks().size(), 1u);  // only the other folder's lock is left
  // The request that got a 409 above succeeds now, which shows that abandoning the successor
  // released folder a.
  EXPECT_EQ(service.post("/api/sessions", request).body["mode"], "created");

  // One well-formed id that no session has, then ids with a dot, an encoded backslash (%5C) and a
  // plain word. They must all get the same answer, so a malformed id cannot be told from an
  // unknown one.
  for (const std::string path : {"/api/sessions/ffffffffffffffffffffffffffffffff", "/api/sessions/a.b",
                                 "/api/sessions/a%5Cb/abandon", "/api/sessions/nope/resume"}) {
    // The action routes take a POST with a body, the bare session route a GET.
    const Reply r = path.find("/resume") != std::string::npos || path.find("/abandon") != std::string::npos
                        ? service.post(path, Json::object())
                        : service.call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.text, R"({"detail":"SESSION_NOT_FOUND"})") << path;
  }

  const Json source_a = Json::array({{{"source_type", "directory"}, {"path", f.dir("c")}}});
  struct Case {
    const char* code;
    Json body;
  };
  // Each body must be answered by exactly its code. The SOURCES_REQUIRED body does list a source,
  // but of type volume, and is answered as if it had none. REVIEW_ROOT_CONFLICT comes from
  // output_dir and review_root naming the same folder; the UNATTENDED_REQUIRES_EXISTING_CATEGORIES
  // body has that clash too, so it also fixes which check answers first.
  const std::vector<Case> cases = {
      {"TASK_TYPE_CONFLICT",
       {{"sources", {{{"source_type", "directory"}, {"path", "/"}}}},
        {"strategy", {{"organize_mode", "incremental"}}}}},
      {"SOURCES_REQUIRED", {{"sources", {{{"source_type", "volume"}, {"path", f.dir("c")}}}}, {"unattended", true}}},
      {"SOURCE_PATH_DRIVE_ROOT", {{"target_dir", "/"}, {"organize_method", "assign_into_existing_categories"}}},
      {"OUTPUT_DIR_REQUIRED", {{"sources", source_a}, {"unattended", true}}},
      {"TARGET_PROFILE_NOT_FOUND",
       {{"sources", source_a}, {"organize_method", "assign_into_existing_categories"}, {"target_profile_id", "gone"}}},
      {"TARGET_DIRECTORIES_REQUIRED",
       {{"sources", source_a}, {"organize_method", "assign_into_existing_categories"}, {"unattended", true}}},
      {"UNATTENDED_REQUIRES_EXISTING_CATEGORIES",
       {{"sources", source_a}, {"output_dir", f.dir("c")}, {"unattended", true}, {"review_root", f.dir("c")}}},
      {"TARGET_RULES_INCOMPLETE",
       {{"sources", source_a},
        {"organize_method", "assign_into_existing_categories"},
        {"target_directories", {f.dir("t")}},
        {"unattended", true},
        {"review_root", f.dir("t")}}},
      {"REVIEW_ROOT_CONFLICT", {{"sources", source_a}, {"output_dir", f.dir("c")}, {"review_root", f.dir("c")}}},
  };
  for (const auto& c : cases) {
    const Reply r = service.post("/api/sessions", c.body);
    EXPECT_EQ(r.status, 400) << c.code << " " << r.text;
    EXPECT_EQ(r.body, (Json{{"error_code", c.code}})) << c.code;
  }

  // A target_dir of blanks counts as absent, so both bodies get the same "missing" error.
  for (const Json& body : {Json::object(), Json{{"target_dir", "   "}}}) {
    const Reply r = service.post("/api/sessions", body);
    EXPECT_EQ(r.status, 422);
    ASSERT_EQ(r.body["detail"].size(), 1u);
    EXPECT_EQ(r.body["detail"][0]["type"], "missing");
    EXPECT_EQ(r.body["detail"][0]["loc"], Json::parse(R"(["body","target_dir"])"));
    // The echoed input has 12 members though the bodies sent had none or one, so it is the request
    // with its fields filled in, not the raw body.
    EXPECT_EQ(r.body["detail"][0]["input"].size(), 12u);
  }
}

// Refusals of routes that name a session carry its snapshot (409) while it
// still loads; a missing session is a plain 404.
TEST(SessionsHttp, RefusalsCarryTheSessionSnapshot) {
  Folders f;
  RunningService service(f.project);
  const std::string a = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).body["session_id"];
  const std::string b = service.post("/api/sessions", Json{{"target_dir", f.dir("b")}}).body["session_id"];
  const fs::path sessions = f.project / "output/sessions";
  // Changes a record behind the back of the running service, which has to pick up the new content
  // at its next request.
  auto edit = [&](const std::string& id, const std::function<void(Json&)>& change) {
    Json record = read_json(sessions / (id + ".json"));
    change(record);
    write_json(sessions / (id + ".json"), record);
  };
  // Finds a lock by the owner stored in it; gives an empty path when the session owns none.
  auto lock_of = [&](const std::string& id) {
    for (const fs::path& p : f.locks())
      if (read_json(p)["owner_session_id"] == id) return p;
    return fs::path();
  };

  struct Case {
    const char* name;
    // Run just before the case's request, not when the table is built, so that one case's damage
    // does not reach the cases before it.
    std::function<void()> prepare;
    std::string path;
    std::string code;
    std::string snapshot_of;  // "" when the reply carries no snapshot
  };
  // The order matters, because the cases share two sessions. The first gives a's lock to b, after
  // which lock_of(a) would find nothing; the third edits b's record on top of what the second left
  // in it.
  const std::vector<Case> cases = {
      {"resume while another session holds the folder",
       [&] {
         const fs::path lock = lock_of(a);
         Json held = read_json(lock);
         held["owner_session_id"] = b;
         write_json(lock, held);
       },
       "/api/sessions/" + a + "/resume", "SESSION_LOCKED", a},
      {"resume of a session whose plan can no longer be read",
       [&] { edit(b, [](Json& r) { r["stale_reason"] = "planning_schema_incompatible"; }); },
       "/api/sessions/" + b + "/resume", "SESSION_STAGE_CONFLICT", b},
      {"abandon while a scan runs",
       [&] {
         // The fresh updated_at makes the scan look alive. With an old one the record could pass
         // for a scan that was cut off, as in ScanningSessionsLeftByAnEarlierRun.
         edit(b, [](Json& r) {
           r["stage"] = "scanning";
           r["updated_at"] = utc_timestamp(std::chrono::system_clock::now());
         });
       },
       "/api/sessions/" + b + "/abandon", "SESSION_LOCKED", b},
  };
  for (const Case& c : cases) {
    c.prepare();
    const Reply r = service.post(c.path, Json::object());
    EXPECT_EQ(r.status, 409) << c.name << " " << r.text;
    EXPECT_EQ(r.body["error_code"], c.code) << c.name;
    // The snapshot is of the session in the path: in the first case that is a, although b owns the
    // lock.
    EXPECT_EQ(r.body["session_snapshot"]["session_id"], c.snapshot_of) << c.name;
    // Only the code and the snapshot; unlike a refused creation, the reply has no
    // lock_owner_session_id.
    EXPECT_EQ(r.body.size(), 2u) << c.name;
  }
  const Reply gone = service.post("/api/sessions/ffffffffffffffffffffffffffffffff/abandon", Json::object());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.text, R"({"detail":"SESSION_NOT_FOUND"})");
}

TEST(SessionsHttp, EventStream) {
  Folders f;
  RunningService service(f.project);
  const std::string id = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).body["session_id"];
  const std::string path = "/api/sessions/" + id + "/events";

  {
    // Opened this way the stream must end by itself, after its first event.
    StreamReader once(service.port(), path, true);
    ASSERT_TRUE(once.wait_end());
    const std::string text = once.text();
    // Compared as text, so the order of the first fields is fixed as well as their values.
    EXPECT_TRUE(
        text.starts_with("event: session.snapshot\ndata: {\"event_type\":\"session.snapshot\",\"session_id\":\"" + id +
                         "\",\"stage\":\"draft\",\"session_snapshot\":"))
        << text;
    // The search starts at 1 to step over the "event:" at position 0; a hit would be a second
    // event.
    EXPECT_EQ(text.find("event:", 1), std::string::npos);
  }

  StreamReader stream(service.port(), path, false);
  // Waiting for the snapshot first proves the stream is connected. A resume sent earlier could
  // happen before anyone listens, and its event might then never show up here.
  ASSERT_TRUE(stream.wait_for("event: session.snapshot\n"));
  ASSERT_EQ(service.post("/api/sessions/" + id + "/resume", Json::object()).status, 200);
  EXPECT_TRUE(stream.wait_for("event: session.resumed\n")) << stream.text();
  // A line that starts with a colon is a comment in the event stream format, which clients skip;
  // the blank line before it closes the previous event.
  EXPECT_TRUE(stream.wait_for("\n\n: keep-alive\n\n")) << stream.text();
  EXPECT_TRUE(stream.text().starts_with("event: session.snapshot\n"));
  EXPECT_EQ(service.call("GET", "/api/sessions/bad.id/events").status, 404);
  // A well-formed id of no session is refused before any stream starts.
  EXPECT_EQ(service.call("GET", "/api/sessions/no-such-session/events").status, 404);
}

// The page's stream ("compact=1") leaves out the group items and the
// mappings, which the page never reads, and what its reader puts back: item
// fields holding their usual value, display names that are the last part of
// the path. Everything else goes out as the plain stream sends it.
TEST(SessionsHttp, CompactEventStreamLeavesOutWhatThePageNeverReadsOrRestores) {
  Folders f;
  RunningService service(f.project);
  const std::string id = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).body["session_id"];
  // Puts a plan into the stored record, so that the stream has items, groups and mappings to leave
  // out.
  Json record = read_json(f.record(id));
  plan_note_and_b(record);
  write_json(f.record(id), record);
  const Reply loaded = service.call("GET", "/api/sessions/" + id);
  ASSERT_EQ(loaded.status, 200);
  // One item the user moved: its override fields hold other values and stay.
  std::string moved;
  for (const Json& item : loaded.body["session_snapshot"]["plan_snapshot"]["items"])
    if (item["source_relpath"] == "b.txt") moved = item["item_id"];
  ASSERT_EQ(
      service.post("/api/sessions/" + id + "/update-item", Json{{"item_id", moved}, {"move_to_review", true}}).status,
      200);

  // Reads a one-event stream and parses what follows "data: " (6 characters) to the end; the
  // closing blank line is whitespace to the parser. Gives a null Json when there is no data line.
  // It uses EXPECT because ASSERT cannot return from a lambda that yields a value.
  auto first_event = [&](const std::string& query) {
    StreamReader once(service.port(), "/api/sessions/" + id + "/events" + query, true);
    EXPECT_TRUE(once.wait_end());
    const std::string text = once.text();
    const std::size_t data = text.find("data: ");
    return data == std::string::npos ? Json() : Json::parse(text.substr(data + 6));
  };
  Json full = first_event("");
  const Json compact = first_event("?compact=1");
  // A reference into full: the erasures below trim full itself, which is compared at the end.
  Json& plan = full["session_snapshot"]["plan_snapshot"];
  // The plain stream must have mappings and a group, or their absence from the compact one would
  // prove nothing.
  ASSERT_EQ(plan["mappings"].size(), 2u) << plan.dump();
  ASSERT_EQ(plan["groups"].size(), 1u);
  const Json& sent = compact["session_snapshot"]["plan_snapshot"];
  for (const Json& group : sent["groups"]) EXPECT_FALSE(group.contains("items")) << group.dump();
  ASSERT_EQ(sent["items"].size(), 2u);
  for (const Json& item : sent["items"]) {
    EXPECT_FALSE(item.contains("display_name")) << item.dump();
    if (item["item_id"] == moved)
      EXPECT_EQ(item["user_overridden"], true) << item.dump();
    else
      EXPECT_FALSE(item.contains("user_overridden")) << item.dump();
  }
  ASSERT_FALSE(full["session_snapshot"]["source_tree_entries"].empty());

  // The full form without what the page's reader restores (its table, COMPACT_ITEM_FIELDS).
  const std::vector<std::pair<std::string, Json>> usual = {
      {"confidence", nullptr},      {"user_overridden", false}, {"original_target_slot_id", nullptr},
      {"original_status", nullptr}, {"overridden_at", nullptr}, {"can_restore_ai_suggestion", false}};
  // "docs/b.txt" has its last slash at 4, so the name starts at 5. For "b.txt" rfind gives npos,
  // and npos + 1 wraps to 0, which takes the whole path.
  auto without_name = [](Json& entry) {
    const std::string path = entry["source_relpath"];
    if (entry["display_name"] == path.substr(path.rfind('/') + 1)) entry.erase("display_name");
  };
  plan.erase("mappings");
  for (Json& group : plan["groups"]) group.erase("items");
  for (const char* list : {"items", "invalidated_items"}) {
    for (Json& item : plan[list]) {
      for (const auto& [key, value] : usual)
        if (item.contains(key) && item[key] == value) item.erase(key);
      without_name(item);
    }
  }
  for (Json& entry : full["session_snapshot"]["source_tree_entries"]) without_name(entry);
  // Equality of the whole event catches a field dropped too many as well as one left in.
  EXPECT_EQ(compact, full);
}

TEST(SessionsHttp, ScanningSessionsLeftByAnEarlierRun) {
  Folders f;
  const auto ids = sessions_left_by_an_earlier_run(f, {"a", "b"});
  const std::string old_id = ids[0], recent_id = ids[1];
  const auto now = std::chrono::system_clock::now();
  // The ages lie on both sides of the limit after which a scan counts as dead: 120 s is past it,
  // 20 s is not, even with the time the start takes added.
  for (const auto& [id, age] : {std::pair{old_id, 120s}, std::pair{recent_id, 20s}}) {
    const fs::path file = f.project / "output/sessions" / (id + ".json");
    Json record = read_json(file);
    record["stage"] = "scanning";
    record["updated_at"] = utc_timestamp(now - age);
    write_json(file, record);
  }
  RunningService second(f.project);
  const Json old_snapshot = second.call("GET", "/api/sessions/" + old_id).body["session_snapshot"];
  EXPECT_EQ(old_snapshot["stage"], "interrupted");
  EXPECT_EQ(old_snapshot["last_error"], "scanning_interrupted");
  // Read from disk, so the interruption was saved and not just shown in the reply.
  const Json stored = read_json(f.project / "output/sessions" / (old_id + ".json"));
  EXPECT_EQ(stored["integrity_flags"]["interrupted_during"], "scanning");
  EXPECT_EQ(second.call("GET", "/api/sessions/" + recent_id).body["session_snapshot"]["stage"], "scanning");
}

}  // namespace
}  // namespace quorvane::testing
