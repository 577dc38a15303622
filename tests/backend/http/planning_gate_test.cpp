// Planning requests that arrive while the automatic plan after a scan or a
// chat turn waits for the model: they wait their turn, and what each saved
// stays.
#include <gtest/gtest.h>

#include <future>

#include "tests/backend/http/scan_fixture.h"

namespace quorvane::testing {
namespace {

std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

std::map<std::string, std::string> stored_moves(const ScanProject& p, const std::string& id) {
  std::map<std::string, std::string> out;
  const Json stored = p.stored(id);  // kept: the loop reads inside it
  for (const Json& m : stored["pending_plan"]["moves"])
    out[m["source"].get<std::string>()] = m["target"].get<std::string>();
  return out;
}

// A hand edit sent while the automatic plan runs used to be written over by
// the plan's save of the copy it had loaded before.
TEST(PlanningGate, AnEditDuringTheAutomaticPlanIsKept) {
  ScanProject p;
  p.models.use(Json::array(
      {planner(Json::array({{{"content", "已整理。"}, {"diff", "all"}, {"target_dir", "Docs"}, {"delay_ms", 800}}})),
       analyst()}));
  const fs::path w = p.folder("w", 2);
  const std::string id = p.session(w);
  ASSERT_EQ(p.post(api(id, "scan")).status, 200);
  ASSERT_TRUE(p.models.wait_for_request("planner", 0)) << "the automatic plan did not start";

  const Reply edit =
      p.post(api(id, "update-item"), Json{{"item_id", ScanProject::file_name(1)}, {"target_dir", "Pdf"}});
  ASSERT_EQ(edit.status, 200) << edit.text;
  const Json s = p.wait_settled(id);
  EXPECT_EQ(s["stage"], "ready_for_precheck") << s["last_error"];
  EXPECT_EQ(stored_moves(p, id),
            (std::map<std::string, std::string>{{ScanProject::file_name(0), "Docs/" + ScanProject::file_name(0)},
                                                {ScanProject::file_name(1), "Pdf/" + ScanProject::file_name(1)}}));
}

// A precheck sent during a chat turn used to check the plan the turn was
// replacing and move the session on, so the turn then refused to save.
TEST(PlanningGate, APrecheckDuringAChatTurnChecksTheTurnsPlan) {
  ScanProject p;
  p.models.use(Json::array({planner(), analyst()}));
  const fs::path w = p.folder("w", 2);
  const std::string id = p.session(w);
  ASSERT_EQ(p.post(api(id, "scan")).status, 200);
  ASSERT_EQ(p.wait_settled(id)["stage"], "ready_for_precheck");

  const Json later = {{"directory_renames", Json::array()},
                      {"move_updates", {{{"item_id", ScanProject::file_name(1)}, {"target_dir", "Later"}}}},
                      {"unresolved_adds", Json::array()},
                      {"unresolved_removals", Json::array()}};
  p.models.use(Json::array({planner(Json::array({{{"content", "改好了。"}, {"diff", later}, {"delay_ms", 800}}}))}));
  auto chat = std::async(std::launch::async, [&] {
    return p.post(api(id, "messages"), Json{{"content", "第二个放到 Later"}});
  });
  ASSERT_TRUE(p.models.wait_for_request("planner", 0)) << "the chat turn did not reach the model";

  const Reply checked = p.post(api(id, "precheck"));
  const Reply turn = chat.get();
  ASSERT_EQ(turn.status, 200) << turn.text;
  ASSERT_EQ(checked.status, 200) << checked.text;
  EXPECT_EQ(checked.body["session_snapshot"]["stage"], "ready_to_execute");
  std::map<std::string, std::string> previewed;
  for (const Json& m : checked.body["session_snapshot"]["precheck_summary"]["move_preview"])
    previewed[m["source"].get<std::string>()] = m["target"].get<std::string>();
  EXPECT_EQ(previewed[ScanProject::file_name(1)], "Later/" + ScanProject::file_name(1));
  EXPECT_EQ(p.stored(id)["stage"], "ready_to_execute");
}

}  // namespace
}  // namespace quorvane::testing
