/*
 * Computes a model's answer from the conversation in the request instead of replaying fixed text.
 * The request is first reduced to a view of the catalogue, attempt and round; the knobs for that
 * attempt then decide between a read call, text lines and a submission. No conversation state is
 * kept between requests, so the same request and knobs give the same answer. The one thing that
 * does change is the countdown of each scripted failure, which the rule checks before it computes
 * an answer.
 */
#include "tests/support/scripted_analyst.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace quorvane::testing {
namespace {

// A user message that starts with this text counts as a retry. If the program under test words its
// retry message differently, the attempt stays at 1.
constexpr const char* kRetryMessageHead = "刚才的结果未通过校验。";

bool is_catalogue_id(std::string_view s) {
  // At least three digits must follow the F: "F001" passes, "F01" does not.
  if (s.size() < 4 || s[0] != 'F') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives an empty string for a missing key or a value that is no string, so odd messages are passed
// over instead of throwing.
std::string text_of(const Json& m, const char* key) {
  return m.is_object() && m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
}

// The knobs of this attempt: the base ones with the attempt's on top.
Json knobs_for(const Json& knobs, int attempt) {
  Json out = knobs.is_object() ? knobs : Json::object();
  if (out.contains("attempts") && out["attempts"].is_array() && !out["attempts"].empty()) {
    // Copies: adding keys to `out` moves its members.
    const Json list = out["attempts"];
    // Attempts count from 1 and the last entry repeats: with two entries, attempt 3 takes min(2,
    // 1) = 1, the second one.
    const Json mine = list[std::min<std::size_t>(static_cast<std::size_t>(attempt - 1), list.size() - 1)];
    for (auto& [k, v] : mine.items()) out[k] = v;
  }
  return out;
}

Json call(const std::string& name, const Json& arguments, std::size_t index) {
  // The arguments are JSON text inside a string, as the chat completions format carries them, not
  // a nested object.
  return Json{{"id", "call_" + name + "_" + std::to_string(index)},
              {"type", "function"},
              {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

}  // namespace

bool AnalystView::names(const std::string& display_name) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const CatalogueEntry& e) { return e.display_name == display_name; });
}

AnalystView read_analyst_view(const RecordedRequest& request) {
  AnalystView view;
  view.streamed = request.streamed();
  const Json& body = request.json;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return view;
  const Json& messages = body["messages"];
  if (!messages.empty()) {
    // Only the first message is searched for the catalogue; its role is not checked.
    const std::string system = text_of(messages[0], "content");
    std::size_t start = 0;
    while (start < system.size()) {
      std::size_t end = system.find('\n', start);
      if (end == std::string::npos) end = system.size();
      const std::string line = system.substr(start, end - start);
      start = end + 1;
      // Splitting at the first and the last separator lets a name contain one: "F001 | a | b |
      // file" gives id F001, name "a | b" and type "file". Lines with fewer than two separators
      // are no entries.
      const std::size_t first = line.find(" | "), last = line.rfind(" | ");
      if (first == std::string::npos || first == last || !is_catalogue_id(line.substr(0, first))) continue;
      view.entries.push_back({line.substr(0, first), line.substr(first + 3, last - first - 3), line.substr(last + 3)});
    }
  }
  for (const Json& m : messages) {
    const std::string role = text_of(m, "role");
    if (role == "user" && text_of(m, "content").starts_with(kRetryMessageHead)) {
      ++view.attempt;
      // Rounds are counted within an attempt, so tool calls made before the retry message no
      // longer count.
      view.round = 1;
    }
    if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty())
      ++view.round;
  }
  return view;
}

ScriptedReply analyst_reply(const Json& base_knobs, const RecordedRequest& request) {
  const AnalystView view = read_analyst_view(request);
  const Json knobs = knobs_for(base_knobs, view.attempt);
  ScriptedReply reply;
  reply.delay_ms = knobs.value("delay_ms", 0);
  // The delay and the hold are only noted in the reply; the server does the waiting.
  reply.hold = knobs.value("hold", "");
  Json message = {{"role", "assistant"}, {"content", ""}};
  if (knobs.contains("reasoning")) message["reasoning_content"] = knobs["reasoning"];

  if (knobs.value("empty", false) && !view.streamed) {
    reply.message = message;
    return reply;
  }
  // Rounds start at 1: with "read" 2, rounds 1 and 2 ask for files and round 3 submits.
  if (view.round <= knobs.value("read", 0)) {
    Json ids = Json::array();
    if (knobs.contains("read_ids")) {
      ids = knobs["read_ids"];
    } else {
      for (const auto& e : view.entries) ids.push_back(e.id);
    }
    message["tool_calls"] = Json::array({call("read_local_files_batch", {{"entry_ids", ids}}, 0)});
    reply.message = message;
    return reply;
  }

  std::vector<CatalogueEntry> chosen = view.entries;
  const std::size_t drop = knobs.value("drop", 0);
  // Dropping comes first, then duplicating, then inventing. Three entries with drop 1, duplicate 1
  // and invent 1 become F001, F002, F001, F9001. Dropping more than there are leaves an empty
  // list.
  chosen.resize(chosen.size() > drop ? chosen.size() - drop : 0);
  const std::size_t duplicate = std::min<std::size_t>(knobs.value("duplicate", 0), chosen.size());
  for (std::size_t i = 0; i < duplicate; ++i) chosen.push_back(chosen[i]);
  for (int i = 0; i < knobs.value("invent", 0); ++i)
    chosen.push_back({"F" + std::to_string(9001 + i), "invented-" + std::to_string(i), "file"});
  const std::string purpose = knobs.value("purpose", "资料");

  if (knobs.value("text", false)) {
    std::string lines;
    for (const auto& e : chosen)
      lines += e.display_name + " | " + e.type + " | " + purpose + " | " + e.display_name + " 的内容摘要\n";
    message["content"] = "<output>\n" + lines + "</output>";
    reply.message = message;
    return reply;
  }
  Json items = Json::array();
  for (const auto& e : chosen)
    items.push_back({{"entry_id", e.id},
                     {"entry_type", e.type.empty() ? "file" : e.type},
                     {"suggested_purpose", purpose},
                     {"summary", e.display_name + " 的内容摘要"}});
  message["tool_calls"] = Json::array({call("submit_analysis_result", {{"items", items}}, 0)});
  reply.message = message;
  return reply;
}

ScriptedRule analyst_rule(Json knobs, std::string name) {
  // Anything but an object counts as no knobs, which gives the plain valid submission.
  if (!knobs.is_object()) knobs = Json::object();
  struct Failure {
    std::string contains;
    int status = 500;
    std::string retry_after;
    std::shared_ptr<std::atomic<int>> left;
  };
  std::vector<Failure> failures;
  // The counter sits behind a shared pointer because the responder is copied, by the server for
  // each request among others; copies must use up the same count.
  for (const Json& f : knobs.value("fail", Json::array()))
    failures.push_back({f.value("contains", ""), f.value("status", 500), f.value("retry_after", ""),
                        std::make_shared<std::atomic<int>>(f.value("times", -1))});
  auto script = std::make_shared<const Json>(std::move(knobs));
  ScriptedRule rule = ScriptedRule::chat(std::move(name));
  rule.respond([script, failures](const RecordedRequest& request) {
    const AnalystView view = read_analyst_view(request);
    for (const Failure& f : failures) {
      if (!f.contains.empty() && !view.names(f.contains)) continue;
      int left = f.left->load();
      bool take = false;
      // Takes one use of the failure without a lock. With "times" 2 the count goes 2, 1, 0 and
      // then the failure is skipped; a negative count is written back unchanged and so never runs
      // out. A lost race reloads `left` and tries again.
      while (left != 0 && !(take = f.left->compare_exchange_weak(left, left < 0 ? left : left - 1))) {}
      if (!take) continue;
      ScriptedReply reply;
      reply.status = f.status;
      reply.json = Json{{"error", {{"message", "scripted failure " + std::to_string(f.status)}}}};
      if (!f.retry_after.empty()) reply.headers.emplace_back("Retry-After", f.retry_after);
      return reply;
    }
    return analyst_reply(*script, request);
  });
  return rule;
}

}  // namespace quorvane::testing
