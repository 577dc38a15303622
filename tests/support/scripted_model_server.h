#pragma once
// A scripted OpenAI-compatible model server for tests, bound to 127.0.0.1 on
// an ephemeral port. It answers the chat-completions (whole and streamed),
// models and image-generation operations under any path prefix ("/v1" or
// none) by rules matched against each request, so parallel callers get the
// reply meant for them whatever the arrival order. Faults (error statuses,
// Retry-After, delays, dropped connections, malformed bodies, HTML pages) are
// replies like any other.
//
//   ScriptedModelServer server;                 // listens at once
//   server.add_rule(ScriptedRule::chat("plan").when_tool("submit_plan")
//                       .reply_tool_call("submit_plan", R"({"ok":true})"));
//   server.add_rule(ScriptedRule::status(401).when_path("/models"));
//   client.base_url = server.base_url();        // "http://127.0.0.1:P/v1"
//   server.requests();                          // every request, in order
//
// Rules are tried newest first; the first one that matches and has uses left
// answers. Without a match the built-in defaults answer: chat "ok", the
// configured model list, one small PNG for image generation, 404 otherwise.
// Image generation can also answer a `url` (the server serves the bytes
// itself, `serve_file`), or go through the task-polling protocol of
// ModelScope-style endpoints (`add_image_task`). `in_flight()` and
// `max_in_flight()` count requests being answered at once.
// Rules can also be written as JSON (ScriptedRule::from_dict) for the
// standalone program scripted_model_server (see its _main.cpp). Control
// paths, never recorded: GET /_scripted/requests, GET /_scripted/stats
// ({requests, in_flight, max_in_flight}), POST /_scripted/rules (a script),
// POST /_scripted/reset, POST /_scripted/release ({"hold": name}). Computed
// replies: the planner (scripted_planner.h) and the analyst (scripted_analyst.h).
// A reply `held` under a name waits, before anything is sent, until the test
// releases that name (or the server stops, or the hang guard of wait.h is up):
// a request the test needs to stay unanswered while it acts stays so however
// slow the machine.
//
// Thread-safe: every member may be called from any thread while serving.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/shared/core/json.h"
#include "tests/support/wait.h"

namespace httplib {
struct Response;
}

namespace quorvane::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                            // as received, no query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  Json json;         // the body parsed, null when it is not JSON
  std::string rule;  // name of the rule that answered ("" for a default)

  // Names of the function tools the request offers.
  std::vector<std::string> tool_names() const;
  // Every text of every message, joined by line feeds.
  std::string prompt_text() const;
  bool streamed() const;
};

// What a rule sends back. A chat reply (`message`) is sent whole, or as an
// SSE stream when the request asked for "stream": true: content, reasoning
// and tool-call arguments are split into `fragments` pieces each, tool calls
// carry id and name in their first delta only, and a usage-only chunk and
// "[DONE]" close the stream.
struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<Json> message;      // assistant message of a chat reply
  std::string finish_reason;        // chat; "" picks "stop" / "tool_calls"
  std::optional<Json> json;         // any JSON body, sent as is
  std::optional<std::string> body;  // raw body, sent as is with content_type
  std::string content_type = "application/json";
  std::optional<std::vector<std::string>> events;  // raw SSE data lines
  int fragments = 3;
  int delay_ms = 0;              // before anything is sent
  std::string hold;              // then, until release(hold); "" for none
  int chunk_delay_ms = 0;        // between stream events
  bool drop_connection = false;  // send headers, then close without a body
};

struct ScriptedRule {
  std::string name;
  // Conditions; empty ones hold for every request.
  std::string method;           // "POST", ...
  std::string path_suffix;      // "/chat/completions", "/models", ...
  std::string tool;             // offered among the request's tools
  std::string prompt_contains;  // in some message text
  std::string model;            // the request's "model"
  std::optional<bool> stream;   // whether the request streams
  std::string header_name;      // lower-case; with header_value
  std::string header_value;
  std::function<bool(const RecordedRequest&)> predicate;  // extra condition
  int times = -1;                                         // uses left; -1 for unlimited

  ScriptedReply reply;
  // Computes the reply from the request instead of `reply`.
  std::function<ScriptedReply(const RecordedRequest&)> responder;

  bool matches(const RecordedRequest& request) const;

  // Starting points.
  static ScriptedRule chat(std::string name = {});  // POST .../chat/completions
  static ScriptedRule status(int status, std::string message = "scripted failure");
  static ScriptedRule from_dict(const Json& rule_json);

  // Fluent conditions and replies.
  ScriptedRule& named(std::string n) {
    name = std::move(n);
    return *this;
  }
  ScriptedRule& when_path(std::string suffix) {
    path_suffix = std::move(suffix);
    return *this;
  }
  ScriptedRule& when_tool(std::string t) {
    tool = std::move(t);
    return *this;
  }
  ScriptedRule& when_prompt(std::string text) {
    prompt_contains = std::move(text);
    return *this;
  }
  ScriptedRule& when_model(std::string m) {
    model = std::move(m);
    return *this;
  }
  ScriptedRule& when_stream(bool s) {
    stream = s;
    return *this;
  }
  ScriptedRule& when_header(std::string lower_name, std::string value) {
    header_name = std::move(lower_name);
    header_value = std::move(value);
    return *this;
  }
  ScriptedRule& when(std::function<bool(const RecordedRequest&)> p) {
    predicate = std::move(p);
    return *this;
  }
  ScriptedRule& once() {
    times = 1;
    return *this;
  }
  ScriptedRule& uses(int n) {
    times = n;
    return *this;
  }
  ScriptedRule& reply_text(const std::string& content, const std::string& reasoning = {});
  ScriptedRule& reply_tool_call(const std::string& tool_name, const std::string& arguments, const std::string& id = {});
  ScriptedRule& reply_json(Json body, int status = 200);
  ScriptedRule& reply_body(std::string body, std::string content_type, int status = 200);
  ScriptedRule& with_header(std::string name, std::string value);
  ScriptedRule& delayed(int ms) {
    reply.delay_ms = ms;
    return *this;
  }
  ScriptedRule& held(std::string name) {
    reply.hold = std::move(name);
    return *this;
  }
  ScriptedRule& chunk_delay(int ms) {
    reply.chunk_delay_ms = ms;
    return *this;
  }
  ScriptedRule& dropped() {
    reply.drop_connection = true;
    return *this;
  }
  ScriptedRule& respond(std::function<ScriptedReply(const RecordedRequest&)> f) {
    responder = std::move(f);
    return *this;
  }

  // An image-generation reply with the image inline ({"data": [{"b64_json"}]}).
  static ScriptedRule image_b64(const std::string& image_bytes);
  // An image-generation reply naming an image URL ({"data": [{"url"}]}).
  static ScriptedRule image_url(const std::string& url);
  // A chat reply whose content is the folder analysis JSON
  // {"category", "visual_subject", "summary"}, wrapped in ```json fences
  // when `fenced`.
  static ScriptedRule icon_analysis(const std::string& category, const std::string& visual_subject,
                                    const std::string& summary, bool fenced = false);
};

// A 1x1 PNG that image libraries decode.
std::string tiny_png_bytes();

class ScriptedModelServer {
 public:
  // Listens on 127.0.0.1 (port 0 picks a free one) until destroyed or stopped.
  explicit ScriptedModelServer(int port = 0);
  ~ScriptedModelServer();
  ScriptedModelServer(const ScriptedModelServer&) = delete;
  ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

  int port() const { return port_; }
  std::string root_url() const;  // "http://127.0.0.1:P"
  std::string base_url() const;  // root_url() + "/v1"

  void add_rule(ScriptedRule rule);
  // A script: {"models": [...], "rules": [rule, ...]} (rules as from_dict).
  void load_script(const Json& script);
  void clear_rules();
  void set_models(std::vector<std::string> ids);

  // Serves `bytes` at GET `path` (for image URLs in replies).
  void serve_file(const std::string& path, std::string bytes, std::string content_type = "image/png");
  // The task protocol: a POST .../images/generations with
  // "X-ModelScope-Async-Mode: true" answers {"task_id": id}; GET .../tasks/<id>
  // answers {"task_status": "RUNNING"} `running_polls` times, then `final_reply`
  // (for example {"task_status": "SUCCEED", "output_images": [url]}).
  void add_image_task(const std::string& task_id, int running_polls, Json final_reply);

  // Requests being answered now (control paths not counted), and the most
  // seen at once since the start or the last reset.
  std::size_t in_flight() const { return in_flight_.load(); }
  std::size_t max_in_flight() const { return max_in_flight_.load(); }
  void reset_max_in_flight() { max_in_flight_.store(in_flight_.load()); }

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path_suffix) const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least n requests arrived; false once `guard` is up.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds guard = kHangGuard) const;

  // Lets the replies held under `name` go, now and from then on (until a reset).
  void release(const std::string& name);
  void stop();

 private:
  struct Impl;
  ScriptedReply choose_reply(RecordedRequest& request);
  void control(const std::string& method, const std::string& path, const std::string& body, httplib::Response& res);
  // Sleeps up to ms, cut short by stop(); false when stopping.
  bool pause(int ms) const;
  // Waits until `hold` is released; false when stopping.
  bool wait_released(const std::string& hold) const;

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ScriptedRule> rules_;
  std::vector<std::string> models_{"m"};
  std::vector<RecordedRequest> requests_;
  std::set<std::string> released_;
  bool stopping_ = false;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> max_in_flight_{0};
  std::thread thread_;
};

}  // namespace quorvane::testing
