// Executions that outlive their request: a second execute while one runs,
// and the service killed in the middle of a long run, then started again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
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

}  // namespace
}  // namespace quorvane::testing
