// Executions that outlive their request: a second execute while one runs,
// the service killed in the middle of a long run, then started again, and
// what other stops and rollbacks with nothing to undo leave the session.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/backend/http/planning_fixture.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

// `count` files planned into Docs and prechecked: the session is ready to execute.
std::string ready_session(PlanningProject& p, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    const std::string name = "file" + std::to_string(i) + ".txt";
    p.file(name, "body " + std::to_string(i));
    lines += (i ? "\n" : "") + name + " | file | 资料 | 文本";
  }
  p.models.add_rule(
      planner_rule(Json::array({{{"content", "全部放入 Docs。"}, {"diff", "all"}, {"target_dir", "Docs"}}})));
  p.start();
  const std::string id = p.scanned_session(lines);
  const Reply chat = p.post(api(id, "messages"), Json{{"content", "整理"}});
  EXPECT_EQ(chat.status, 200) << chat.text;
  const Reply checked = p.post(api(id, "precheck"));
  EXPECT_EQ(checked.body["session_snapshot"]["stage"], "ready_to_execute") << checked.text;
  return id;
}

std::size_t moved_count(const PlanningProject& p) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(p.work / "Docs", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST(ExecutionCrash, ASecondExecuteWhileOneRunsIsRefused) {
  PlanningProject p;
  const std::string id = ready_session(p, 400);
  auto first = std::async(std::launch::async, [&] { return p.post(api(id, "execute"), Json{{"confirm", true}}); });
  // Wait until the run has started moving.
  eventually([&] { return moved_count(p) > 0; }, kHangGuard, 5ms);
  const Reply second = p.post(api(id, "execute"), Json{{"confirm", true}});
  const Reply done = first.get();
  ASSERT_EQ(done.status, 200) << done.text;
  if (second.body.value("error_code", "") == "SESSION_STAGE_CONFLICT")
    GTEST_SKIP() << "the run ended before the second request came";
  EXPECT_EQ(second.status, 409) << second.text;
  EXPECT_EQ(second.body["error_code"], "SESSION_LOCKED");
  EXPECT_TRUE(second.body.contains("session_snapshot"));
  // Once the first is done, the stage answers.
  EXPECT_EQ(p.post(api(id, "execute"), Json{{"confirm", true}}).body["error_code"], "SESSION_STAGE_CONFLICT");
}

TEST(ExecutionCrash, KilledMidRunThenRolledBackToTheOriginalTree) {
  PlanningProject p;
  constexpr int kFiles = 1000;
  const std::string id = ready_session(p, kFiles);
  const auto original = tree_of(p.work);
  auto run = std::async(std::launch::async, [&] { return p.post(api(id, "execute"), Json{{"confirm", true}}); });
  eventually([&] { return moved_count(p) >= 50; }, kHangGuard, 2ms);
  p.service->process().signal(SIGKILL);
  run.get();  // the request dies with the service
  const std::size_t moved_at_kill = moved_count(p);

  const fs::path journals = p.project / "output" / "history" / "executions";
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(journals))
    if (e.path().extension() == ".json") ids.push_back(e.path().stem().string());
  ASSERT_EQ(ids.size(), 1u);

  p.restart();
  const Reply after = p.get("/api/sessions/" + id);
  ASSERT_EQ(after.status, 200) << after.text;
  const Json snapshot = after.body["session_snapshot"];
  if (moved_at_kill < static_cast<std::size_t>(kFiles)) {
    EXPECT_EQ(snapshot["stage"], "interrupted");
  } else {
    EXPECT_TRUE(snapshot["stage"] == "interrupted" || snapshot["stage"] == "completed") << snapshot["stage"];
  }
  EXPECT_EQ(snapshot["last_journal_id"], ids[0]);

  const Reply rolled = p.post(api(id, "rollback"), Json{{"confirm", true}});
  ASSERT_EQ(rolled.status, 200) << rolled.text;
  EXPECT_EQ(rolled.body["session_snapshot"]["stage"], "stale");
  // Paths, contents and the folders the run made: all as before.
  EXPECT_EQ(tree_of(p.work), original);
}

// What a stop, or a rollback with nothing left to undo, leaves: the stage
// the session is in afterwards, the tree untouched by the refusal, and the
// folder free for a new session (or, ready to execute, for this one's run).
TEST(ExecutionCrash, StopPointsAndRollbacksWithNothingToUndoLeaveTheSessionUsable) {
  struct Case {
    const char* name;
    // Brings the ready session to the point and gives the last reply.
    std::function<Reply(PlanningProject&, const std::string& id)> act;
    int status;
    std::string error_code;
    std::string stage;
    bool moved;  // the tree is the executed one, else the original
  };
  const auto execute = [](PlanningProject& p, const std::string& id) {
    EXPECT_EQ(p.post(api(id, "execute"), Json{{"confirm", true}}).status, 200);
  };
  const std::vector<Case> cases = {
      // Killed between the save of "executing" and the run's first write:
      // the journal the session names was never written.
      {"stage saved, journal not yet written",
       [](PlanningProject& p, const std::string& id) {
         p.service.reset();
         p.edit(id, [](OrganizerSession& s) {
           s.stage = "executing";
           s.last_journal_id = "0123456789abcdef0123456789abcdef";
         });
         p.restart();
         return p.get("/api/sessions/" + id);
       },
       200, "", "ready_to_execute", false},
      {"rollback twice",
       [&](PlanningProject& p, const std::string& id) {
         execute(p, id);
         EXPECT_EQ(p.post(api(id, "rollback"), Json{{"confirm", true}}).status, 200);
         return p.post(api(id, "rollback"), Json{{"confirm", true}});
       },
       409, "NOTHING_TO_ROLL_BACK", "stale", false},
      {"the journal deleted after the run",
       [&](PlanningProject& p, const std::string& id) {
         execute(p, id);
         fs::remove(p.project / "output/history/executions" / (*p.stored(id).last_journal_id + ".json"));
         return p.post(api(id, "rollback"), Json{{"confirm", true}});
       },
       409, "NOTHING_TO_ROLL_BACK", "completed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanningProject p;
    const std::string id = ready_session(p, 3);
    const auto original = tree_of(p.work);
    const Reply reply = c.act(p, id);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    if (!c.error_code.empty()) {
      EXPECT_EQ(reply.body["error_code"], c.error_code) << reply.text;
    }
    EXPECT_EQ(p.stored(id).stage, c.stage);
    EXPECT_EQ(tree_of(p.work) == original, !c.moved);
    if (c.stage == "ready_to_execute") {
      EXPECT_NE(p.stored(id).last_error.value_or("").find("执行在移动任何文件之前中断"), std::string::npos);
      const Reply run = p.post(api(id, "execute"), Json{{"confirm", true}});
      ASSERT_EQ(run.status, 200) << run.text;
      EXPECT_EQ(run.body["session_snapshot"]["execution_report"]["status"], "success");
      EXPECT_EQ(tree_of(p.work).count("Docs/file0.txt"), 1u);
    } else {
      const Reply created = p.post("/api/sessions", Json{{"target_dir", p.work.string()}});
      EXPECT_EQ(created.status, 200) << created.text;
      EXPECT_EQ(created.body["mode"], "created") << created.text;
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
