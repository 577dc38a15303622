// Planning requests that meet while a model turn runs: an abandonment, a
// hand edit, failing turns, the service stopped or killed meanwhile; and
// conflict names that try to leave their folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/backend/http/planning_fixture.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

const char* kLines = "a.txt | file | 笔记 | 文本\nb.pdf | file | 文档 | 报告";

std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

// Every chat request is answered after `delay_ms` with the turn.
ScriptedRule slow_planner(Json turn, int delay_ms) {
  return ScriptedRule::chat("slow").respond([turn, delay_ms](const RecordedRequest& request) {
    ScriptedReply reply = planner_reply(turn, request);
    reply.delay_ms = delay_ms;
    return reply;
  });
}

class SlowTurn : public ::testing::Test {
 protected:
  void start(ScriptedRule rule) {
    p.file("a.txt", "a");
    p.file("b.pdf", "b");
    p.models.add_rule(std::move(rule));
    p.start();
    id = p.scanned_session(kLines);
  }
  // Posts a chat message on another thread and waits until the model has it.
  std::future<Reply> chat_in_background() {
    const std::size_t before = p.models.requests().size();
    auto turn = std::async(std::launch::async, [this] {
      return p.post(api(id, "messages"), Json{{"content", "整理"}});
    });
    eventually([&] { return p.models.requests().size() != before; }, kHangGuard, 5ms);
    return turn;
  }

  PlanningProject p;
  std::string id;
};

TEST_F(SlowTurn, ATurnEndingAfterAnAbandonDoesNotBringTheSessionBack) {
  // The model's answer waits until the abandon is through.
  start(slow_planner({{"content", "已整理。"}, {"diff", "all"}, {"target_dir", "Docs"}, {"hold", "turn"}}, 0));
  auto turn = chat_in_background();
  const Reply abandoned = p.post(api(id, "abandon"));
  p.models.release("turn");
  ASSERT_EQ(abandoned.status, 200) << abandoned.text;
  const Reply reply = turn.get();
  EXPECT_EQ(reply.status, 409) << reply.text;
  EXPECT_EQ(reply.body["error_code"], "SESSION_STAGE_CONFLICT");
  EXPECT_EQ(p.stored(id).stage, "abandoned");
  EXPECT_FALSE(p.stored(id).pending_plan && !p.stored(id).pending_plan->moves.empty());
}

TEST_F(SlowTurn, AnEditDuringATurnWaitsAndBothStay) {
  start(slow_planner({{"content", "已整理。"}, {"diff", "all"}, {"target_dir", "Docs"}}, 1000));
  auto turn = chat_in_background();
  // The edit waits for the turn, then applies on top of its plan.
  const Reply edit = p.post(api(id, "update-item"), Json{{"item_id", "F002"}, {"target_dir", "Pdf"}});
  const Reply chat = turn.get();
  ASSERT_EQ(chat.status, 200) << chat.text;
  ASSERT_EQ(edit.status, 200) << edit.text;
  EXPECT_EQ(plan_moves(p.stored(id)),
            (std::map<std::string, std::string>{{"a.txt", "Docs/a.txt"}, {"b.pdf", "Pdf/b.pdf"}}));
}

// A turn whose model fails (an error status, an error sent inside the
// stream, no model at the address) answers 502 with the failure in the
// model's words and the session as it stands; the user's message stays and
// nothing else changes.
TEST(FailedTurn, AnswersTheModelsFailureAndKeepsTheMessage) {
  ScriptedRule in_stream = ScriptedRule::chat("quota").when_stream(true);
  in_stream.reply.events = {R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})",
                            R"({"error":{"message":"You exceeded your current quota.","code":"insufficient_quota"}})"};
  struct Case {
    const char* name;
    std::optional<ScriptedRule> rule;  // none: the model server is gone
    const char* words;                 // in the reply's message and the progress
  };
  for (const Case& c : {Case{"error status", ScriptedRule::status(500, "model down"), "model down"},
                        Case{"error event", in_stream, "You exceeded your current quota."},
                        Case{"unreachable", std::nullopt, "could not connect"}}) {
    SCOPED_TRACE(c.name);
    PlanningProject p;
    p.file("a.txt", "a");
    p.file("b.pdf", "b");
    if (c.rule) p.models.add_rule(*c.rule);
    p.start();
    const std::string id = p.scanned_session(kLines);
    if (!c.rule) p.models.stop();
    const OrganizerSession before = p.stored(id);
    const Reply reply = p.post(api(id, "messages"), Json{{"content", "请整理"}});
    EXPECT_EQ(reply.status, 502) << reply.text;
    EXPECT_EQ(reply.body["error_code"], "PLANNING_MODEL_FAILED") << reply.text;
    EXPECT_EQ(reply.body["detail"], "PLANNING_MODEL_FAILED");
    EXPECT_NE(reply.body.value("message", "").find(c.words), std::string::npos) << reply.text;
    EXPECT_EQ(reply.body["session_snapshot"]["planner_progress"]["status"], "failed") << reply.text;
    const OrganizerSession after = p.stored(id);
    EXPECT_EQ(after.stage, before.stage);
    EXPECT_EQ(after.pending_plan ? after.pending_plan->to_dict() : Json(),
              before.pending_plan ? before.pending_plan->to_dict() : Json());
    ASSERT_TRUE(after.messages.is_array());
    EXPECT_EQ(after.messages.back()["content"], "请整理");
    EXPECT_EQ((after.planner_progress)["status"], "failed");
    EXPECT_NE((after.planner_progress).value("detail", "").find(c.words), std::string::npos);
    ASSERT_TRUE(after.last_error.has_value());
    EXPECT_NE(after.last_error->find(c.words), std::string::npos) << *after.last_error;
  }
}

// A stop while the turn waits on the model ends the model's request: the
// service exits without the model answering, the turn recorded as
// interrupted.
TEST_F(SlowTurn, AStopDuringATurnEndsItsModelRequestAndRecordsItInterrupted) {
  start(slow_planner({{"content", "已整理。"}, {"diff", "all"}, {"hold", "never"}}, 0));
  auto turn = chat_in_background();
  p.service->process().signal(SIGTERM);
  EXPECT_EQ(p.service->process().wait_exit(), 0) << "the service stopped with the model still silent";
  turn.wait();
  const OrganizerSession after = p.stored(id);
  EXPECT_EQ(after.stage, "interrupted");
  EXPECT_EQ(after.last_error, "planning_interrupted");
  EXPECT_EQ((after.integrity_flags)["interrupted_during"], "planning");
  EXPECT_EQ((after.planner_progress)["status"], "failed");
  EXPECT_EQ((after.planner_progress)["detail"], "planning_interrupted");
  EXPECT_EQ(after.messages.back()["content"], "整理");
  EXPECT_FALSE(after.pending_plan && !after.pending_plan->moves.empty());
  p.models.release("never");
}

// A service killed while the turn waits on the model leaves the record
// running; the next service knows no such run and interrupts it at once.
TEST_F(SlowTurn, APlannerLeftRunningByAKilledServiceIsNotRunningAfterTheRestart) {
  start(slow_planner({{"content", "已整理。"}, {"diff", "all"}, {"hold", "never"}}, 0));
  auto turn = chat_in_background();
  p.service->process().signal(SIGKILL);
  ASSERT_TRUE(p.service->process().wait_exit().has_value());
  turn.wait();
  ASSERT_EQ((p.stored(id).planner_progress)["status"], "running") << "the kill left the run's record";
  p.restart();
  const Reply got = p.get("/api/sessions/" + id);
  ASSERT_EQ(got.status, 200) << got.text;
  const Json& snapshot = got.body["session_snapshot"];
  EXPECT_EQ(snapshot["planner_progress"]["status"], "failed");
  EXPECT_EQ(snapshot["planner_progress"]["detail"], "planning_interrupted");
  EXPECT_EQ(snapshot["stage"], "interrupted");
  EXPECT_EQ(snapshot["integrity_flags"]["interrupted_during"], "planning");
  p.models.release("never");
}

TEST(ConflictNames, ASuggestionOnlyRenamesInsideTheItemsFolder) {
  PlanningProject p;
  p.file("a.txt", "a");
  p.file("b.pdf", "b");
  p.models.add_rule(planner_rule(Json::array({{{"content", "已整理。"}, {"diff", "all"}, {"target_dir", "Docs"}}})));
  p.start();
  const std::string id = p.scanned_session(kLines);
  ASSERT_EQ(p.post(api(id, "messages"), Json{{"content", "整理"}}).status, 200);
  auto suggest = [&](const std::string& target) {
    p.edit(id, [&](OrganizerSession& s) {
      s.precheck_summary =
          Json{{"target_conflict_suggestions",
                {{{"type", "target_exists"},
                  {"target", "Docs/a.txt"},
                  {"items", {{{"item_id", "F001"}, {"source", "a.txt"}, {"suggested_target", target}}}}}}}};
    });
    return p.post(api(id, "apply-target-conflict-suggestions"));
  };
  // A name that climbs out is refused; a path elsewhere keeps the folder.
  const Reply climbing = suggest("Docs/..");
  EXPECT_EQ(climbing.status, 400) << climbing.text;
  EXPECT_EQ(climbing.body["error_code"], "TARGET_DIR_OUTSIDE_ROOT");
  EXPECT_EQ(plan_moves(p.stored(id))["a.txt"], "Docs/a.txt");
  const Reply elsewhere = suggest("../../outside/a.txt");
  EXPECT_EQ(elsewhere.status, 409) << elsewhere.text;
  EXPECT_EQ(elsewhere.body["error_code"], "TARGET_CONFLICT_SUGGESTIONS_NOT_FOUND");
  const Reply renamed = suggest("../../outside/a (2).txt");
  ASSERT_EQ(renamed.status, 200) << renamed.text;
  EXPECT_EQ(plan_moves(p.stored(id))["a.txt"], "Docs/a (2).txt");
}

}  // namespace
}  // namespace quorvane::testing
