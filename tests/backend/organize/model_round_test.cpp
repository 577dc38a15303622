// One organiser round against the scripted model server: whole and
// streamed replies, tool calls assembled from fragments, events, the stream
// time limit on an injected clock, cancellation and the debug history.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/ai/openai_client.h"
#include "backend/organize/conversation/debug_prompt_history.h"
#include "backend/organize/conversation/organizer_tools.h"
#include "backend/shared/file_system.h"
#include "tests/backend/organize/organizer_fixture.h"
#include "tests/support/temp_dir.h"

namespace quorvane::organize {
namespace {

using testing::ScriptedRule;
using testing_support::EventLog;
using testing_support::RoundRig;
using V = std::vector<std::string>;

// The returned request reports its events to the given log, so a test reads the log once the round
// is over. The default conversation is a single message, which the debug history takes for a new
// conversation. No cancel token is set here; tests that need one assign it afterwards.
ModelRoundRequest request_with(EventLog& log, Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}})) {
  ModelRoundRequest r;
  r.messages = std::move(messages);
  r.on_event = log.handler();
  r.model = "planner-model";
  return r;
}

TEST(ModelRound, StreamedReplyAssemblesAToolCallSplitOverManyChunks) {
  RoundRig rig;
  // The arguments mix JSON punctuation with multi-byte text and are compared below as an exact
  // string, so joining the fragments must not reparse or reformat them.
  const std::string args = R"({"move_updates":[{"item_id":"F001","target_dir":"文档/报告"}],"unresolved_adds":[]})";
  ScriptedRule rule =
      ScriptedRule::chat("plan").reply_text("先整理文档。", "想一想").reply_tool_call(PLAN_DIFF_TOOL_NAME, args, "c1");
  rule.reply.fragments = 25;
  rig.server.add_rule(rule);
  EventLog log;
  ModelRoundResult result = rig.round().chat_one_round(request_with(log));

  EXPECT_EQ(result.content, "先整理文档。");
  EXPECT_EQ(result.reasoning_content, "想一想");
  ASSERT_EQ(result.tool_calls.size(), 1u);
  EXPECT_EQ((result.tool_calls)[0]["id"], "c1");
  EXPECT_EQ((result.tool_calls)[0]["function"]["name"], PLAN_DIFF_TOOL_NAME);
  EXPECT_EQ((result.tool_calls)[0]["function"]["arguments"], args);
  const auto types = log.types();
  // Four events have fixed places, two at each end, and at least one chunk must lie between them.
  // The assertion also protects the `size() - 2` lookups further down.
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types.front(), "model_wait_start");
  EXPECT_EQ(types[1], "ai_streaming_start");
  EXPECT_EQ(types[types.size() - 2], "ai_streaming_end");
  EXPECT_EQ(types.back(), "model_wait_end");
  // The joined chunk events must equal the reply text alone. The reasoning text comes back in its
  // own field of the result and must not leak into what a listener displays.
  std::string streamed;
  for (const auto& [t, d] : log.events)
    if (t == "ai_chunk") streamed += d["content"].get<std::string>();
  EXPECT_EQ(streamed, "先整理文档。");
  // `types` was built from the same log, so an index found in one is valid in the other.
  EXPECT_EQ(log.events[types.size() - 2].second["full_content"], "先整理文档。");

  const auto sent = rig.server.requests_to("/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].streamed());
  EXPECT_EQ(sent[0].json["model"], "planner-model");
  EXPECT_EQ(sent[0].json["tool_choice"], "auto");
  // The order counts as well as the names: the plan tool is offered before the inspection tool.
  EXPECT_EQ(sent[0].tool_names(), (V{PLAN_DIFF_TOOL_NAME, INSPECT_ENTRY_TOOL_NAME}));
}

TEST(ModelRound, WholeRepliesWhenStreamingIsOffOrTheServiceAnswersWhole) {
  // For a whole reply the wait ends before the streaming events begin, whereas a real stream runs
  // inside the wait. The full text then arrives as one single chunk event.
  const std::vector<std::string> expected = {"model_wait_start", "model_wait_end", "ai_streaming_start", "ai_chunk",
                                             "ai_streaming_end"};
  // The off values are matched without regard to case or surrounding blanks, as " Off " and
  // "FALSE" show. A fresh rig per value keeps `requests()[0]` pointing at the request of that
  // pass.
  for (const char* setting : {" Off ", "FALSE", "0", "no"}) {
    RoundRig rig(testing_support::Vars{{"ORGANIZER_CHAT_STREAM", setting}});
    // The blanks around the text are there to be trimmed from the returned content.
    rig.server.add_rule(ScriptedRule::chat().reply_text("  整理好了  "));
    EventLog log;
    ModelRoundResult result = rig.round().chat_one_round(request_with(log));
    EXPECT_EQ(result.content, "整理好了") << setting;
    EXPECT_EQ(log.types(), expected) << setting;
    EXPECT_FALSE(rig.server.requests()[0].streamed()) << setting;
  }
  // Streaming asked for, one JSON document answered.
  RoundRig rig(testing_support::Vars{{"ORGANIZER_CHAT_STREAM", "yes please"}});
  // "yes please" is not one of the off words, so the request still asks for a stream, but the
  // answer is an ordinary completion with a `message` instead of `delta` pieces. The event order
  // follows the form of the answer, not the setting, which is why the same expected list applies.
  Json whole = {{"choices", Json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", "一次性回复"}}},
                                          {"finish_reason", "stop"}}})}};
  rig.server.add_rule(ScriptedRule::chat().reply_json(whole));
  EventLog log;
  ModelRoundResult result = rig.round().chat_one_round(request_with(log));
  EXPECT_TRUE(rig.server.requests()[0].streamed());
  EXPECT_EQ(result.content, "一次性回复");
  EXPECT_EQ(log.types(), expected);
}

// Traced through the events: index 1 arrives before index 0, yet the result is ordered by index,
// so "a" precedes "b". Index 2 has an id and arguments but never gets a name and is dropped. The
// last entry has a name but no index; it must neither become a call of its own nor be appended to
// another call's name.
TEST(ModelRound, FragmentsArePlacedByIndexAndUnnamedCallsDropped) {
  RoundRig rig;
  // Wraps one delta in the envelope of a streamed chunk. The events are given as raw strings, so
  // the test decides exactly where a name or an argument is cut.
  auto chunk = [](Json delta) { return Json{{"choices", Json::array({{{"index", 0}, {"delta", delta}}})}}.dump(); };
  ScriptedRule rule = ScriptedRule::chat();
  // After the fragments come two payloads the reader has to survive: a usage report without
  // `choices`, and the end mark, which is not JSON.
  rule.reply.events = std::vector<std::string>{
      chunk({{"tool_calls", Json::array({{{"index", 1}, {"id", "b"}, {"function", {{"name", "inspect_"}}}}})}}),
      chunk({{"tool_calls", Json::array({{{"index", 0}, {"id", "a"}, {"function", {{"name", "submit_plan_diff"}}}}})}}),
      chunk({{"tool_calls",
              Json::array({{{"index", 1}, {"function", {{"name", "entry_content"}, {"arguments", "{\"item_"}}}}})}}),
      chunk({{"tool_calls", Json::array({{{"index", 1}, {"function", {{"arguments", "ids\":[]}"}}}}})}}),
      chunk({{"tool_calls", Json::array({{{"index", 2}, {"id", "c"}, {"function", {{"arguments", "{}"}}}}})}}),
      chunk({{"tool_calls", Json::array({{{"function", {{"name", "no_index"}}}}})}}),
      Json{{"usage", {{"total_tokens", 3}}}}.dump(),
      "[DONE]"};
  rig.server.add_rule(rule);
  EventLog log;
  ModelRoundResult result = rig.round().chat_one_round(request_with(log));
  ASSERT_EQ(result.tool_calls.size(), 2u);
  EXPECT_EQ((result.tool_calls)[0]["id"], "a");
  EXPECT_EQ((result.tool_calls)[0]["function"]["name"], "submit_plan_diff");
  EXPECT_EQ((result.tool_calls)[1]["id"], "b");
  EXPECT_EQ((result.tool_calls)[1]["function"]["name"], "inspect_entry_content");
  // Two pieces cut in the middle of a key, `{"item_` and `ids":[]}`, are joined in order of
  // arrival. Neither is valid JSON alone, so arguments cannot be parsed before the stream has
  // ended.
  EXPECT_EQ((result.tool_calls)[1]["function"]["arguments"], "{\"item_ids\":[]}");
}

TEST(ModelRound, StreamPastTheTimeLimitFailsAtTheNextChunk) {
  // Every clock reading moves 100 s on: the limit (60..3600, here 120) is
  // crossed during the stream.
  RoundRig rig(testing_support::Vars{{"QUORVANE_TEXT_STREAM_MAX_SECONDS", "120"}}, std::chrono::seconds(100));
  // Ten fragments leave chunks outstanding when the limit passes. At 100 s a reading, the first
  // reading after the start is still within 120 s, while the second, at 200 s, is beyond it.
  ScriptedRule rule = ScriptedRule::chat().reply_text("一段很长很长的回复，会被切成很多片发送。");
  rule.reply.fragments = 10;
  rig.server.add_rule(rule);
  EventLog log;
  // A plain try block is used because both the kind and the message are checked. `FAIL()` returns
  // from the test, so it cannot end up in the handler below.
  try {
    rig.round().chat_one_round(request_with(log));
    FAIL() << "no time-out";
  } catch (const OrganizerError& e) {
    EXPECT_EQ(e.kind(), OrganizerError::Kind::StreamTimeout);
    EXPECT_STREQ(e.what(), "模型流式响应超过 120 秒仍未结束。");
  }
  // The wait is closed even on failure, but no `ai_streaming_end` is sent. A listener therefore
  // must not count on that event to finish its display.
  const auto types = log.types();
  EXPECT_EQ(types.back(), "model_wait_end");
  EXPECT_EQ(std::count(types.begin(), types.end(), "ai_streaming_end"), 0);
}

TEST(ModelRound, CancellationBeforeTheRequestAndDuringTheStream) {
  RoundRig rig;
  rig.server.add_rule(ScriptedRule::chat().reply_text("一二三四五六七八九十"));
  auto cancel = std::make_shared<ai::CancelToken>();
  cancel->cancel();
  EventLog before;
  ModelRoundRequest r = request_with(before);
  r.cancel = cancel;
  // The inner handler checks the message and rethrows, so that the outer macro can still check the
  // type. An exception of another type skips the handler and fails the outer check.
  EXPECT_THROW(
      {
        try {
          rig.round().chat_one_round(r);
        } catch (const OrganizerError& e) {
          EXPECT_STREQ(e.what(), PLANNING_CANCELLED_ERROR);
          throw;
        }
      },
      OrganizerError);
  // The count covers the whole server, which the second half shares, so it has to be read before
  // the next round is started.
  EXPECT_EQ(rig.server.request_count(), 0u);

  // Cancelled by the listener while the text streams in.
  auto during = std::make_shared<ai::CancelToken>();
  EventLog log;
  ModelRoundRequest r2 = request_with(log);
  r2.cancel = during;
  // This replaces the log's own handler, so it must record the events itself as well as cancel.
  // Cancelling from inside the callback fixes the moment exactly: the first chunk has been
  // delivered and the round is still running.
  r2.on_event = [&](const std::string& type, const Json& data) {
    log.events.emplace_back(type, data);
    if (type == "ai_chunk") during->cancel();
  };
  EXPECT_THROW(rig.round().chat_one_round(r2), OrganizerError);
  const auto types = log.types();
  // One chunk event means that the token is looked at again before the next piece of text is
  // passed on.
  EXPECT_EQ(std::count(types.begin(), types.end(), std::string("ai_chunk")), 1);
  EXPECT_EQ(types.back(), "model_wait_end");
}

// A failed request surfaces as the client's own error type, not as the `OrganizerError` used for
// time-outs and cancellation, so callers have to handle both. No streaming event appears, since no
// reply text was received.
TEST(ModelRound, RequestFailureReachesTheCallerAfterTheWaitEnds) {
  RoundRig rig;
  rig.server.add_rule(ScriptedRule::status(500, "upstream broke").when_path("/chat/completions"));
  EventLog log;
  EXPECT_THROW(rig.round().chat_one_round(request_with(log)), ai::ModelRequestError);
  EXPECT_EQ(log.types(), (V{"model_wait_start", "model_wait_end"}));
}

TEST(ModelRound, ConversationIsCleanedBeforeItIsSent) {
  RoundRig rig;
  // Each entry exercises one cleaning rule. `id` and `visibility` are removed, an empty role or a
  // non-object drops the entry, null content becomes an empty string, and empty reasoning is left
  // out. The tool call gains its missing `type`, and the tool result loses `name` but keeps
  // `tool_call_id`, which ties it to the call.
  Json messages = Json::parse(R"([
    {"id": "m1", "role": "system", "content": "sys", "visibility": "internal"},
    {"role": "", "content": "dropped"},
    "not a message",
    {"id": "m2", "role": "assistant", "content": null, "visibility": "internal", "reasoning_content": "",
     "tool_calls": [{"id": "c1", "function": {"name": "inspect_entry_content", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "c1", "name": "inspect_entry_content", "content": "{\"ok\":true}"}])");
  EventLog log;
  rig.round().chat_one_round(request_with(log, messages));
  const Json sent = rig.server.requests()[0].json["messages"];
  EXPECT_EQ(sent, Json::parse(R"([
    {"role": "system", "content": "sys"},
    {"role": "assistant", "content": "",
     "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "inspect_entry_content", "arguments": "{}"}}]},
    {"role": "tool", "content": "{\"ok\":true}", "tool_call_id": "c1"}])"));
}

TEST(ModelRound, DebugModeRecordsEveryRoundAndANewConversationRestartsTheFile) {
  quorvane::testing::TempDir dir;
  RealFileSystem fs;
  RoundRig rig(testing_support::Vars{{"DEBUG_MODE", "True"}});
  DebugPromptHistory history(fs, dir / "runtime/debug_prompt.json", rig.clock, nullptr);
  rig.server.add_rule(ScriptedRule::chat().reply_text("好").reply_tool_call(INSPECT_ENTRY_TOOL_NAME, "{}", "c9"));
  // One round object and one history serve all three calls, so the round number can grow from call
  // to call.
  OrganizerModelRound round = rig.round(&history);
  EventLog log;
  // Three messages count as a running conversation, so the second call adds an entry instead of
  // starting the file again.
  const Json three = Json::array({{{"role", "system"}, {"content", "s"}},
                                  {{"role", "user"}, {"content", "u"}},
                                  {{"role", "user"}, {"content", "again"}}});
  round.chat_one_round(request_with(log, three));
  round.chat_one_round(request_with(log, three));
  Json entries = Json::parse(dir.read("runtime/debug_prompt.json"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["round"], 2);
  EXPECT_EQ(entries[1]["request_meta"], Json::parse(R"({"stream": true, "tool_choice": "auto", "tool_count": 2})"));
  EXPECT_EQ(entries[1]["response"]["raw_content"], "好");
  EXPECT_EQ(entries[1]["response"]["response_mode"], "stream");
  EXPECT_EQ(entries[1]["response"]["tool_calls"][0]["id"], "c9");
  EXPECT_TRUE(entries[1]["response"]["chunks"].is_array());
  EXPECT_EQ(entries[1]["timestamp"].get<std::string>().size(), 8u);

  round.chat_one_round(request_with(log));  // one message: a new conversation
  entries = Json::parse(dir.read("runtime/debug_prompt.json"));
  ASSERT_EQ(entries.size(), 1u);
  // The restart resets the numbering too: the third call is recorded as round 1, not 3.
  EXPECT_EQ(entries[0]["round"], 1);
  // No temporary sibling may be left beside the history once the writes are done.
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime/debug_prompt.json.tmp"));
}

}  // namespace
}  // namespace quorvane::organize
