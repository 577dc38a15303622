// Rollback from a journal: the plan, the simulated precheck, the run-time
// tests and texts, the journal's settled status and the index entry.
#include <gtest/gtest.h>

#include "backend/shared/core/json_dump.h"
#include "tests/backend/execution/execution_fixture.h"
#include "tests/support/failing_file_system.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::mkdir_action;
using testing::move_action;
using testing::put_file;

// Most tests here run the engine on real files, load the journal it stored and roll that back, so
// the rollback works from what was persisted. The tests on a refused running journal and on
// rendered texts build their structs by hand.
class RollbackTest : public testing::ExecutionTest {
 protected:
  // What a rig stores lives under tmp.path(), not in the rig object: later tests build a second
  // rig on the same path and let it roll back a journal that the first one wrote.
  testing::EngineRig rig{tmp.path(), real};

  // a/x.txt -> docs/x.txt with docs created by the run.
  ExecutionJournal executed_docs_move() {
    put_file(base / "a/x.txt", "x", 1700000000);
    // Two actions succeed here, one MKDIR and one MOVE, so tests that use this helper expect
    // exactly two rollback steps.
    ExecutionReport report = rig.engine.execute_plan(
        plan({mkdir_action(base / "docs")}, {move_action(base / "a/x.txt", base / "docs/x.txt", "F001", "x.txt")}));
    // Loaded from the store by the report's id instead of being rebuilt from the report. The
    // dereference relies on the run having written its journal.
    return *rig.journals.load_execution_journal(report.execution_id);
  }

  // Flattens each result to "TYPE status message" in report order, so a single comparison checks
  // kind, status, text and sequence. Paths are left out, which lets the expected strings stay free
  // of the temporary folder.
  static std::vector<std::string> outcomes(const RollbackReport& r) {
    std::vector<std::string> out;
    for (const auto& x : r.results) out.push_back(x.action.type + " " + x.status + " " + x.message);
    return out;
  }
};

// The run made docs and then moved x.txt into it; the plan goes the other way, with the move's
// source and target exchanged. The RMDIR has to come last because docs can only be removed once
// x.txt has left it.
TEST_F(RollbackTest, PlanUndoesMovesThenRemovesCreatedFolders) {
  ExecutionJournal journal = executed_docs_move();
  RollbackPlan p = rig.rollback.build_rollback_plan(journal);
  ASSERT_EQ(p.actions.size(), 2u);
  EXPECT_EQ(p.actions[0].type, "MOVE");
  EXPECT_EQ(p.actions[0].source, base / "docs/x.txt");
  EXPECT_EQ(p.actions[0].target, base / "a/x.txt");
  EXPECT_EQ(p.actions[1].type, "RMDIR");
  EXPECT_EQ(p.actions[1].source, base / "docs");
  RollbackPrecheckResult check = rig.rollback.validate_rollback_preconditions(p);
  EXPECT_TRUE(check.can_execute);
  EXPECT_TRUE(check.item_skips.empty());  // docs is empty once x.txt has left it in the simulation

  RollbackReport report = rig.rollback.rollback_journal(journal);
  EXPECT_EQ(outcomes(report), (std::vector<std::string>{"MOVE success 回退移动成功", "RMDIR success 空目录已删除"}));
  EXPECT_EQ(testing::read_text(base / "a/x.txt"), "x");
  EXPECT_FALSE(fs::exists(base / "docs"));
  // The local journal was loaded before the rollback, so the settled status and the recorded
  // attempt are read from the store again.
  auto after = rig.journals.load_execution_journal(journal.execution_id);
  EXPECT_EQ(after->status, "rolled_back");
  // A complete rollback takes the folder's index entry away. A partial one keeps it, as the test
  // with the occupied former place shows.
  EXPECT_EQ(rig.journals.latest_execution_id(base.string()), std::nullopt);
  const Json attempt = (after->rollback_attempts)[0];
  EXPECT_EQ(attempt["success_count"], 2);
  // Comparing the dumped text pins the key order too, and that the unset source_ref_id and
  // target_slot_id are written as null, not as empty strings. The paths are pasted in unescaped,
  // which works as long as the temporary path needs no JSON escaping.
  EXPECT_EQ(attempt["results"][0].dump(),
            R"({"action_type":"MOVE","source":")" + (base / "docs/x.txt").string() + R"(","target":")" +
                (base / "a/x.txt").string() +
                R"(","status":"success","message":"回退移动成功","item_id":"F001","source_ref_id":null,)"
                R"("target_slot_id":null,"display_name":"x.txt"})");
  // Rolled back once, refused after.
  try {
    // The reloaded journal is passed because it carries the status rolled_back, which is what the
    // refusal depends on.
    rig.rollback.rollback_journal(*after);
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "SESSION_STAGE_CONFLICT");
  }
}

// A folder of the run swapped for a link to a sibling's since: the
// rollback follows no link, its steps on that way are skipped (the preview
// says so first), and neither the sibling nor the swapped folder changes.
TEST_F(RollbackTest, AFolderSwappedForALinkSinceTheRunIsNotFollowed) {
  const std::string link = "skipped 路径中的文件夹已被换成链接，跳过并保持现状";
  const std::string docs = (base / "docs").string();
  // skips holds the precheck's messages and outcomes the results of the real rollback. When docs
  // itself is the link, the MOVE passes through it but the RMDIR names it, hence the different
  // text for an invalid folder. When the session folder is the link, it lies above both steps and
  // both get the link text.
  const struct {
    const char* name;
    const char* swapped;  // below the session folder, "" for itself
    std::vector<std::string> skips;
    std::vector<std::string> outcomes;
  } cases[] = {
      {"the plan's folder",
       "docs",
       {"回退路径中的文件夹是链接: " + docs, "待删除目录无效: " + docs},
       {"MOVE " + link, "RMDIR skipped 待删除目录无效，跳过"}},
      {"the session folder",
       "",
       {"回退路径中的文件夹是链接: " + base.string(), "回退路径中的文件夹是链接: " + base.string()},
       {"MOVE " + link, "RMDIR " + link}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are rebuilt for each case, since the previous one leaves its journal's files and
    // the sibling's copies behind.
    fs::remove_all(base);
    fs::remove_all(tmp / "sibling");
    fs::create_directories(base);
    const ExecutionJournal journal = executed_docs_move();
    // The sibling holds the same names where the rollback would look.
    put_file(tmp / "sibling/docs/x.txt", "sibling x");
    // With a present as well, a rollback that followed the link would find both its source and its
    // target folder, so it would really move the sibling's file and the snapshot would show it.
    fs::create_directories(tmp / "sibling/a");
    // The empty case is taken apart because base / "" ends in a separator, and appending ".moved"
    // to that would name an entry inside the folder instead of one beside it.
    const fs::path swapped = std::string(c.swapped).empty() ? base : base / c.swapped;
    // Maps docs to sibling/docs and the session folder to the sibling itself. It must be computed
    // before the link exists, since fs::relative resolves symlinks.
    const fs::path target = tmp / "sibling" / fs::relative(swapped, base);
    const fs::path aside = swapped.string() + ".moved";
    // The real folder is moved aside first, because the link can only be created under a free
    // name.
    fs::rename(swapped, aside);
    fs::create_directory_symlink(target, swapped);
    // Both snapshots are taken after the swap, so the only thing that can make them differ is the
    // precheck or the rollback.
    const auto sibling_before = testing::snapshot_tree(tmp / "sibling");
    const auto aside_before = testing::snapshot_tree(aside);

    const RollbackPlan p = rig.rollback.build_rollback_plan(journal);
    std::vector<std::string> skips;
    for (const auto& skip : rig.rollback.validate_rollback_preconditions(p).item_skips) skips.push_back(skip.message);
    EXPECT_EQ(skips, c.skips);
    const RollbackReport report = rig.rollback.rollback_journal(journal);
    EXPECT_EQ(outcomes(report), c.outcomes);
    EXPECT_EQ(testing::snapshot_tree(tmp / "sibling"), sibling_before);
    EXPECT_EQ(testing::snapshot_tree(aside), aside_before);
    // Nothing failed, yet two skipped steps are enough to keep the journal from being settled as
    // rolled_back.
    EXPECT_EQ(rig.journals.load_execution_journal(journal.execution_id)->status, "rollback_partial_failure");
    // fs::remove deletes the link and not what it points to. The real folder then gets its name
    // back, so the next case starts without a leftover link or .moved folder.
    fs::remove(swapped);
    fs::rename(aside, swapped);
  }
}

// One skip causes the next: x.txt cannot return to a because a new file stands there, so it stays
// in docs, and docs is then not empty when its RMDIR is simulated.
TEST_F(RollbackTest, AnOccupiedFormerPlaceKeepsTheItemAndItsFolder) {
  ExecutionJournal journal = executed_docs_move();
  put_file(base / "a/x.txt", "new file");
  RollbackPlan p = rig.rollback.build_rollback_plan(journal);
  RollbackPrecheckResult check = rig.rollback.validate_rollback_preconditions(p);
  ASSERT_EQ(check.item_skips.size(), 2u);
  EXPECT_EQ(check.item_skips[0].reason, "target_exists");
  EXPECT_EQ(check.item_skips[0].message, "回退目标已存在: " + (base / "a/x.txt").string());
  EXPECT_EQ(check.item_skips[1].reason, "dir_not_empty");
  EXPECT_EQ(check.item_skips[1].message, "回退目录非空: " + (base / "docs").string());
  // Both of the two steps would be skipped, which leaves nothing to do. Elsewhere two skips out of
  // five still give true, and so does a plan without actions.
  EXPECT_FALSE(check.can_execute);
  EXPECT_EQ(check.item_skips[0].to_dict().dump(),
            R"({"reason":"target_exists","message":"回退目标已存在: )" + (base / "a/x.txt").string() +
                R"(","action_type":"MOVE","source":")" + (base / "docs/x.txt").string() + R"(","target":")" +
                (base / "a/x.txt").string() + R"(","item_id":"F001","display_name":"x.txt"})");

  // Called although can_execute is false: the rollback does not throw for that but reports each
  // step as skipped and leaves both files as they were.
  RollbackReport report = rig.rollback.rollback_journal(journal);
  EXPECT_EQ(outcomes(report), (std::vector<std::string>{"MOVE skipped 原位置已有同名文件，跳过并保持现状",
                                                        "RMDIR skipped 目录非空，跳过删除"}));
  EXPECT_EQ(testing::read_text(base / "a/x.txt"), "new file");
  EXPECT_EQ(testing::read_text(base / "docs/x.txt"), "x");
  EXPECT_EQ(rig.journals.load_execution_journal(journal.execution_id)->status, "rollback_partial_failure");
  // The entry stays, so this run is still the folder's latest execution after an incomplete
  // rollback.
  EXPECT_EQ(rig.journals.latest_execution_id(base.string()), journal.execution_id);
}

// Calls execute_rollback_plan directly, because rollback_journal would settle the journal after
// the first pass and refuse the second. Steps found already done count as success, provided the
// file at the former place is the one that was moved.
TEST_F(RollbackTest, ASecondRunFindsWhatTheFirstDidAndChecksItIsTheSameFile) {
  ExecutionJournal journal = executed_docs_move();
  RollbackPlan p = rig.rollback.build_rollback_plan(journal);
  rig.rollback.execute_rollback_plan(p);
  RollbackReport again = rig.rollback.execute_rollback_plan(p);
  EXPECT_EQ(outcomes(again),
            (std::vector<std::string>{"MOVE success 已在原位，无需回退", "RMDIR success 目录已不存在，无需删除"}));
  // The second pass changed nothing on disk, but its two successes are enough to settle the
  // journal as rolled_back.
  EXPECT_EQ(rig.rollback.finalize_rollback_state(journal, again).status, "rolled_back");
  // Something else standing at the former place is not taken for the item.
  put_file(base / "a/x.txt", "different");
  // The source in docs is still gone, but the former place now holds another file, so the same
  // plan step turns from "already in place" into a skip.
  RollbackReport replaced = rig.rollback.execute_rollback_plan(p);
  EXPECT_EQ(outcomes(replaced)[0], "MOVE skipped 回退源已不存在，跳过");
}

// What the disk does after the execution decides each step: a moved item
// that is gone, a created folder replaced by a file, a move back that the
// disk refuses.
TEST_F(RollbackTest, GoneItemsReplacedFoldersAndRefusedMovesAreReportedStepByStep) {
  // No fault is set yet, so the engine's run goes through this file system undisturbed. The fault
  // is armed only after the run has completed.
  testing::FailingFileSystem failing;
  testing::EngineRig frig(tmp.path(), failing);
  put_file(base / "a/x.txt", "x");
  put_file(base / "b.txt", "b");
  ExecutionReport report = frig.engine.execute_plan(
      plan({mkdir_action(base / "docs"), mkdir_action(base / "spare"), mkdir_action(base / "keep")},
           {move_action(base / "a/x.txt", base / "docs/x.txt", "F001"),
            move_action(base / "b.txt", base / "keep/b.txt", "F002")}));
  ASSERT_EQ(report.status, "completed");
  fs::remove(base / "docs/x.txt");
  fs::remove(base / "spare");
  put_file(base / "spare", "a file where the folder was");
  // b.txt is the place F002 returns to, so only that one move back is refused; F001 and the folder
  // removals are not touched by the fault.
  failing.fail_on = [&](const std::string& op, const fs::path& p) {
    return op == "rename_noreplace" && p == base / "b.txt";
  };
  failing.error = std::errc::io_error;

  ExecutionJournal journal = *frig.journals.load_execution_journal(report.execution_id);
  RollbackPlan p = frig.rollback.build_rollback_plan(journal);
  RollbackPrecheckResult check = frig.rollback.validate_rollback_preconditions(p);
  std::vector<std::string> skips;
  for (const auto& s : check.item_skips) skips.push_back(s.reason + " " + s.message);
  EXPECT_EQ(skips, (std::vector<std::string>{"source_missing 回退源不存在: " + (base / "docs/x.txt").string(),
                                             "invalid_dir 待删除目录无效: " + (base / "spare").string()}));
  // Two of five steps are known to be skipped, and the remaining three are reason enough to go
  // ahead.
  EXPECT_TRUE(check.can_execute);

  // The steps run in the reverse of the order they were planned in: F002, F001, then keep, spare
  // and docs. The indexes into got below follow that order.
  RollbackReport back = frig.rollback.rollback_journal(journal);
  const std::vector<std::string> got = outcomes(back);
  // An ASSERT, as the indexing below would read past the end of a shorter vector.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].starts_with("MOVE failed ")) << got[0];
  // The middle of the message is the system's own text for io_error, so the test searches for it
  // instead of comparing the whole line.
  EXPECT_NE(got[0].find("Input/output error"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "MOVE skipped 回退源已不存在，跳过");
  EXPECT_EQ(got[2], "RMDIR skipped 目录非空，跳过删除");  // the precheck could not know the move would fail
  EXPECT_EQ(got[3], "RMDIR skipped 待删除目录无效，跳过");
  EXPECT_EQ(got[4], "RMDIR success 空目录已删除");
  // The order is success, skipped, failure: docs removed; x.txt, keep and spare skipped; b.txt
  // failed. That is 1 + 3 + 1 for five steps.
  EXPECT_EQ((std::vector<int>{back.success_count, back.skipped_count, back.failure_count}),
            (std::vector<int>{1, 3, 1}));
  EXPECT_EQ(testing::read_text(base / "keep/b.txt"), "b");
  EXPECT_EQ(testing::read_text(base / "spare"), "a file where the folder was");
  EXPECT_EQ(frig.journals.load_execution_journal(report.execution_id)->status, "rollback_partial_failure");
  EXPECT_EQ(frig.journals.latest_execution_id(base.string()), report.execution_id);
}

// The preview simulates the steps before it: an item inside a folder that
// an earlier step brings back is found there, and a step a cut-off rollback
// already took is back already. After the run and after a rollback stopped
// partway, it lists no skip, and the rollback then restores everything.
TEST_F(RollbackTest, ThePreviewListsNoSkipThatTheRollbackThenPerforms) {
  // Of six steps, 0 stands for a rollback right after the run, 1 and 3 for one cut off among the
  // moves, and 5 for one with only the last folder removal left.
  for (const std::size_t done_before : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
    SCOPED_TRACE("steps done before: " + std::to_string(done_before));
    fs::remove_all(base);
    put_file(base / "文档/old.txt", "old", 1700000001);
    put_file(base / "a.txt", "a", 1700000002);
    put_file(base / "b/c.txt", "c", 1700000003);
    put_file(base / "b/d.txt", "d", 1700000004);
    const auto original = testing::snapshot_tree(base);
    // a.txt goes into 文档, which then goes into Review; c.txt leaves b,
    // which then goes into Review too.
    ExecutionReport report = rig.engine.execute_plan(plan(
        {mkdir_action(base / "Review"), mkdir_action(base / "x")},
        {move_action(base / "a.txt", base / "文档/a.txt", "F001"),
         move_action(base / "文档", base / "Review/文档", "F002"), move_action(base / "b", base / "Review/b", "F003"),
         move_action(base / "b/c.txt", base / "x/c.txt", "F004")}));
    // F003 is listed before F004 although F004's source lies inside b. Any failure or skip here
    // would make the rest of the case meaningless, so the test stops.
    ASSERT_EQ(report.failure_count + report.skipped_count, 0) << render_execution_report(report);
    ASSERT_TRUE(fs::exists(base / "Review/文档/a.txt"));
    const ExecutionJournal journal = *rig.journals.load_execution_journal(report.execution_id);
    const RollbackPlan full = rig.rollback.build_rollback_plan(journal);
    // Four moves to undo plus the two created folders, Review and x, to remove.
    ASSERT_EQ(full.actions.size(), 6u);
    // Running a shortened copy of the plan directly, without rollback_journal, leaves the disk
    // partly rolled back while the journal is not settled, just as an interrupted rollback would.
    RollbackPlan first = full;
    first.actions.resize(done_before);
    rig.rollback.execute_rollback_plan(first);

    // The full plan is checked, including the steps already taken, so their missing sources must
    // be recognised as done and not listed as skips.
    const RollbackPrecheckResult check = rig.rollback.validate_rollback_preconditions(full);
    std::vector<std::string> skips;
    for (const auto& skip : check.item_skips) skips.push_back(skip.message);
    EXPECT_EQ(skips, std::vector<std::string>{});
    const RollbackReport back = rig.rollback.rollback_journal(journal);
    EXPECT_EQ(back.skipped_count + back.failure_count, 0) << render_rollback_report(back);
    // The whole tree is compared with the state before the run, which also catches leftovers that
    // no single step would report.
    EXPECT_EQ(testing::snapshot_tree(base), original);
  }
}

TEST_F(RollbackTest, MissingParentFoldersAreMadeAgain) {
  put_file(base / "a/b/x.txt", "x");
  ExecutionPlan p = plan({mkdir_action(base / "docs")}, {move_action(base / "a/b/x.txt", base / "docs/x.txt", "F001")});
  ExecutionReport report = rig.engine.execute_plan(p);
  rig.engine.cleanup_empty_dirs(rig.engine.get_empty_source_dirs(p));
  // The second pass asks for empty folders again because a still holds b during the first one and
  // becomes empty only when a/b has gone.
  rig.engine.cleanup_empty_dirs(rig.engine.get_empty_source_dirs(p));
  ASSERT_FALSE(fs::exists(base / "a"));
  RollbackReport back = rig.rollback.rollback_journal(*rig.journals.load_execution_journal(report.execution_id));
  // One move and one RMDIR of docs. Making a and a/b again is part of the move back and is not
  // counted as a step.
  EXPECT_EQ(back.success_count, 2);
  EXPECT_EQ(testing::read_text(base / "a/b/x.txt"), "x");
}

// docs/a.txt is already taken, so the run skips the first move, and the second has the same source
// and target. Neither leaves anything to reverse.
TEST_F(RollbackTest, NothingToUndoStillSettlesTheJournal) {
  put_file(base / "a.txt", "a");
  put_file(base / "docs/a.txt", "taken");
  put_file(base / "same.txt", "s");
  ExecutionReport report = rig.engine.execute_plan(plan({}, {move_action(base / "a.txt", base / "docs/a.txt", "F1"),
                                                             move_action(base / "same.txt", base / "same.txt", "F2")}));
  ExecutionJournal journal = *rig.journals.load_execution_journal(report.execution_id);
  RollbackPlan p = rig.rollback.build_rollback_plan(journal);
  EXPECT_TRUE(p.actions.empty());  // a skipped move and a move onto itself change nothing
  EXPECT_TRUE(rig.rollback.validate_rollback_preconditions(p).can_execute);
  RollbackReport back = rig.rollback.rollback_journal(journal);
  EXPECT_EQ(back.success_count + back.failure_count + back.skipped_count, 0);
  // With no step skipped or failed, even an empty rollback settles as rolled_back and not as a
  // partial failure.
  EXPECT_EQ(rig.journals.load_execution_journal(report.execution_id)->status, "rolled_back");
}

TEST_F(RollbackTest, RollingBackAnOlderJournalLeavesTheNewerIndexEntry) {
  ExecutionJournal older = executed_docs_move();
  put_file(base / "b.txt", "b");
  // Moves the test clock on so that the second run is dated a minute after the first.
  rig.clock.advance(60);
  ExecutionReport newer = rig.engine.execute_plan(plan({}, {move_action(base / "b.txt", base / "docs/b.txt", "F1")}));
  rig.rollback.rollback_journal(older);
  // The index entry belongs to the newer run, and rolling back a journal with another id must not
  // replace or remove it.
  EXPECT_EQ(rig.journals.latest_execution_id(base.string()), newer.execution_id);
}

// The journal is filled in by hand and never stored; its status is what marks it as a run that has
// not ended.
TEST_F(RollbackTest, RunningJournalsAreRefused) {
  ExecutionJournal running;
  running.execution_id = "e1";
  running.target_dir = base.string();
  running.status = "running";
  EXPECT_THROW(rig.rollback.rollback_journal(running), ServiceError);
}

// Only the rendering is tested, so the plan, precheck and report are built by hand and no file
// needs to exist.
TEST_F(RollbackTest, PreviewAndReportTexts) {
  RollbackPlan p;
  p.execution_id = "abc";
  p.target_dir = base;
  // The display name has spaces around it on purpose: the preview prints it trimmed, as [报告].
  RollbackAction move{"MOVE", base / "docs/x.txt", base / "a/x.txt", "", "F001", "", "", " 报告 "};
  // An RMDIR carries the same path as source and target, and both texts print it once, without an
  // arrow.
  RollbackAction rmdir{"RMDIR", base / "docs", base / "docs"};
  p.actions = {move, rmdir};
  RollbackPrecheckResult check;
  check.item_skips.push_back({"dir_not_empty", "回退目录非空: " + (base / "docs").string(), "RMDIR"});
  const std::string b = base.string();
  // The preview puts paths in quotes, while the report further down prints them bare. The skip
  // section shows the message but not the reason code.
  EXPECT_EQ(render_rollback_preview(p, check), "即将回退最近一次执行：\n\n- 执行 ID：abc\n- 目录：" + b +
                                                   "\n- 回退动作：2 个\n\n动作列表：\n"
                                                   "1. [报告] MOVE \"" +
                                                   b + "/docs/x.txt\" -> \"" + b +
                                                   "/a/x.txt\"\n"
                                                   "2. RMDIR \"" +
                                                   b + "/docs\"\n\n无法回退（将跳过）：\n- 回退目录非空: " + b +
                                                   "/docs");
  // Without actions the list holds a single placeholder line, and without skips the whole section
  // on what cannot be rolled back is left out.
  EXPECT_EQ(
      render_rollback_preview(RollbackPlan{"abc", base, {}}, {}),
      "即将回退最近一次执行：\n\n- 执行 ID：abc\n- 目录：" + b + "\n- 回退动作：0 个\n\n动作列表：\n- 无可回退动作");
  // The header prints successes and failures, with the zero written out. The skipped step shows
  // only in its own result line.
  RollbackReport report;
  report.success_count = 1;
  report.skipped_count = 1;
  report.results = {{move, "success", "回退移动成功"}, {rmdir, "skipped", "目录非空，跳过删除"}};
  EXPECT_EQ(render_rollback_report(report), "回退结果：\n\n- 成功：1\n- 失败：0\n\n[success] MOVE " + b +
                                                "/docs/x.txt -> " + b + "/a/x.txt - 回退移动成功\n[skipped] RMDIR " +
                                                b + "/docs - 目录非空，跳过删除");
}

// A copy back across volumes that reached its place but whose folder could
// not be synced stops the rollback with the step still pending, so the next
// rollback removes the source's remainder instead of keeping both.
TEST_F(RollbackTest, ACopyBackWhoseFolderCannotBeSyncedIsSettledByTheNextRollback) {
  // A folder inside the session folder plays the second volume, so the move out of a and the move
  // back both cross a volume border.
  const fs::path volume = base / "volume";
  fs::create_directories(volume);
  put_file(base / "a/x.txt", "x", 1700000000);
  testing::VolumeSplitFs split(real, volume);
  testing::EngineRig there(tmp.path(), split);
  ExecutionReport report =
      there.engine.execute_plan(plan({}, {move_action(base / "a/x.txt", volume / "x.txt", "F001", "x.txt")}));
  ASSERT_EQ(report.success_count, 1) << render_execution_report(report);
  const ExecutionJournal journal = *there.journals.load_execution_journal(report.execution_id);

  testing::FailingFileSystem failing;
  failing.error = std::errc::io_error;
  failing.fail_on = [&](const std::string& op, const fs::path& p) { return op == "fsync_path" && p == base / "a"; };
  // The split wraps the failing file system, so the move back is still treated as crossing volumes
  // and its folder sync then meets the fault.
  testing::VolumeSplitFs failing_split(failing, volume);
  testing::EngineRig stopped(tmp.path(), failing_split);
  // An exception, unlike the refused rename in the earlier test, which became a "MOVE failed"
  // result: here the file has already arrived, so reporting the step as failed would be wrong.
  EXPECT_THROW(stopped.rollback.rollback_journal(journal), fs::filesystem_error);
  EXPECT_EQ(testing::read_text(base / "a/x.txt"), "x");  // the copy is in place, not known to last

  // The first rig has no fault and shares the stored state, so it finds the pending step. It
  // reports the file as already in place and clears the source's remainder, where a plain skip
  // would leave two copies.
  RollbackReport back = there.rollback.rollback_journal(journal);
  EXPECT_EQ(outcomes(back), std::vector<std::string>{"MOVE success 已在原位，无需回退"});
  EXPECT_FALSE(fs::exists(volume / "x.txt")) << "the source's remainder was kept beside the copy";
}

// A move back's undo record is written out directly: its bytes are the
// record's compact form, also for a name that needs escaping or is not UTF-8.
TEST_F(RollbackTest, AnUndoRecordIsTheRecordsCompactForm) {
  // The quotes need JSON escaping, and the bytes ff and fe never occur in valid UTF-8. The hex
  // escape ends at the dot, which is not a hex digit.
  const std::string name = "x \"q\" \xff\xfe.txt";
  put_file(base / "a" / name, "x", 1700000000);
  ExecutionReport report = rig.engine.execute_plan(
      plan({mkdir_action(base / "docs")}, {move_action(base / "a" / name, base / "docs" / name, "F001", name)}));
  // Counts the MKDIR along with the move.
  ASSERT_EQ(report.success_count, 2) << render_execution_report(report);
  // The run's own items: the stored journal holds what is not UTF-8 replaced.
  ExecutionJournal journal = *rig.journals.load_execution_journal(report.execution_id);
  journal.items = report.items;
  // Read while the file still stands in docs, because after the rollback this path no longer names
  // it. The record is expected to identify the entry by this device and inode.
  const FileStatus moved = real.lstatus(base / "docs" / name);

  // The entry is back but its folder cannot be synced: the record stays.
  testing::FailingFileSystem failing;
  failing.error = std::errc::io_error;
  failing.fail_on = [&](const std::string& op, const fs::path& p) { return op == "fsync_path" && p == base / "a"; };
  testing::EngineRig stopped(tmp.path(), failing);
  EXPECT_THROW(stopped.rollback.rollback_journal(journal), fs::filesystem_error);
  const std::string log = testing::read_text(*rig.journals.store().undo_log_path(report.execution_id));
  // The trailing 0 is the step's index in the rollback plan, the same number as in the record's
  // index field: the move back comes first, before the RMDIR.
  const fs::path temp = ItemMover::temp_sibling(base / "a" / name, "undo-" + report.execution_id + "-0");
  const Json record = {{"op", "undo"},
                       {"index", 0},
                       {"source", (base / "docs" / name).string()},
                       {"target", (base / "a" / name).string()},
                       {"ctx", {{"device", moved.device}, {"inode", moved.inode}, {"temp", temp.string()}}}};
  // Only the part before the first NUL byte is compared; with none in the log, find gives npos and
  // substr takes the whole text. The match also shows that this part holds one record and its
  // newline, nothing more.
  EXPECT_EQ(log.substr(0, log.find('\0')), compact_json(record) + "\n");
}

}  // namespace
}  // namespace quorvane
