// One planning turn against the planner mode of the scripted model server:
// the nudge, inspections and their limit, diff corrections, final plans
// with retries and the repair call, and what the user is shown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/ai/openai_client.h"
#include "backend/organize/conversation/organizer_cycle.h"
#include "backend/organize/conversation/organizer_tools.h"
#include "backend/organize/prompt/organizer_prompt.h"
#include "tests/backend/organize/organizer_fixture.h"
#include "tests/support/scripted_planner.h"

namespace quorvane::organize {
namespace {

using testing::planner_rule;
using testing_support::EventLog;
using testing_support::RoundRig;
using testing_support::TableReader;
using V = std::vector<std::string>;

// The model speaks in planner ids, while plans and results speak in source paths, so many checks
// below depend on this mapping. F002 has no summary and F003 no purpose, which covers rows with
// empty columns.
const Json kItems = Json::parse(R"([
  {"planner_id": "F001", "source_relpath": "a.txt", "display_name": "a.txt", "entry_type": "file",
   "suggested_purpose": "笔记", "summary": "会议记录"},
  {"planner_id": "F002", "source_relpath": "b.pdf", "display_name": "b.pdf", "entry_type": "file",
   "suggested_purpose": "报告", "summary": ""},
  {"planner_id": "F003", "source_relpath": "c.doc", "display_name": "c.doc", "entry_type": "file",
   "suggested_purpose": "", "summary": "合同"}])");

// D001 stands for the directory Docs, so a target given as that slot ends up as `Docs/...` in the
// plan. F003 has no inspection entry although it is a valid item to move.
const Json kContext = Json::parse(R"({
  "organize_mode": "initial",
  "target_slots": [{"slot_id": "D001", "relpath": "Docs", "display_name": "Docs", "depth": 0},
                   {"slot_id": "Review", "relpath": "Review", "kind": "review"}],
  "inspection_context": {
    "F001": {"item_id": "F001", "display_name": "a.txt", "entry_type": "file",
             "absolute_path": "/data/a.txt", "allowed_base_dir": "/data"},
    "F002": {"item_id": "F002", "display_name": "b.pdf", "entry_type": "file",
             "absolute_path": "/data/b.pdf", "allowed_base_dir": "/data"}}})");

// One system and one user message make this a first turn; a further user message makes it a later
// one. The definition has to stay below `kItems`, because objects at namespace scope are
// initialised in the order they are defined in the file.
const Json kFirstTurn =
    Json::array({{{"role", "system"}, {"content", "系统提示\n" + render_planner_scan_lines(kItems)}},
                 {{"role", "user"}, {"content", "请整理"}}});

// Members are initialised in the order declared, and each of the later ones is built from those
// above: the round from the rig, the cycle from the round and the reader. Reordering them would
// use objects that do not exist yet.
struct CycleRig {
  RoundRig rig;
  TableReader reader;
  OrganizerModelRound round = rig.round();
  OrganizerCycle cycle{round, reader};
  EventLog log;

  // Attempts, cancel token and pending plan keep their defaults, and a test overrides the one it
  // is about. The handler writes to this rig's own log, so two rigs in one test do not mix their
  // events.
  OrganizerCycleInput input(Json messages = kFirstTurn) {
    OrganizerCycleInput in;
    in.messages = std::move(messages);
    in.scan_lines = "a.txt | file | 笔记 | 会议记录";
    in.planner_items = kItems;
    in.planning_context = kContext;
    in.event_handler = log.handler();
    in.session_id = "s1";
    in.target_dir = "/data";
    return in;
  }
  // Returns a new vector on each call. Indexing straight into the result is fine within one
  // expression, but anything kept longer must be copied, or the vector stored first, since a
  // reference into the temporary would dangle.
  std::vector<quorvane::testing::RecordedRequest> sent() const { return rig.server.requests_to("/chat/completions"); }
};

// Searches from the end because nudges and corrections are added as the newest user message. With
// no user message it gives an empty string, so a text search on it fails the check instead of
// crashing.
std::string last_user_text(const quorvane::testing::RecordedRequest& r) {
  const Json& m = r.json["messages"];
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if ((*it)["role"] == "user") return (*it)["content"].get<std::string>();
  return {};
}

// Flattens the pending plan to "source>target" strings in plan order, so comparing with a list
// checks the order as well. It needs a result that holds a pending plan; a turn can also end with
// a null result.
V targets(const Json& result) {
  V out;
  for (const auto& m : result["pending_plan"]["moves"])
    out.push_back(m["source"].get<std::string>() + ">" + m["target"].get<std::string>());
  return out;
}

TEST(OrganizerCycle, FirstTurnTextOnlyIsNudgedTwiceLaterTurnsAreNot) {
  CycleRig c;
  // The first two texts are each answered with a nudge, and the third is accepted as the reply,
  // which gives three requests.
  c.rig.server.add_rule(
      planner_rule(Json::array({{{"content", "我先看看"}}, {{"content", "还在分析"}}, {{"content", "分析完毕"}}})));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  EXPECT_EQ(out.assistant_reply, "分析完毕");
  ASSERT_EQ(c.sent().size(), 3u);
  // The two nudges differ: the first names the tool to call, the second also has to spell out its
  // `move_updates` field.
  EXPECT_NE(last_user_text(c.sent()[1]).find("submit_plan_diff"), std::string::npos);
  EXPECT_NE(last_user_text(c.sent()[2]).find("move_updates"), std::string::npos);
  // A turn with nothing but text still returns a result object, with an empty plan and an empty
  // summary list. It is not the null result of a rejected change.
  EXPECT_FALSE((out.result)["is_valid"].get<bool>());
  EXPECT_TRUE((out.result)["pending_plan"]["moves"].empty());
  EXPECT_EQ((out.result)["diff_summary"], Json::array());

  CycleRig later;
  later.rig.server.add_rule(planner_rule(Json::array({{{"content", "只是聊聊"}}})));
  // The second user message turns this into a later turn, where a reply without a tool call is a
  // legitimate answer and is taken at once.
  Json messages = kFirstTurn;
  messages.push_back({{"role", "user"}, {"content", "再说说"}});
  out = later.cycle.run(later.input(messages));
  EXPECT_EQ(out.assistant_reply, "只是聊聊");
  EXPECT_EQ(later.sent().size(), 1u);
}

TEST(OrganizerCycle, InspectionResultsGoToTheModelAndOnlySummariesAreStored) {
  CycleRig c;
  // The text ends with the truncation mark, and the tool result is expected to flag the item as
  // truncated.
  c.reader.texts["/data/a.txt"] = "会议纪要全文...[内容过长已截断]";
  c.rig.server.add_rule(planner_rule(Json::array({{{"content", "看一下"}, {"inspect", Json::array({"F001", "F009"})}},
                                                  {{"content", "已归入 D001"}, {"diff", "all"}}})));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  ASSERT_EQ(c.sent().size(), 2u);
  // Two ids were asked for but one file was read: an unknown id is answered with an error and does
  // not reach the reader. The reader receives the allowed base directory along with the path.
  ASSERT_EQ(c.reader.reads.size(), 1u);
  EXPECT_EQ(c.reader.reads[0], (std::pair<std::string, std::string>{"/data/a.txt", "/data"}));
  const Json tool_msg = c.sent()[1].json["messages"].back();
  EXPECT_EQ(tool_msg["role"], "tool");
  // The content of a tool message is JSON held in a string, so it needs a parse of its own. One
  // failed item sets `ok` to false for the whole call, yet the text of the other item is still
  // delivered.
  const Json full = Json::parse(tool_msg["content"].get<std::string>());
  EXPECT_FALSE(full["ok"].get<bool>());  // F009 is unknown
  EXPECT_EQ(full["items"][0]["content"], "会议纪要全文...[内容过长已截断]");
  EXPECT_TRUE(full["items"][0]["truncated"].get<bool>());
  EXPECT_EQ(full["items"][1]["error"], "ITEM_NOT_FOUND");
  EXPECT_EQ(full["items"][1]["entry_type"], "unknown");

  const Json& r = out.result;
  EXPECT_EQ(targets(r), (V{"a.txt>Docs/a.txt", "b.pdf>Docs/b.pdf", "c.doc>Docs/c.doc"}));
  EXPECT_EQ(out.assistant_reply, "已归入");  // the slot id never reaches the user
  EXPECT_EQ(r["display_plan"]["focus"], "summary");
  const Json& stored = r["assistant_context_messages"];
  ASSERT_EQ(stored.size(), 4u);  // inspection call, its summary, the diff reply, its result
  // What is stored for later turns differs from what the model was just sent: the file text is
  // replaced by a short status line, and `content` must be missing altogether.
  const Json summary = Json::parse(stored[1]["content"].get<std::string>());
  EXPECT_EQ(summary["items"][0]["summary"], "已查看详细内容（截断）");
  EXPECT_FALSE(summary["items"][0].contains("content"));
  EXPECT_EQ(summary["items"][1]["summary"], "读取失败");
  EXPECT_EQ(stored[0]["tool_calls"].size(), 1u);
}

TEST(OrganizerCycle, InspectionLimitsByCallAndByRound) {
  struct Case {
    const char* name;
    Json inspect;
    const char* error;
  } cases[] = {
      {"six ids", Json::array({"F001", "F002", "F003", "F001", "F002", "F003"}),
       "INSPECTION_ITEM_LIMIT_EXCEEDED: 单次最多查看 5 个条目。"},
      {"no ids", Json::array(), "INSPECTION_ITEMS_REQUIRED"},
  };
  // A refused call does not end the turn. Its error goes back as the tool result in the second
  // request, where the model can react and submit its plan.
  for (const auto& tc : cases) {
    CycleRig c;
    c.rig.server.add_rule(planner_rule(Json::array({{{"inspect", tc.inspect}}, {{"diff", "all"}}})));
    c.cycle.run(c.input());
    ASSERT_EQ(c.sent().size(), 2u) << tc.name;
    const Json result = Json::parse(c.sent()[1].json["messages"].back()["content"].get<std::string>());
    EXPECT_EQ(result["error"], tc.error) << tc.name;
  }
}

TEST(OrganizerCycle, SpentInspectionsForceThePlanInsteadOfFailingTheTurn) {
  CycleRig c;
  c.reader.texts["/data/a.txt"] = "内容";
  c.rig.server.add_rule(
      planner_rule(Json::array({{{"inspect", 1}}, {{"inspect", 1}}, {{"content", "好了"}, {"diff", "all"}}})));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  auto sent = c.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].json["tool_choice"], "auto");
  EXPECT_EQ(sent[1].json["tool_choice"], "auto");
  // Two rounds of inspection are allowed. Once both are used, the third request no longer leaves
  // the choice to the model but names the plan tool.
  EXPECT_EQ(sent[2].json["tool_choice"], forced_tool_choice(PLAN_DIFF_TOOL_NAME));
  EXPECT_EQ(targets(out.result).size(), 3u);

  // A model that ignores the forced choice: its extra inspections are
  // refused, and the turn ends with its text and the plan unchanged.
  CycleRig stubborn;
  // The script has a single step, which is given again for each further request, so the model asks
  // for an inspection four times.
  stubborn.rig.server.add_rule(planner_rule(Json::array({{{"content", "再看看"}, {"inspect", 1}}})));
  out = stubborn.cycle.run(stubborn.input());
  sent = stubborn.sent();
  // Two inspections are served and two come after the limit. The fourth request ends with the
  // refusal of the third call.
  ASSERT_EQ(sent.size(), 4u);
  const Json refused = Json::parse(sent[3].json["messages"].back()["content"].get<std::string>());
  EXPECT_EQ(refused["error"], "INSPECTION_ROUND_LIMIT_EXCEEDED: 本轮最多查看 2 轮内容。");
  EXPECT_EQ(out.assistant_reply, "再看看");
  EXPECT_TRUE((out.result)["pending_plan"]["moves"].empty());
  EXPECT_EQ((out.result)["assistant_context_messages"].size(), 8u);  // four calls, four results
}

TEST(OrganizerCycle, EveryInspectionCallGetsItsOwnResultAndAnEmptyOneDoesNotHoldAChangeBack) {
  CycleRig c;
  c.reader.texts["/data/a.txt"] = "甲";
  c.reader.texts["/data/b.pdf"] = "乙";
  // The nested arrays make one reply carry two separate inspection calls. The second reply
  // combines a change with an inspection of nothing, which alone would be answered with an error.
  c.rig.server.add_rule(
      planner_rule(Json::array({{{"inspect", Json::array({Json::array({"F001"}), Json::array({"F002"})})}},
                                {{"content", "归档"}, {"diff", "all"}, {"inspect", Json::array()}}})));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  const auto sent = c.sent();
  // Two requests in all: the empty inspection must not cause another round once the change has
  // been accepted.
  ASSERT_EQ(sent.size(), 2u);
  const Json& messages = sent[1].json["messages"];
  // The results stand at the end in the order of the calls, each under its own call id. Merging
  // them into one message would leave a call unanswered.
  const Json first = Json::parse(messages[messages.size() - 2]["content"].get<std::string>());
  const Json second = Json::parse(messages.back()["content"].get<std::string>());
  EXPECT_EQ(first["items"][0]["content"], "甲");
  EXPECT_EQ(second["items"][0]["content"], "乙");
  EXPECT_NE(messages[messages.size() - 2]["tool_call_id"], messages.back()["tool_call_id"]);
  // The second reply's change was applied although it also inspected nothing.
  EXPECT_EQ(targets(out.result).size(), 3u);
}

TEST(OrganizerCycle, RejectedDiffIsCorrectedAndABriefAcknowledgementKeepsTheFirstText) {
  CycleRig c;
  // The first text explains the plan and the second merely confirms the submission. The user
  // should see the explanation although the change that came with it was rejected.
  const std::string first = "我把会议记录放进文档目录，报告和合同也一并归档，方便之后查找。";
  c.rig.server.add_rule(planner_rule(Json::array(
      {{{"content", first}, {"diff", {{"move_updates", Json::array({{{"item_id", "F999"}, {"target_dir", "Docs"}}})}}}},
       {{"content", "好的，已提交"}, {"diff", "all"}}})));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  ASSERT_EQ(c.sent().size(), 2u);
  const std::string correction = last_user_text(c.sent()[1]);
  // The correction names the unknown id as the model wrote it, so that the model can find its own
  // mistake.
  EXPECT_NE(correction.find("- 无法移动不存在的源文件或目录: F999"), std::string::npos);
  EXPECT_EQ(out.assistant_reply, first);
  EXPECT_EQ(targets(out.result), (V{"a.txt>Docs/a.txt", "b.pdf>Docs/b.pdf", "c.doc>Docs/c.doc"}));
  // The three items are all classified and all move, because each goes from the top level into
  // Docs, and none is left open.
  EXPECT_EQ((out.result)["diff_summary"][0], "已分类 3 项，待移动 3 项，待确认 0 项");
}

TEST(OrganizerCycle, ARejectedLastChangeSaysThatNothingChanged) {
  CycleRig c;
  // The target climbs out of the base directory and is refused. The same step answers all three
  // requests, so no attempt succeeds.
  c.rig.server.add_rule(planner_rule(Json::array(
      {{{"content", "已移动"},
        {"diff", {{"move_updates", Json::array({{{"item_id", "F001"}, {"target_dir", "../Outside"}}})}}}}})));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  EXPECT_EQ(c.sent().size(), 3u);
  // The result is null, not an unchanged plan, so callers have to test for it before reading any
  // field. The note is added because the model's own text claims a move that did not happen.
  EXPECT_TRUE(out.result.is_null());
  EXPECT_EQ(out.assistant_reply, std::string("已移动\n\n") + REJECTED_CHANGE_NOTE);
}

TEST(OrganizerCycle, EmptyTextWithAPlanShowsTheSyntheticReply) {
  CycleRig c;
  c.rig.server.add_rule(planner_rule(Json::array({{{"diff", "all"}}})));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  EXPECT_EQ(out.assistant_reply, SYNTHETIC_PLAN_REPLY);
  bool chunk = false;
  // The substitute text must also be sent as a chunk event, otherwise a listener that shows the
  // stream would display nothing. The type is tested first because other events need not have a
  // `content` field.
  for (const auto& [t, d] : c.log.events) chunk = chunk || (t == "ai_chunk" && d["content"] == SYNTHETIC_PLAN_REPLY);
  EXPECT_TRUE(chunk);
}

TEST(OrganizerCycle, ThreeInvalidFinalPlansThenTheRepairCall) {
  CycleRig c;
  c.rig.server.add_rule(planner_rule(Json::array({{{"final", "all"}, {"except", 1}},
                                                  {{"final", "all"}, {"except", 1}},
                                                  {{"final", "all"}, {"except", 1}},
                                                  {{"content", "已修复 F001 与 D001 的去向"}, {"final", "all"}}})));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  // Three failures use up the normal attempts, then exhaustion is announced before the repair
  // starts, and the pass comes from the repair call.
  EXPECT_EQ(c.log.milestones(), (V{"command_validation_fail", "command_validation_fail", "command_validation_fail",
                                   "command_retry_exhausted", "repair_mode_start", "command_validation_pass"}));
  for (const auto& [t, d] : c.log.events)
    if (t == "command_validation_pass") {
      // The repair continues the count as attempt 4. The loop alone would pass if the event were
      // absent, but the milestone list above has already required it.
      EXPECT_EQ(d["attempt"], 4);
    }
  auto sent = c.sent();
  ASSERT_EQ(sent.size(), 4u);
  // Each of the first three plans leaves out the last item. The model is told of it by planner id,
  // F003, not by the path c.doc.
  EXPECT_NE(last_user_text(sent[1]).find("缺少 MOVE：['F003']"), std::string::npos);
  // The repair does not continue the conversation: it starts from two messages and offers one
  // tool, so the failed attempts are not sent along as history.
  EXPECT_EQ(sent[3].json["messages"].size(), 2u);
  EXPECT_EQ(sent[3].tool_names(), V{REPAIR_FINAL_PLAN_TOOL_NAME});
  EXPECT_NE(sent[3].prompt_text().find("进入修复模式。"), std::string::npos);
  const Json& r = out.result;
  EXPECT_TRUE(r["is_valid"].get<bool>());
  EXPECT_TRUE(r["repair_mode"].get<bool>());
  EXPECT_EQ(targets(r).size(), 3u);
  // Two messages are stored for the turn; keeping all four replies with their results would make
  // eight.
  EXPECT_EQ(r["assistant_context_messages"].size(), 2u);
  EXPECT_EQ(out.assistant_reply, "已修复 与 的去向");  // ids of the repair text stay internal
}

TEST(OrganizerCycle, RepairWithoutAPlanLeavesThePlanAndReportsEveryItemMissing) {
  CycleRig c;
  // Leaving out three of three items gives final plans without a single move, and the repair reply
  // then has text but no plan.
  c.rig.server.add_rule(planner_rule(Json::array({{{"final", "all"}, {"except", 3}},
                                                  {{"final", "all"}, {"except", 3}},
                                                  {{"final", "all"}, {"except", 3}},
                                                  {{"content", "无法修复"}}})));
  OrganizerCycleInput in = c.input();
  // An earlier move is set up so that the test can tell a plan that was kept from one that was
  // emptied or replaced.
  in.pending_plan.moves = {{"a.txt", "Old/a.txt", ""}};
  OrganizerCycleOutput out = c.cycle.run(in);
  const Json& r = out.result;
  EXPECT_FALSE(r["is_valid"].get<bool>());
  EXPECT_TRUE(r["repair_mode"].get<bool>());
  // The validation in the result lists source paths, unlike the retry message, which speaks to the
  // model in planner ids.
  EXPECT_EQ(r["validation"]["missing"], Json::array({"a.txt", "b.pdf", "c.doc"}));
  EXPECT_EQ(targets(r), V{"a.txt>Old/a.txt"});
}

TEST(OrganizerCycle, AValidFinalPlanReplacesThePlan) {
  CycleRig c;
  c.rig.server.add_rule(
      planner_rule(Json::array({{{"content", "完整方案"}, {"final", "all"}, {"target_dir", "归档"}}})));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  const Json& r = out.result;
  EXPECT_TRUE(r["is_valid"].get<bool>());
  // A plan that passes at the first attempt still carries `repair_mode`, set to false, so readers
  // need not test whether the field exists.
  EXPECT_FALSE(r["repair_mode"].get<bool>());
  EXPECT_EQ(r["final_plan"]["directories"], Json::array({"归档"}));
  EXPECT_EQ(c.log.milestones(), V{"command_validation_pass"});
}

TEST(OrganizerCycle, CancellationEndsTheTurn) {
  CycleRig c;
  c.rig.server.add_rule(planner_rule(Json::array({{{"content", "..."}}})));
  OrganizerCycleInput in = c.input();
  auto cancel = std::make_shared<ai::CancelToken>();
  cancel->cancel();
  in.cancel = cancel;
  // Cancellation leaves `run` as an exception. Unlike a rejected or invalid plan, it produces no
  // output that a caller could go on with.
  EXPECT_THROW(c.cycle.run(in), OrganizerError);
  EXPECT_EQ(c.rig.server.request_count(), 0u);
}

TEST(OrganizerCycle, ZeroAttemptsAskNothing) {
  CycleRig c;
  OrganizerCycleInput in = c.input();
  // No rule is scripted because no request may be made. With zero attempts the output keeps its
  // empty reply and null result.
  in.attempts = 0;
  OrganizerCycleOutput out = c.cycle.run(in);
  EXPECT_EQ(out.assistant_reply, "");
  EXPECT_TRUE(out.result.is_null());
  EXPECT_EQ(c.rig.server.request_count(), 0u);
}

TEST(RetryMessage, ListsIdsAndCountsAndTheIncrementalLimits) {
  // Chosen so that one message covers all forms: b.pdf is known and becomes F002, zz.txt has no
  // planner id and stays as it is, and two order errors are given as a count. The mode error "m"
  // must not be printed as a list entry.
  Json validation = Json::parse(R"({"is_valid": false, "missing": ["b.pdf"], "extra": ["zz.txt"], "duplicates": [],
    "order_errors": ["x", "y"], "invalid_lines": [], "path_errors": ["p"], "rename_errors": [], "duplicate_mkdirs": [],
    "missing_mkdirs": ["Docs"], "unused_mkdirs": [], "conflicting_targets": [], "mode_errors": ["m"]})");
  Json ctx = kContext;
  // The copy is switched to incremental mode and given a target directory, which brings in the
  // section of hard limits and the list of slots with their directories.
  ctx["organize_mode"] = "incremental";
  ctx["target_directories"] = Json::array({"Docs"});
  const std::string text = build_command_retry_message(validation, "x", {"按年份"}, kItems, ctx);
  for (const char* part :
       {"- F002 | file | b.pdf | 报告 |", "- 按年份", "“归入已有目录”任务的硬性限制：", "- D001 -> Docs",
        "缺少 MOVE：['F002']", "多余 MOVE：['zz.txt']", "顺序错误：共 2 处", "路径错误：共 1 项", "缺少目录：共 1 项"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  EXPECT_EQ(text.find("m'"), std::string::npos);
  // Without planner items every list is printed as it is.
  const std::string plain = build_command_retry_message(validation, "b.pdf | file | x", {}, Json::array(), kContext);
  EXPECT_NE(plain.find("缺少 MOVE：['b.pdf']"), std::string::npos);
  EXPECT_NE(plain.find("路径错误：['p']"), std::string::npos);
  EXPECT_NE(plain.find("- b.pdf"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::organize

namespace quorvane::organize {
namespace {

TEST(PlannerScript, TheStandaloneFormDrivesATurnToo) {
  // The rig comes from the unnamed namespace further up; within one source file that is the same
  // namespace, so its helpers are visible here as well.
  CycleRig c;
  c.rig.server.load_script(Json::parse(
      R"({"rules": [{"name": "p", "planner": [{"content": "好", "diff": "all", "target_dir": "归档"}]}]})"));
  OrganizerCycleOutput out = c.cycle.run(c.input());
  // The step names its own target directory, so the moves go there and not to Docs, the directory
  // the other "all" changes end up in.
  EXPECT_EQ(targets(out.result), (V{"a.txt>归档/a.txt", "b.pdf>归档/b.pdf", "c.doc>归档/c.doc"}));
  // The server notes on each request the name of the rule that answered it, which proves that the
  // loaded script was used.
  EXPECT_EQ(c.sent()[0].rule, "p");
}

}  // namespace
}  // namespace quorvane::organize
