// The organiser's tools, its messages and the clean-up of reply texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/organize/conversation/organizer_cycle.h"
#include "backend/organize/conversation/organizer_tools.h"
#include "tests/backend/organize/organizer_fixture.h"

namespace quorvane::organize {
namespace {

TEST(DisplayText, InternalIdsAndFieldNamesNeverReachTheUser) {
  // An internal id is a capital F or D with at least three digits, standing as a whole word: F12
  // and f001 stay, F0001 goes. Field names match in any letter case, so Item_ID is replaced, but
  // target_slot_ids is a longer word and stays. In the first case both ids go, the blanks
  // collapse, the empty full-width brackets vanish and the end is trimmed, leaving "已把 放入".
  const std::pair<std::string, std::string> cases[] = {
      {"已把 F001 放入 D002（ ）", "已把 放入"},
      {"文件F001已移动", "文件F001已移动"},  // not a whole word next to a CJK ideograph
      {"D123a 与 f001 不变", "D123a 与 f001 不变"},
      {"F12 太短，F0001 够长。", "F12 太短， 够长。"},
      {"Item_ID 与 target_slot_ids", "内部字段 与 target_slot_ids"},
      {"target_slot、target_slot_id、source_ref_id", "内部字段、内部字段、内部字段"},
      // Blanks collapse before empty parentheses go, so a pair between blanks leaves two.
      {"放入 (D001) 和\t\t(  )", "放入  和"},
      {"\u3000保留换行\n\n第二段\u3000", "保留换行\n\n第二段"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_assistant_display_content(in), want) << in;
}

TEST(OrganizerTools, IncrementalModeNamesTheAllowedAndForbiddenDirectories) {
  // An empty context gives the plain tool set, which the comparison below uses as its baseline.
  const Json base = build_organizer_tools(Json::object());
  // Fatal, because both entries are indexed next. The order counts too: the diff tool comes first.
  ASSERT_EQ(base.size(), 2u);
  EXPECT_EQ(base[0]["function"]["name"], PLAN_DIFF_TOOL_NAME);
  EXPECT_EQ(base[1]["function"]["name"], INSPECT_ENTRY_TOOL_NAME);
  EXPECT_EQ(base[0]["function"]["parameters"]["required"],
            Json::array({"directory_renames", "move_updates", "unresolved_adds", "unresolved_removals"}));
  EXPECT_EQ(base[1]["function"]["parameters"]["required"], Json::array({"item_ids"}));
  // A mode other than incremental must change nothing, padded or not.
  EXPECT_EQ(build_organizer_tools(Json{{"organize_mode", " Initial "}}), base);

  // Docs is both a selected target and an existing root directory, so of the root options only
  // Music is left to forbid; the blank entries should leave no trace in the text.
  const Json ctx = Json::parse(R"({"organize_mode": " INCREMENTAL ", "target_directories": ["Docs", " "],
    "target_slots": [{"slot_id": "D001", "relpath": "Docs"}, {"slot_id": "Review", "kind": "review"}],
    "root_directory_options": ["Docs", "Music", ""]})");
  const std::string d = build_organizer_tools(ctx)[0]["function"]["description"].get<std::string>();
  EXPECT_NE(d.find("“归入已有目录”"), std::string::npos);
  EXPECT_NE(d.find("；已选目标目录：Docs"), std::string::npos);
  EXPECT_NE(d.find("；可复用目标槽位：D001=Docs"), std::string::npos);
  EXPECT_NE(d.find("；禁止使用的既有顶级目录：Music"), std::string::npos);
  // The review slot is not listed among the reusable slots.
  EXPECT_EQ(d.find("Review="), std::string::npos);
  // The repair tool is built on its own and is not part of the two tools above; it takes a
  // complete plan instead of changes.
  const Json repair = repair_final_plan_tool();
  EXPECT_EQ(repair["function"]["parameters"]["required"], Json::array({"directories", "moves", "unresolved_items"}));
}

TEST(ToolArguments, OnlyAnObjectCounts) {
  // Arguments arrive as text inside the call, so each string here is parsed a second time.
  auto call = [](Json args) { return Json{{"id", "c"}, {"function", {{"name", "x"}, {"arguments", args}}}}; };
  EXPECT_EQ(parse_tool_call_arguments(call("")), Json::object());
  // Valid JSON that is no object is treated like broken JSON: the result is an empty object, so
  // callers can look up keys without checking the type first.
  EXPECT_EQ(parse_tool_call_arguments(call("[1, 2]")), Json::object());
  EXPECT_EQ(parse_tool_call_arguments(call("not json")), Json::object());
  EXPECT_EQ(parse_tool_call_arguments(call(nullptr)), Json::object());
  EXPECT_EQ(parse_tool_call_arguments(call("{\"a\": 1}")), Json({{"a", 1}}));
}

TEST(ToolResults, OnePerCallWithTheToolsOwnPayload) {
  // Three calls and one entry that is no object; the latter has no id to answer, so three results
  // are expected.
  const Json message =
      build_assistant_message("t",
                              Json::array({{{"id", "1"}, {"function", {{"name", PLAN_DIFF_TOOL_NAME}}}},
                                           {{"id", "2"}, {"function", {{"name", REPAIR_FINAL_PLAN_TOOL_NAME}}}},
                                           {{"id", "3"}, {"function", {{"name", "other"}}}},
                                           "junk"}),
                              "");
  const std::vector<std::string> errors = {"坏"};
  const Json validation = {{"is_valid", true}};
  // Each tool reads its own input: the diff tool gets the errors, the repair tool the validation,
  // and an unknown tool a bare ok. That is why a single call can report failure for the first and
  // success for the second.
  const Json results = build_tool_result_messages(message, &errors, &validation);
  ASSERT_EQ(results.size(), 3u);
  // Comparing the content as text also fixes the key order, ok before errors, and that Chinese
  // characters are not escaped.
  EXPECT_EQ(results[0], Json::parse(R"({"role": "tool", "tool_call_id": "1", "name": "submit_plan_diff",
                                        "content": "{\"ok\":false,\"errors\":[\"坏\"]}"})"));
  EXPECT_EQ(Json::parse(results[1]["content"].get<std::string>()),
            Json::parse(R"({"ok": true, "validation": {"is_valid": true}})"));
  EXPECT_EQ(results[2]["content"], "{\"ok\":true}");
  // Null pointers mean different things for the two tools: no error list counts as success with an
  // empty list, while no validation counts as failure, since nothing has shown the plan to be
  // valid.
  const Json none = build_tool_result_messages(message, nullptr, nullptr);
  EXPECT_EQ(Json::parse(none[0]["content"].get<std::string>()), Json::parse(R"({"ok": true, "errors": []})"));
  EXPECT_EQ(Json::parse(none[1]["content"].get<std::string>()), Json::parse(R"({"ok": false, "validation": null})"));
  // With no calls the key is left out, not sent as an empty array.
  EXPECT_FALSE(build_assistant_message("", Json::array(), "").contains("tool_calls"));
}

TEST(PlanSubmissionsOfAReply, DiffWinsOverFinalPlanAndInspectionsWinOverBoth) {
  const Json items = Json::parse(R"([{"planner_id": "F001", "source_relpath": "a.txt"}])");
  auto reply = [](Json calls) { return Json{{"content", "说明"}, {"tool_calls", calls}}; };
  // The arguments are dumped to a string, the form in which the parser above expects them. The
  // tool name serves as the call id.
  auto call = [](const char* name, Json args) {
    return Json{{"id", name}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  };
  const Json diff =
      call(PLAN_DIFF_TOOL_NAME, {{"move_updates", Json::array({{{"item_id", "F001"}, {"target_dir", "A"}}})}});
  const Json final_plan = call(REPAIR_FINAL_PLAN_TOOL_NAME, {{"moves", Json::array()}});
  // With both submissions in one reply the diff is kept, the final plan is dropped, and a notice
  // is appended to the content so that the clash does not pass unmentioned.
  PlanSubmissions both = extract_plan_submissions(reply(Json::array({diff, final_plan})), items, Json::object());
  ASSERT_TRUE(both.plan_diff);
  EXPECT_FALSE(both.final_plan);
  EXPECT_NE(both.content.find("\n[系统提示: 你在同一轮回复中既提交了 plan_diff"), std::string::npos);
  // The submission is already translated: F001 becomes a.txt, and folder A plus that name gives
  // A/a.txt.
  EXPECT_EQ(both.plan_diff->move_updates[0].target, "A/a.txt");

  // A real inspection puts off the diff of the same reply. Its ids are trimmed and blank ones
  // dropped, so " F001 " and "" leave one.
  PlanSubmissions inspected = extract_plan_submissions(
      reply(Json::array({diff, call(INSPECT_ENTRY_TOOL_NAME, {{"item_ids", {" F001 ", ""}}})})), items, Json::object());
  EXPECT_TRUE(inspected.is_inspection());
  EXPECT_FALSE(inspected.plan_diff);
  EXPECT_EQ(inspected.inspections[0].item_ids, std::vector<std::string>{"F001"});

  // An inspection with no ids has nothing to look up, so it must not push out a diff sent with it.
  PlanSubmissions empty_inspection = extract_plan_submissions(
      reply(Json::array({diff, call(INSPECT_ENTRY_TOOL_NAME, {{"item_ids", Json::array()}})})), items, Json::object());
  EXPECT_FALSE(empty_inspection.is_inspection());
  EXPECT_TRUE(empty_inspection.plan_diff);
  // Sent alone and without ids, the call still counts as an inspection, so the reply is not taken
  // for one without any tool call.
  EXPECT_TRUE(extract_plan_submissions(reply(Json::array({call(INSPECT_ENTRY_TOOL_NAME, Json::object())})), items,
                                       Json::object())
                  .is_inspection());
}

TEST(RepairMessages, TwoMessagesFromTheFactsAlone) {
  const Json items = Json::parse(R"([{"planner_id": "F001", "source_relpath": "a.txt", "entry_type": "file"}])");
  // The validation names the missing item by its path, while the message asserted below names
  // F001, the id under which the model knows it.
  const Json validation = {{"is_valid", false}, {"missing", Json::array({"a.txt"})}};
  const Json m = build_repair_messages("a.txt | file", {"按年份"}, validation, "策略正文", items, Json::object());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["role"], "system");
  const std::string user = m[1]["content"].get<std::string>();
  EXPECT_TRUE(user.starts_with("进入修复模式。\n"));
  // The scan argument also describes a.txt, but the line expected here is the one rendered from
  // the planner item, id first.
  for (const char* part : {"F001 | file | a.txt | 待判断 |", "固定整理策略：\n策略正文", "- 按年份",
                           "最近一次失败原因：", "缺少 MOVE：['F001']"})
    EXPECT_NE(user.find(part), std::string::npos) << part;
  // The failure part carries no second item list.
  EXPECT_EQ(user.find("- F001 |"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::organize
