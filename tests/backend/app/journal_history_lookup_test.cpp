/*
 * Runs a one-move plan through the engine rig, then checks that a lookup over the same journals
 * finds that run by its folder.
 */
#include "backend/app/execution/journal_history_lookup.h"

#include <gtest/gtest.h>

#include "tests/backend/execution/execution_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(JournalHistoryLookup, NamesTheFoldersLatestExecution) {
  testing::TempDir tmp;
  RealFileSystem real;
  testing::EngineRig rig(tmp.path(), real);
  const fs::path folder = tmp / "inbox";
  testing::put_file(folder / "a.txt", "a");
  ExecutionPlan plan;
  plan.base_dir = folder;
  plan.mkdir_actions = {testing::mkdir_action(folder / "docs")};
  plan.move_actions = {testing::move_action(folder / "a.txt", folder / "docs/a.txt", "F001")};
  const ExecutionReport report = rig.engine.execute_plan(plan);

  JournalHistoryLookup lookup(rig.journals);
  EXPECT_EQ(lookup.latest_execution_id(folder.string()), report.execution_id);
  // "inbox/" and "inbox" are the same folder, so both must give the same id; a folder without a
  // run gives nullopt, not an empty string.
  EXPECT_EQ(lookup.latest_execution_id(folder.string() + "/"), report.execution_id);
  EXPECT_EQ(lookup.latest_execution_id((tmp / "elsewhere").string()), std::nullopt);
}

}  // namespace
}  // namespace quorvane
