// One worker run against the scripted analyst: rounds and attempts with the
// history the model sees, submissions and text replies, the stream
// fallback, request retries with Retry-After, image-failure notes, the
// assistant echo, and cancellation at each level.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "backend/analysis/catalogue/analysis_prompt.h"
#include "backend/analysis/loop/analysis_errors.h"
#include "tests/backend/analysis/fixtures.h"
#include "tests/backend/analysis/loop_fixture.h"

namespace quorvane::analysis {
namespace {

using quorvane::testing::analyst_rule;
using quorvane::testing::RecordedRequest;
using quorvane::testing::ScriptedRule;
using testing_support::EventLog;
using testing_support::LoopRig;

// Event types that only report progress. Tests pass the list to types() to leave them out and
// compare the remaining sequence exactly.
const std::vector<std::string> kQuiet = {"model_wait_start", "model_wait_end", "ai_streaming_start", "ai_chunk",
                                         "ai_streaming_end"};

// One worker over a scripted server, with three entries to analyse. A run built here points at
// context_ and at the rig's server, so it must not be used after the fixture is gone.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.dir.write("scan/notes.txt", "会议纪要：第三季度预算");
    rig_.dir.write("scan/plan.md", "# 计划");
    rig_.dir.write("scan/Docs/a.txt", "a");
    folder_ = (rig_.dir / "scan").string();
    // Ids follow the order of the names given here: F001 is notes.txt, F002 is plan.md and F003 is
    // Docs. The tests below rely on that.
    context_ = _build_entry_context(folder_, {"notes.txt", "plan.md", "Docs"});
  }

  // Fills in a complete run for the three entries. Tests with a rig or event log of their own
  // replace endpoint and on_event afterwards; folder and context still come from the fixture.
  WorkerRun run(int attempts = MAX_ANALYSIS_RETRIES) {
    WorkerRun r;
    r.endpoint = rig_.clients.text_endpoint();
    r.folder = folder_;
    r.entry_catalog = _render_entry_catalog(context_);
    r.user_message = "请分析当前目录下的所有条目及其用途。";
    r.expected_ids = context_.ids();
    r.model = "analysis-m";
    r.session_id = "s1";
    r.on_event = events_.handler();
    r.max_retries = attempts;
    r.context = &context_;
    r.cancel = cancel_;
    return r;
  }

  std::vector<RecordedRequest> chats() const { return rig_.server.requests_to("/chat/completions"); }
  static Json messages(const RecordedRequest& r) { return r.json["messages"]; }
  // Reduces a request to the roles of its messages, which shows what history the model saw without
  // comparing the texts.
  static std::vector<std::string> roles(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const Json& m : r.json["messages"]) out.push_back(m["role"].get<std::string>());
    return out;
  }

  LoopRig rig_;
  std::string folder_;
  EntryContext context_;
  EventLog events_;
  // Shared with the run, and in the cancellation tests also with the wait stub or a second thread,
  // so the token can be set while the worker is busy.
  std::shared_ptr<ai::CancelToken> cancel_ = std::make_shared<ai::CancelToken>();
};

TEST_F(WorkerTest, ValidSubmissionPassesWithTheRequestAsSent) {
  // With no knobs set, the scripted analyst submits every entry at once, so one request is enough.
  rig_.server.add_rule(analyst_rule({}));
  auto items = rig_.worker()._run_analysis_worker(run());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].entry_id, "F001");
  EXPECT_EQ((*items)[0].entry_name, "notes.txt");
  EXPECT_EQ((*items)[2].entry_type, "dir");
  EXPECT_EQ((*items)[2].summary, "Docs 的内容摘要");

  ASSERT_EQ(chats().size(), 1u);
  const Json body = chats()[0].json;
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  // A first request has no stream key at all; only the fallback for an empty reply adds it.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "tools", "tool_choice"}));
  EXPECT_EQ(body["model"], "analysis-m");
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["tools"], analysis_tools());
  EXPECT_EQ(body["messages"][0]["content"], build_system_prompt(_render_entry_catalog(context_), false));
  EXPECT_EQ(events_.types(kQuiet), (std::vector<std::string>{"cycle_start", "validation_pass"}));
  EXPECT_EQ(events_.of("validation_pass")[0]["items"].size(), 3u);
  EXPECT_EQ(events_.of("cycle_start")[0], (Json{{"attempt", 1}, {"max_attempts", 3}}));
  EXPECT_EQ(rig_.debug_kinds(), (std::vector<std::string>{"analysis.response", "analysis.validation_pass"}));
}

TEST_F(WorkerTest, ThreeToolOnlyRoundsFailTheAttemptAndTheNextStartsFromTheRetryMessage) {
  // Each element scripts one attempt. Three reading rounds use up attempt one without a
  // submission, then attempt two submits at once: 3 + 1 = 4 requests.
  rig_.server.add_rule(analyst_rule({{"attempts", Json::array({{{"read", 3}}, {{"read", 0}}})}}));
  auto items = rig_.worker()._run_analysis_worker(run());
  ASSERT_TRUE(items);
  const auto requests = chats();
  ASSERT_EQ(requests.size(), 4u);
  // Round three of attempt one saw both earlier rounds' calls and replies.
  EXPECT_EQ(roles(requests[2]), (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant", "tool"}));
  const Json failed = events_.of("validation_fail").at(0)["details"];
  // With nothing submitted, every expected id is missing and the reason stands in invalid_lines.
  EXPECT_EQ(failed["invalid_lines"], Json::array({NO_RESULT_IN_ROUNDS}));
  EXPECT_EQ(failed["missing"], Json::array({"F001", "F002", "F003"}));
  // Attempt two: nothing rendered, so only the retry message was added.
  EXPECT_EQ(roles(requests[3]), (std::vector<std::string>{"system", "user", "user"}));
  EXPECT_EQ(
      messages(requests[3])[2]["content"],
      "刚才的结果未通过校验。\n缺失：['F001', 'F002', 'F003']\n多余：[]\n重复：[]\n请重新完整提交当前层条目分析结果。");
  // The third read is still carried out and reported, though no later request carries its reply.
  EXPECT_EQ(events_.of("tool_start").size(), 3u);
}

TEST_F(WorkerTest, SecondAttemptSeesTheFirstResultAndTheRetryMessageButNoToolTraffic) {
  // Attempt one takes two requests, a read and a submission without its last entry; attempt two
  // takes one.
  rig_.server.add_rule(analyst_rule({{"attempts", Json::array({{{"read", 1}, {"drop", 1}}, {{"read", 0}}})}}));
  ASSERT_TRUE(rig_.worker()._run_analysis_worker(run()));
  const auto requests = chats();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(roles(requests[2]), (std::vector<std::string>{"system", "user", "assistant", "user"}));
  // A failed submission returns as rendered text, one line for each submitted entry. Two lines
  // appear because F003 was dropped, and the tool messages of the read are left behind.
  EXPECT_EQ(messages(requests[2])[2]["content"],
            "notes.txt | file | 资料 | notes.txt 的内容摘要\nplan.md | file | 资料 | plan.md 的内容摘要");
  EXPECT_NE(messages(requests[2])[3]["content"].get<std::string>().find("缺失：['F003']"), std::string::npos);
}

TEST_F(WorkerTest, SubmissionsThatDoNotFitFailWithTheirVerdict) {
  struct Case {
    const char* label;
    Json knobs;
    Json missing, extra, duplicates;
  };
  // An invented id counts as neither missing nor extra here; it goes to invalid_lines, which is
  // checked separately below.
  const std::vector<Case> cases = {
      {"dropped", {{"drop", 1}}, {"F003"}, Json::array(), Json::array()},
      {"duplicated", {{"duplicate", 1}}, Json::array(), Json::array(), {"F001"}},
      {"invented", {{"invent", 1}}, Json::array(), Json::array(), Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A rig and an event log for each case keep scripted rules, events and debug records from
    // leaking into the next one.
    LoopRig rig;
    rig.server.add_rule(analyst_rule(c.knobs));
    EventLog events;
    WorkerRun r = run(BATCH_ANALYSIS_RETRIES);
    r.endpoint = rig.clients.text_endpoint();
    r.on_event = events.handler();
    // Used-up attempts end in no result, not in an exception; exceptions are left to failed
    // requests and cancellation. The events below show that BATCH_ANALYSIS_RETRIES allows two
    // attempts.
    EXPECT_FALSE(rig.worker()._run_analysis_worker(r));
    EXPECT_EQ(events.types(kQuiet), (std::vector<std::string>{"cycle_start", "validation_fail", "cycle_start",
                                                              "validation_fail", "retry_exhausted"}));
    const Json details = events.of("validation_fail")[0]["details"];
    EXPECT_EQ(details["missing"], c.missing);
    EXPECT_EQ(details["extra"], c.extra);
    EXPECT_EQ(details["duplicates"], c.duplicates);
    if (c.knobs.contains("invent")) {
      EXPECT_EQ(details["invalid_lines"], Json::array({"F9001"}));
    }
    EXPECT_EQ(rig.debug_kinds().back(), "analysis.retry_exhausted");
  }
}

TEST_F(WorkerTest, TextReplyIsReadAsScanLines) {
  // The reply holds text instead of a tool call. Its lines go through the same validation as a
  // submission and come back as items with entry ids.
  rig_.server.add_rule(analyst_rule({{"text", true}}));
  auto items = rig_.worker()._run_analysis_worker(run());
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[1].entry_id, "F002");
  // Only the wait events are left out, because here the streaming events are under test: a plain
  // text reply is announced as start, chunk and end.
  EXPECT_EQ(events_.types({"model_wait_start", "model_wait_end"}),
            (std::vector<std::string>{"cycle_start", "ai_streaming_start", "ai_chunk", "ai_streaming_end",
                                      "validation_pass"}));
  EXPECT_NE(events_.of("ai_chunk")[0]["content"].get<std::string>().find("<output>"), std::string::npos);
}

TEST_F(WorkerTest, EmptyReplyIsFetchedOnceMoreAsAStream) {
  rig_.server.add_rule(analyst_rule({{"empty", true}}));
  ASSERT_TRUE(rig_.worker()._run_analysis_worker(run()));
  const auto requests = chats();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].streamed());
  EXPECT_TRUE(requests[1].streamed());
  Json first = requests[0].json, second = requests[1].json;
  // Removing the key leaves two equal bodies, which proves that the fallback changes nothing but
  // the way the reply is sent.
  second.erase("stream");
  EXPECT_EQ(first, second) << "the same request, streamed";
  std::vector<std::string> modes;
  // The empty reply is recorded only as a fallback, so the one response record is that of the
  // stream.
  for (const Json& r : rig_.debug_records())
    if (r["kind"] == "analysis.response") modes.push_back(r["payload"]["mode"]);
  EXPECT_EQ(modes, (std::vector<std::string>{"stream_fallback"}));
  EXPECT_EQ(rig_.debug_kinds()[0], "analysis.empty_message_fallback");
}

// An error the model sends inside the fallback stream is the failure of
// that request: the run ends with it, no further attempt.
TEST_F(WorkerTest, AnErrorSentInTheFallbackStreamEndsTheRun) {
  rig_.server.add_rule(analyst_rule({{"empty", true}}));
  // Rules added later are tried first. This one matches only streamed requests, so the first
  // request still reaches the analyst and gets its empty reply.
  ScriptedRule refused = ScriptedRule::chat("refused").when_stream(true);
  refused.reply.events = {R"({"error":{"message":"You exceeded your current quota.","code":"insufficient_quota"}})",
                          "[DONE]"};
  rig_.server.add_rule(refused);
  try {
    rig_.worker()._run_analysis_worker(run());
    // Reached only when no exception was thrown; without it the test would pass silently.
    ADD_FAILURE() << "the run passed";
  } catch (const ai::ModelRequestError& e) {
    EXPECT_EQ(e.kind(), ai::FailureKind::ErrorReply);
    EXPECT_EQ(_summarize_api_error(e), "模型服务请求失败：You exceeded your current quota.");
  }
  EXPECT_EQ(chats().size(), 2u);
  EXPECT_TRUE(chats()[1].streamed());
  // Each wait that was announced must also end, even when the request throws; otherwise a listener
  // would show a wait that never stops.
  EXPECT_EQ(events_.of("model_wait_start").size(), events_.of("model_wait_end").size());
}

TEST_F(WorkerTest, ABadSubmissionGetsAToolReplyAndTheRunGoesOn) {
  rig_.server.add_rule(analyst_rule({}));
  // The arguments stop in the middle of the JSON. The rule serves one reply and then gives way to
  // the analyst, whose submission is valid.
  rig_.server.add_rule(
      ScriptedRule::chat("bad").once().reply_tool_call("submit_analysis_result", "{\"items\": [", "c1"));
  ASSERT_TRUE(rig_.worker()._run_analysis_worker(run()));
  const auto requests = chats();
  ASSERT_EQ(requests.size(), 2u);
  const Json m = messages(requests[1]);
  ASSERT_EQ(m.size(), 4u);
  // The broken text goes back exactly as the model sent it, and the tool reply below names the
  // same call id, so the model can match the complaint to its call.
  EXPECT_EQ(m[2]["tool_calls"][0]["function"]["arguments"], "{\"items\": [");
  EXPECT_EQ(m[3], (Json{{"role", "tool"},
                        {"tool_call_id", "c1"},
                        {"name", "submit_analysis_result"},
                        {"content", BAD_TOOL_ARGUMENTS_REPLY}}));
  // A submission whose arguments cannot be parsed starts no tool, so listeners hear nothing of it.
  EXPECT_TRUE(events_.of("tool_start").empty());
}

TEST_F(WorkerTest, AReplyWithASubmissionIsJudgedOnItAlone) {
  // The read call stands first in the reply, which shows that the submission decides even when it
  // comes second.
  auto rule = ScriptedRule::chat("both").reply_tool_call("read_local_files_batch", R"({"entry_ids": ["F001"]})");
  Json items = Json::array();
  // Only id, purpose and summary are submitted; name and type have to come from the run's context.
  for (const char* id : {"F001", "F002", "F003"})
    items.push_back({{"entry_id", id}, {"suggested_purpose", "资料"}, {"summary", "摘要"}});
  rule.reply_tool_call("submit_analysis_result", Json{{"items", items}}.dump());
  rig_.server.add_rule(rule);
  auto got = rig_.worker()._run_analysis_worker(run());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[2].entry_type, "dir") << "filled from the catalogue";
  EXPECT_EQ(chats().size(), 1u);
  EXPECT_TRUE(events_.of("tool_start").empty()) << "the batch read is not answered";
}

TEST_F(WorkerTest, TheAssistantEchoCarriesReasoningAndToolCalls) {
  rig_.server.add_rule(analyst_rule({{"read", 1}, {"reasoning", "先读一下笔记"}}));
  ASSERT_TRUE(rig_.worker()._run_analysis_worker(run()));
  // Messages 0 and 1 are the system and user prompts, 2 is the echo of the assistant turn and 3
  // the tool reply to it.
  const Json echo = messages(chats()[1])[2];
  EXPECT_EQ(echo["role"], "assistant");
  EXPECT_EQ(echo["content"], "");
  EXPECT_EQ(echo["reasoning_content"], "先读一下笔记");
  EXPECT_EQ(echo["tool_calls"][0]["function"]["name"], "read_local_files_batch");
  const Json reply = messages(chats()[1])[3];
  EXPECT_EQ(reply["tool_call_id"], echo["tool_calls"][0]["id"]);
  EXPECT_NE(reply["content"].get<std::string>().find("--- 条目 [F001 | notes.txt] 内容开始 ---\n会议纪要"),
            std::string::npos);
  // The event carries the arguments as parsed JSON, not as the text found in the tool call.
  EXPECT_EQ(events_.of("tool_start")[0],
            (Json{{"name", "read_local_files_batch"}, {"args", {{"entry_ids", {"F001", "F002", "F003"}}}}}));
}

TEST(ToolCallHook, NormalisesEveryShape) {
  // Four shapes: complete, without id and type, without a function, and with an empty id and
  // object arguments.
  const Json calls = Json::parse(R"([
    {"id": "a", "type": "function", "function": {"name": "read_local_files_batch", "arguments": "{}"}},
    {"function": {"name": "submit_analysis_result", "arguments": null}},
    {"id": "c", "type": "function"},
    {"id": "", "function": {"arguments": {"x": 1}}}])");
  // The third call is dropped for lack of a function. A generated id counts the calls kept so far,
  // so the fourth input becomes compat_call_2, not compat_call_3. Null arguments turn into an
  // empty text and an object into its JSON text.
  EXPECT_EQ(_normalize_tool_calls(calls), Json::parse(R"([
    {"id": "a", "type": "function", "function": {"name": "read_local_files_batch", "arguments": "{}"}},
    {"id": "compat_call_1", "type": "function", "function": {"name": "submit_analysis_result", "arguments": ""}},
    {"id": "compat_call_2", "type": "function", "function": {"name": "", "arguments": "{\"x\":1}"}}])"));
  EXPECT_EQ(_normalize_tool_calls(Json()), Json::array());
  // Null content becomes an empty text, while empty reasoning and null tool calls are left out of
  // the message altogether.
  EXPECT_EQ(
      _serialize_assistant_message(Json{{"content", nullptr}, {"reasoning_content", ""}, {"tool_calls", nullptr}}),
      (Json{{"role", "assistant"}, {"content", ""}}));
}

// Two images whose recognition failed, read by two calls of one turn: the
// note naming both comes after both tool replies.
TEST(WorkerImages, FailedImageNotesFollowAllToolRepliesOfTheTurn) {
  LoopRig rig;
  rig.dir.write("scan/notes.txt", "n");
  // This rig is built without vision, so reading either picture ends in vision_disabled: a failed
  // recognition that needs no failing server.
  fixtures::write_png(rig.dir / "scan/IMG_1.png", 2, 2);
  fixtures::write_png(rig.dir / "scan/IMG_2.jpg", 2, 2);
  const std::string folder = (rig.dir / "scan").string();
  const EntryContext context = _build_entry_context(folder, {"IMG_1.png", "IMG_2.jpg", "notes.txt"});
  // Used once and added after the analyst rule, so it answers the first request. The analyst then
  // submits twice, which makes three requests.
  auto turn = ScriptedRule::chat("reads").once();
  turn.reply_tool_call("read_local_files_batch", R"({"entry_ids": ["F001"]})", "r1");
  // F003 is a text file read in the same call as a picture, which shows that the note names failed
  // pictures only.
  turn.reply_tool_call("read_local_files_batch", R"({"entry_ids": ["F002", "F003"]})", "r2");
  // Attempt one names the pictures' content; attempt two hedges.
  rig.server.add_rule(analyst_rule({{"attempts", Json::array({{{"purpose", "旅行照片"}}, {{"purpose", "待判断"}}})}}));
  rig.server.add_rule(turn);

  EventLog events;
  WorkerRun r;
  r.endpoint = rig.clients.text_endpoint();
  r.folder = folder;
  r.entry_catalog = _render_entry_catalog(context);
  r.user_message = "请分析";
  r.expected_ids = context.ids();
  r.on_event = events.handler();
  r.context = &context;
  auto items = rig.worker()._run_analysis_worker(r);
  ASSERT_TRUE(items);

  const auto requests = rig.server.requests_to("/chat/completions");
  ASSERT_EQ(requests.size(), 3u);
  const Json m = requests[1].json["messages"];
  // System, user, assistant, two tool replies, note. The chat protocol wants the tool replies
  // directly after the message that made the calls, so the note may not stand between them.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[3]["role"], "tool");
  EXPECT_EQ(m[4]["role"], "tool");
  EXPECT_EQ(m[5], (Json{{"role", "user"},
                        {"content",
                         "以下图片未成功完成内容识别：\n- F001: vision_disabled\n- F002: vision_disabled\n"
                         "这些图片不得编造具体画面内容；只能写待判断，或仅按文件名做低置信度判断。"}}));
  const Json details = events.of("validation_fail").at(0)["details"];
  // F003 is absent from both lists: the ban on made-up content covers images whose recognition
  // failed, not the text file.
  EXPECT_EQ(details["image_probe_failures"], Json::array({"F001", "F002"}));
  EXPECT_EQ(details["invalid_lines"], Json::array({"F001: 图片识别未成功，禁止编造具体画面内容。",
                                                   "F002: 图片识别未成功，禁止编造具体画面内容。"}));
  // The retry message comes last in the history and repeats the ban, so the model knows why its
  // descriptions were refused.
  const std::string retry = requests[2].json["messages"].back()["content"];
  EXPECT_NE(retry.find("图片识别未成功，禁止编造具体画面内容；"), std::string::npos);
  EXPECT_EQ(rig.debug_kinds()[0], "analysis.vision.skipped_disabled");
}

TEST(WorkerImages, VisionOnButNoImageReadIsNoted) {
  LoopRig rig({}, /*vision_enabled=*/true);
  fixtures::write_png(rig.dir / "scan/IMG_1.png", 2, 2);
  const std::string folder = (rig.dir / "scan").string();
  const EntryContext context = _build_entry_context(folder, {"IMG_1.png"});
  // This analyst submits without reading anything. The run still passes; the unused vision model
  // is only noted in the debug record.
  rig.server.add_rule(analyst_rule({}));
  WorkerRun r;
  r.endpoint = rig.clients.text_endpoint();
  r.folder = folder;
  r.entry_catalog = _render_entry_catalog(context);
  r.expected_ids = context.ids();
  r.context = &context;
  ASSERT_TRUE(rig.worker()._run_analysis_worker(r));
  EXPECT_EQ(rig.debug_kinds().back(), "analysis.vision.skipped_not_requested");
  EXPECT_NE(rig.server.requests()[0].prompt_text().find("对图片条目，先根据文件名判断"), std::string::npos);
}

TEST_F(WorkerTest, RequestFailuresAreTriedOnceMoreOnlyWhenWorthIt) {
  struct Case {
    const char* label;
    int status;
    std::string retry_after;  // header
    int failures;             // before the analyst answers
    bool passes;
    // Requests the server should see in total, the retry included.
    std::size_t requests;
    Json retry_event;  // null: no api_retry
    std::vector<std::chrono::milliseconds> waits;
  };
  using std::chrono::seconds;
  // A suggested wait above 30 seconds is cut to 30, but the event still reports the 600 that was
  // asked for. Without a suggestion the wait is 2 seconds. For 401 and 400 the failure is served
  // only once, so a retry would have succeeded; that the run fails shows that none was sent.
  const std::vector<Case> cases = {
      {"429 with Retry-After",
       429,
       "30",
       1,
       true,
       2,
       {{"attempt", 1},
        {"max_attempts", 2},
        {"retry_delay_seconds", 30},
        {"retry_after_seconds", 30},
        {"summary", "模型服务请求过于频繁"}},
       {seconds(30)}},
      {"Retry-After above the cap",
       429,
       "600",
       1,
       true,
       2,
       {{"attempt", 1},
        {"max_attempts", 2},
        {"retry_delay_seconds", 30},
        {"retry_after_seconds", 600},
        {"summary", "模型服务请求过于频繁"}},
       {seconds(30)}},
      {"503 once",
       503,
       "",
       1,
       true,
       2,
       {{"attempt", 1},
        {"max_attempts", 2},
        {"retry_delay_seconds", 2},
        {"retry_after_seconds", nullptr},
        {"summary", "模型服务暂时不可用（HTTP 503）"}},
       {seconds(2)}},
      {"503 twice",
       503,
       "",
       2,
       false,
       2,
       {{"attempt", 1},
        {"max_attempts", 2},
        {"retry_delay_seconds", 2},
        {"retry_after_seconds", nullptr},
        {"summary", "模型服务暂时不可用（HTTP 503）"}},
       {seconds(2)}},
      {"401", 401, "", 1, false, 1, nullptr, {}},
      {"400", 400, "", 1, false, 1, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoopRig rig;
    rig.server.add_rule(analyst_rule({}));
    // Answers the given number of requests before the analyst gets its turn: with 1 the retry
    // succeeds, with 2 the retry fails as well and the error reaches the caller.
    auto failure = ScriptedRule::status(c.status).uses(c.failures);
    if (!c.retry_after.empty()) failure.with_header("Retry-After", c.retry_after);
    rig.server.add_rule(failure);
    EventLog events;
    WorkerRun r = run();
    r.endpoint = rig.clients.text_endpoint();
    r.on_event = events.handler();
    if (c.passes) {
      EXPECT_TRUE(rig.worker()._run_analysis_worker(r));
    } else {
      try {
        rig.worker()._run_analysis_worker(r);
        ADD_FAILURE() << "no failure";
      } catch (const ai::ModelRequestError& e) {
        EXPECT_EQ(e.status(), c.status);
      }
    }
    EXPECT_EQ(rig.server.requests_to("/chat/completions").size(), c.requests);
    const auto retries = events.of("api_retry");
    if (c.retry_event.is_null()) {
      EXPECT_TRUE(retries.empty());
    } else {
      ASSERT_EQ(retries.size(), 1u);
      EXPECT_EQ(retries[0], c.retry_event);
    }
    // The rig's wait records the durations asked for, so the delay itself is checked and not just
    // the number reported in the event.
    EXPECT_EQ(rig.wait.waits, c.waits);
    EXPECT_EQ(events.of("model_wait_start").size(), events.of("model_wait_end").size());
    // One wait pair spans the first try, the pause and the retry, so listeners see a single wait
    // even when two requests were sent.
    EXPECT_EQ(events.of("model_wait_end").size(), 1u);
  }
}

TEST(RetryRules, StatusesKindsAndSuggestedWaits) {
  using ai::FailureKind;
  // A failure with an HTTP status. The last argument is a wait already given in seconds, while the
  // body may carry a retry_after of its own.
  auto http = [](int status, std::string body = {}, std::optional<int> after = std::nullopt) {
    return ai::ModelRequestError(FailureKind::HttpStatus, "HTTP status", status, std::move(body), after);
  };
  // The endpoint's own error object, with the status it named.
  auto said = [](std::optional<int> status, std::string body, std::string message) {
    return ai::ModelRequestError(FailureKind::ErrorReply, "model error", status, std::move(body), std::nullopt, {},
                                 std::move(message));
  };
  struct Case {
    const char* label;
    ai::ModelRequestError error;
    bool retryable;
    std::optional<int> retry_after;
    std::string summary;
  };
  // 12.9 is cut to 12, -4 is raised to 0, and the text "soon" is ignored. An error object without
  // a status is not retried; one naming 429 is, and its retry_after is found inside the error
  // object, giving 5.
  const std::vector<Case> cases = {
      {"429", http(429, "", 7), true, 7, "模型服务请求过于频繁"},
      {"500 with body retry_after", http(500, R"({"retry_after": 12.9})"), true, 12, "模型服务暂时不可用（HTTP 500）"},
      {"502 negative", http(502, "", -4), true, 0, "模型服务暂时不可用（HTTP 502）"},
      {"504", http(504, R"({"retry_after": "soon"})"), true, std::nullopt, "模型服务网关超时"},
      {"401", http(401), false, std::nullopt, "模型服务请求失败（HTTP 401）"},
      {"404", http(404), false, std::nullopt, "模型服务请求失败（HTTP 404）"},
      {"time-out", ai::ModelRequestError(FailureKind::Timeout, "t"), true, std::nullopt, "模型服务响应超时"},
      {"refused", ai::ModelRequestError(FailureKind::Connection, "c"), true, std::nullopt, "模型服务连接失败"},
      {"cancelled", ai::ModelRequestError(FailureKind::Cancelled, "x"), false, std::nullopt, "模型服务请求失败"},
      {"not JSON", ai::ModelRequestError(FailureKind::InvalidReply, "x"), false, std::nullopt, "模型服务请求失败"},
      {"error object", said(std::nullopt, R"({"error":{"message":"quota"}})", "You exceeded your current quota."),
       false, std::nullopt, "模型服务请求失败：You exceeded your current quota."},
      {"error object naming 429", said(429, R"({"error":{"code":429,"retry_after":5}})", "Rate limit reached"), true, 5,
       "模型服务请求过于频繁：Rate limit reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(_is_retryable_error(c.error), c.retryable);
    EXPECT_EQ(_extract_retry_after_seconds(c.error), c.retry_after);
    EXPECT_EQ(_summarize_api_error(c.error), c.summary);
  }
  // A reply without choices is a different exception type from a failed request, and it is not
  // worth another try.
  EXPECT_FALSE(_is_retryable_error(ModelResponseError("模型响应缺少 choices")));
  // No suggestion gives 2 seconds, and 2 is also the lower bound, so a suggested 1 becomes 2.
  EXPECT_EQ(retry_delay_seconds(std::nullopt), 2);
  EXPECT_EQ(retry_delay_seconds(1), 2);
  EXPECT_EQ(retry_delay_seconds(3600), RETRY_AFTER_CAP_SECONDS);
}

TEST_F(WorkerTest, CancellationStopsTheRunAtEachLevel) {
  // Set before the run: nothing is sent.
  cancel_->cancel();
  try {
    rig_.worker()._run_analysis_worker(run());
    ADD_FAILURE() << "ran";
  } catch (const AnalysisError& e) {
    EXPECT_EQ(e.kind(), AnalysisError::Kind::Cancelled);
    EXPECT_STREQ(e.what(), "scan_cancelled");
  }
  EXPECT_EQ(rig_.server.request_count(), 0u);
}

TEST_F(WorkerTest, CancellationEndsAWaitBetweenTries) {
  rig_.server.add_rule(ScriptedRule::status(503));
  // The wait stub cancels the token while the worker pauses after the first 503, so the second try
  // must not be sent.
  rig_.wait.cancel_during_wait = cancel_;
  EXPECT_THROW(rig_.worker()._run_analysis_worker(run()), AnalysisError);
  EXPECT_EQ(rig_.server.request_count(), 1u);
}

TEST_F(WorkerTest, CancellationAbortsTheRequestInFlight) {
  // The reply is held back for 60 seconds, so the run can end early only by giving up the open
  // request.
  rig_.server.add_rule(analyst_rule({{"delay_ms", 60000}}));
  // Cancels only after the server has received the request; an earlier cancel would exercise the
  // check before sending instead.
  std::thread canceller([this] {
    rig_.server.wait_for_requests(1);
    cancel_->cancel();
  });
  try {
    rig_.worker()._run_analysis_worker(run());
    ADD_FAILURE() << "ran";
  } catch (const AnalysisError& e) {
    EXPECT_EQ(e.kind(), AnalysisError::Kind::Cancelled);
  }
  // The thread uses the fixture's members, so it has to finish before the test ends.
  canceller.join();
  EXPECT_EQ(rig_.server.in_flight(), 1u) << "the run ended while the server still held its reply";
  // An aborted request still closes the wait it announced.
  EXPECT_EQ(events_.of("model_wait_end").size(), 1u);
}

TEST(WorkerEmptyFolder, AnEmptySubmissionPassesByName) {
  LoopRig rig;
  // Writing the file creates the folder; its hidden name fits the empty context used below.
  rig.dir.write("empty/.hidden", "h");
  const EntryContext none;
  rig.server.add_rule(analyst_rule({}));
  WorkerRun r;
  r.endpoint = rig.clients.text_endpoint();
  r.folder = rig.dir / "empty";
  r.entry_catalog = _render_entry_catalog(none);
  r.context = &none;
  auto items = rig.worker()._run_analysis_worker(r);
  // An empty list is a result of its own; no result at all would mean that the attempts were used
  // up.
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

}  // namespace
}  // namespace quorvane::analysis
