// Planning requests that meet while a model turn runs: an abandonment, a
// hand edit, a failing turn; and conflict names that try to leave their
// folder.
#include <gtest/gtest.h>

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

TEST_F(SlowTurn, AFailedTurnKeepsTheMessageAndChangesNothingElse) {
  start(ScriptedRule::status(500, "model down").delayed(300));
  const OrganizerSession before = p.stored(id);
  const Reply reply = p.post(api(id, "messages"), Json{{"content", "请整理"}});
  EXPECT_EQ(reply.status, 500) << reply.text;
  const OrganizerSession after = p.stored(id);
  EXPECT_EQ(after.stage, before.stage);
  EXPECT_EQ(after.pending_plan ? after.pending_plan->to_dict() : Json(),
            before.pending_plan ? before.pending_plan->to_dict() : Json());
  ASSERT_TRUE(after.messages.is_array());
  EXPECT_EQ(after.messages.back()["content"], "请整理");
  EXPECT_EQ((after.planner_progress)["status"], "failed");
  EXPECT_TRUE(after.last_error.has_value());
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
