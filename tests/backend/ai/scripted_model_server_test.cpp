// The scripted server itself: rules chosen by request content, streams split
// into fragments, faults and the request record.
#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "tests/support/scripted_model_server.h"

namespace quorvane::testing {
namespace {

// The tools and stream keys are left out altogether when there are no tools or stream is false:
// body["tools"] comes into being, as an array, at the first push_back.
Json chat_body(const std::string& prompt, const std::vector<std::string>& tools, bool stream = false) {
  Json body = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}};
  for (const auto& t : tools) body["tools"].push_back({{"type", "function"}, {"function", {{"name", t}}}});
  if (stream) body["stream"] = true;
  return body;
}

TEST(ScriptedModelServer, ChoosesRulesByToolAndPromptUnderParallelCalls) {
  ScriptedModelServer server;
  // The two conditions do not overlap here: "batch-1" offers the submit tool and lacks the second
  // rule's prompt text, while "batch-2" has that text and no tools. Each parallel call therefore
  // has one possible rule, whichever arrives first.
  server.add_rule(ScriptedRule::chat("by-tool").when_tool("submit").reply_tool_call("submit", R"({"a":1})", "c1"));
  server.add_rule(ScriptedRule::chat("by-prompt").when_prompt("batch-2").reply_text("second"));

  // A client is made inside each call, so the two threads share no connection.
  auto post = [&](Json body) {
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Post("/v1/chat/completions", body.dump(), "application/json");
    return Json::parse(res->body);
  };
  // std::launch::async is needed for the calls to overlap; a deferred task would run only inside
  // get(), one after the other.
  auto a = std::async(std::launch::async, post, chat_body("batch-1", {"submit"}));
  auto b = std::async(std::launch::async, post, chat_body("batch-2", {}));
  Json ra = a.get(), rb = b.get();
  EXPECT_EQ(ra["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "submit");
  EXPECT_EQ(ra["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(rb["choices"][0]["message"]["content"], "second");
  // A request that no rule matches is answered with "ok" and is recorded below with an empty rule
  // name.
  EXPECT_EQ(post(chat_body("other", {}))["choices"][0]["message"]["content"], "ok");

  auto seen = server.requests_to("/chat/completions");
  ASSERT_EQ(seen.size(), 3u);
  // The parallel requests may be recorded in either order, so the names are compared without
  // regard to order while duplicates still count.
  std::multiset<std::string> rules;
  for (auto& r : seen) rules.insert(r.rule);
  EXPECT_EQ(rules, (std::multiset<std::string>{"by-tool", "by-prompt", ""}));
}

TEST(ScriptedModelServer, StreamsToolCallsSplitAcrossChunks) {
  ScriptedModelServer server;
  server.add_rule(ScriptedRule::chat().reply_tool_call("submit", R"({"items":[1,2,3]})", "call_9"));
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Post("/v1/chat/completions", chat_body("x", {"submit"}, true).dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  std::string args;
  int ids = 0;
  std::size_t pos = 0;
  std::vector<std::string> data;
  // Cuts the event stream into payloads: each starts after the six characters of "data: " and ends
  // at a blank line. Searching on from that end finds the next event. If a terminator were
  // missing, end would be npos, substr would take the rest and the next search would stop the
  // loop.
  while ((pos = res->body.find("data: ", pos)) != std::string::npos) {
    auto end = res->body.find("\n\n", pos);
    data.push_back(res->body.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  ASSERT_EQ(data.back(), "[DONE]");
  // The last element is left out because [DONE] is not JSON.
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    Json chunk = Json::parse(data[i]);
    // A chunk may carry an empty choices array; it has no delta to read, and taking element 0
    // would be invalid.
    if (chunk["choices"].empty()) continue;
    const Json& delta = chunk["choices"][0]["delta"];
    // The delta is a const reference, on which operator[] must not be used with an absent key, so
    // the key is checked first.
    if (!delta.contains("tool_calls")) continue;
    const Json& call = delta["tool_calls"][0];
    EXPECT_EQ(call["index"], 0);
    // The id may come with one fragment only, while the arguments are spread over several and make
    // valid JSON only once joined in order.
    if (call.contains("id")) ++ids;
    args += call["function"].value("arguments", "");
  }
  EXPECT_EQ(ids, 1);
  EXPECT_EQ(args, R"({"items":[1,2,3]})");
}

TEST(ScriptedModelServer, FaultsAndScriptRules) {
  ScriptedModelServer server;
  // The "limited" rule has a single use, so the second "busy" request falls through to the default
  // reply. The model names are out of alphabetical order to show below that the list keeps the
  // script's order.
  server.load_script(Json::parse(R"({"models": ["b", "A"], "rules": [
    {"name": "limited", "when": {"path": "/chat/completions", "prompt": "busy"}, "times": 1,
     "reply": {"status": 429, "headers": {"Retry-After": "7"}, "json": {"error": {"message": "slow down"}}}},
    {"name": "html", "when": {"path": "/images/generations"},
     "reply": {"body": "<html>login</html>", "content_type": "text/html"}}]})"));
  httplib::Client client("127.0.0.1", server.port());
  auto limited = client.Post("/v1/chat/completions", chat_body("busy", {}).dump(), "application/json");
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "7");
  auto again = client.Post("/v1/chat/completions", chat_body("busy", {}).dump(), "application/json");
  EXPECT_EQ(again->status, 200);  // the rule had one use
  auto html = client.Post("/v1/images/generations", "{}", "application/json");
  EXPECT_EQ(html->body, "<html>login</html>");
  auto models = Json::parse(client.Get("/v1/models")->body);
  EXPECT_EQ(models["data"][1]["id"], "A");

  // The prompt "x" does not match the "limited" rule, which is spent in any case, so this request
  // reaches the dropped rule.
  server.add_rule(ScriptedRule::chat("cut").dropped());
  auto cut = client.Post("/v1/chat/completions", chat_body("x", {}).dump(), "application/json");
  // A cut connection may surface as no result at all or as an incomplete response, so the check
  // only rules out a 200 with a body.
  EXPECT_FALSE(cut && cut->status == 200 && !cut->body.empty());
  // Two "busy" posts, the image post, the model list and the cut request make five: the GET and
  // the dropped request are counted too.
  EXPECT_TRUE(server.wait_for_requests(5));
}

// A held reply goes only once its name is released, by the test or through
// the control route, and a reset forgets the releases.
TEST(ScriptedModelServer, HeldRepliesWaitForTheirRelease) {
  ScriptedModelServer server;
  server.load_script(Json::parse(R"({"rules": [{"name": "held", "reply": {"content": "late", "hold": "gate"}}]})"));
  auto post = [&] {
    httplib::Client client("127.0.0.1", server.port());
    // Bounds the wait for a held reply. If the release never comes, the read fails and the lambda
    // returns a null Json, which does not equal "late", so the test fails instead of hanging.
    client.set_read_timeout(kHangGuard);
    auto res = client.Post("/v1/chat/completions", chat_body("x", {}).dump(), "application/json");
    return res ? Json::parse(res->body)["choices"][0]["message"]["content"] : Json();
  };
  // Both passes use the same hold name, so the second proves something only if the reset has
  // forgotten the first release.
  for (bool by_route : {false, true}) {
    auto answer = std::async(std::launch::async, post);
    ASSERT_TRUE(server.wait_for_requests(1));  // the reset below forgets the first
    // A zero wait only polls the future. The request is known to have arrived, so the timeout
    // status means the reply is being held. A deferred task would report a different status, hence
    // std::launch::async above.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "answered before the release";
    if (by_route) {
      httplib::Client control("127.0.0.1", server.port());
      ASSERT_EQ(control.Post("/_scripted/release", R"({"hold": "gate"})", "application/json")->status, 200);
    } else {
      server.release("gate");
    }
    EXPECT_EQ(answer.get(), "late");
    httplib::Client control("127.0.0.1", server.port());
    ASSERT_EQ(control.Post("/_scripted/reset", "{}", "application/json")->status, 200);
    // Loaded again after the reset so that the second pass also meets a held rule.
    server.load_script(Json::parse(R"({"rules": [{"name": "held", "reply": {"content": "late", "hold": "gate"}}]})"));
  }
}

}  // namespace
}  // namespace quorvane::testing
