// Whole and streamed replies through the normaliser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/ai/model_response.h"

namespace quorvane {
namespace {

// Hook for tool calls that makes its input visible: a null comes back as a marker text, so a table
// row can tell a hook called with null from one given an array.
Json keep_calls(const Json& calls) { return calls.is_null() ? Json("hook saw null") : calls; }

// Each row goes through normalize_non_stream_response with no text hook and with keep_calls. A
// string is parsed when it holds a JSON reply and is otherwise trimmed and taken as the content;
// an object is read as it stands.
TEST(ModelResponse, WholeReplies) {
  struct Case {
    const char* name;
    Json reply;
    Json content;
    Json reasoning;
    Json tool_calls;
    Json finish;
  };
  // Used twice, once inside a reply and once in the expected array, so the row shows that the call
  // passes through unchanged.
  const Json tool = {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
  const std::vector<Case> cases = {
      {"plain text", "  word  ", "word", "", Json::array(), nullptr},
      {"text that only looks like JSON", " {not json ", "{not json", "", Json::array(), nullptr},
      {"text holding a reply",
       R"({"choices":[{"message":{"content":"hi","reasoning_content":"r"},"finish_reason":"stop"}]})", "hi", "r",
       "hook saw null", "stop"},
      {"empty first choice", Json::parse(R"({"choices":[{}]})"), "", "", "hook saw null", nullptr},
      {"tool calls and other reasoning fields",
       Json{{"choices",
             {{{"message", {{"content", nullptr}, {"reasoning", "ignored"}, {"tool_calls", {tool}}}},
               {"finish_reason", "tool_calls"}}}}},
       "", "", Json::array({tool}), "tool_calls"},
      {"content kept as given without a text hook", Json{{"choices", {{{"message", {{"content", "  spaced  "}}}}}}},
       "  spaced  ", "", "hook saw null", nullptr},
  };
  // The empty second argument is the text hook. Without one, an object's content keeps its outer
  // blanks, as the "  spaced  " row shows, while a plain text reply is trimmed all the same.
  for (const Case& c : cases) {
    auto [message, raw] = normalize_non_stream_response(c.reply, {}, keep_calls);
    EXPECT_EQ(message["content"], c.content) << c.name;
    EXPECT_EQ(message["reasoning_content"], c.reasoning) << c.name;
    EXPECT_EQ(message["tool_calls"], c.tool_calls) << c.name;
    // Reading a missing key of a non-const object inserts null, so this line accepts an absent
    // finish_reason as well as a null one.
    EXPECT_EQ(message["finish_reason"], c.finish) << c.name;
  }

  auto [message, raw] = normalize_non_stream_response(Json("  word "));
  // For a plain text reply the second result is the trimmed text, not the string as passed in.
  EXPECT_EQ(raw, "word");
  Json object = {{"choices", {{{"message", {{"content", "x"}}}}}}};
  // An object comes back as the second result with nothing added or removed.
  EXPECT_EQ(normalize_non_stream_response(object).second, object);
  EXPECT_TRUE(normalize_non_stream_response(object).first["tool_calls"].is_null()) << "no hook, no tool calls";
  // Asks with contains, since operator[] would give null for a missing key and hide the
  // difference.
  EXPECT_FALSE(coerce_response_message(object).contains("finish_reason"));
  // A null content turns into an empty string, so callers can treat it as text.
  EXPECT_EQ(coerce_response_message(Json{{"choices", {{{"message", {{"content", nullptr}}}}}}})["content"], "");
}

// The same faulty reply can be judged in two ways: wrapped in StructuredReply, a choice without a
// message is an error; as a plain map it gives an empty message, as the check after the loop
// shows.
TEST(ModelResponse, ErrorTexts) {
  struct Case {
    Json reply;
    bool structured;
    const char* text;
  };
  // Strings are parsed before they are judged: " [1, 2] " is refused as a list, not taken as plain
  // text, and 5 as an int. Choices that are absent, empty or null all give the same text.
  const std::vector<Case> cases = {
      {Json::parse(R"({"id":"x"})"), false, "模型响应缺少 choices"},
      {R"({"choices": []})", false, "模型响应缺少 choices"},
      {Json::parse(R"({"choices":[{"finish_reason":"stop"}]})"), true, "模型响应缺少 message"},
      {Json::parse(R"({"choices":null})"), true, "模型响应缺少 choices"},
      {" [1, 2] ", false, "不支持的模型响应类型: list"},
      {Json(5), false, "不支持的模型响应类型: int"},
  };
  for (const Case& c : cases) {
    try {
      if (c.structured)
        coerce_response_message(StructuredReply{c.reply});
      else
        coerce_response_message(c.reply);
      // Reached only when nothing was thrown; an exception of another type leaves the loop and
      // fails the test as well.
      ADD_FAILURE() << c.reply.dump();
    } catch (const ModelResponseError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.reply.dump();
    }
  }
  // A map reply treats a missing message as empty rather than failing.
  EXPECT_EQ(coerce_response_message(Json::parse(R"({"choices":[{"finish_reason":"stop"}]})"))["content"], "");
}

// Content given as a list of parts is reduced to its text parts, each trimmed, with empty ones
// dropped and the rest joined by a newline.
TEST(ModelResponse, SharedTextRule) {
  // Only the first and last parts count: the image, the empty text, the null text and the bare
  // string leave neither text nor a blank line, hence "one\ntwo".
  Json parts = Json::parse(R"([{"type":"text","text":"  one  "},{"type":"image_url","image_url":{"url":"x"}},
                               {"type":"text","text":""},{"type":"text","text":null},"stray",{"type":"text","text":"two"}])");
  EXPECT_EQ(extract_message_text(parts), "one\ntwo");
  EXPECT_EQ(extract_message_text(" x "), "x");
  EXPECT_EQ(extract_message_text(nullptr), "");
  // A value that is neither text nor a list gives an empty string, not its printed form.
  EXPECT_EQ(extract_message_text(Json(3)), "");
  Json reply = {{"choices", {{{"message", {{"content", parts}}}}}}};
  // The same function serves as the text hook, so list content inside a reply follows the same
  // rule.
  EXPECT_EQ(coerce_response_message(reply, extract_message_text)["content"], "one\ntwo");
}

// Builds one stream chunk with a single choice. with_finish separates a chunk that has no
// finish_reason from one that carries it as null, which the assembly treats differently.
Json chunk(Json delta, Json finish = Json(), bool with_finish = false) {
  Json choice = {{"delta", std::move(delta)}};
  if (with_finish) choice["finish_reason"] = finish;
  return Json{{"choices", Json::array({choice})}};
}

// Deltas are merged into one reply of the whole-reply shape. Tool call fragments are placed by
// index, their names and arguments are concatenated, and a null id does not erase an earlier one.
TEST(ModelResponse, StreamAssembly) {
  // Wraps one fragment as the tool_calls of a delta.
  auto call = [](Json fields) { return Json{{"tool_calls", Json::array({std::move(fields)})}}; };
  struct Case {
    const char* name;
    Json chunks;
    Json expected_calls;
    Json content = nullptr;
    Json finish = nullptr;
  };
  // In the first row "sub" and "mit" make "submit", and the two argument pieces make {"a":1}. In
  // the third, the last fragment has no index and follows the call at index 1, so its "]"
  // completes "[" there and leaves call 0 alone. In the last, "he", "" and "llo" join to "hello",
  // and the closing null replaces "stop".
  const std::vector<Case> cases = {
      {"id only in the first delta, arguments in pieces",
       Json::array(
           {chunk(call({{"index", 0}, {"id", "call_1"}, {"function", {{"name", "sub"}, {"arguments", "{\"a\""}}}})),
            chunk(call({{"index", 0}, {"id", nullptr}, {"function", {{"name", "mit"}, {"arguments", ":1}"}}}})),
            chunk(Json::object(), "tool_calls", true)}),
       Json::parse(R"([{"id":"call_1","type":"function","function":{"name":"submit","arguments":"{\"a\":1}"}}])"),
       nullptr, "tool_calls"},
      {"first index 1 leaves a blank entry 0",
       Json::array({chunk(call({{"index", 1}, {"id", "b"}, {"function", {{"name", "f"}}}}))}),
       Json::parse(R"([{"id":null,"type":"function","function":{"name":"","arguments":""}},
                       {"id":"b","type":"function","function":{"name":"f","arguments":""}}])")},
      {"fragments without an index continue the last call",
       Json::array({chunk(call({{"id", "x"}, {"function", {{"name", "f"}, {"arguments", "{"}}}})),
                    chunk(call({{"index", 1}, {"id", "y"}, {"function", {{"name", "g"}, {"arguments", "["}}}})),
                    chunk(call({{"function", {{"arguments", "]"}}}}))}),
       Json::parse(R"([{"id":"x","type":"function","function":{"name":"f","arguments":"{"}},
                       {"id":"y","type":"function","function":{"name":"g","arguments":"[]"}}])")},
      {"only usage chunks", Json::array({Json{{"choices", Json::array()}, {"usage", {{"total_tokens", 3}}}}}), nullptr},
      {"content joined; a later null finish wins",
       Json::array({chunk({{"role", "assistant"}, {"content", "he"}}), chunk({{"content", ""}}),
                    chunk({{"content", "llo"}}, "stop", true), chunk(Json::object(), nullptr, true)}),
       nullptr, "hello", nullptr},
  };
  for (const Case& c : cases) {
    Json whole = collect_stream_response(c.chunks);
    // operator[] on a const object requires the key to exist, so the role, tool_calls and content
    // read below must be present in every assembled message, even when null.
    const Json& message = whole["choices"][0]["message"];
    EXPECT_EQ(message["role"], "assistant") << c.name;
    EXPECT_EQ(message["tool_calls"], c.expected_calls) << c.name;
    EXPECT_EQ(message["content"], c.content) << c.name;
    EXPECT_EQ(whole["choices"][0]["finish_reason"], c.finish) << c.name;
  }

  // Reasoning pieces are joined like content, giving "ab"; the "x" under the other field name is
  // left out. The role from the first delta survives a second delta that has none.
  Json reasoning = collect_stream_response(Json::array({chunk({{"role", "tool"}, {"reasoning_content", "a"}}),
                                                        chunk({{"reasoning_content", "b"}, {"reasoning", "x"}})}));
  EXPECT_EQ(reasoning["choices"][0]["message"]["reasoning_content"], "ab");
  EXPECT_EQ(reasoning["choices"][0]["message"]["role"], "tool");
  // With no content delta at all the content stays null here; it becomes text only when the reply
  // is coerced.
  EXPECT_TRUE(reasoning["choices"][0]["message"]["content"].is_null());
  // The assembled reply goes through the whole-reply rules like any other.
  EXPECT_EQ(coerce_response_message(reasoning)["reasoning_content"], "ab");
}

}  // namespace
}  // namespace quorvane
