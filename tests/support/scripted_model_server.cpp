/*
 * Plays an OpenAI-style model service on loopback, answering from rules that tests add in code or
 * as JSON. A request is turned into a record, matched against the rules from newest to oldest,
 * stored, and then answered after any scripted delay or hold, whole or as server-sent events.
 * Rules, records, released names and the stopping flag share one mutex, and one condition variable
 * wakes whoever waits for them. Paths under /_scripted/ steer the server from another process and
 * are not recorded. Stopping wakes waiting handlers before the listening thread is joined.
 */
#include "tests/support/scripted_model_server.h"

#include "tests/support/scripted_analyst.h"
#include "tests/support/scripted_planner.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "backend/shared/core/text.h"

namespace quorvane::testing {
namespace {

// A 1x1 transparent PNG, enough for callers that only store the bytes.
constexpr const char* kTinyPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// A character's position is its 6-bit value; encoding indexes the table and decoding searches it.
constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of the test's own bytes (the server encodes what tests hand it).
std::string base64(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  // Takes three bytes at a time and writes four characters: "Man" becomes "TWFu". Writing the test
  // as i + 2 < size keeps it right for inputs shorter than three bytes, where size - 2 would wrap
  // around.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kBase64Alphabet[(v >> k) & 63]);
  }
  // One byte left over gives two characters and "==", two give three and "=": "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::strchr(kBase64Alphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a zero character must be ruled
    // out separately. Padding, line breaks and other foreign characters are skipped.
    if (c == '=' || !at || !c) continue;
    v = (v << 6) | static_cast<unsigned>(at - kBase64Alphabet);
    bits += 6;
    // A byte is written as soon as 8 bits are there. For "TWE=" 18 bits come in, two bytes go out
    // and the last 2 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xFF));
    }
  }
  return out;
}

std::vector<std::string> split_fragments(const std::string& text, int pieces) {
  std::vector<std::string> out;
  // No pieces for an empty text, so a stream gets no delta for it.
  if (text.empty()) return out;
  pieces = std::max(1, pieces);
  // Rounded up, so there are never more pieces than asked for: 10 bytes in 3 pieces give 4, 4 and
  // 2.
  std::size_t step = std::max<std::size_t>(1, (text.size() + pieces - 1) / pieces);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = std::min(step, text.size() - i);
    // Keep UTF-8 sequences whole.
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// The finish reason is JSON null in each chunk but the closing one, which is how a client knows
// that more is to come.
Json chunk_with(const std::string& model, Json delta, Json finish = nullptr) {
  Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
  return Json{{"id", "chatcmpl-scripted"},
              {"object", "chat.completion.chunk"},
              {"model", model},
              {"choices", Json::array({std::move(choice)})}};
}

// An explicit reason wins; otherwise a message with at least one tool call ends with "tool_calls".
// The reply must have a message.
std::string default_finish(const ScriptedReply& reply) {
  if (!reply.finish_reason.empty()) return reply.finish_reason;
  const Json& m = *reply.message;
  return m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty() ? "tool_calls" : "stop";
}

std::vector<std::string> stream_events(const ScriptedReply& reply, const std::string& model) {
  std::vector<std::string> events;
  // Scripted events go out as they are, with no closing chunk and no "[DONE]" added, so a test can
  // script a broken or unfinished stream.
  if (reply.events) {
    events = *reply.events;
    return events;
  }
  const Json& m = *reply.message;
  events.push_back(chunk_with(model, {{"role", "assistant"}}).dump());
  if (m.contains("reasoning_content") && m["reasoning_content"].is_string())
    for (auto& piece : split_fragments(m["reasoning_content"].get<std::string>(), reply.fragments))
      events.push_back(chunk_with(model, {{"reasoning_content", piece}}).dump());
  if (m.contains("content") && m["content"].is_string())
    for (auto& piece : split_fragments(m["content"].get<std::string>(), reply.fragments))
      events.push_back(chunk_with(model, {{"content", piece}}).dump());
  if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
    int index = 0;
    for (const Json& call : m["tool_calls"]) {
      const Json fn = call.value("function", Json::object());
      // The first chunk of a call carries its id and name with empty arguments. The chunks after
      // it carry only the index and a piece of the arguments, so the client must join them by
      // index.
      Json first = {{"index", index},
                    {"id", call.value("id", "")},
                    {"type", "function"},
                    {"function", {{"name", fn.value("name", "")}, {"arguments", ""}}}};
      events.push_back(chunk_with(model, {{"tool_calls", Json::array({first})}}).dump());
      for (auto& piece : split_fragments(fn.value("arguments", ""), reply.fragments))
        events.push_back(
            chunk_with(model, {{"tool_calls", Json::array({{{"index", index}, {"function", {{"arguments", piece}}}}})}})
                .dump());
      ++index;
    }
  }
  // The finish reason travels in a chunk of its own with an empty delta, after the last piece of
  // content.
  events.push_back(chunk_with(model, Json::object(), default_finish(reply)).dump());
  // The usage chunk has an empty choices list, so a client that reads choices[0] without looking
  // fails on it. It is sent whether or not the request asked for usage.
  events.push_back(Json{{"id", "chatcmpl-scripted"},
                        {"choices", Json::array()},
                        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}}
                       .dump());
  // Not JSON: the end mark of the chat completions stream.
  events.push_back("[DONE]");
  return events;
}

Json whole_completion(const ScriptedReply& reply, const std::string& model) {
  Json message = *reply.message;
  // A scripted message may leave out the role, but a whole completion names it.
  if (!message.contains("role")) message["role"] = "assistant";
  return Json{
      {"id", "chatcmpl-scripted"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", model},
      {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", default_finish(reply)}}})},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
}

void collect_texts(const Json& content, std::string& out) {
  if (content.is_string()) {
    out += content.get<std::string>();
    // The line break keeps the end of one text and the start of the next from forming a match that
    // neither contains.
    out += '\n';
  } else if (content.is_array()) {
    for (const Json& part : content)
      if (part.is_object() && part.contains("text")) collect_texts(part["text"], out);
  }
}

}  // namespace

std::vector<std::string> RecordedRequest::tool_names() const {
  std::vector<std::string> names;
  if (!json.is_object() || !json.contains("tools") || !json["tools"].is_array()) return names;
  for (const Json& tool : json["tools"]) {
    if (tool.is_object() && tool.contains("function") && tool["function"].is_object())
      names.push_back(tool["function"].value("name", ""));
  }
  return names;
}

// Joins the messages of all roles, so a rule's prompt text may match the system message or an
// earlier turn as well as the latest one.
std::string RecordedRequest::prompt_text() const {
  std::string out;
  if (json.is_object() && json.contains("messages") && json["messages"].is_array())
    for (const Json& m : json["messages"])
      if (m.is_object() && m.contains("content")) collect_texts(m["content"], out);
  return out;
}

bool RecordedRequest::streamed() const {
  return json.is_object() && json.contains("stream") && json["stream"].is_boolean() && json["stream"].get<bool>();
}

// Each condition that is set must hold, and an empty one matches anything. The server calls this
// with its mutex held.
bool ScriptedRule::matches(const RecordedRequest& r) const {
  // 0 means used up; a negative count never reaches it, because choose_reply lowers only positive
  // ones.
  if (times == 0) return false;
  if (!method.empty() && method != r.method) return false;
  if (!path_suffix.empty() && !r.path.ends_with(path_suffix)) return false;
  if (!tool.empty()) {
    auto names = r.tool_names();
    if (std::find(names.begin(), names.end(), tool) == names.end()) return false;
  }
  if (!prompt_contains.empty() && r.prompt_text().find(prompt_contains) == std::string::npos) return false;
  if (!model.empty() && !(r.json.is_object() && r.json.value("model", "") == model)) return false;
  if (stream && *stream != r.streamed()) return false;
  if (!header_name.empty()) {
    // The handler stores header names in lower case, so header_name must be lower case to be
    // found; from_dict converts it, rules written in code must do so themselves. The value is
    // compared exactly.
    auto it = r.headers.find(header_name);
    if (it == r.headers.end() || it->second != header_value) return false;
  }
  // Runs last, after the cheaper conditions, and under the server's mutex, so a predicate must not
  // call the server's locking methods.
  return !predicate || predicate(r);
}

ScriptedRule ScriptedRule::chat(std::string name) {
  ScriptedRule rule;
  rule.name = std::move(name);
  rule.method = "POST";
  rule.path_suffix = "/chat/completions";
  return rule;
}

// Sets no method or path, so the caller narrows the rule if it should not answer other requests
// too.
ScriptedRule ScriptedRule::status(int status, std::string message) {
  ScriptedRule rule;
  rule.name = "status-" + std::to_string(status);
  rule.reply.status = status;
  rule.reply.json = Json{{"error", {{"message", std::move(message)}, {"type", "scripted"}, {"code", status}}}};
  return rule;
}

ScriptedRule& ScriptedRule::reply_text(const std::string& content, const std::string& reasoning) {
  // Replaces the whole message, including tool calls added before, so call this ahead of
  // reply_tool_call.
  reply.message = Json{{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) (*reply.message)["reasoning_content"] = reasoning;
  return *this;
}

ScriptedRule& ScriptedRule::reply_tool_call(const std::string& tool_name, const std::string& arguments,
                                            const std::string& id) {
  // Without earlier text the content is null, as in a reply that consists only of tool calls.
  // Repeated calls add to the same message.
  if (!reply.message) reply.message = Json{{"role", "assistant"}, {"content", nullptr}};
  Json& calls = (*reply.message)["tool_calls"];
  if (!calls.is_array()) calls = Json::array();
  // Ids are numbered by position when none is given: the first call gets "call_1", the second
  // "call_2".
  calls.push_back({{"id", id.empty() ? "call_" + std::to_string(calls.size() + 1) : id},
                   {"type", "function"},
                   {"function", {{"name", tool_name}, {"arguments", arguments}}}});
  return *this;
}

ScriptedRule& ScriptedRule::reply_json(Json body, int status) {
  // The message must go, because the handler would stream it to a client that asked for a stream
  // and never get to the JSON.
  reply.message.reset();
  reply.json = std::move(body);
  reply.status = status;
  return *this;
}

ScriptedRule& ScriptedRule::reply_body(std::string body, std::string content_type, int status) {
  reply.message.reset();
  reply.json.reset();
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  reply.status = status;
  return *this;
}

ScriptedRule ScriptedRule::image_b64(const std::string& image_bytes) {
  ScriptedRule rule;
  rule.name = "image-b64";
  rule.method = "POST";
  rule.path_suffix = "/images/generations";
  rule.reply.json = Json{{"created", 1700000000}, {"data", Json::array({{{"b64_json", base64(image_bytes)}}})}};
  return rule;
}

ScriptedRule ScriptedRule::image_url(const std::string& url) {
  ScriptedRule rule;
  rule.name = "image-url";
  rule.method = "POST";
  rule.path_suffix = "/images/generations";
  rule.reply.json = Json{{"created", 1700000000}, {"data", Json::array({{{"url", url}}})}};
  return rule;
}

ScriptedRule ScriptedRule::icon_analysis(const std::string& category, const std::string& visual_subject,
                                         const std::string& summary, bool fenced) {
  const std::string json =
      Json{{"category", category}, {"visual_subject", visual_subject}, {"summary", summary}}.dump();
  // The fenced form wraps the JSON in a Markdown code block, to try a caller's handling of models
  // that answer that way.
  return chat("icon-analysis").reply_text(fenced ? "```json\n" + json + "\n```" : json);
}

std::string tiny_png_bytes() { return unbase64(kTinyPngBase64); }

ScriptedRule& ScriptedRule::with_header(std::string name, std::string value) {
  reply.headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// {"name", "when": {"method", "path", "tool", "prompt", "model", "stream",
//  "header": [name, value]}, "times", "reply": {"status", "headers": {...},
//  "content", "reasoning", "tool_calls": [{"name", "arguments", "id"}],
//  "finish_reason", "json", "body", "content_type", "events": [...],
//  "fragments", "delay_ms", "hold", "chunk_delay_ms", "drop"}, "planner": [turn, ...],
//  "analyst": {knobs}}
// ("planner", "analyst": replies computed by scripted_planner.h, scripted_analyst.h)
ScriptedRule ScriptedRule::from_dict(const Json& rule_json) {
  ScriptedRule rule;
  rule.name = rule_json.value("name", "");
  rule.times = rule_json.value("times", -1);
  // Each part of a rule is optional; missing keys leave their condition open or take the default
  // given here.
  const Json when = rule_json.value("when", Json::object());
  rule.method = when.value("method", "");
  rule.path_suffix = when.value("path", "");
  rule.tool = when.value("tool", "");
  rule.prompt_contains = when.value("prompt", "");
  rule.model = when.value("model", "");
  // Left unset, the rule matches streamed and whole requests alike.
  if (when.contains("stream")) rule.stream = when["stream"].get<bool>();
  if (when.contains("header")) {
    rule.header_name = to_lower_ascii(when["header"].at(0).get<std::string>());
    rule.header_value = when["header"].at(1).get<std::string>();
  }
  const Json r = rule_json.value("reply", Json::object());
  ScriptedReply& out = rule.reply;
  out.status = r.value("status", 200);
  const Json headers = r.value("headers", Json::object());
  for (auto& [k, v] : headers.items()) out.headers.emplace_back(k, v.get<std::string>());
  if (r.contains("content") || r.contains("reasoning") || r.contains("tool_calls")) {
    // Must come before the tool calls, since reply_text replaces the message they are added to.
    rule.reply_text(r.value("content", ""), r.value("reasoning", ""));
    for (const Json& call : r.value("tool_calls", Json::array()))
      rule.reply_tool_call(call.value("name", ""), call.value("arguments", "{}"), call.value("id", ""));
  }
  out.finish_reason = r.value("finish_reason", "");
  if (r.contains("json")) out.json = r["json"];
  if (r.contains("body")) out.body = r["body"].get<std::string>();
  out.content_type = r.value("content_type", out.content_type);
  if (r.contains("events")) out.events = r["events"].get<std::vector<std::string>>();
  out.fragments = r.value("fragments", 3);
  out.delay_ms = r.value("delay_ms", 0);
  out.hold = r.value("hold", "");
  out.chunk_delay_ms = r.value("chunk_delay_ms", 0);
  out.drop_connection = r.value("drop", false);
  if (rule_json.contains("planner")) {
    ScriptedRule planner = planner_rule(rule_json["planner"]);
    // Only the responder is taken over, so the name, the count and the conditions stay those of
    // this dictionary.
    rule.responder = std::move(planner.responder);
    // Without a path the responder would also be asked for requests that are no chat, such as a
    // listing of models.
    if (rule.path_suffix.empty()) rule.path_suffix = "/chat/completions";
  }
  if (rule_json.contains("analyst")) {
    ScriptedRule analyst = analyst_rule(rule_json["analyst"]);
    // Comes after the planner, so the analyst answers when a rule names both.
    rule.responder = std::move(analyst.responder);
    if (rule.path_suffix.empty()) rule.path_suffix = "/chat/completions";
  }
  return rule;
}

// Keeps the httplib server behind a pointer, together with the flag its worker pool sets once it
// exists.
struct ScriptedModelServer::Impl {
  httplib::Server server;
  std::atomic<bool> workers_started{false};  // the listen loop's pool is made
};

// Installs one handler for the methods used, binds, and returns only once the server can answer or
// the guard is up. Binding happens on the caller's thread, so the port is known and a failure can
// be thrown before a thread starts.
ScriptedModelServer::ScriptedModelServer(int port) : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Answered ahead of the counting and recording below, so a program that polls the statistics
    // does not change them.
    if (req.path.starts_with("/_scripted/")) {
      control(req.method, req.path, req.body, res);
      return;
    }
    // Counts this request as being answered until the handler returns.
    struct InFlight {
      std::atomic<std::size_t>& now;
      explicit InFlight(std::atomic<std::size_t>& n, std::atomic<std::size_t>& peak) : now(n) {
        const std::size_t mine = ++now;
        // Raises the peak only if this count is higher. A failed exchange reloads `seen`, so the
        // loop ends when either this count is stored or another thread has stored one at least as
        // high.
        for (std::size_t seen = peak.load(); mine > seen && !peak.compare_exchange_weak(seen, mine);) {}
      }
      ~InFlight() { --now; }
    } in_flight(in_flight_, max_in_flight_);
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    for (const auto& [k, v] : req.headers) {
      record.headers[to_lower_ascii(k)] = v;
    }
    record.body = req.body;
    // Parsing without exceptions: a body that is no JSON, or is empty, becomes null, and the rules
    // can still match it by path or header.
    record.json = Json::parse(req.body, nullptr, false);
    if (record.json.is_discarded()) record.json = nullptr;

    ScriptedReply reply = choose_reply(record);
    // A chat rule that scripts no body answers like the default.
    if (!reply.message && !reply.json && !reply.body && !reply.events && record.path.ends_with("/chat/completions"))
      reply.message = Json{{"role", "assistant"}, {"content", "ok"}};
    // The delay runs before the hold, and both end early when the server stops; the handler then
    // leaves without the scripted reply.
    if (!pause(reply.delay_ms)) return;
    if (!reply.hold.empty() && !wait_released(reply.hold)) return;
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    const std::string model = record.json.is_object() ? record.json.value("model", "m") : "m";

    if (reply.drop_connection) {
      // A declared length that never arrives: the client sees the connection cut.
      res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    // Scripted events are streamed whatever the request asked for, but a message only when the
    // request has "stream" set to true. JSON and plain bodies are sent whole in either case.
    if (reply.events || (reply.message && record.streamed())) {
      // httplib calls the provider after this handler has returned, when the local reply is gone,
      // so the events are held by a shared pointer and the gap is copied.
      auto events = std::make_shared<std::vector<std::string>>(stream_events(reply, model));
      int gap = reply.chunk_delay_ms;
      res.set_chunked_content_provider("text/event-stream", [this, events, gap](size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < events->size(); ++i) {
          // The gap falls between events, not before the first. Returning false on stop or on a
          // failed write cuts the stream off without its proper end.
          if (i > 0 && !pause(gap)) return false;
          std::string frame = "data: " + (*events)[i] + "\n\n";
          if (!sink.write(frame.data(), frame.size())) return false;
        }
        sink.done();
        return true;
      });
      return;
    }
    // When several are set, the body wins over the JSON and the JSON over the message.
    if (reply.body) {
      res.set_content(*reply.body, reply.content_type);
    } else if (reply.json) {
      res.set_content(reply.json->dump(), "application/json");
    } else if (reply.message) {
      res.set_content(whole_completion(reply, model).dump(), "application/json");
    }
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  // With port 0 the system picks a free port, so servers in parallel tests do not collide.
  if (port == 0) {
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("scripted model server: cannot bind 127.0.0.1");
  // The listen loop makes its worker threads only after it reports running:
  // a test that counts the process's threads must find them all there.
  impl_->server.new_task_queue = [impl = impl_.get()] {
    // httplib takes ownership of the queue returned here and deletes it when the listen loop ends.
    auto* pool = new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    impl->workers_started = true;
    return pool;
  };
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // A stop() before the listen loop runs would leave that loop waiting for
  // ever, so a server that is never asked anything could not be destroyed.
  eventually([this] { return impl_->server.is_running() && impl_->workers_started; }, kHangGuard,
             std::chrono::milliseconds(1));
}

// Defined here, where Impl is a complete type, as the unique pointer to it requires.
ScriptedModelServer::~ScriptedModelServer() { stop(); }

void ScriptedModelServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a handler about to wait cannot miss it between checking its
    // condition and going to sleep.
    stopping_ = true;
  }
  // Wakes handlers in a delay or hold before the join; otherwise the join would have to wait until
  // those delays and holds ran out.
  changed_.notify_all();
  impl_->server.stop();
  // The check lets the destructor call this again after a test has already stopped the server.
  if (thread_.joinable()) thread_.join();
}

void ScriptedModelServer::serve_file(const std::string& path, std::string bytes, std::string content_type) {
  ScriptedRule rule;
  rule.name = "file " + path;
  rule.method = "GET";
  // Compares the whole path, while path_suffix would also match a longer path that ends the same
  // way.
  rule.predicate = [path](const RecordedRequest& r) { return r.path == path; };
  rule.reply_body(std::move(bytes), std::move(content_type));
  add_rule(std::move(rule));
}

void ScriptedModelServer::add_image_task(const std::string& task_id, int running_polls, Json final_reply) {
  const std::string task_path = "/tasks/" + task_id;
  // The final rule is added first because newer rules are tried first: the running rule covers it
  // until its count is used up. With running_polls 2, the first two polls report RUNNING and the
  // third gets the final reply.
  ScriptedRule done;
  done.name = "task-final";
  done.method = "GET";
  done.path_suffix = task_path;
  done.reply_json(std::move(final_reply));
  add_rule(std::move(done));
  // A count of 0 could never match and a negative one would match for ever, hiding the final
  // reply.
  if (running_polls > 0) {
    ScriptedRule running;
    running.name = "task-running";
    running.method = "GET";
    running.path_suffix = task_path;
    running.times = running_polls;
    running.reply_json(Json{{"task_id", task_id}, {"task_status", "RUNNING"}});
    add_rule(std::move(running));
  }
  ScriptedRule submit;
  submit.name = "task-submit";
  submit.method = "POST";
  submit.path_suffix = "/images/generations";
  // Only asynchronous submissions match; an image request without this header goes on to the other
  // rules or the default picture.
  submit.header_name = "x-modelscope-async-mode";
  submit.header_value = "true";
  submit.reply_json(Json{{"task_id", task_id}});
  add_rule(std::move(submit));
}

std::string ScriptedModelServer::root_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string ScriptedModelServer::base_url() const { return root_url() + "/v1"; }

void ScriptedModelServer::add_rule(ScriptedRule rule) {
  std::lock_guard lock(mutex_);
  // Appending makes the new rule the first to be tried, so a test can override a general rule by
  // adding a special one later.
  rules_.push_back(std::move(rule));
}

void ScriptedModelServer::load_script(const Json& script) {
  if (script.contains("models")) set_models(script["models"].get<std::vector<std::string>>());
  // Adds to the rules already there, and the last rule of the script is tried first. The lock is
  // taken for each rule and not for the whole script, so a request arriving meanwhile may see only
  // part of it.
  for (const Json& rule : script.value("rules", Json::array())) add_rule(ScriptedRule::from_dict(rule));
}

void ScriptedModelServer::clear_rules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

void ScriptedModelServer::set_models(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  models_ = std::move(ids);
}

// Picks the reply and records the request in one place, so each recorded request carries the name
// of the rule that answered it, or an empty default.
ScriptedReply ScriptedModelServer::choose_reply(RecordedRequest& record) {
  std::unique_lock lock(mutex_);
  ScriptedReply reply;
  bool found = false;
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (!it->matches(record)) continue;
    // Counted down under the mutex, so two requests at once cannot both take the last use.
    if (it->times > 0) --it->times;
    record.rule = it->name;
    found = true;
    if (it->responder) {
      // Copied because the rules may change once the lock is released, which would leave `it`
      // dangling; neither it nor the list is touched again after that.
      auto responder = it->responder;
      // The responder runs unlocked, so a slow one does not hold up other requests and it may call
      // the server itself.
      lock.unlock();
      reply = responder(record);
      lock.lock();
    } else {
      reply = it->reply;
    }
    break;
  }
  // Without a matching rule, chat, model listing and image requests still get a usable default, so
  // a test scripts only what it cares about. Other paths get a 404 that names the path.
  if (!found) {
    if (record.path.ends_with("/chat/completions")) {
      reply.message = Json{{"role", "assistant"}, {"content", "ok"}};
    } else if (record.path.ends_with("/models")) {
      Json data = Json::array();
      for (const auto& id : models_)
        data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "scripted"}});
      reply.json = Json{{"object", "list"}, {"data", data}};
    } else if (record.path.ends_with("/images/generations")) {
      reply.json = Json{{"created", 1700000000}, {"data", Json::array({{{"b64_json", kTinyPngBase64}}})}};
    } else {
      reply.status = 404;
      reply.json = Json{{"error", {{"message", "no scripted reply for " + record.path}}}};
    }
  }
  // Recorded before the delay and the hold, so wait_for_requests can report a request that is
  // still being held. Requests are stored in the order their replies were chosen, which may differ
  // from the order they arrived.
  requests_.push_back(record);
  lock.unlock();
  changed_.notify_all();
  return reply;
}

// Control paths for programs driving the standalone server: GET
// /_scripted/requests, GET /_scripted/stats, POST /_scripted/rules (a
// script), POST /_scripted/reset.
void ScriptedModelServer::control(const std::string& method, const std::string& path, const std::string& body,
                                  httplib::Response& res) {
  if (method == "GET" && path == "/_scripted/requests") {
    Json list = Json::array();
    // Works on a copy of the records, so building the JSON does not keep other requests from being
    // answered.
    for (const auto& r : requests())
      list.push_back({{"method", r.method},
                      {"path", r.path},
                      {"rule", r.rule},
                      {"json", r.json},
                      {"authorization", r.headers.count("authorization") ? r.headers.at("authorization") : ""}});
    res.set_content(list.dump(), "application/json");
  } else if (method == "GET" && path == "/_scripted/stats") {
    res.set_content(
        Json{{"requests", request_count()}, {"in_flight", in_flight()}, {"max_in_flight", max_in_flight()}}.dump(),
        "application/json");
  } else if (method == "POST" && path == "/_scripted/rules") {
    Json script = Json::parse(body, nullptr, false);
    // A malformed script is refused as a whole with 400, before a rule is added.
    if (script.is_discarded() || !script.is_object()) {
      res.status = 400;
      return;
    }
    load_script(script);
    res.set_content("{\"status\":\"ok\"}", "application/json");
  } else if (method == "POST" && path == "/_scripted/reset") {
    // Clears the rules, the records and the released names; the model list and the peak of
    // requests in flight stay as they were.
    clear_rules();
    clear_requests();
    {
      std::lock_guard lock(mutex_);
      released_.clear();
    }
    res.set_content("{\"status\":\"ok\"}", "application/json");
  } else if (method == "POST" && path == "/_scripted/release") {
    Json request = Json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("hold") || !request["hold"].is_string()) {
      res.status = 400;
      return;
    }
    release(request["hold"].get<std::string>());
    res.set_content("{\"status\":\"ok\"}", "application/json");
  } else {
    res.status = 404;
  }
}

void ScriptedModelServer::release(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    // A name stays released until a reset, so it may be released before the request that holds on
    // it arrives, and later holds on that name pass at once.
    released_.insert(name);
  }
  changed_.notify_all();
}

bool ScriptedModelServer::wait_released(const std::string& hold) const {
  std::unique_lock lock(mutex_);
  // The guard answers a hold no one releases (a test that failed first) instead of keeping it for ever.
  changed_.wait_for(lock, kHangGuard, [&] { return stopping_ || released_.count(hold) > 0; });
  // False only when the server is stopping; a hold that ran into the guard returns true and is
  // answered.
  return !stopping_;
}

bool ScriptedModelServer::pause(int ms) const {
  if (ms <= 0) return true;
  std::unique_lock lock(mutex_);
  // Waits on the condition variable instead of sleeping, so stopping ends the delay at once.
  // Notices for new requests or releases wake it too, but the condition sends it back to wait for
  // the remaining time.
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  return !stopping_;
}

std::vector<RecordedRequest> ScriptedModelServer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the caller can read while further requests come in.
  return requests_;
}

std::vector<RecordedRequest> ScriptedModelServer::requests_to(const std::string& suffix) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path.ends_with(suffix)) out.push_back(r);
  return out;
}

std::size_t ScriptedModelServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void ScriptedModelServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool ScriptedModelServer::wait_for_requests(std::size_t n, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  // Stopping also ends the wait, so the count is checked again: a stop before n requests gives
  // false, not success.
  return changed_.wait_for(lock, guard, [&] { return requests_.size() >= n || stopping_; }) && requests_.size() >= n;
}

}  // namespace quorvane::testing
