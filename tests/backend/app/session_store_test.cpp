// The session store: files, index, folder locks and their reclaiming, id
// checks, and many threads writing at once.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <mutex>
#include <future>
#include <condition_variable>
#include <fstream>
#include <map>
#include <stop_token>
#include <thread>

#include "backend/app/sessions/record_cache.h"
#include "backend/app/sessions/session_store.h"
#include "backend/shared/atomic_write.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "tests/support/manual_clock.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "backend/shared/built_from.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, a real file system and a clock that moves only when told
// to. The order of the members matters: they are initialised as declared, so tmp has to exist
// before root and folder, and root, files and clock before the store built on them.
class SessionStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  RealFileSystem files;
  testing::ManualClock clock;
  fs::path root = tmp / "sessions";
  SessionStore store{root, files, clock};
  std::string folder = (tmp / "inbox").string();

  // Creates, stages and saves a session through the fixture's store, so its file and its index
  // entry are both on disk on return. An empty dir means the fixture's folder. No lock is taken;
  // tests that need one acquire it themselves.
  OrganizerSession stored(const std::string& stage, const std::string& dir = {}) {
    OrganizerSession s = store.create(dir.empty() ? folder : dir);
    s.stage = stage;
    store.save(s);
    return s;
  }
  // Reads the lock file afresh on each call. The path is made relative because TempDir reads by
  // names below its own directory. Parsing throws when the file does not hold JSON, so this is for
  // locks that are expected to be there.
  Json lock_content() { return Json::parse(tmp.read(fs::relative(store.lock_path(folder), tmp.path()).string())); }
};

TEST_F(SessionStoreTest, LockCases) {
  // How the lock came to be before "me" asks for it. Two differences decide several rows: whether
  // the same store object took the lock or another one over the same directory did, and whether
  // the owner's session file can be read and is named in the index.
  enum class Pre { None, Text, OtherSessionOwns, OtherIdOwnsHere, OtherIdOwnedBefore, DamagedOwner, UnindexedOwner };
  // text_or_stage is raw lock text for Pre::Text and the owner's stage where a session is made.
  // The row " Stale " shows that a stage is compared without regard to outer spaces and case.
  // acquired is checked on the result, other_stays_owner on the lock file's content, so the two
  // cannot drift apart unnoticed.
  struct Case {
    const char* name;
    Pre pre;
    const char* text_or_stage;
    bool acquired;
    const char* reason;
    bool other_stays_owner;
  } cases[] = {
      {"no lock file", Pre::None, "", true, "acquired", false},
      {"not JSON", Pre::Text, "{oops", true, "reclaimed_invalid_lock", false},
      {"a JSON list", Pre::Text, "[1, 2]", true, "reclaimed_invalid_lock", false},
      {"no owner", Pre::Text, R"({"target_dir": "x"})", true, "reclaimed_invalid_lock", false},
      {"owner completed", Pre::OtherSessionOwns, "completed", true, "reclaimed_stale_lock", false},
      {"owner abandoned", Pre::OtherSessionOwns, "abandoned", true, "reclaimed_stale_lock", false},
      {"owner stale", Pre::OtherSessionOwns, " Stale ", true, "reclaimed_stale_lock", false},
      {"owner interrupted", Pre::OtherSessionOwns, "interrupted", false, "active_lock", true},
      {"owner planning", Pre::OtherSessionOwns, "planning", false, "active_lock", true},
      {"owner scanning", Pre::OtherSessionOwns, "scanning", false, "active_lock", true},
      {"journal rollback running here", Pre::OtherIdOwnsHere, "", false, "active_lock", true},
      {"owner names no session (left by an earlier run)", Pre::OtherIdOwnedBefore, "", true, "reclaimed_stale_lock",
       false},
      {"owner session file damaged", Pre::DamagedOwner, "", true, "reclaimed_stale_lock", false},
      // A save cut short between the session file and the index.
      {"owner draft, not in the index", Pre::UnindexedOwner, "draft", true, "reclaimed_stale_lock", false},
      {"owner interrupted, not in the index", Pre::UnindexedOwner, "interrupted", true, "reclaimed_stale_lock", false},
      {"owner scanning, not in the index", Pre::UnindexedOwner, "scanning", false, "active_lock", true},
  };
  // Each row gets a directory and a store of its own. A store remembers the locks it took itself,
  // so a shared one could let one row's ownership decide the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    SessionStore s(dir / "sessions", files, clock);
    const std::string target = (dir / "inbox").string();
    const auto lock = s.lock_path(target);
    // An id with no session file behind it. The rows that save a real session, and the damaged
    // one, replace it before the lock is taken.
    std::string other = "exec-0001";
    switch (c.pre) {
      case Pre::None: break;
      case Pre::Text:
        // No lock has been acquired in this row, so the lock's folder has to be made by hand
        // before the text can be put there.
        fs::create_directories(lock.parent_path());
        dir.write(fs::relative(lock, dir.path()).string(), c.text_or_stage);
        break;
      case Pre::OtherSessionOwns: {
        OrganizerSession o = s.create(target);
        o.stage = c.text_or_stage;
        // The stage has to be on disk before "me" asks, because the owner's saved stage decides
        // the answer: "completed" gives the lock up, "planning" keeps it.
        s.save(o);
        other = o.session_id;
        ASSERT_TRUE(s.acquire_directory_lock(target, other).acquired);
        break;
      }
      case Pre::UnindexedOwner: {
        OrganizerSession o = s.create(target);
        o.stage = c.text_or_stage;
        s.save(o);
        other = o.session_id;
        ASSERT_TRUE(s.acquire_directory_lock(target, other).acquired);
        // Emptying the index after the save leaves a readable session that no entry names. A draft
        // or interrupted owner then loses the lock, though an indexed interrupted one keeps it; a
        // scanning owner keeps it either way.
        dir.write("sessions/latest_by_directory.json", "{}");
        break;
      }
      // No session has this id, yet the lock holds, because this same store object took it. The
      // next case differs only in which object took the lock, and there it is reclaimed.
      case Pre::OtherIdOwnsHere: ASSERT_TRUE(s.acquire_directory_lock(target, other).acquired); break;
      case Pre::OtherIdOwnedBefore: {
        SessionStore earlier(dir / "sessions", files, clock);  // an earlier process
        ASSERT_TRUE(earlier.acquire_directory_lock(target, other).acquired);
        break;
      }
      case Pre::DamagedOwner: {
        SessionStore earlier(dir / "sessions", files, clock);
        other = "0000000000000000000000000000dead";
        // The owner's JSON breaks off after the key, so its stage cannot be learned. Such an owner
        // must not block the folder for good, hence the expected reclaim instead of an error.
        dir.write("sessions/" + other + ".json", "{\"session_id\": ");
        ASSERT_TRUE(earlier.acquire_directory_lock(target, other).acquired);
        break;
      }
    }
    LockResult r = s.acquire_directory_lock(target, "me");
    EXPECT_EQ(r.acquired, c.acquired);
    EXPECT_EQ(r.reason, c.reason);
    // A refusal names the session in the way, a success names the caller. For "owner planning"
    // this is the other session's id, for "owner completed" it is "me".
    EXPECT_EQ(r.lock_owner_session_id, c.acquired ? "me" : other);
    Json content = Json::parse(files.read_file(lock));
    EXPECT_EQ(content["owner_session_id"], c.other_stays_owner ? other : "me");
    EXPECT_EQ(content["target_dir"], canonical_target_dir(target));
    // The lock is also replaced by way of a temporary file; none may be left beside it, whether
    // the lock was taken, reclaimed or refused.
    for (const auto& e : fs::directory_iterator(lock.parent_path())) EXPECT_NE(e.path().extension(), ".tmp");
  }
}

// A save cut short before the index was written (a crash, a full disk):
// the next start names the session in the index again, so creation offers
// it (resume, or 409 naming it); a lock of a finished owner goes.
TEST_F(SessionStoreTest, RestartSettlesLocksWithTheIndex) {
  // Two stores share one directory here: crashed writes through a file system that can be told to
  // fail, while store does the undisturbed work around it.
  testing::FailingFileSystem failing;
  SessionStore crashed(root, failing, clock);
  OrganizerSession older = stored("planning");
  clock.advance(5);
  OrganizerSession cut = crashed.create(folder);
  ASSERT_TRUE(crashed.acquire_directory_lock(folder, cut.session_id).acquired);
  // Abandoning the older session clears the folder's index entry but not the lock, which belongs
  // to the cut session. The later lookup can then come back empty; otherwise it would still find
  // the older one.
  store.mark_session_abandoned(older);
  failing.error = std::errc::no_space_on_device;
  // Armed only now, so that creating the session and taking its lock went through. It fails the
  // rename that puts the index in place and lets the session file's rename pass, which leaves
  // exactly the half-done save the test needs.
  failing.fail_on = [](const std::string& op, const fs::path& p) {
    return op == "rename" && p.filename() == "latest_by_directory.json";
  };
  EXPECT_THROW(crashed.save(cut), ServiceError);  // naming the index, the disk's failure nested
  ASSERT_TRUE(crashed.load(cut.session_id));
  EXPECT_FALSE(crashed.find_latest_by_directory(folder));
  // A finished session's lock elsewhere.
  const std::string other_folder = (tmp / "other").string();
  OrganizerSession done = stored("completed", other_folder);
  ASSERT_TRUE(store.acquire_directory_lock(other_folder, done.session_id).acquired);

  SessionStore restarted(root, files, clock);
  // The result counts sessions named in the index again, not locks removed. Two things are settled
  // here, the cut session's entry and the finished owner's lock, yet the count is 1.
  EXPECT_EQ(restarted.settle_after_restart(), 1);
  auto latest = restarted.find_latest_by_directory(folder);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->session_id, cut.session_id);
  EXPECT_EQ(lock_content()["owner_session_id"], cut.session_id);
  EXPECT_FALSE(fs::exists(restarted.lock_path(other_folder)));
  EXPECT_EQ(restarted.settle_after_restart(), 0);  // settled once
}

// A start reads an owner's file in full only when there is something to
// settle; the heads of sessions in progress that their folder's index entry
// names are enough.
TEST_F(SessionStoreTest, RestartReadsOnlyTheHeadsOfOwnersWithNothingToSettle) {
  // parsed counts session files read in full. An indexed session in progress costs 0 when its
  // stage shows in the head of the file, and 1 when 2000 sources push the stage further back. An
  // unindexed or finished owner costs 1, because there is something to settle.
  struct Case {
    const char* name;
    const char* stage;
    bool sources_past_the_head;
    bool indexed;
    std::uint64_t parsed;
    bool lock_stays;
    int settled;
  } cases[] = {
      {"in progress, indexed", "planning", false, true, 0, true, 0},
      {"in progress, stage past the head", "planning", true, true, 1, true, 0},
      {"in progress, not indexed", "scanning", false, false, 1, true, 1},
      {"finished", "completed", false, true, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    SessionStore first(dir / "sessions", files, clock);
    OrganizerSession s = first.create((dir / "inbox").string());
    if (c.sources_past_the_head)
      for (int i = 0; i < 2000; ++i)
        s.source_collection.push_back(
            SourceCollectionItem{"file", (dir / "inbox" / ("a long file name " + std::to_string(i))).string()});
    s.stage = c.stage;
    ASSERT_TRUE(first.acquire_directory_lock(s.target_dir, s.session_id).acquired);
    first.save(s);
    // Replaces the index after the save, so the lock and the session file are intact and just the
    // entry is gone.
    if (!c.indexed) first.atomic_write_json(first.index_path(), Json::object());

    SessionStore restarted(dir / "sessions", files, clock);
    EXPECT_EQ(restarted.settle_after_restart(), c.settled);
    // Checked right after the settle and before anything else is loaded, so the number is the cost
    // of the settle alone.
    EXPECT_EQ(restarted.parsed_files(), c.parsed);
    EXPECT_EQ(fs::exists(restarted.lock_path(s.target_dir)), c.lock_stays);
  }
}

// After the settle the newest owners are parsed ahead of the first reads, as
// many as the record cache keeps; a finished owner's lock went, so it is not.
TEST_F(SessionStoreTest, WarmingAfterRestartParsesTheNewestOwners) {
  // One owner more than the cache holds, so that one has to be left out. The file times make it
  // sessions[0]: it is set to `owners` hours ago, and the last one to a single hour ago.
  const std::size_t owners = RecordCache::kMaxEntries + 1;
  std::vector<OrganizerSession> sessions;
  for (std::size_t i = 0; i < owners; ++i) {
    OrganizerSession s = store.create((tmp / ("w" + std::to_string(i))).string());
    s.stage = "planning";
    ASSERT_TRUE(store.acquire_directory_lock(s.target_dir, s.session_id).acquired);
    store.save(s);
    // Oldest first, whatever the file system's time steps.
    fs::last_write_time(store.session_path(s.session_id),
                        fs::file_time_type::clock::now() - std::chrono::hours(owners - i));
    sessions.push_back(s);
  }
  // Its file is the most recent of all, since its time is not set back. If its lock outlived the
  // settle, the warming would pick it first and the counts below would no longer fit.
  OrganizerSession done = store.create((tmp / "done").string());
  done.stage = "completed";
  ASSERT_TRUE(store.acquire_directory_lock(done.target_dir, done.session_id).acquired);
  store.save(done);

  SessionStore restarted(root, files, clock);
  restarted.settle_after_restart();
  const std::uint64_t settled = restarted.parsed_files();  // the finished owner's
  restarted.warm_after_restart();
  EXPECT_EQ(restarted.parsed_files(), settled + RecordCache::kMaxEntries);
  // Starts at 1 because sessions[0] was left out of the warming. Loading it here would parse it
  // and could push out a record that is still to be checked.
  for (std::size_t i = 1; i < owners; ++i) {
    const auto found = restarted.load(sessions[i].session_id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->to_dict().dump(), sessions[i].to_dict().dump());
  }
  EXPECT_EQ(restarted.parsed_files(), settled + RecordCache::kMaxEntries);  // found parsed
  // The owner left out is still loadable; it just costs one parse of its own.
  ASSERT_TRUE(restarted.load(sessions[0].session_id));
  EXPECT_EQ(restarted.parsed_files(), settled + RecordCache::kMaxEntries + 1);

  // A load while the warming runs gets the session, whichever parses it.
  SessionStore again(root, files, clock);
  again.settle_after_restart();
  // The load below runs against the warming without any ordering between them, so either may parse
  // the newest session. The check is therefore on the session returned and not on a parse count.
  std::jthread warming([&] { again.warm_after_restart(); });
  auto newest = again.load(sessions.back().session_id);
  warming.join();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->session_id, sessions.back().session_id);
  std::stop_source stopped;
  stopped.request_stop();
  SessionStore stopping(root, files, clock);
  stopping.settle_after_restart();
  stopping.warm_after_restart(stopped.get_token());
  // Plain zero holds because the first restart already removed the finished owner's lock. This
  // settle finds just indexed sessions in progress, whose heads suffice, and the stop requested
  // beforehand keeps the warming from parsing any.
  EXPECT_EQ(stopping.parsed_files(), 0u);
}

// The warming's parse holds up a load of its own session only: another
// session is read beside it, and the warmed one is then found parsed.
TEST_F(SessionStoreTest, OnlyALoadOfTheSessionBeingWarmedWaitsForIt) {
  std::vector<OrganizerSession> owners;
  for (const char* name : {"older", "newest"}) {
    OrganizerSession s = store.create((tmp / name).string());
    s.stage = "planning";
    ASSERT_TRUE(store.acquire_directory_lock(s.target_dir, s.session_id).acquired);
    store.save(s);
    owners.push_back(s);
  }
  // Makes the order certain: the warming goes from newest to oldest, so it must be stopped in
  // owners[1] while owners[0] has not been reached.
  fs::last_write_time(store.session_path(owners[0].session_id),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));

  testing::FailingFileSystem gated;
  SessionStore restarted(root, gated, clock);
  restarted.settle_after_restart();
  const fs::path newest = restarted.session_path(owners[1].session_id);
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::atomic<bool> held{false};
  // Stops whoever reads the newest session's file until the gate opens, then returns false so that
  // the read goes on normally. It is set after the settle, which therefore cannot be caught in it.
  gated.fail_on = [&](const std::string& op, const fs::path& p) {
    if (op != "read_file" || p != newest) return false;
    std::unique_lock lock(gate);
    held = true;
    opened.wait(lock, [&] { return open; });
    return false;
  };
  const auto open_gate = [&] {
    {
      // The flag changes under the mutex the reader waits with. Without it the change could fall
      // between the reader's check and its sleep, and the notification would be lost.
      std::lock_guard lock(gate);
      open = true;
    }
    opened.notify_all();
  };

  std::jthread warming([&] { restarted.warm_after_restart(); });
  // Going on before the warming is inside the read would prove nothing, as the other load might
  // simply have come first.
  ASSERT_TRUE(testing::eventually([&] { return held.load(); }));
  // Runs on another thread so that a load that does wait shows up as a timeout in went_ahead
  // instead of hanging the test.
  auto other = std::async(std::launch::async, [&] { return restarted.load(owners[0].session_id); });
  const bool went_ahead =
      testing::eventually([&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // The gate opens before the result is judged. Even if the other load was stuck behind the
  // warming, both threads can then finish and the failure is reported.
  open_gate();
  EXPECT_TRUE(went_ahead) << "the other session's load waited for the warming";
  ASSERT_TRUE(other.get());
  warming.join();
  // Taken after the join, when the warming can add nothing more. An unchanged count after the next
  // load means the record came from memory.
  const std::uint64_t parsed = restarted.parsed_files();
  ASSERT_TRUE(restarted.load(owners[1].session_id));
  EXPECT_EQ(restarted.parsed_files(), parsed);  // found parsed
}

TEST_F(SessionStoreTest, TakingTwiceAndReleasing) {
  ASSERT_EQ(store.acquire_directory_lock(folder, "a").reason, "acquired");
  // The file's time is the witness that the second acquire by the same owner leaves the lock file
  // alone instead of writing it again.
  auto before = fs::last_write_time(store.lock_path(folder));
  EXPECT_EQ(store.acquire_directory_lock(folder, "a"), (LockResult{true, "a", "acquired"}));
  EXPECT_EQ(fs::last_write_time(store.lock_path(folder)), before);

  // A release by someone other than the owner is ignored without an error, so a late release
  // cannot free a lock that has passed to another session. Releasing a lock that is already gone
  // is quiet too.
  store.release_directory_lock(folder, "b");
  EXPECT_TRUE(fs::exists(store.lock_path(folder)));
  store.release_directory_lock(folder, "a");
  EXPECT_FALSE(fs::exists(store.lock_path(folder)));
  EXPECT_NO_THROW(store.release_directory_lock(folder, "a"));
  // Folder keys: another spelling of the same folder is the same lock.
  store.acquire_directory_lock(folder + "/sub/..//", "c");
  // "c" has no session file, but it took the lock through this same store, so "d" is refused. Had
  // the two spellings given different lock files, "d" would have got one of its own.
  EXPECT_FALSE(store.acquire_directory_lock(folder, "d").acquired);
}

TEST_F(SessionStoreTest, IndexFollowsSavesAbandonAndDelete) {
  OrganizerSession older = stored("planning");
  // Moves the clock from 08:15:30 to 08:15:35, which is the time expected in updated_at below.
  clock.advance(5);
  OrganizerSession newer = stored("draft");
  EXPECT_EQ(store.find_latest_by_directory(folder)->session_id, newer.session_id);
  EXPECT_EQ(newer.updated_at, "2025-03-01T08:15:35+00:00");

  store.mark_session_abandoned(older);  // not the latest: the entry stays
  EXPECT_EQ(store.find_latest_by_directory(folder)->session_id, newer.session_id);
  EXPECT_EQ(store.load(older.session_id)->stage, "abandoned");

  ASSERT_TRUE(store.acquire_directory_lock(folder, newer.session_id).acquired);
  EXPECT_TRUE(store.delete_session(newer.session_id));
  EXPECT_FALSE(fs::exists(store.lock_path(folder)));
  // The older session is still on disk but is not promoted: it was abandoned, so the folder has no
  // latest session once the newer one is deleted.
  EXPECT_FALSE(store.find_latest_by_directory(folder));
  EXPECT_FALSE(store.delete_session(newer.session_id));
}

// Every save of a folder's latest session would otherwise rewrite the index.
TEST_F(SessionStoreTest, IndexIsWrittenOnlyWhenItChanges) {
  testing::FailingFileSystem counting;
  std::map<std::string, int> writes;  // file name -> files put in place
  // Uses the failure hook as a counter: it returns false throughout, so nothing fails. A rename is
  // what puts a finished file in place, and the target's stem is the session id or the index's
  // name.
  counting.fail_on = [&writes](const std::string& op, const fs::path& p) {
    if (op == "rename") ++writes[p.stem().string()];
    return false;
  };
  SessionStore watched(root, counting, clock);
  OrganizerSession first = watched.create(folder);
  watched.save(first);
  watched.save(first);
  watched.save(first);
  EXPECT_EQ(writes["latest_by_directory"], 1);
  EXPECT_EQ(writes[first.session_id], 3);

  OrganizerSession second = watched.create(folder);  // the folder's latest changes
  watched.save(second);
  watched.save(second);
  watched.save(first);  // and back again
  // The first session's three saves wrote the index once. The second session's first save makes it
  // 2, its repeat adds nothing, and saving the first session again makes it 3.
  EXPECT_EQ(writes["latest_by_directory"], 3);
  EXPECT_EQ(watched.find_latest_by_directory(folder)->session_id, first.session_id);

  // An index edited by hand away from the session is mended by its next save.
  tmp.write("sessions/latest_by_directory.json", "{}");
  watched.save(first);
  // The session was already the latest as far as this store had written, so the fourth write shows
  // that a save compares with the index on disk and not with what the store remembers.
  EXPECT_EQ(writes["latest_by_directory"], 4);
  EXPECT_EQ(watched.find_latest_by_directory(folder)->session_id, first.session_id);
}

// The counterpart of abandoning an older session: here the abandoned one is both the folder's
// latest and the lock's owner, so entry and lock go in one call.
TEST_F(SessionStoreTest, AbandonDropsOwnIndexEntryAndLock) {
  OrganizerSession s = stored("planning");
  ASSERT_TRUE(store.acquire_directory_lock(folder, s.session_id).acquired);
  store.mark_session_abandoned(s);
  EXPECT_FALSE(store.find_latest_by_directory(folder));
  EXPECT_FALSE(fs::exists(store.lock_path(folder)));
}

TEST_F(SessionStoreTest, IdentifiersNeverBuildPathsOutsideTheRoot) {
  // A well-formed record one level above the root. If "../escape" were joined to the root
  // unchecked, the load would find it and the delete would remove it.
  tmp.write("escape.json", R"({"session_id": "x", "target_dir": "/x"})");
  for (const std::string& bad :
       std::vector<std::string>{"../escape", "a/b", "a\\b", "c:x", "a..b", "", ".", std::string(200, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store.load(bad));
    EXPECT_FALSE(store.delete_session(bad));
    OrganizerSession s = store.create(folder);
    // A created session starts with a valid id, so the bad one is put in afterwards to make save
    // itself refuse it.
    s.session_id = bad;
    try {
      store.save(s);
      FAIL();
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), "INVALID_SESSION_ID");
    }
  }
  EXPECT_TRUE(fs::exists(tmp / "escape.json"));
  // The refusal comes before anything is written: after all the rejected saves there is not even
  // an index.
  EXPECT_FALSE(fs::exists(root / "latest_by_directory.json"));

  // A stored record naming another id inside is the session of its file.
  tmp.write("sessions/good_id.json", R"({"session_id": "../../escape", "target_dir": "/x"})");
  auto s = store.load("good_id");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session_id, "good_id");
  // Saving goes by the corrected id, so the record returns to its own file and the foreign id
  // inside is overwritten.
  store.save(*s);
  EXPECT_EQ(Json::parse(tmp.read("sessions/good_id.json"))["session_id"], "good_id");
}

TEST_F(SessionStoreTest, DamagedFilesFailLoadButNotTheListing) {
  OrganizerSession good = stored("draft");
  // Each entry is unusable in its own way: not JSON, no target_dir, JSON of the wrong kind,
  // another extension, and a directory with a session file's name. A direct load of a damaged file
  // throws, while a missing file gives an empty result.
  tmp.write("sessions/broken.json", "{not json");
  tmp.write("sessions/partial.json", R"({"session_id": "partial"})");
  tmp.write("sessions/list.json", "[1, 2]");
  tmp.write("sessions/notes.txt", "x");
  fs::create_directories(root / "dir.json");
  EXPECT_ANY_THROW(store.load("broken"));
  EXPECT_ANY_THROW(store.load("partial"));
  auto all = store.list_sessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].session_id, good.session_id);
  EXPECT_FALSE(store.load("missing"));

  // A damaged session can still be deleted, with the index entry naming it.
  Json index = Json::parse(tmp.read("sessions/latest_by_directory.json"));
  // The folder cannot be learned from the damaged file, so the entry has to be found by the id it
  // holds. The key "/elsewhere" matches no session's folder to make sure of that.
  index["/elsewhere"] = "broken";
  tmp.write("sessions/latest_by_directory.json", index.dump());
  EXPECT_TRUE(store.delete_session("broken"));
  EXPECT_FALSE(fs::exists(root / "broken.json"));
  EXPECT_FALSE(Json::parse(tmp.read("sessions/latest_by_directory.json")).contains("/elsewhere"));
  EXPECT_FALSE(store.delete_session("broken"));
}

TEST_F(SessionStoreTest, UnreadableIndexIsSetAsideAndRebuilt) {
  OrganizerSession a = stored("planning");
  OrganizerSession b = stored("draft", (tmp / "other").string());
  OrganizerSession gone = stored("draft", (tmp / "third").string());
  // An abandoned session keeps its file, so a rebuild that took in every file would bring it back
  // as its folder's latest. The size of 2 below rules that out.
  store.mark_session_abandoned(gone);
  tmp.write("sessions/latest_by_directory.json", "{truncated");

  // This lookup triggers the rebuild: it meets the unreadable index, moves it aside and answers
  // from the session files.
  EXPECT_EQ(store.find_latest_by_directory(folder)->session_id, a.session_id);
  Json index = Json::parse(tmp.read("sessions/latest_by_directory.json"));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index[b.target_dir], b.session_id);

  int aside = 0;
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().starts_with("latest_by_directory.json.unreadable-")) {
      ++aside;
      // The damaged text is kept as it was, so whatever it still holds can be looked at later.
      EXPECT_EQ(files.read_file(e.path()), "{truncated");
    }
  EXPECT_EQ(aside, 1);
}

TEST_F(SessionStoreTest, EightThreadsLeaveValidFilesAndAConsistentIndex) {
  constexpr int kThreads = 8, kRounds = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads over three folders: folders 0 and 1 get three threads, folder 2 gets two.
      // Threads therefore compete for the same index entry and lock as well as for the shared
      // index file.
      const std::string dir = (tmp / ("folder" + std::to_string(t % 3))).string();
      OrganizerSession s = store.create(dir);
      for (int i = 0; i < kRounds; ++i) {
        s.summary = "round " + std::to_string(i);
        store.save(s);
        LockResult r = store.acquire_directory_lock(dir, s.session_id);
        // A refused acquire is a normal outcome here, as another thread may hold the folder.
        // Releasing follows only when this thread's session got the lock.
        if (r.acquired) store.release_directory_lock(dir, s.session_id);
        store.find_latest_by_directory(dir);
        // A new session starts after rounds 3, 7 and 11. The last one is never saved, and creating
        // alone writes no file, so each thread leaves three files: rounds 0 to 3, 4 to 7 and 8 to
        // 11.
        if (i % 4 == 3) s = store.create(dir);
      }
    });
  }
  for (auto& th : threads) th.join();

  Json index = Json::parse(tmp.read("sessions/latest_by_directory.json"));
  EXPECT_EQ(index.size(), 3u);
  // Which session won each folder depends on timing, so the check is just that the entry names a
  // loadable session of that very folder.
  for (auto it = index.begin(); it != index.end(); ++it) {
    auto s = store.load(it.value().get<std::string>());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->target_dir, it.key());
  }
  std::size_t sessions = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    EXPECT_NO_THROW(Json::parse(files.read_file(e.path()))) << e.path();
    // The walk also goes into subfolders, where the lock files are. Session files lie directly in
    // the root, next to the index, which is left out of the count.
    if (e.path().parent_path() == root && e.path().filename() != "latest_by_directory.json") ++sessions;
  }
  EXPECT_EQ(sessions, static_cast<std::size_t>(kThreads * 3));
  EXPECT_EQ(store.list_sessions().size(), sessions);
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// Refuses the first `refusals` renames onto session files with a permission
// error, as a program holding the file open does on some systems.
class RefusingRenames final : public ForwardingFileSystem {
 public:
  explicit RefusingRenames(int refusals) : ForwardingFileSystem(real_), refusals_(refusals) {}
  int attempts = 0;

  void rename(const fs::path& from, const fs::path& to) override {
    // Judged by the target, since the source is a temporary file. Index renames pass uncounted, so
    // attempts tells how often a session file was tried, refusals included.
    if (to.filename() != "latest_by_directory.json" && to.extension() == ".json") {
      ++attempts;
      // The old value is compared before the decrement: with 4 refusals, attempts 1 to 4 throw and
      // the fifth goes through.
      if (refusals_-- > 0)
        throw fs::filesystem_error("held open", from, to, std::make_error_code(std::errc::permission_denied));
    }
    ForwardingFileSystem::rename(from, to);
  }

 private:
  RealFileSystem real_;
  int refusals_;
};

TEST(SessionStoreWrites, PermissionRefusalsAreRetriedFourTimes) {
  testing::ManualClock clock;
  {
    testing::TempDir tmp;
    RefusingRenames files(4);
    SessionStore store(tmp / "sessions", files, clock);
    OrganizerSession s = store.create((tmp / "inbox").string());
    store.save(s);
    EXPECT_EQ(files.attempts, 5);
    EXPECT_TRUE(store.load(s.session_id));
  }
  testing::TempDir tmp;
  // One refusal more than there are retries: the first try and its four repeats all fail, so the
  // save gives up after the same five attempts that sufficed above.
  RefusingRenames files(5);
  SessionStore store(tmp / "sessions", files, clock);
  OrganizerSession s = store.create((tmp / "inbox").string());
  EXPECT_THROW(store.save(s), ServiceError);  // naming the file, the disk's failure nested
  EXPECT_EQ(files.attempts, 5);
  EXPECT_FALSE(store.load(s.session_id));
  // The session file goes first, so when it cannot be put in place the index is not written and
  // names no session without a file.
  EXPECT_FALSE(fs::exists(tmp / "sessions" / "latest_by_directory.json"));
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// Counts the reads of session files.
class CountingReads final : public ForwardingFileSystem {
 public:
  CountingReads() : ForwardingFileSystem(real_) {}
  // Mutable because read_file is const, and atomic so that reads from several threads would be
  // counted correctly.
  mutable std::atomic<int> session_reads{0};

  std::string read_file(const fs::path& p) const override {
    if (p.extension() == ".json" && p.filename() != "latest_by_directory.json") ++session_reads;
    return ForwardingFileSystem::read_file(p);
  }

 private:
  RealFileSystem real_;
};

// The real time in whole seconds. A manual clock started from it stands close to the times the
// file system gives new files, so the store can compare the two.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads past the store's file system, so a test looking at a file does not add to the reads it is
// counting.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Truncates and rewrites the existing file, so it stays the same file, unlike a rename over it.
// The temporary stream is closed at the end of the statement, so the text is written out before a
// caller sets the file's times.
void write_in_place(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// Replaces the first match. If from is not found, std::string::replace throws, so a test cannot go
// on with a file it failed to change.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A load of a session whose file is unchanged uses the record in memory; any
// change to the file, even one that keeps its size and modification time,
// is read. (The store's clock stands before the files' times here, so every
// entry is checked against the file's text.)
TEST(SessionStoreRecords, EveryChangeToTheFileIsRead) {
  // 一 and 二 take three bytes each in UTF-8, so the first two edits keep the size; 三四 takes six, so
  // that one grows the file by three.
  enum class Edit { InPlaceSameSizeAndTime, Replaced, Grown, Removed };
  struct Case {
    const char* name;
    Edit edit;
    std::optional<std::string> summary;  // what the next load gives; nullopt: no session
  } cases[] = {
      {"edited in place, same size and time", Edit::InPlaceSameSizeAndTime, "二"},
      {"replaced by another file", Edit::Replaced, "二"},
      {"grown", Edit::Grown, "三四"},
      {"removed", Edit::Removed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    RealFileSystem files;
    testing::ManualClock clock;
    SessionStore store(tmp / "sessions", files, clock);
    OrganizerSession s = store.create((tmp / "inbox").string());
    s.summary = "一";
    store.save(s);
    ASSERT_EQ(store.load(s.session_id)->summary, "一");
    ASSERT_EQ(store.load(s.session_id)->summary, "一");
    EXPECT_EQ(store.parsed_files(), 0u);  // the save's record served both
    const auto shared = store.load_shared(s.session_id);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->summary, "一");
    EXPECT_EQ(store.load_shared(s.session_id), shared);  // the kept record itself, not a copy

    const fs::path path = store.session_path(s.session_id);
    const std::string text = read_text(path);
    const FileStatus before = files.lstatus(path);
    switch (c.edit) {
      case Edit::InPlaceSameSizeAndTime: {
        write_in_place(path, replaced(text, "\"一\"", "\"二\""));
        files.set_times(path, before.atime_ns, before.mtime_ns);
        const FileStatus after = files.lstatus(path);
        // Makes sure the edit really is invisible to the identity. Otherwise the row would pass on
        // a changed status without showing that the text is compared.
        ASSERT_EQ(FileIdentity::of(after), FileIdentity::of(before));
        break;
      }
      case Edit::Replaced:
        tmp.write("other.json", replaced(text, "\"一\"", "\"二\""));
        fs::rename(tmp / "other.json", path);
        break;
      case Edit::Grown: write_in_place(path, replaced(text, "\"一\"", "\"三四\"")); break;
      case Edit::Removed: fs::remove(path); break;
    }
    // This first load after the edit does the parsing. The plain load that follows finds the new
    // record kept, which is why the count is 1 and not 2.
    const auto shared_now = store.load_shared(s.session_id);
    ASSERT_EQ(shared_now != nullptr, c.summary.has_value());
    if (shared_now) {
      EXPECT_EQ(shared_now->summary, *c.summary);
    }
    auto loaded = store.load(s.session_id);
    ASSERT_EQ(loaded.has_value(), c.summary.has_value());
    if (!loaded) continue;
    EXPECT_EQ(loaded->summary, *c.summary);
    EXPECT_EQ(store.parsed_files(), 1u);
    EXPECT_EQ(store.load(s.session_id)->summary, *c.summary);
    EXPECT_EQ(store.parsed_files(), 1u);
  }
}

// Once a file's time lies well before the store last saw it, an unchanged
// file is not even read; a change of its time or size is seen.
TEST(SessionStoreRecords, SettledRecordsAreNotReadAgain) {
  testing::TempDir tmp;
  CountingReads files;
  // Starts at the real time, unlike the other tests here, because whether a record counts as
  // settled depends on how far the file's time lies behind the store's clock.
  testing::ManualClock clock(now_seconds());
  SessionStore store(tmp / "sessions", files, clock);
  OrganizerSession s = store.create((tmp / "inbox").string());
  s.summary = "一";
  store.save(s);
  EXPECT_EQ(store.load(s.session_id)->summary, "一");
  EXPECT_EQ(files.session_reads, 1);  // just written: its text is compared
  clock.advance(60);
  EXPECT_EQ(store.load(s.session_id)->summary, "一");
  // The file was last checked just after it was written, so one more comparison is needed to show
  // it unchanged at the later time. From then on its status alone is enough, as the three loads
  // below show.
  EXPECT_EQ(files.session_reads, 2);  // compared once more, outside the window
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.load(s.session_id)->summary, "一");
  EXPECT_EQ(files.session_reads, 2);
  EXPECT_EQ(store.parsed_files(), 0u);

  const fs::path path = store.session_path(s.session_id);
  const FileStatus before = files.lstatus(path);
  write_in_place(path, replaced(read_text(path), "\"一\"", "\"二\""));
  // The size is the same and the time moves by a single nanosecond, which is enough to make the
  // settled record invalid.
  files.set_times(path, before.atime_ns, before.mtime_ns + 1);
  EXPECT_EQ(store.load(s.session_id)->summary, "二");
  EXPECT_EQ(store.parsed_files(), 1u);
}

// A save writes the record's layout byte for byte (the 48 keys in order,
// indented by 2, non-ASCII kept) without building it first, and what a load
// then gives from memory is what a fresh store parses from the file: the
// saved record is kept only when it reads back unchanged, else the file is
// parsed (text that is not UTF-8 is stored replaced).
TEST(SessionStoreRecords, SavedRecordsReadBackAsWritten) {
  std::ifstream in(std::string(quorvane::built_source_dir()) + "/tests/backend/app/golden/sessions/full.json");
  const OrganizerSession full = OrganizerSession::from_dict(Json::parse(in));
  // Works on a copy, so no row's change reaches the shared full record or another row.
  const auto changed = [&full](const std::function<void(OrganizerSession&)>& change) {
    OrganizerSession s = full;
    change(s);
    return s;
  };
  // Large enough that its largest members are laid out on threads of their own.
  const auto large = [](OrganizerSession& s) {
    // Copies the first planner item until there are 1000, each with its own id and path. The
    // record needs at least one item to start from, and index 999 is then the last, which a later
    // row relies on.
    for (int i = 0; s.planner_items.size() < 1000; ++i) {
      Json item = s.planner_items[0];
      item["planner_id"] = "X" + std::to_string(i);
      item["source_relpath"] = "more/" + std::to_string(i) + ".pdf";
      s.planner_items.push_back(std::move(item));
    }
  };
  const struct Case {
    const char* name;
    OrganizerSession record;
    bool kept;  // served from memory without parsing the file
  } cases[] = {
      {"full record", full, true},
      {"views held apart from the fields", changed([](OrganizerSession& s) {
         s.conversation_state = s.derived_conversation_state();
         s.execution_state = s.derived_execution_state();
         s.execution_state->last_journal_id = "older";
       }),
       true},
      {"not UTF-8", changed([](OrganizerSession& s) { s.summary = "bad \xff name"; }), false},
      {"large", changed(large), true},
      {"large, not UTF-8 in a member laid out apart", changed([&large](OrganizerSession& s) {
         large(s);
         s.planner_items[999]["summary"] = "bad \xff summary";
       }),
       false},
      {"planner items the reader rebuilds", changed([](OrganizerSession& s) { s.planner_items = Json::array(); }),
       false},
      {"a method the reader names", changed([](OrganizerSession& s) { s.organize_method = ""; }), false},
      {"a source path the reader trims", changed([](OrganizerSession& s) {
         s.source_collection.push_back({"file", " /inbox/a.txt ", std::nullopt});
       }),
       false},
      {"a plan item without its id", changed([](OrganizerSession& s) {
         if (s.plan_snapshot && !s.plan_snapshot->items.empty()) s.plan_snapshot->items[0].item_id.clear();
       }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    RealFileSystem files;
    testing::ManualClock clock;
    SessionStore store(tmp / "sessions", files, clock);
    OrganizerSession s = c.record;
    store.save(s);
    const std::string text = read_text(store.session_path(s.session_id));
    // The text is compared with the plain route of building the whole JSON and dumping it, so the
    // direct writer has to follow every change made to to_dict or to the formatting.
    EXPECT_EQ(text, dump_json_pretty(s.to_dict()));
    std::vector<std::string> keys;
    const Json parsed = Json::parse(text, nullptr, false);
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 48u);
    // Checking the last key works because Json keeps the order of the file; sorted by name,
    // "session_id" would come after it.
    EXPECT_EQ(keys.back(), "execution_state");

    const auto from_memory = store.load(s.session_id);
    // A record the reader would change on the way in, such as one with " /inbox/a.txt ", must not
    // be served from memory, or the answer would differ before and after a restart. It costs one
    // parse instead.
    EXPECT_EQ(store.parsed_files(), c.kept ? 0u : 1u);
    SessionStore fresh(tmp / "sessions", files, clock);
    const auto from_file = fresh.load(s.session_id);
    ASSERT_TRUE(from_memory && from_file);
    EXPECT_EQ(dump_json_pretty(from_memory->to_dict()), dump_json_pretty(from_file->to_dict()));
    // Checked apart from the dumps, so that a view set in one record and absent in the other is
    // noticed even where both come out as the same text.
    EXPECT_EQ(from_memory->conversation_state.has_value(), from_file->conversation_state.has_value());
    EXPECT_EQ(from_memory->execution_state.has_value(), from_file->execution_state.has_value());
  }
}

// Listing reads every session but keeps none of them in memory.
TEST(SessionStoreRecords, ListingKeepsNothing) {
  testing::TempDir tmp;
  RealFileSystem files;
  testing::ManualClock clock;
  OrganizerSession s;
  {
    // The writer has its own scope and its memory ends with it. The store below starts with
    // nothing kept, so its parse counts come from its own calls.
    SessionStore writer(tmp / "sessions", files, clock);
    s = writer.create((tmp / "inbox").string());
    writer.save(s);
  }
  SessionStore store(tmp / "sessions", files, clock);
  EXPECT_EQ(store.list_sessions().size(), 1u);
  EXPECT_EQ(store.parsed_files(), 1u);
  EXPECT_TRUE(store.load(s.session_id));
  EXPECT_TRUE(store.load(s.session_id));
  // One parse for the listing and one for the first load, which shows the listing kept nothing.
  // The second load is served from memory.
  EXPECT_EQ(store.parsed_files(), 2u);
}

TEST(SessionStoreRecords, CacheKeepsTheMostRecentlyUsedWithinItsBounds) {
  // The size is just a number in the identity and the record is empty, so the byte limit can be
  // tested without holding that much data.
  auto entry = [](std::uintmax_t size) {
    RecordCache::Entry e;
    e.identity.size = size;
    e.record = std::make_shared<const OrganizerSession>();
    return e;
  };
  RecordCache cache;
  for (std::size_t i = 0; i < RecordCache::kMaxEntries; ++i) cache.put("s" + std::to_string(i), entry(10));
  // Finding an entry also renews it. Without this, s0 would be the oldest and would go when the
  // next one is put in; now it is s1.
  ASSERT_TRUE(cache.find("s0", entry(10).identity));  // now the most recent
  cache.put("new", entry(10));
  EXPECT_EQ(cache.size(), RecordCache::kMaxEntries);
  EXPECT_FALSE(cache.find("s1", entry(10).identity));  // the least recently used went
  EXPECT_TRUE(cache.find("s0", entry(10).identity));

  FileIdentity other = entry(10).identity;
  other.mtime_ns = 5;
  EXPECT_FALSE(cache.find("s0", other));  // another identity drops the entry
  // Even the identity that matched before now misses: a mismatch removes the entry instead of
  // skipping it.
  EXPECT_FALSE(cache.find("s0", entry(10).identity));

  // It fills the byte limit exactly, so it fits alone but not beside even one entry of 10. All the
  // others go, however recently used, and the new one stays.
  cache.put("huge", entry(RecordCache::kMaxStoredBytes));  // over the budget with any other
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.find("huge", entry(RecordCache::kMaxStoredBytes).identity));
}

}  // namespace
}  // namespace quorvane
