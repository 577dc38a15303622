// The journal of an execution still running is the only record of what it
// moves: the history refuses to delete it until the run has ended. The run
// is held inside its folder step by the file system, so the refusal is
// tested while the run is certainly there.
#include <gtest/gtest.h>

#include <future>

#include "backend/app/execution/history_app_service.h"
#include "tests/backend/execution/execution_fixture.h"
#include "tests/support/failing_file_system.h"

namespace quorvane::testing {
namespace {

// No stored sessions: the entry is a journal only.
class NoSessions final : public app::HistoryHost {
 public:
  std::optional<OrganizerSession> find_session(const std::string&, bool) override { return std::nullopt; }
  std::vector<OrganizerSession> stored_sessions() override { return {}; }
  bool delete_stored_session(const std::string&) override { return false; }
  bool is_locked_stage_active(const std::string&, const std::string&) const override { return false; }
  std::optional<std::string> latest_execution_id(const std::string&) override { return std::nullopt; }
};

class RunningJournal : public ExecutionTest {};

TEST_F(RunningJournal, CannotBeDeletedUntilTheRunEnds) {
  FailingFileSystem files;
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool held = false;
  files.fail_on = [&](const std::string& op, const fs::path& p) {
    if (op == "make_directory" && p == base / "docs" && !held) {
      held = true;
      reached.set_value();
      released.wait();
    }
    return false;
  };
  EngineRig rig(tmp.path(), files);
  put_file(base / "a.txt", "alpha");
  const std::string id = "run-held-in-its-folder-step";
  ExecutionEngine engine(files, rig.clock, rig.journals, rig.safety, [&id] { return id; });
  auto run = std::async(std::launch::async, [&] {
    return engine.execute_plan(
        plan({mkdir_action(base / "docs")}, {move_action(base / "a.txt", base / "docs/a.txt", "F001")}));
  });
  reached.get_future().wait();

  NoSessions sessions;
  app::HistoryAppService history(sessions, rig.journals);
  try {
    history.delete_history_entry(id);
    ADD_FAILURE() << "the running journal was deleted";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "SESSION_LOCKED");
    EXPECT_EQ(e.kind(), ErrorKind::Conflict);
  }
  EXPECT_TRUE(rig.journals.load_execution_journal(id).has_value());

  release.set_value();
  EXPECT_EQ(run.get().status, "completed");
  const Json deleted = history.delete_history_entry(id);
  EXPECT_EQ(deleted, (Json{{"status", "deleted"}, {"entry_id", id}, {"entry_type", "execution"}}));
  EXPECT_FALSE(rig.journals.load_execution_journal(id).has_value());
}

}  // namespace
}  // namespace quorvane::testing
