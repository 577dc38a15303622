// Journaled execution: the journal and index on disk, run-time refusals,
// links, moves across volumes, the step log and its folds, settling a
// journal a crash left running, and the empty-folder cleanup.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <system_error>

#include "tests/backend/execution/execution_fixture.h"
#include "tests/support/failing_file_system.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::mkdir_action;
using testing::move_action;
using testing::parse_file;
using testing::put_file;
using testing::read_text;

class EngineTest : public testing::ExecutionTest {
 protected:
  // Builds the path from the id without checking its form, which lets a test place a malformed
  // journal under a name such as "broken".
  fs::path journal_file(const testing::EngineRig& rig, const std::string& id) {
    return rig.project / "output/history/executions" / (id + ".json");
  }
};

// Follows one successful run through the report, the journal file, the index and what is cleared
// away afterwards. The journal is parsed straight from disk, so the stored keys and texts are
// tested and not just the objects in memory.
TEST_F(EngineTest, RunsUnderAJournalAndNamesItInTheIndex) {
  testing::EngineRig rig(tmp.path(), real);
  put_file(base / "a.pdf", "alpha", 1700000000);
  put_file(base / "b.txt", "beta");
  // Made in advance, so that one of the two MKDIR steps finds its folder already there.
  fs::create_directories(base / "old");
  ExecutionAction a = move_action(base / "a.pdf", base / "docs/a.pdf", "F001", "a.pdf");
  // Set by hand to check that the slot and the basis of the decision pass from the action into the
  // stored item.
  a.source_ref_id = "F001";
  a.target_slot_id = "D001";
  a.decision_basis = "user";
  ExecutionReport report =
      rig.engine.execute_plan(plan({mkdir_action(base / "docs"), mkdir_action(base / "old")},
                                   {a, move_action(base / "b.txt", base / "old/b.txt", "F002")}),
                              Json{{"profile_id", nullptr}, {"unattended", false}, {"directories", Json::array()}});

  EXPECT_EQ(report.status, "completed");
  // Four successes: two MKDIR and two MOVE. A folder that already exists counts as a success, not
  // as a skip.
  EXPECT_EQ(report.success_count, 4);
  EXPECT_EQ(report.failure_count, 0);
  EXPECT_EQ(report.skipped_count, 0);
  EXPECT_EQ(report.execution_id.size(), 32u);
  EXPECT_EQ(read_text(base / "docs/a.pdf"), "alpha");
  EXPECT_EQ(read_text(base / "old/b.txt"), "beta");

  const Json journal = parse_file(journal_file(rig, report.execution_id));
  EXPECT_EQ(journal["status"], "completed");
  EXPECT_EQ(journal["target_dir"], base.string());
  // The fixed time comes from the clock of the rig, so the stored text can be compared exactly.
  EXPECT_EQ(journal["created_at"], "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(journal["rule_snapshot"]["unattended"], false);
  ASSERT_EQ(journal["items"].size(), 4u);
  EXPECT_EQ(journal["items"][0]["message"], "目录已创建");
  EXPECT_EQ(journal["items"][0]["created_path"], (base / "docs").string());
  EXPECT_EQ(journal["items"][1]["message"], "目录已存在");
  // The path is recorded only for a folder the run made itself. The existing one succeeds with
  // null, so the journal does not claim it as new.
  EXPECT_TRUE(journal["items"][1]["created_path"].is_null());
  const Json& moved = journal["items"][2];
  EXPECT_EQ(moved["status"], "success");
  EXPECT_EQ(moved["message"], "移动成功");
  EXPECT_EQ(moved["source_before"], (base / "a.pdf").string());
  EXPECT_EQ(moved["target_after"], (base / "docs/a.pdf").string());
  EXPECT_EQ(moved["size_bytes"], 5);
  // A double near 1.7e9 has steps of about 2.4e-7, so the nanoseconds cannot come back exactly;
  // 1e-6 allows for a few such steps.
  EXPECT_NEAR(moved["mtime"].get<double>(), 1700000000.123456789, 1e-6);
  EXPECT_EQ(moved["decision_basis"], "user");
  EXPECT_EQ(moved["target_slot_id"], "D001");
  // The report carries the items as saved, so nobody reads them back.
  ASSERT_EQ(report.items.size(), journal["items"].size());
  for (std::size_t i = 0; i < report.items.size(); ++i) EXPECT_EQ(report.items[i].to_dict(), journal["items"][i]);

  EXPECT_EQ(rig.journals.latest_execution_id(base.string()), report.execution_id);
  EXPECT_EQ(parse_file(rig.store.index_path())[base.string()], report.execution_id);
  // The step log belongs to a run in progress: once the journal is complete it is gone, and the id
  // is no longer among the active runs.
  EXPECT_FALSE(fs::exists(rig.project / "output/history/executions" / (report.execution_id + ".steps.jsonl")));
  EXPECT_FALSE(rig.active.contains(report.execution_id));
}

// Gives each refusal its own move: a name taken by an earlier move of the same run, a name taken
// beforehand, a source that is gone, and a parent that is not a folder. The contents on both sides
// are read afterwards, because a skip has to leave the source as well as the destination
// untouched.
TEST_F(EngineTest, RefusedMovesAreSkippedAndNothingIsOverwritten) {
  testing::EngineRig rig(tmp.path(), real);
  put_file(base / "one/a.txt", "first");
  put_file(base / "two/a.txt", "second");
  put_file(base / "c.txt", "mine");
  put_file(base / "docs/c.txt", "already here");
  // A plain file at the place of a planned folder. The MKDIR onto it fails, and the move that
  // relies on it is then skipped, not failed.
  put_file(base / "blocker", "a file where a folder should be");
  put_file(base / "d.txt", "d");
  fs::create_directories(base / "docs");
  ExecutionReport report = rig.engine.execute_plan(
      plan({mkdir_action(base / "blocker")}, {move_action(base / "one/a.txt", base / "docs/a.txt", "F001"),
                                              move_action(base / "two/a.txt", base / "docs/a.txt", "F002"),
                                              move_action(base / "c.txt", base / "docs/c.txt", "F003"),
                                              move_action(base / "gone.txt", base / "docs/gone.txt", "F004"),
                                              move_action(base / "d.txt", base / "blocker/d.txt", "F005")}));
  // Results are looked up by item id, so the checks do not depend on their position.
  std::map<std::string, std::pair<std::string, std::string>> by_id;
  for (const auto& r : report.results) by_id[r.action.item_id] = {r.status, r.message};
  EXPECT_EQ(by_id["F001"], std::make_pair(std::string("success"), std::string("移动成功")));
  // F001 has just put a.txt into docs, so F002 meets a file that was not there when the run began.
  // It gets the same text as F003, whose obstacle was there from the start.
  EXPECT_EQ(by_id["F002"], std::make_pair(std::string("skipped"), std::string("目标已有同名文件，跳过并留在原地")));
  EXPECT_EQ(by_id["F003"], std::make_pair(std::string("skipped"), std::string("目标已有同名文件，跳过并留在原地")));
  EXPECT_EQ(by_id["F004"], std::make_pair(std::string("skipped"), std::string("来源已不存在，跳过")));
  EXPECT_EQ(by_id["F005"], std::make_pair(std::string("skipped"), std::string("目标父目录不存在，跳过")));
  EXPECT_EQ(report.results[0].status, "failed");  // the MKDIR onto a file
  EXPECT_EQ(read_text(base / "docs/a.txt"), "first");
  EXPECT_EQ(read_text(base / "two/a.txt"), "second");
  EXPECT_EQ(read_text(base / "docs/c.txt"), "already here");
  EXPECT_EQ(read_text(base / "c.txt"), "mine");
  EXPECT_EQ(report.status, "partial_failure");
  const Json journal = parse_file(journal_file(rig, report.execution_id));
  // A refused step is written settled, never pending; a vanished source has no source_before.
  for (const auto& item : journal["items"]) EXPECT_NE(item["status"], "pending");
  // Items follow the order of execution: 0 is the MKDIR, 1 to 3 are F001 to F003, so 4 is F004
  // with the vanished source.
  EXPECT_TRUE(journal["items"][4]["source_before"].is_null());
  EXPECT_EQ(journal["items"][4]["message"], "来源已不存在，跳过");
}

// The status depends on the moves that landed and not just on failures. Here the MKDIR succeeds
// and nothing fails, but the one move is skipped, so the run is only partial.
TEST_F(EngineTest, ARunInWhichNoMoveLandedIsNotASuccess) {
  testing::EngineRig rig(tmp.path(), real);
  put_file(base / "a.txt", "a");
  put_file(base / "docs/a.txt", "taken");
  ExecutionReport all_skipped = rig.engine.execute_plan(
      plan({mkdir_action(base / "docs")}, {move_action(base / "a.txt", base / "docs/a.txt", "F001")}));
  EXPECT_EQ(all_skipped.failure_count, 0);
  EXPECT_EQ(all_skipped.skipped_count, 1);
  EXPECT_EQ(all_skipped.status, "partial_failure");
  EXPECT_EQ(parse_file(journal_file(rig, all_skipped.execution_id))["status"], "partial_failure");

  // With no moves in the plan, none can be missed, so a lone MKDIR completes the run.
  ExecutionReport nothing_to_move = rig.engine.execute_plan(plan({mkdir_action(base / "more")}, {}));
  EXPECT_EQ(nothing_to_move.status, "completed");
}

// Fails the rename of one source with an I/O error, or lets something appear
// at the destination just before the no-replace rename.
class RenameFaults final : public ForwardingFileSystem {
 public:
  explicit RenameFaults(FileSystem& inner) : ForwardingFileSystem(inner) {}
  // Both paths are empty until a test sets them, and an empty path matches no real source or
  // target.
  fs::path failing;
  fs::path racing_target;
  // The failing source throws before anything is touched. The racing file is written just ahead of
  // the real rename, after the engine has done its own checks, so only the no-replace rule of the
  // rename can still protect it.
  void rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (from == failing) throw fs::filesystem_error("rename", from, to, std::make_error_code(std::errc::io_error));
    if (to == racing_target) inner().write_file(to, "raced in", fs::perms::owner_all);
    ForwardingFileSystem::rename_noreplace(from, to);
  }
};

TEST_F(EngineTest, FailedAndRacedMovesAreRecordedAsSuch) {
  RenameFaults faults(real);
  testing::EngineRig rig(tmp.path(), faults);
  put_file(base / "a.txt", "a");
  put_file(base / "b.txt", "b");
  put_file(base / "c.txt", "c");
  fs::create_directories(base / "docs");
  // The faults are set once the files exist, and each applies to one move; the third move runs
  // undisturbed and shows that the run goes on after an error.
  faults.failing = base / "a.txt";
  faults.racing_target = base / "docs/b.txt";
  ExecutionReport report =
      rig.engine.execute_plan(plan({}, {move_action(base / "a.txt", base / "docs/a.txt", "F001"),
                                        move_action(base / "b.txt", base / "docs/b.txt", "F002"),
                                        move_action(base / "c.txt", base / "docs/c.txt", "F003")}));
  EXPECT_EQ(report.results[0].status, "failed");
  // The system text of the error is kept in the message, so the cause can be read from the report.
  EXPECT_NE(report.results[0].message.find("Input/output error"), std::string::npos);
  EXPECT_EQ(report.results[1].status, "skipped");
  // A name taken at the last moment is reported just like one found by the earlier check, not as
  // an I/O failure.
  EXPECT_EQ(report.results[1].message, "目标已有同名文件，跳过并留在原地");
  EXPECT_EQ(read_text(base / "docs/b.txt"), "raced in");
  EXPECT_EQ(read_text(base / "b.txt"), "b");
  EXPECT_EQ(report.results[2].status, "success");
  EXPECT_EQ(report.status, "partial_failure");
}

// A plan that moves a folder away before other moves put files into it
// defeats itself: those moves are refused with a text that says so, and the
// run is no success.
TEST_F(EngineTest, MovesThePlansOwnOrderDefeatedMakeTheRunPartial) {
  testing::EngineRig rig(tmp.path(), real);
  put_file(base / "文档/old.txt", "old");
  put_file(base / "a.txt", "a");
  put_file(base / "b.txt", "b");
  // F001 goes into the folder while it is still in place, F002 moves the folder with that file
  // inside, and F003 then finds its parent gone.
  ExecutionReport report = rig.engine.execute_plan(
      plan({mkdir_action(base / "Review")}, {move_action(base / "a.txt", base / "文档/a.txt", "F001"),
                                             move_action(base / "文档", base / "Review/文档", "F002"),
                                             move_action(base / "b.txt", base / "文档/b.txt", "F003"),
                                             move_action(base / "gone.txt", base / "nowhere/gone.txt", "F004")}));
  std::vector<std::string> outcomes;
  for (const auto& r : report.results) outcomes.push_back(r.action.item_id + " " + r.status + " " + r.message);
  // F003 gets a text of its own because an earlier move of this run took the parent away. F004
  // lacks both its source and its parent, and the message names the source, so the source is
  // looked at first.
  EXPECT_EQ(outcomes, (std::vector<std::string>{" success 目录已创建", "F001 success 移动成功", "F002 success 移动成功",
                                                "F003 skipped 目标父目录已被本次执行中更早的移动移走，跳过",
                                                "F004 skipped 来源已不存在，跳过"}));
  // Counts F003 alone; the vanished source of F004 has nothing to do with the order of the plan.
  EXPECT_EQ(report.order_skipped_count, 1);
  EXPECT_EQ(report.failure_count, 0);
  EXPECT_EQ(report.status, "partial_failure");
  EXPECT_EQ(read_text(base / "b.txt"), "b");
}

// Puts a link to the sibling's folder of the same name in place of a folder
// (moved aside to "<folder>.moved" when it is there) once `after_renames`
// moves have gone through.
class SwapFolderForLink final : public ForwardingFileSystem {
 public:
  // A count of 0 means that no rename triggers the swap: the first rename takes the counter to -1,
  // and it never equals 0 from there. The test then calls swap_now() itself.
  SwapFolderForLink(FileSystem& inner, fs::path folder, fs::path sibling, int after_renames)
      : ForwardingFileSystem(inner), folder_(std::move(folder)), sibling_(std::move(sibling)), left_(after_renames) {}
  void swap_now() {
    // symlink_status looks at the entry itself and does not follow it. If the folder has not been
    // made yet, there is nothing to move aside and only the link is created.
    if (fs::exists(fs::symlink_status(folder_))) fs::rename(folder_, folder_.string() + ".moved");
    fs::create_symlink(sibling_, folder_);
  }
  void rename_noreplace(const fs::path& from, const fs::path& to) override {
    // The rename comes first, so one that throws is not counted and the swap happens after a move
    // that really took place.
    ForwardingFileSystem::rename_noreplace(from, to);
    if (--left_ == 0) swap_now();
  }

 private:
  fs::path folder_, sibling_;
  int left_;
};

// A folder of the run swapped for a link to a sibling's: no step follows
// it; the steps on its way are skipped, the run is no success, the sibling
// keeps what it held and every file stays in the folder.
TEST_F(EngineTest, AFolderSwappedForALinkRedirectsNoStep) {
  // One way of swapping: which folder, after how many moves, and the result expected of the MKDIR
  // and the three moves in turn.
  struct Case {
    const char* name;
    const char* swapped;  // below the scratch folder
    int after_renames;
    std::vector<std::string> outcomes;  // per step
  };
  const std::string link = "skipped 路径中的文件夹已被换成链接，跳过并留在原地";
  const std::string link_mkdir = "skipped 路径中的文件夹已被换成链接，未创建目录";
  // In the second case the MKDIR and the first move still reach the real folder, and the two moves
  // after the swap are refused. In the other cases the link is there from the start, so all four
  // steps are refused.
  const std::vector<Case> cases = {
      {"the session folder, before the run", "inbox", 0, {link_mkdir, link, link, link}},
      {"the session folder, after one move", "inbox", 1, {"success 目录已创建", "success 移动成功", link, link}},
      {"the plan's new folder, made as a link before the run", "inbox/docs/new", 0, {link_mkdir, link, link, link}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    const fs::path folder = scratch / "inbox";
    const fs::path sibling = scratch / "sibling";
    for (const fs::path& root : {folder, sibling}) {
      // The content names the folder it came from, "inboxa.txt" against "siblinga.txt", so a file
      // from the wrong side would be noticed.
      for (const char* name : {"a.txt", "b.txt", "c.txt"}) put_file(root / name, root.filename().string() + name);
      fs::create_directories(root / "docs");
    }
    // The sibling has the destination folder too. A step that followed the link would therefore
    // succeed there, and the test would not be passed by a mere missing folder.
    fs::create_directories(sibling / "docs/new");
    const auto sibling_before = testing::snapshot_tree(sibling);
    const fs::path swapped = scratch / c.swapped;
    // The link points to the same place inside the sibling: for "inbox/docs/new" that is
    // "sibling/docs/new", and for "inbox" the sibling itself.
    SwapFolderForLink swapping(real, swapped, sibling / fs::relative(swapped, folder), c.after_renames);
    testing::EngineRig rig(scratch.path(), swapping);
    if (c.after_renames == 0) swapping.swap_now();
    ExecutionPlan p;
    // The plan is built by hand because its base is the scratch folder of this case and not that
    // of the fixture.
    p.base_dir = folder;
    p.mkdir_actions = {mkdir_action(folder / "docs/new")};
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
      p.move_actions.push_back(move_action(folder / name, folder / "docs/new" / name, std::string("F_") + name));
    ExecutionReport report = rig.engine.execute_plan(p);

    std::vector<std::string> outcomes;
    for (const auto& r : report.results) outcomes.push_back(r.status + " " + r.message);
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(testing::snapshot_tree(sibling), sibling_before);
    // Where the real folder is now. When the session folder itself was swapped, it lies under its
    // ".moved" name; otherwise it never moved.
    const fs::path inbox = swapped == folder ? fs::path(folder.string() + ".moved") : folder;
    // After one move a.txt is in docs/new of the real folder; with no moves it is still at the
    // top.
    EXPECT_EQ(read_text(inbox / (c.after_renames ? "docs/new/a.txt" : "a.txt")), "inboxa.txt");
    EXPECT_EQ(read_text(inbox / "b.txt"), "inboxb.txt");
    EXPECT_EQ(report.failure_count, 0);
    // Refusals because of a link have a count of their own, apart from the failures, which stay at
    // zero.
    EXPECT_GT(report.link_skipped_count, 0);
    EXPECT_EQ(report.status, "partial_failure");
  }
}

// Covers a link to a file, one to a folder and one whose target does not exist. Each has to be
// renamed as an entry of its own, and its target text has to stay as it was.
TEST_F(EngineTest, LinksMoveAsLinks) {
  testing::EngineRig rig(tmp.path(), real);
  put_file(tmp / "elsewhere/keep.txt", "target stays");
  fs::create_symlink(tmp / "elsewhere/keep.txt", base / "link");
  fs::create_symlink(tmp / "elsewhere", base / "dirlink");
  fs::create_symlink("nowhere", base / "dangling");
  fs::create_directories(base / "links");
  ExecutionReport report =
      rig.engine.execute_plan(plan({}, {move_action(base / "link", base / "links/link", "F001"),
                                        move_action(base / "dirlink", base / "links/dirlink", "F002"),
                                        move_action(base / "dangling", base / "links/dangling", "F003")}));
  EXPECT_EQ(report.success_count, 3);
  EXPECT_TRUE(fs::is_symlink(base / "links/link"));
  EXPECT_EQ(fs::read_symlink(base / "links/dirlink"), tmp / "elsewhere");
  EXPECT_EQ(fs::read_symlink(base / "links/dangling"), "nowhere");
  EXPECT_EQ(read_text(tmp / "elsewhere/keep.txt"), "target stays");
  // The folder behind dirlink still holds its one file, so nothing was carried off through the
  // link.
  EXPECT_EQ(testing::snapshot_tree(tmp / "elsewhere").size(), 1u);
  const Json journal = parse_file(journal_file(rig, report.execution_id));
  EXPECT_TRUE(journal["items"][0]["size_bytes"].is_null());  // a link has no file identity of its own
}

TEST_F(EngineTest, MissingParentsAreCreatedAsItemsOfTheirOwn) {
  testing::EngineRig rig(tmp.path(), real);
  put_file(base / "x.txt", "x");
  // One MKDIR three levels deep, with none of the levels in place.
  ExecutionReport report = rig.engine.execute_plan(
      plan({mkdir_action(base / "new/deep/er")}, {move_action(base / "x.txt", base / "new/deep/er/x.txt", "F001")}));
  const Json journal = parse_file(journal_file(rig, report.execution_id));
  // Three folders and one move. With a record for each level, the rollback knows every folder that
  // it has to remove, and not just the deepest.
  ASSERT_EQ(journal["items"].size(), 4u);
  EXPECT_EQ(journal["items"][0]["created_path"], (base / "new").string());
  EXPECT_EQ(journal["items"][0]["raw"], "MKDIR \"new\"");
  EXPECT_EQ(journal["items"][1]["created_path"], (base / "new/deep").string());
  EXPECT_EQ(journal["items"][2]["created_path"], (base / "new/deep/er").string());
  RollbackReport back = rig.rollback.rollback_journal(*rig.journals.load_execution_journal(report.execution_id));
  // All four items are undone: the file has to leave first, and then the folders from the deepest
  // up, since a folder can be removed only when it is empty.
  EXPECT_EQ(back.success_count, 4);
  EXPECT_FALSE(fs::exists(base / "new"));
  EXPECT_EQ(read_text(base / "x.txt"), "x");
}

// A rename cannot cross file systems, so these moves have to copy and then delete. The test
// compares modes, times, links and contents on the far side, and then sends everything back the
// same way.
TEST_F(EngineTest, MovesAcrossVolumesCopySyncAndThenRemoveTheSource) {
  const fs::path volume = tmp / "volume";
  const bool mounted = testing::mount_second_volume(volume);
  testing::VolumeSplitFs split(real, volume);
  // When the mount is not possible, the split file system makes the border between the volumes, so
  // the same test runs either way. Both objects have to outlive the rig, which works through this
  // reference.
  FileSystem& files = mounted ? static_cast<FileSystem&>(real) : split;
  testing::EngineRig rig(tmp.path(), files);
  put_file(base / "photo.jpg", "jpeg bytes", 1600000000);
  // An uneven mode, 0604, which a copy made with default permissions would be unlikely to produce
  // by chance.
  fs::permissions(base / "photo.jpg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  put_file(base / "album/2024/a.jpg", "a", 1600000100);
  put_file(base / "album/notes.txt", "n", 1600000200);
  // A relative link within the folder that is moved; it has to arrive with the same text and not
  // as a copy of a.jpg.
  fs::create_symlink("2024/a.jpg", base / "album/latest");
  fs::permissions(base / "album/2024", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_symlink("album/notes.txt", base / "shortcut");
  const auto album_before = testing::snapshot_tree(base / "album");
  const auto photo_before = testing::snapshot_tree(base).at("photo.jpg");

  ExecutionReport report = rig.engine.execute_plan(
      plan({mkdir_action(volume / "dest")}, {move_action(base / "photo.jpg", volume / "dest/photo.jpg", "F001"),
                                             move_action(base / "album", volume / "dest/album", "F002"),
                                             move_action(base / "shortcut", volume / "dest/shortcut", "F003")}));
  EXPECT_EQ(report.status, "completed") << render_execution_report(report);
  // symlink_status also notices a link left behind without a target, which a plain exists() would
  // report as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "photo.jpg")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "album")));
  EXPECT_EQ(testing::snapshot_tree(volume / "dest/album"), album_before);
  EXPECT_EQ(testing::snapshot_tree(volume / "dest").at("photo.jpg"), photo_before);
  EXPECT_EQ(fs::read_symlink(volume / "dest/shortcut"), "album/notes.txt");
  // A copy in progress carries this marker in its name. None may remain, at any depth, once the
  // moves are done.
  for (const auto& [path, desc] : testing::snapshot_tree(volume))
    EXPECT_EQ(path.find(".quorvane-move-"), std::string::npos) << path;

  // And back again across the volumes.
  RollbackReport back = rig.rollback.rollback_journal(*rig.journals.load_execution_journal(report.execution_id));
  EXPECT_EQ(back.failure_count + back.skipped_count, 0) << render_rollback_report(back);
  EXPECT_EQ(testing::snapshot_tree(base / "album"), album_before);
  EXPECT_EQ(testing::snapshot_tree(base).at("photo.jpg"), photo_before);
  // The run made this folder, so the rollback removes it once its contents have gone back.
  EXPECT_FALSE(fs::exists(volume / "dest"));
  // Unmounted before the scratch folder is cleaned up by its destructor.
  if (mounted) ::umount2(volume.c_str(), MNT_DETACH);
}

TEST_F(EngineTest, TheRunningJournalIsIndexedAtOnceAndReadableWhileItRuns) {
  // With a fold size of one byte, the minimum never holds a fold back, and the size of the log
  // relative to the journal decides.
  testing::EngineRig rig(tmp.path(), real, /*min_fold_bytes=*/1);
  // Equal records, so that each step's log is as large as everything before.
  for (int i = 0; i < 3; ++i) put_file(base / ("f" + std::to_string(i)), "x", 1700000000);
  fs::create_directories(base / "out");
  std::vector<std::string> seen;
  ExecutionRunOptions options;
  // Called while the run is still going, after a step has been recorded. The checks are made from
  // here because this is the only moment at which the journal can be seen as "running".
  options.on_step = [&](const ExecutionItemResult&, std::size_t done, std::size_t total) {
    auto id = rig.journals.latest_execution_id(base.string());
    ASSERT_TRUE(id);
    auto running = rig.journals.load_execution_journal(*id);  // in this process: left unsettled
    ASSERT_TRUE(running);
    EXPECT_EQ(running->status, "running");
    // The loaded journal already includes the step just done, although the file itself may be
    // behind: the load adds the records of the step log to it.
    EXPECT_EQ(running->items.size(), done);
    const Json on_disk = parse_file(journal_file(rig, *id));
    // The file is parsed without the log, so the number shows what has been folded in so far. It
    // is one behind the steps done: at the first call the file has 0 items and the log holds the
    // first.
    seen.push_back(std::to_string(on_disk["items"].size()) + "/" + std::to_string(total));
  };
  rig.engine.execute_plan(
      plan({}, {move_action(base / "f0", base / "out/f0", "F1"), move_action(base / "f1", base / "out/f1", "F2"),
                move_action(base / "f2", base / "out/f2", "F3")}),
      {}, options);
  // With the smallest fold size the journal file catches up at every step.
  EXPECT_EQ(seen, (std::vector<std::string>{"0/3", "1/3", "2/3"}));
}

TEST_F(EngineTest, CancellingStopsBeforeTheNextStep) {
  testing::EngineRig rig(tmp.path(), real);
  for (int i = 0; i < 4; ++i) put_file(base / ("f" + std::to_string(i)), "x");
  fs::create_directories(base / "out");
  int steps = 0;
  ExecutionRunOptions options;
  options.on_step = [&](const ExecutionItemResult&, std::size_t, std::size_t) { ++steps; };
  // Asked between steps. It turns true once two steps have been reported, so the third is not
  // begun and the files f2 and f3 stay where they are.
  options.cancel_requested = [&] { return steps >= 2; };
  std::vector<ExecutionAction> moves;
  for (int i = 0; i < 4; ++i)
    moves.push_back(
        move_action(base / ("f" + std::to_string(i)), base / ("out/f" + std::to_string(i)), "F" + std::to_string(i)));
  ExecutionReport report = rig.engine.execute_plan(plan({}, moves), {}, options);
  EXPECT_TRUE(report.cancelled);
  EXPECT_EQ(report.success_count, 2);
  // A cancelled run is partial even though nothing failed or was skipped, because planned moves
  // were left out.
  EXPECT_EQ(report.status, "partial_failure");
  // Steps that were never begun leave no item behind, so the journal holds only what was done.
  EXPECT_EQ(parse_file(journal_file(rig, report.execution_id))["items"].size(), 2u);
  EXPECT_TRUE(fs::exists(base / "f3"));
}

// Counts the bytes written into journal files.
class JournalWriteCounter final : public ForwardingFileSystem {
 public:
  explicit JournalWriteCounter(FileSystem& inner) : ForwardingFileSystem(inner) {}
  std::size_t journal_bytes = 0;
  int journal_writes = 0;
  void write_file(const fs::path& p, const std::string& data, fs::perms mode) override {
    // Counts files written as a whole. The step log is written through open_append, so its growth
    // is not part of the figure.
    if (p.string().find("/executions/") != std::string::npos) {
      journal_bytes += data.size();
      ++journal_writes;
    }
    ForwardingFileSystem::write_file(p, data, mode);
  }
};

TEST_F(EngineTest, JournalRewritesGrowLinearlyNotQuadratically) {
  // Syncs play no part in the amount written, and 600 moves are quicker without them.
  testing::NoSyncFs quick(real);
  JournalWriteCounter counter(quick);
  testing::EngineRig rig(tmp.path(), counter, /*min_fold_bytes=*/4096);
  constexpr int kItems = 600;
  std::vector<ExecutionAction> moves;
  fs::create_directories(base / "out");
  for (int i = 0; i < kItems; ++i) {
    put_file(base / ("f" + std::to_string(i)), "x");
    moves.push_back(
        move_action(base / ("f" + std::to_string(i)), base / ("out/f" + std::to_string(i)), "F" + std::to_string(i)));
  }
  ExecutionReport report = rig.engine.execute_plan(plan({}, moves));
  EXPECT_EQ(report.success_count, kItems);
  const std::size_t final_size = read_text(journal_file(rig, report.execution_id)).size();
  // Rewriting the whole journal at every step would write ~kItems/2 times its size.
  EXPECT_LE(counter.journal_bytes, 4 * final_size);
  // Doubling makes the number of rewrites grow with the logarithm: sixteen doublings from 4096
  // bytes would already reach 268435456 bytes.
  EXPECT_LE(counter.journal_writes, 16);
}

// Records renames, folder syncs and the step log's appends and syncs in order.
class DurabilityRecorder final : public ForwardingFileSystem {
 public:
  explicit DurabilityRecorder(FileSystem& inner) : ForwardingFileSystem(inner) {}
  std::vector<std::string> ops;
  // Operations are noted after they have succeeded, so the list shows their order of completion
  // and leaves out any that threw.
  void rename_noreplace(const fs::path& a, const fs::path& b) override {
    ForwardingFileSystem::rename_noreplace(a, b);
    ops.push_back("rename " + b.string());
  }
  void fsync_path(const fs::path& p) override {
    ForwardingFileSystem::fsync_path(p);
    ops.push_back("fsync " + p.string());
  }
  std::unique_ptr<AppendFile> open_append(const fs::path& p, fs::perms mode) override {
    // Passes all calls on and notes those of the step log. Truncations are not noted, since the
    // order under test does not involve them.
    struct Recorded final : AppendFile {
      std::unique_ptr<AppendFile> inner;
      std::vector<std::string>* ops = nullptr;
      bool log = false;
      void append(std::string_view d) override {
        inner->append(d);
        if (log) ops->push_back("log " + std::string(d));
      }
      void sync_data() override {
        inner->sync_data();
        if (log) ops->push_back("log sync");
      }
      void truncate() override { inner->truncate(); }
    };
    auto f = std::make_unique<Recorded>();
    f->inner = ForwardingFileSystem::open_append(p, mode);
    // A pointer to the list of the recorder, which therefore has to outlive the files it opened;
    // the test declares the recorder ahead of the rig for that reason.
    f->ops = &ops;
    // The flag keeps other append files out of the list.
    f->log = p.string().find(".steps.jsonl") != std::string::npos;
    return f;
  }
};

// A move is pending on disk before it is taken; its folders are synced
// before its settled record is written, and that record reaches the disk
// with the next step's sync.
TEST_F(EngineTest, AMovesFoldersAreSyncedBeforeItIsSettled) {
  DurabilityRecorder recorder(real);
  testing::EngineRig rig(tmp.path(), recorder);
  put_file(base / "a.txt", "a");
  put_file(base / "b.txt", "b");
  fs::create_directories(base / "out");
  const ExecutionReport report =
      rig.engine.execute_plan(plan({}, {move_action(base / "a.txt", base / "out/a.txt", "F001"),
                                        move_action(base / "b.txt", base / "out/b.txt", "F002")}));
  ASSERT_EQ(report.success_count, 2);
  const auto& ops = recorder.ops;
  // Finds the first entry from a given position that starts with the prefix. When there is none it
  // returns the size of the list, which is larger than any index, so a sync that never happened
  // fails the "less than" checks below.
  const auto at = [&ops](const std::string& prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < ops.size(); ++i)
      if (ops[i].starts_with(prefix)) return i;
    return ops.size();
  };
  // The record of item 0 is written twice, first as pending and then as settled. The search for
  // the second therefore begins one past the first.
  const std::size_t pending = at("log {\"op\":\"item\",\"index\":0");
  const std::size_t renamed = at("rename " + (base / "out/a.txt").string());
  const std::size_t settled = at("log {\"op\":\"item\",\"index\":0", pending + 1);
  // Has to be fatal: a missing record would give an index past the end, and ops[settled] is read
  // below.
  ASSERT_LT(settled, ops.size());
  // A crash during the rename then finds a record of what was being tried. Without it a moved file
  // could not be traced back.
  EXPECT_LT(at("log sync", pending), renamed) << "pending on disk before the move";
  // If the settled record came first, a power loss could leave a journal that says "success"
  // beside a folder that has lost the new name.
  EXPECT_LT(at("fsync " + (base / "out").string(), renamed), settled);
  EXPECT_LT(at("fsync " + base.string(), renamed), settled);
  EXPECT_NE(ops[settled].find("\"status\":\"success\""), std::string::npos);
  // The record needs no sync of its own: the sync that makes the second move pending covers it
  // too, as long as it comes before the second rename.
  EXPECT_LT(at("log sync", settled), at("rename " + (base / "out/b.txt").string()))
      << "settled on disk before the next move";
}

// A folder sync that fails only when it is waited for, as one running in
// the background does; the next move has been made ready by then.
class SyncFailsWhenWaited final : public ForwardingFileSystem {
 public:
  SyncFailsWhenWaited(FileSystem& inner, fs::path folder) : ForwardingFileSystem(inner), folder_(std::move(folder)) {}
  // Only pairs that include the chosen folder get the failing sync. It reports no error when
  // started, so the engine goes on to prepare the next move and learns of the error in wait().
  std::unique_ptr<PendingSync> start_sync_entries_of(const fs::path& first, const fs::path& second) override {
    struct Failing final : PendingSync {
      fs::path folder;
      void wait() override { throw fs::filesystem_error("fsync", folder, std::make_error_code(std::errc::io_error)); }
    };
    if (first != folder_ && second != folder_) return ForwardingFileSystem::start_sync_entries_of(first, second);
    auto failing = std::make_unique<Failing>();
    failing->folder = folder_;
    return failing;
  }

 private:
  fs::path folder_;
};

// A move made but not synced is neither a success nor a failure: the run
// stops as on a failed log write, whether the sync fails at once or when
// waited for, and the next load settles the move from the disk.
TEST_F(EngineTest, AMoveWhoseFolderCannotBeSyncedStopsTheRunAndIsSettledFromTheDisk) {
  testing::FailingFileSystem failing;
  failing.error = std::errc::io_error;
  SyncFailsWhenWaited late(real, base / "out");
  // Both ways of failing have to end alike. The first file system throws from fsync_path itself,
  // the second when the started sync is waited for.
  for (FileSystem* fs_under_test : std::initializer_list<FileSystem*>{&failing, &late}) {
    SCOPED_TRACE(fs_under_test == &late ? "fails when waited" : "fails at once");
    // Clears the journals and files of the first round, so that the second begins with an empty
    // folder and its own single journal.
    fs::remove_all(tmp.path());
    // Fails the sync of the destination folder alone, so journal writes and the sync of the log
    // still work up to that point.
    failing.fail_on = [&](const std::string& op, const fs::path& p) { return op == "fsync_path" && p == base / "out"; };
    testing::EngineRig rig(tmp.path(), *fs_under_test);
    put_file(base / "a.txt", "a");
    put_file(base / "b.txt", "b");
    fs::create_directories(base / "out");
    // The exception leaves execute_plan, so there is no report; what happened has to be read from
    // the disk and the journal.
    EXPECT_THROW(rig.engine.execute_plan(plan({}, {move_action(base / "a.txt", base / "out/a.txt", "F001"),
                                                   move_action(base / "b.txt", base / "out/b.txt", "F002")})),
                 fs::filesystem_error);
    // The rename itself went through and is not undone when the sync fails.
    EXPECT_TRUE(fs::exists(base / "out/a.txt"));
    EXPECT_TRUE(fs::exists(base / "b.txt")) << "the run went on after the failed sync";

    // The fault is lifted before the journal is loaded, because settling writes files as well.
    failing.fail_on = [](const std::string&, const fs::path&) { return false; };
    // The id comes from the index, as no report returned it. This works because a run is entered
    // there when it starts and not when it ends.
    const auto id = rig.journals.latest_execution_id(base.string());
    ASSERT_TRUE(id);
    const auto settled = rig.journals.load_execution_journal(*id);
    ASSERT_TRUE(settled);
    ASSERT_EQ(settled->items.size(), 1u) << "the move made ready meanwhile was not taken";
    EXPECT_EQ(settled->items[0].status, "success");
    EXPECT_EQ(settled->items[0].message, "进程中断后对账确认：移动已完成");
  }
}

TEST_F(EngineTest, LoadSettlesAJournalLeftRunningWithoutAStepLog) {
  testing::EngineRig rig(tmp.path(), real);
  put_file(base / "docs/moved.txt", "m");  // moved before the crash
  put_file(base / "stayed.txt", "s");      // never moved
  ExecutionJournal j;
  j.execution_id = "00000000000000000000000000000001";
  j.target_dir = base.string();
  j.created_at = "2025-03-01T08:00:00+00:00";
  j.status = "running";
  // A pending MKDIR with no path recorded. On disk a folder named docs exists, but nothing shows
  // whether this run made it.
  ExecutionJournalItem mkdir{"MKDIR", "pending", "", "MKDIR \"docs\""};
  ExecutionJournalItem done{"MOVE", "pending", ""};
  done.source_before = (base / "moved.txt").string();
  done.target_after = (base / "docs/moved.txt").string();
  ExecutionJournalItem not_done{"MOVE", "pending", ""};
  not_done.source_before = (base / "stayed.txt").string();
  not_done.target_after = (base / "docs/stayed.txt").string();
  j.items = {mkdir, done, not_done};
  // Only the journal is saved, without a step log, so settling has just the pending items and the
  // disk to go by.
  rig.store.save_journal(j);

  auto settled = rig.journals.load_execution_journal(j.execution_id);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->status, "partial_failure");
  EXPECT_EQ(settled->items[0].status, "skipped");
  EXPECT_EQ(settled->items[0].message, "进程中断，未确认执行结果");
  // No created path is filled in on suspicion, because the journal would then claim a folder that
  // may have been there before.
  EXPECT_FALSE(settled->items[0].created_path);
  // The source is gone and the destination is there, so the move must have been made. For the next
  // item it is the other way round, and the move counts as not made.
  EXPECT_EQ(settled->items[1].status, "success");
  EXPECT_EQ(settled->items[1].message, "进程中断后对账确认：移动已完成");
  EXPECT_EQ(settled->items[2].status, "skipped");
  EXPECT_EQ(settled->items[2].message, "进程中断，移动未执行，文件留在原地");
  // The outcome is written back, so the file itself no longer says "running" after the load.
  EXPECT_EQ(parse_file(journal_file(rig, j.execution_id))["status"], "partial_failure");
  EXPECT_EQ(rig.journals.latest_execution_id(base.string()), j.execution_id);  // repaired

  // A crashed older run leaves the entry on the newer execution.
  ExecutionJournal older = j;
  older.execution_id = "00000000000000000000000000000000";
  older.created_at = "2025-02-01T08:00:00+00:00";
  older.items.clear();
  rig.store.save_journal(older);
  // This load settles the older run as well, but the index has to keep naming the newer one;
  // otherwise the latest execution of the folder would be the wrong one.
  rig.journals.load_execution_journal(older.execution_id);
  EXPECT_EQ(rig.journals.latest_execution_id(base.string()), j.execution_id);
}

TEST_F(EngineTest, DeletingAJournalDropsItsIndexEntryOnlyWhenItIsTheLatest) {
  testing::EngineRig rig(tmp.path(), real);
  put_file(base / "a", "a");
  put_file(base / "b", "b");
  fs::create_directories(base / "out");
  const auto first = rig.engine.execute_plan(plan({}, {move_action(base / "a", base / "out/a", "F1")}));
  // Puts five seconds between the two runs, so their creation times differ.
  rig.clock.advance(5);
  const auto second = rig.engine.execute_plan(plan({}, {move_action(base / "b", base / "out/b", "F1")}));
  // The older journal goes and the index still names the second. Deleting the second then removes
  // the entry, and a further attempt returns false, since there is nothing left to delete.
  EXPECT_TRUE(rig.journals.delete_execution_journal(first.execution_id));
  EXPECT_EQ(rig.journals.latest_execution_id(base.string()), second.execution_id);
  EXPECT_TRUE(rig.journals.delete_execution_journal(second.execution_id));
  EXPECT_EQ(rig.journals.latest_execution_id(base.string()), std::nullopt);
  EXPECT_FALSE(rig.journals.delete_execution_journal(second.execution_id));
  // A file that is there but cannot be parsed is an error in both calls, and is not treated like a
  // missing one.
  put_file(journal_file(rig, "broken"), "{not json");
  EXPECT_ANY_THROW(rig.journals.delete_execution_journal("broken"));
  EXPECT_ANY_THROW(rig.journals.load_execution_journal("broken"));
}

TEST_F(EngineTest, EmptySourceFoldersAreFoundDeepestFirstAndRemovedOneLevelAtATime) {
  testing::EngineRig rig(tmp.path(), real);
  put_file(base / "a/b/x.txt", "x");
  put_file(base / "a/y.txt", "y");
  put_file(base / "h/z.txt", "z");
  // An empty hidden file is still an entry, so h does not count as empty after z.txt has left.
  put_file(base / "h/.hidden", "");
  fs::create_directories(base / "out");
  ExecutionPlan p = plan({}, {move_action(base / "a/b/x.txt", base / "out/x.txt", "F1"),
                              move_action(base / "a/y.txt", base / "out/y.txt", "F2"),
                              move_action(base / "h/z.txt", base / "out/z.txt", "F3")});
  rig.engine.execute_plan(p);
  // Only a/b qualifies: a still contains b, and h holds the hidden file.
  EXPECT_EQ(rig.engine.get_empty_source_dirs(p), (std::vector<fs::path>{base / "a/b"}));
  // Folders that are not empty or do not exist are passed over without an error, and the result
  // names those that were really removed.
  EXPECT_EQ(rig.engine.cleanup_empty_dirs({base / "a/b", base / "h", base / "missing"}),
            (std::vector<fs::path>{base / "a/b"}));
  // With b gone, a has become empty and shows up in the next search. A caller who wants the whole
  // chain removed has to repeat the two calls.
  EXPECT_EQ(rig.engine.get_empty_source_dirs(p), (std::vector<fs::path>{base / "a"}));
  EXPECT_TRUE(fs::exists(base / "h/.hidden"));
  EXPECT_TRUE(fs::exists(base));
}

// Fixes the exact text of the report. A MKDIR line shows one path, a MOVE line shows source and
// destination.
TEST_F(EngineTest, ReportText) {
  ExecutionReport report;
  report.success_count = 1;
  report.results = {{mkdir_action(base / "docs"), "success", "目录已创建"},
                    {move_action(base / "a.txt", base / "docs/a.txt"), "success", "移动成功"}};
  // The skipped count is still zero here, and its line is left out.
  EXPECT_EQ(render_execution_report(report), "执行结果：\n\n- 成功：1\n- 失败：0\n\n[success] MKDIR " +
                                                 (base / "docs").string() + " - 目录已创建\n[success] MOVE " +
                                                 (base / "a.txt").string() + " -> " + (base / "docs/a.txt").string() +
                                                 " - 移动成功");
  report.skipped_count = 2;
  report.results.clear();
  // The line for skips appears once the count is not zero. Without results the text ends after the
  // counts, with no blank line for a list.
  EXPECT_EQ(render_execution_report(report), "执行结果：\n\n- 成功：1\n- 失败：0\n- 跳过：2\n");
}

}  // namespace
}  // namespace quorvane
