// The model client against the scripted server: headers and key, whole and
// streamed replies, failure texts (error objects among them), time limits
// and cancellation. Its URL rule is in endpoint_urls_test.cpp.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <future>
#include <thread>

#include "backend/ai/openai_client.h"
#include "backend/shared/core/environment.h"
#include "tests/support/scripted_model_server.h"

namespace quorvane::ai {
namespace {

using testing::ScriptedModelServer;
using testing::ScriptedRule;
using namespace std::chrono_literals;

// Options for the scripted server, with a read limit of 5 seconds so that a missing reply fails
// the test instead of hanging it. Tests that need another limit, a proxy or a cancel token change
// the returned copy.
ClientOptions options_for(const ScriptedModelServer& server, std::string key = "sk-test") {
  ClientOptions o;
  o.base_url = server.base_url();
  o.api_key = std::move(key);
  o.read_timeout = 5s;
  return o;
}

// The smallest chat body the tests need. Without tools the key is left out altogether rather than
// sent as an empty list.
Json tool_request(bool with_tools = true) {
  Json body = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
  if (with_tools)
    body["tools"] =
        Json::array({{{"type", "function"}, {"function", {{"name", "submit"}, {"parameters", Json::object()}}}}});
  return body;
}

TEST(OpenAIClient, SendsDefaultHeadersKeyAndToolsAndReadsWholeReply) {
  ScriptedModelServer server;
  // The rule answers only a request that offers the tool "submit", so a reply already shows that
  // the tools were sent.
  server.add_rule(ScriptedRule::chat().when_tool("submit").reply_tool_call("submit", R"({"x":1})", "c1"));
  OpenAIClient client(options_for(server));
  Json reply = client.chat_completion(tool_request());
  // The arguments are a string holding JSON, not a parsed object, and must come through unchanged.
  EXPECT_EQ(reply["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], R"({"x":1})");

  auto seen = server.requests();
  // ASSERT, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-test");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_NE(seen[0].headers["user-agent"].find("Chrome/120.0.0.0"), std::string::npos);
  EXPECT_EQ(seen[0].tool_names(), std::vector<std::string>{"submit"});
  // A whole reply is asked for by leaving the key out, not by sending false.
  EXPECT_FALSE(seen[0].json.contains("stream"));
}

TEST(OpenAIClient, StreamsContentReasoningAndSplitToolCalls) {
  ScriptedModelServer server;
  ScriptedRule rule = ScriptedRule::chat().reply_text("你好，世界", "think first");
  rule.reply_tool_call("submit", R"({"items":["a","b"]})", "call_7");
  // Makes the server send the reply in pieces, so the checks below hold only if the client joins
  // them in order.
  rule.reply.fragments = 4;
  rule.chunk_delay(5);
  server.add_rule(rule);
  OpenAIClient client(options_for(server));
  ChatStream stream = client.stream_chat_completion(tool_request());
  // The chunks are folded into the same shape as a whole reply, which is why the paths below match
  // those of the test above.
  Json whole = collect_stream_response(stream);
  const Json& message = whole["choices"][0]["message"];
  EXPECT_EQ(message["content"], "你好，世界");
  EXPECT_EQ(message["reasoning_content"], "think first");
  EXPECT_EQ(message["tool_calls"][0]["id"], "call_7");
  EXPECT_EQ(message["tool_calls"][0]["function"]["arguments"], R"({"items":["a","b"]})");
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "tool_calls");
  // Shows that the reply really arrived as many events; otherwise the joining would not have been
  // tested.
  EXPECT_GT(stream.chunks_read(), 8u);
  EXPECT_TRUE(server.requests()[0].streamed());
}

// Each rule is tied to a word in the prompt, so one server and one client serve all the failures
// and a row picks its failure by its prompt.
TEST(OpenAIClient, FailuresNameTheirCause) {
  ScriptedModelServer server;
  server.add_rule(ScriptedRule::status(401, "invalid api key").when_prompt("p401"));
  server.add_rule(ScriptedRule::status(429).when_prompt("p429").with_header("Retry-After", "7"));
  server.add_rule(ScriptedRule::status(503, "upstream down").when_prompt("p503"));
  server.add_rule(
      ScriptedRule::chat().when_prompt("html").reply_body("<!DOCTYPE html><html>portal</html>", "text/html"));
  server.add_rule(ScriptedRule::chat().when_prompt("cut").dropped());
  server.add_rule(ScriptedRule::chat().when_prompt("plain").reply_body("  just text  ", "text/plain"));
  OpenAIClient client(options_for(server));
  auto ask = [&](const std::string& prompt) {
    Json body = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}};
    return client.chat_completion(body);
  };
  struct Case {
    const char* prompt;
    FailureKind kind;
    // Empty when the failure does not come from an HTTP error status, as for the HTML page and the
    // cut connection.
    std::optional<int> status;
    const char* text;
  };
  for (const Case& c : {Case{"p401", FailureKind::HttpStatus, 401, "HTTP status 401"},
                        Case{"p429", FailureKind::HttpStatus, 429, "retry after 7 s"},
                        Case{"p503", FailureKind::HttpStatus, 503, "upstream down"},
                        Case{"html", FailureKind::InvalidReply, std::nullopt, "HTML page"},
                        Case{"cut", FailureKind::Connection, std::nullopt, "connection error"}}) {
    try {
      ask(c.prompt);
      // Reached only when the call returned normally; without this line a missing exception would
      // pass unnoticed.
      ADD_FAILURE() << c.prompt << " did not fail";
    } catch (const ModelRequestError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.prompt;
      EXPECT_EQ(e.status(), c.status) << c.prompt;
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      // The key was sent with the request but must not show up in a text that may be logged.
      EXPECT_EQ(std::string(e.what()).find("sk-test"), std::string::npos);
      // At least two links: the error itself and the cause beneath it.
      EXPECT_GE(failure_chain(e).size(), 2u) << "the transport's cause is kept";
      EXPECT_EQ(failure_status(e), c.status);
      EXPECT_EQ(e.source().url, server.base_url() + "/chat/completions") << c.prompt;
      // The curl code is set only when the transfer itself broke. An error status or an HTML page
      // arrives over a transfer that succeeded, so its code stays 0.
      EXPECT_EQ(e.source().curl_code != 0, c.kind == FailureKind::Connection) << c.prompt;
      // An empty status compares unequal to 429, so rows without one skip this check.
      if (c.status == 429) {
        EXPECT_EQ(e.retry_after_seconds(), 7);
      }
    }
  }
  // A text reply that is neither JSON nor HTML is no failure: it comes back as a JSON string with
  // its blanks kept.
  EXPECT_EQ(ask("plain"), Json("  just text  "));

  // Unlike plain text, a body declared as JSON that does not parse is a failure.
  server.add_rule(ScriptedRule().when_path("/models").reply_body("{not json", "application/json"));
  EXPECT_THROW(client.list_models(), ModelRequestError);

  // The port is read while the server runs. Once it has stopped nothing listens there, so the
  // connection is refused at once and no time limit comes into play.
  int closed_port = server.port();
  server.stop();
  ClientOptions gone = options_for(server);
  gone.base_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
  try {
    OpenAIClient(gone).list_models();
    ADD_FAILURE();
  } catch (const ModelRequestError& e) {
    EXPECT_EQ(e.kind(), FailureKind::Connection);
    EXPECT_NE(std::string(e.what()).find("could not connect"), std::string::npos);
    EXPECT_EQ(e.source().curl_code, CURLE_COULDNT_CONNECT);
    // The system's own error number is kept beside the curl code, which tells a refused connection
    // from other reasons for not connecting.
    EXPECT_EQ(e.source().os_errno, ECONNREFUSED);
    EXPECT_EQ(e.source().url, gone.base_url + "/models");
  }
}

// An endpoint's own error object, sent with 200 as the whole reply or as an
// event of a stream: a failed request with the endpoint's message, code and
// status, never a reply or an empty chunk.
TEST(OpenAIClient, AnErrorObjectInAReplyIsAFailedRequest) {
  ScriptedModelServer server;
  const Json quota = {{"error",
                       {{"message", "You exceeded your current quota."},
                        {"type", "insufficient_quota"},
                        {"code", "insufficient_quota"}}}};
  const Json limited = {{"error", {{"message", "Rate limit reached"}, {"code", 429}}}};
  const std::string role_chunk = R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})";
  // Builds a chat rule that sends the given strings as the stream's events, so a test can place an
  // error object at an exact position.
  auto events = [](std::vector<std::string> data) {
    ScriptedRule rule = ScriptedRule::chat();
    rule.reply.events = std::move(data);
    return rule;
  };
  server.add_rule(ScriptedRule::chat().when_prompt("whole").reply_json(quota));
  server.add_rule(ScriptedRule::chat().when_prompt("numeric").reply_json(limited));
  server.add_rule(ScriptedRule::chat().when_prompt("text").reply_json(Json{{"error", "invalid key"}}));
  server.add_rule(events({role_chunk, quota.dump(), "[DONE]"}).when_prompt("event"));
  // Here the error is the very first event, with no chunk before it.
  server.add_rule(events({limited.dump()}).when_prompt("first-event"));
  // The request asks for a stream but the server answers with one JSON body, so the error has to
  // be found outside the event reader as well.
  server.add_rule(ScriptedRule::chat().when_prompt("stream-whole").when_stream(true).reply_json(limited));
  server.add_rule(ScriptedRule().when_path("/models").reply_json(quota));
  // Not errors: an error field beside the choices, or a null one.
  server.add_rule(ScriptedRule::chat().when_prompt("beside").reply_json(
      Json{{"error", {{"message", "ignored"}}}, {"choices", Json::array({{{"message", {{"content", "ok"}}}}})}}));
  server.add_rule(events({R"({"error":null,"choices":[{"index":0,"delta":{"content":"ok"}}]})", "[DONE]"})
                      .when_prompt("null-event"));
  OpenAIClient client(options_for(server));

  enum class Way { Whole, Streamed, Models };
  // Sends the prompt in the chosen way and returns the reply in one shape. A streamed request is
  // read according to what the server actually sent: events are collected, anything else is read
  // as a whole reply. Models ignores the prompt.
  auto call = [&](Way way, const std::string& prompt) {
    const Json body = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}};
    if (way == Way::Models) return client.list_models();
    if (way == Way::Whole) return client.chat_completion(body);
    ChatStream stream = client.stream_chat_completion(body);
    return stream.is_event_stream() ? collect_stream_response(stream) : stream.read_whole_reply();
  };
  struct Case {
    Way way;
    const char* prompt;
    const char* message;
    const char* text;  // in the failure's text
    std::optional<int> status;
  };
  // A numeric code doubles as the status: 429 gives status 429. A word such as insufficient_quota
  // appears in the text but leaves the status empty. When the error is a bare string, that string
  // is the message and there is no code to show.
  for (const Case& c : {
           Case{Way::Whole, "whole", "You exceeded your current quota.", "(code insufficient_quota)", std::nullopt},
           Case{Way::Whole, "numeric", "Rate limit reached", "(code 429)", 429},
           Case{Way::Whole, "text", "invalid key", "invalid key", std::nullopt},
           Case{Way::Streamed, "event", "You exceeded your current quota.", "(code insufficient_quota)", std::nullopt},
           Case{Way::Streamed, "first-event", "Rate limit reached", "(code 429)", 429},
           Case{Way::Streamed, "stream-whole", "Rate limit reached", "(code 429)", 429},
           Case{Way::Models, "", "You exceeded your current quota.", "(code insufficient_quota)", std::nullopt},
       }) {
    // Adds the prompt to each failure message in this pass of the loop.
    SCOPED_TRACE(c.prompt);
    try {
      call(c.way, c.prompt);
      ADD_FAILURE() << "no failure";
    } catch (const ModelRequestError& e) {
      EXPECT_EQ(e.kind(), FailureKind::ErrorReply);
      EXPECT_EQ(e.endpoint_message(), c.message);
      EXPECT_EQ(failure_endpoint_message(e), c.message);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(failure_status(e), c.status);
      const std::string text = e.what();
      // The expected prefix stops at the colon because the server's port follows it.
      EXPECT_TRUE(text.starts_with("model error from 127.0.0.1:")) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      EXPECT_NE(e.body().find("\"error\""), std::string::npos) << "the error object is kept: " << e.body();
    }
  }
  EXPECT_EQ(call(Way::Whole, "beside")["choices"][0]["message"]["content"], "ok");
  EXPECT_EQ(call(Way::Streamed, "null-event")["choices"][0]["message"]["content"], "ok");

  // The stream gave what came before the error, then failed and ended.
  ChatStream stream = client.stream_chat_completion(
      {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", "event"}}})}});
  Json chunk;
  // ASSERT, because the next line reads into the chunk this call fills.
  ASSERT_TRUE(stream.next(chunk));
  EXPECT_EQ(chunk["choices"][0]["delta"]["role"], "assistant");
  EXPECT_THROW(stream.next(chunk), ModelRequestError);
  // After the throw the stream counts as ended: another call returns false instead of throwing
  // again or waiting.
  EXPECT_FALSE(stream.next(chunk));
  // Only the role chunk is counted; the error event is not.
  EXPECT_EQ(stream.chunks_read(), 1u);
}

// The upstream answers long after the read time-out, so that a cut at the
// time-out and a wait for the reply cannot be taken for one another.
TEST(OpenAIClient, SlowUpstreamIsCutAtTheReadTimeout) {
  ScriptedModelServer server;
  server.add_rule(ScriptedRule::chat().when_stream(false).delayed(60000));
  // The first event comes at once and the next only after the delay, so the stream opens normally
  // and then stalls.
  server.add_rule(ScriptedRule::chat().when_stream(true).reply_text("abcdef").chunk_delay(60000));
  ClientOptions o = options_for(server);
  // The three times lie far apart: the cut is due after 1 second, the test allows 30, and the
  // server would answer after 60. A slow machine still passes, while a client that waited for the
  // reply does not.
  o.read_timeout = 1s;
  OpenAIClient client(o);
  auto start = std::chrono::steady_clock::now();
  try {
    client.chat_completion(tool_request(false));
    ADD_FAILURE();
  } catch (const ModelRequestError& e) {
    EXPECT_EQ(e.kind(), FailureKind::Timeout);
    EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // A stream that stalls between events is cut the same way.
  ChatStream stream = client.stream_chat_completion(tool_request(false));
  Json chunk;
  EXPECT_TRUE(stream.next(chunk));
  // The first chunk has been taken, so the time-out strikes while waiting for the second.
  EXPECT_THROW(collect_stream_response(stream), ModelRequestError);
}

TEST(OpenAIClient, CancelledRequestReturnsPromptly) {
  ScriptedModelServer server;
  server.add_rule(ScriptedRule::chat().delayed(60000));  // far later than any cancel takes
  auto token = std::make_shared<CancelToken>();
  ClientOptions o = options_for(server);
  // The client shares the token with the test, which cancels from its own thread.
  o.cancel = token;
  OpenAIClient client(o);
  // The call blocks until it ends, so it runs on another thread and hands its outcome back as a
  // kind. HttpStatus stands for a call that returned normally; it differs from the expected
  // Cancelled, so the check below would fail.
  auto pending = std::async(std::launch::async, [&] {
    try {
      client.chat_completion(tool_request(false));
      return FailureKind::HttpStatus;
    } catch (const ModelRequestError& e) {
      return e.kind();
    }
  });
  // Waits until the server has the request, so that the cancel meets a call in progress and not
  // one that has yet to start.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto start = std::chrono::steady_clock::now();
  token->cancel();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  // The kind matters as much as the time: a cancel that went unnoticed would end at the 5 second
  // read limit as Timeout, still well within 30 seconds.
  EXPECT_EQ(pending.get(), FailureKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(OpenAIClient, ProxyComesFromTheServiceEnvironmentAndSkipsLoopback) {
  ProcessEnvironment env(std::map<std::string, std::string>{
      {"HTTPS_PROXY", " http://proxy:3128 "}, {"all_proxy", "http://all:1"}, {"no_proxy", "corp"}});
  ProxySettings p = system_proxy(env);
  // The scheme's own variable wins over all_proxy, and the blanks around its value are trimmed.
  EXPECT_EQ(p.https, "http://proxy:3128");
  // No variable for plain http is set, so all_proxy fills in.
  EXPECT_EQ(p.http, "http://all:1");
  EXPECT_EQ(p.no_proxy, "corp");

  // A proxy that does not exist is never used for the loopback server.
  ScriptedModelServer server;
  ClientOptions o = options_for(server);
  // The list of exceptions is empty, so going past the proxy for the loopback server is the
  // client's own rule and not a setting.
  o.proxy = {"http://127.0.0.2:9", "http://127.0.0.2:9", ""};
  // No rule was added, so this is the server's built-in model list; getting it shows that the
  // request went there directly.
  EXPECT_EQ(OpenAIClient(o).list_models()["data"][0]["id"], "m");
}

}  // namespace
}  // namespace quorvane::ai
