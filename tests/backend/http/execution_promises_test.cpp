// What execution and rollback promise, over HTTP from a real scan with the
// standalone scripted model server: the rollback preview lists no skip that
// the rollback then performs (after a full run and after a rollback killed
// halfway); a damaged history index is set aside and rebuilt, and the
// session rolls back its own run; a session folder swapped for a link,
// between the precheck and the run or during it, redirects nothing, nor does
// a folder of the plan made or swapped as a link before the run or the
// rollback.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <set>

#include "tests/backend/http/planning_fixture.h"
#include "tests/backend/http/scan_fixture.h"
#include "tests/support/wait.h"

namespace quorvane::testing {
namespace {

std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder of `n` files and a subfolder, scanned, planned into Docs by the
// model and prechecked: the session id, ready to execute.
std::string ready_session(ScanProject& p, const fs::path& folder, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    p.dir.write(fs::relative(folder / ScanProject::file_name(i), p.dir.path()).string(), "内容 " + std::to_string(i));
  p.dir.write(fs::relative(folder / "old/x.txt", p.dir.path()).string(), "x-body");
  p.models.use(Json::array({planner(), analyst()}));
  const std::string id = p.session(folder);
  EXPECT_EQ(p.post(api(id, "scan")).status, 200);
  const Json s = p.wait_settled(id);
  EXPECT_EQ(s["stage"], "ready_for_precheck") << s["last_error"];
  const Reply checked = p.post(api(id, "precheck"));
  EXPECT_EQ(checked.body["session_snapshot"]["stage"], "ready_to_execute") << checked.text;
  return id;
}

std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

std::vector<std::string> skip_messages(const Json& preview) {
  std::vector<std::string> out;
  for (const Json& skip : preview["rollback_precheck"]["item_skips"]) out.push_back(skip["message"]);
  return out;
}

// The rollback preview, then the rollback: the preview lists no skip, the
// rollback restores everything and the tree is the original again.
void preview_then_roll_back(ScanProject& p, const std::string& id, const fs::path& folder,
                            const std::map<std::string, std::string>& original) {
  const Reply preview = p.post(api(id, "rollback"), Json{{"confirm", false}});
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body["rollback_precheck"]["can_execute"], true);
  EXPECT_EQ(skip_messages(preview.body), std::vector<std::string>{});
  const Reply rolled = p.post(api(id, "rollback"), Json{{"confirm", true}});
  ASSERT_EQ(rolled.status, 200) << rolled.text;
  const Json s = rolled.body["session_snapshot"];
  EXPECT_EQ(s["stage"], "stale");
  EXPECT_EQ(s["rollback_report"]["status"], "success") << s["rollback_report"].dump();
  EXPECT_TRUE(s["last_error"].is_null()) << s["last_error"];
  EXPECT_EQ(tree_of(folder), original);
}

TEST(ExecutionPromises, TheRollbackPreviewListsNoSkipThatTheRollbackThenPerforms) {
  struct Case {
    const char* name;
    bool kill_a_rollback;
  };
  for (const Case& c : {Case{"after a full execution", false}, Case{"after a rollback killed halfway", true}}) {
    SCOPED_TRACE(c.name);
    ScanProject p;
    const fs::path folder = p.dir / "w";
    const std::string id = ready_session(p, folder, c.kill_a_rollback ? 400 : 12);
    const auto original = tree_of(folder);
    const Reply executed = p.post(api(id, "execute"), Json{{"confirm", true}});
    ASSERT_EQ(executed.status, 200) << executed.text;
    ASSERT_EQ(executed.body["session_snapshot"]["execution_report"]["status"], "success");

    if (c.kill_a_rollback) {
      auto run = std::async(std::launch::async, [&] { return p.post(api(id, "rollback"), Json{{"confirm", true}}); });
      // Killed once some files are back in the folder (Docs and the run's folders aside).
      eventually([&] { return entries_in(folder) >= 40; }, kHangGuard, 1ms);
      p.service->process().signal(SIGKILL);
      run.get();
      p.restart();
      const Json after = p.snapshot(id);
      if (after["stage"] == "stale") GTEST_SKIP() << "the rollback ended before the kill";
      EXPECT_EQ(after["stage"], "interrupted");
      EXPECT_LT(entries_in(folder / "Docs"), 401u);  // it was cut off partway
    }
    preview_then_roll_back(p, id, folder, original);
  }
}

TEST(ExecutionPromises, ADamagedHistoryIndexIsRebuiltAndTheSessionRollsItsOwnRunBack) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& index)> damage;  // the index's new text
    bool set_aside;
  };
  const std::vector<Case> cases = {
      {"broken text", [](const std::string&) { return std::string("{\"/x\": "); }, true},
      {"not an object", [](const std::string&) { return std::string("[1, 2]"); }, true},
      {"half written", [](const std::string& index) { return index.substr(0, index.size() / 2); }, true},
      {"the folder's entry lost", [](const std::string&) { return std::string("{}"); }, false},
  };
  ScanProject p;
  const fs::path history = p.project / "output/history";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = p.dir / ("w" + std::to_string(++n));
    const std::string id = ready_session(p, folder, 4);
    const auto original = tree_of(folder);
    ASSERT_EQ(p.post(api(id, "execute"), Json{{"confirm", true}}).status, 200);
    const fs::path index = history / "latest_by_directory.json";
    for (const auto& e : fs::directory_iterator(history))
      if (e.path().filename().string().find(".unreadable-") != std::string::npos) fs::remove(e.path());
    const std::string damaged = c.damage(read_text(index));
    std::ofstream(index, std::ios::trunc) << damaged;

    preview_then_roll_back(p, id, folder, original);
    bool kept_aside = false;
    for (const auto& e : fs::directory_iterator(history))
      kept_aside = kept_aside || e.path().filename().string().find(".unreadable-") != std::string::npos;
    EXPECT_EQ(kept_aside, c.set_aside);
    EXPECT_TRUE(Json::parse(read_text(index)).is_object());
  }
}

// Killed between the journal's last write ("rolled_back", index entry gone)
// and the session's: the session is "interrupted" and names its journal, and
// the next rollback settles it from the journal's last attempt.
TEST(ExecutionPromises, ARollbackFinishedOnDiskButNotInTheSessionIsSettledFromItsJournal) {
  ScanProject p;
  const fs::path folder = p.dir / "w";
  const std::string id = ready_session(p, folder, 3);
  const auto original = tree_of(folder);
  ASSERT_EQ(p.post(api(id, "execute"), Json{{"confirm", true}}).status, 200);
  const Json executed = p.stored(id);
  ASSERT_EQ(p.post(api(id, "rollback"), Json{{"confirm", true}}).status, 200);
  ASSERT_EQ(tree_of(folder), original);
  // The session file as that kill leaves it: the journal is rolled back, the
  // session still says what it said while rolling back.
  p.service.reset();
  Json record = executed;
  record["stage"] = "rolling_back";
  std::ofstream(p.project / "output/sessions" / (id + ".json"), std::ios::trunc) << record.dump(2);
  p.start();
  ASSERT_EQ(p.snapshot(id)["stage"], "interrupted");

  const Reply rolled = p.post(api(id, "rollback"), Json{{"confirm", true}});
  ASSERT_EQ(rolled.status, 200) << rolled.text;
  const Json s = rolled.body["session_snapshot"];
  EXPECT_EQ(s["stage"], "stale");
  EXPECT_EQ(s["rollback_report"]["status"], "success");
  EXPECT_EQ(s["rollback_report"]["success_count"], 5);  // three files, the old folder and Docs
  EXPECT_TRUE(s["last_error"].is_null()) << s["last_error"];
  EXPECT_EQ(tree_of(folder), original);
}

// The folder moved aside and a link to a sibling holding the same names put
// in its place.
struct Swap {
  fs::path folder, sibling, moved;
  void now() const {
    fs::rename(folder, moved);
    fs::create_symlink(sibling, folder);
  }
};

Swap sibling_of(ScanProject& p, const fs::path& folder) {
  Swap swap{folder, p.dir / "sibling", p.dir / "w.moved"};
  for (const auto& [rel, content] : tree_of(folder))
    if (content != "<dir>") p.dir.write("sibling/" + rel, "sibling " + rel);
  fs::create_directories(swap.sibling / "Docs");
  return swap;
}

// A session over the folder w, ready to execute, and a sibling holding w's names.
struct SwappableSession {
  explicit SwappableSession(std::size_t files)
      : id(ready_session(p, folder, files)),
        original(tree_of(folder)),
        swap(sibling_of(p, folder)),
        sibling_before(tree_of(swap.sibling)) {}
  ScanProject p;
  fs::path folder = p.dir / "w";
  std::string id;
  std::map<std::string, std::string> original;
  Swap swap;
  std::map<std::string, std::string> sibling_before;
};

TEST(ExecutionPromises, ASessionFolderSwappedForALinkBetweenPrecheckAndExecuteIsRefused) {
  SwappableSession t(5);
  ScanProject& p = t.p;
  const std::string& id = t.id;
  t.swap.now();

  const Reply executed = p.post(api(id, "execute"), Json{{"confirm", true}});
  EXPECT_EQ(executed.status, 409) << executed.text;
  EXPECT_EQ(executed.body["error_code"], "SESSION_FOLDER_CHANGED");
  EXPECT_EQ(executed.body["session_snapshot"]["stage"], "ready_to_execute");
  EXPECT_NE(executed.body["session_snapshot"]["last_error"].get<std::string>().find("整理目录在预检后已被"),
            std::string::npos);
  EXPECT_EQ(tree_of(t.swap.sibling), t.sibling_before);
  EXPECT_EQ(tree_of(t.swap.moved), t.original);
  // A new precheck does not take the link for the folder either.
  ASSERT_EQ(p.post(api(id, "return-to-planning")).status, 200);
  const Reply checked = p.post(api(id, "precheck"));
  ASSERT_EQ(checked.status, 200) << checked.text;
  const Json summary = checked.body["session_snapshot"]["precheck_summary"];
  EXPECT_EQ(summary["can_execute"], false);
  EXPECT_NE(summary["blocking_errors"].dump().find("整理目录已被替换为链接"), std::string::npos)
      << summary["blocking_errors"];
}

TEST(ExecutionPromises, ASessionFolderSwappedForALinkDuringTheRunMovesNothingOutsideIt) {
  SwappableSession t(300);
  ScanProject& p = t.p;
  const Swap& swap = t.swap;
  auto run = std::async(std::launch::async, [&] { return p.post(api(t.id, "execute"), Json{{"confirm", true}}); });
  eventually([&] { return entries_in(t.folder / "Docs") >= 10; }, kHangGuard, 1ms);
  swap.now();
  const Reply executed = run.get();
  ASSERT_EQ(executed.status, 200) << executed.text;

  EXPECT_EQ(tree_of(swap.sibling), t.sibling_before);
  // Every file of the folder is still in it, moved or not, with its content.
  std::multiset<std::string> before, after;
  for (const auto& [rel, content] : t.original)
    if (content != "<dir>") before.insert(content);
  for (const auto& [rel, content] : tree_of(swap.moved))
    if (content != "<dir>") after.insert(content);
  EXPECT_EQ(after, before);
  const Json report = executed.body["session_snapshot"]["execution_report"];
  if (entries_in(swap.moved / "Docs") < 301u) {
    EXPECT_EQ(report["status"], "partial_failure") << report.dump();
  }
}

// A file whose name is not UTF-8 is scanned and planned under its name as
// text (bad bytes replaced): the precheck keeps it in place saying why, and
// the run moves the others and leaves it, whole, where it was.
TEST(ExecutionPromises, ANameThatIsNotUtf8StaysWhereItIsWithItsReason) {
  ScanProject p;
  const fs::path folder = p.dir / "w";
  p.dir.write("w/a.txt", "a");
  p.dir.write("w/b.txt", "b");
  p.dir.write("w/r\xe9sum\xe9.txt", "latin-1 name");
  p.models.use(Json::array({planner(), analyst()}));
  const std::string id = p.session(folder);
  ASSERT_EQ(p.post(api(id, "scan")).status, 200);
  ASSERT_EQ(p.wait_settled(id)["stage"], "ready_for_precheck");
  const Reply checked = p.post(api(id, "precheck"));
  ASSERT_EQ(checked.status, 200) << checked.text;
  const Json summary = checked.body["session_snapshot"]["precheck_summary"];
  EXPECT_EQ(summary["can_execute"], true);
  ASSERT_EQ(summary["item_skips"].size(), 1u) << summary["item_skips"].dump();
  EXPECT_EQ(summary["item_skips"][0]["reason"], "name_not_utf8");
  EXPECT_NE(summary["item_skips"][0]["message"].get<std::string>().find("名称不是有效的 UTF-8 文本"),
            std::string::npos);
  const Reply executed = p.post(api(id, "execute"), Json{{"confirm", true}});
  ASSERT_EQ(executed.status, 200) << executed.text;
  EXPECT_EQ(read_text(folder / "r\xe9sum\xe9.txt"), "latin-1 name");
  EXPECT_EQ(read_text(folder / "Docs/a.txt"), "a");
}

// Another program puts a link to a sibling's folder where the plan has a
// folder: before the run (the plan's new folder) or before the rollback (the
// plan's folder, with the same names in the sibling, or the session folder
// itself). No step follows the link: the sibling keeps what it held, every
// file stays in the session's folder, and the steps on that way are skipped
// (the run and the rollback are no success) or, for the session folder, the
// rollback is refused.
TEST(ExecutionPromises, AFolderOfThePlanSwappedForALinkRedirectsNoStep) {
  struct Case {
    const char* name;
    bool before_execute;  // else between execute and rollback
    const char* swapped;  // below the session folder; "" for itself
    int rollback_status;
    std::string rollback_code;  // or the rollback report's status
  };
  const std::vector<Case> cases = {
      {"a planned new folder created as a link to a sibling between precheck and execute", true, "Docs", 200,
       "partial_failure"},
      {"the plan's folder swapped for a link between execute and rollback", false, "Docs", 200, "partial_failure"},
      {"the session folder swapped for a link between execute and rollback", false, "", 409, "SESSION_FOLDER_CHANGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwappableSession t(4);
    ScanProject& p = t.p;
    const fs::path swapped = std::string(c.swapped).empty() ? t.folder : t.folder / c.swapped;
    const fs::path aside = p.dir / "aside";
    auto swap = [&] {
      if (swapped == t.folder) return t.swap.now();
      if (fs::exists(swapped)) fs::rename(swapped, aside);
      fs::create_symlink(t.swap.sibling / c.swapped, swapped);
    };
    // Everything the folder holds, wherever it went.
    auto contents = [&] {
      std::multiset<std::string> out;
      for (const fs::path& root : {t.folder, t.swap.moved, aside})
        if (fs::is_directory(fs::symlink_status(root)))
          for (const auto& [rel, content] : tree_of(root))
            if (content != "<dir>") out.insert(content);
      return out;
    };
    const auto before = contents();

    if (c.before_execute) swap();
    const Reply executed = p.post(api(t.id, "execute"), Json{{"confirm", true}});
    ASSERT_EQ(executed.status, 200) << executed.text;
    EXPECT_EQ(executed.body["session_snapshot"]["execution_report"]["status"],
              c.before_execute ? "partial_failure" : "success");
    if (!c.before_execute) {
      // The sibling holds the names the rollback would take back.
      for (const auto& [rel, content] : tree_of(t.folder / "Docs"))
        if (content != "<dir>") p.dir.write("sibling/Docs/" + rel, "sibling Docs/" + rel);
      const auto sibling_before = tree_of(t.swap.sibling);
      swap();
      const Reply rolled = p.post(api(t.id, "rollback"), Json{{"confirm", true}});
      EXPECT_EQ(rolled.status, c.rollback_status) << rolled.text;
      const Json snapshot = rolled.body["session_snapshot"];
      if (c.rollback_status == 200) {
        EXPECT_EQ(snapshot["rollback_report"]["status"], c.rollback_code) << snapshot["rollback_report"].dump();
        EXPECT_GT(snapshot["rollback_report"]["skipped_count"], 0);
      } else {
        EXPECT_EQ(rolled.body["error_code"], c.rollback_code);
        EXPECT_EQ(snapshot["stage"], "completed");
      }
      EXPECT_EQ(tree_of(t.swap.sibling), sibling_before);
    } else {
      EXPECT_EQ(tree_of(t.swap.sibling), t.sibling_before);
    }
    EXPECT_EQ(contents(), before);
  }
}

}  // namespace
}  // namespace quorvane::testing
