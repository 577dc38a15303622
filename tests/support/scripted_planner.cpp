/*
 * Answers planner chat requests with tool calls whose ids come from the request's own messages.
 * read_planner_view collects the item and slot ids, and planner_reply combines that view with one
 * scripted turn into an assistant message. planner_rule picks the turn and calls planner_reply for
 * each request its rule answers. The turn position is the only state kept between requests; the
 * ids are read afresh each time.
 */
#include "tests/support/scripted_planner.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace quorvane::testing {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "F001" / "D001" at the start of `s` (after an optional "- "), else "".
std::string leading_id(std::string_view s, char letter) {
  // Only this local view loses the dash, so the caller can still test its own line for it.
  if (s.starts_with("- ")) s.remove_prefix(2);
  if (s.empty() || s[0] != letter) return {};
  std::size_t i = 1;
  while (i < s.size() && is_digit(s[i])) ++i;
  // One letter and at least three digits: "F001" stops at i = 4 and passes, "F12" stops at 3 and
  // gives "".
  return i >= 4 ? std::string(s.substr(0, i)) : std::string{};
}

void add_once(std::vector<std::string>& list, const std::string& id) {
  // Messages may repeat a listing, so an id keeps the place of its first mention; the default
  // slot, slot_ids[0], depends on that order.
  if (!id.empty() && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

Json call(const std::string& name, const Json& arguments, int index) {
  // The arguments travel as JSON text inside a string, as the chat API has them. The index keeps
  // ids distinct when one message calls the same tool twice.
  return Json{{"id", "call_" + name + "_" + std::to_string(index)},
              {"type", "function"},
              {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

std::vector<std::string> chosen_ids(const PlannerView& view, const Json& turn) {
  std::vector<std::string> ids = view.item_ids;
  const std::size_t except = turn.value("except", 0);
  // With 5 items, "except": 2 keeps the first 3; "except": 7 keeps none, where a plain subtraction
  // would wrap round.
  ids.resize(ids.size() > except ? ids.size() - except : 0);
  return ids;
}

}  // namespace

PlannerView read_planner_view(const RecordedRequest& request) {
  PlannerView view;
  const Json& body = request.json;
  if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
    view.message_count = body["messages"].size();
    for (const Json& m : body["messages"]) {
      // Content may be null or a list of parts; such messages count in message_count but are not
      // searched for ids.
      if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
      const std::string text = m["content"].get<std::string>();
      std::size_t start = 0;
      // When start equals the size, one last empty line is read, then end + 1 passes the size and
      // ends the loop.
      while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // The separator tells a listing line from prose that merely begins with an id.
        if (std::string id = leading_id(line, 'F'); !id.empty() && line.find(" | ") != std::string_view::npos)
          add_once(view.item_ids, id);
        if (std::string id = leading_id(line, 'D');
            !id.empty() && line.find(" -> ") != std::string_view::npos && line.starts_with("- "))
          add_once(view.slot_ids, id);
        start = end + 1;
      }
    }
  }
  auto tools = request.tool_names();
  view.repair = tools.size() == 1 && tools[0] == "repair_commit_final_plan";
  return view;
}

ScriptedReply planner_reply(const Json& turn, const RecordedRequest& request) {
  const PlannerView view = read_planner_view(request);
  Json message = {{"role", "assistant"}, {"content", turn.value("content", "")}};
  if (turn.contains("reasoning")) message["reasoning_content"] = turn["reasoning"];
  Json calls = Json::array();
  if (turn.contains("inspect")) {
    const Json& asked = turn["inspect"];
    std::vector<Json> lists;
    // A count larger than the listing yields every item: 3 asked of 2 items sends 2 ids.
    if (asked.is_number_integer()) {
      Json ids = Json::array();
      for (std::size_t i = 0; i < view.item_ids.size() && i < asked.get<std::size_t>(); ++i)
        ids.push_back(view.item_ids[i]);
      lists.push_back(ids);
    } else if (asked.is_array() && !asked.empty() && asked[0].is_array()) {
      for (const Json& l : asked) lists.push_back(l);
    } else {
      // A flat list of ids, even an empty one, becomes a single call.
      lists.push_back(asked);
    }
    for (const Json& ids : lists)
      calls.push_back(call("inspect_entry_content", {{"item_ids", ids}}, static_cast<int>(calls.size())));
  }
  if (turn.contains("diff")) {
    Json args = turn["diff"];
    // Anything other than "all" is sent unchanged, so a test can script arguments that do not fit
    // the request.
    if (args == "all") {
      Json moves = Json::array();
      std::string slot = turn.value("slot", view.slot_ids.empty() ? std::string() : view.slot_ids[0]);
      for (const auto& id : chosen_ids(view, turn)) {
        // A "target_dir" in the turn beats any slot; without a slot the items go to "Docs".
        if (!slot.empty() && !turn.contains("target_dir"))
          moves.push_back({{"item_id", id}, {"target_slot", slot}});
        else
          moves.push_back({{"item_id", id}, {"target_dir", turn.value("target_dir", "Docs")}});
      }
      args = {{"directory_renames", Json::array()},
              {"move_updates", moves},
              {"unresolved_adds", Json::array()},
              {"unresolved_removals", Json::array()}};
    }
    calls.push_back(call("submit_plan_diff", args, static_cast<int>(calls.size())));
  }
  if (turn.contains("final")) {
    Json args = turn["final"];
    if (args == "all") {
      const std::string dir = turn.value("target_dir", "Docs");
      Json moves = Json::array();
      for (const auto& id : chosen_ids(view, turn)) moves.push_back({{"item_id", id}, {"target_dir", dir}});
      args = {{"directories", Json::array({dir})}, {"moves", moves}, {"unresolved_items", Json::array()}};
    }
    calls.push_back(call("repair_commit_final_plan", args, static_cast<int>(calls.size())));
  }
  // A turn may hold inspect, diff and final together; their calls keep that order. A plain text
  // turn has no tool_calls key at all.
  if (!calls.empty()) message["tool_calls"] = calls;
  ScriptedReply reply;
  reply.message = message;
  reply.fragments = turn.value("fragments", 3);
  reply.chunk_delay_ms = turn.value("chunk_delay_ms", 0);
  reply.delay_ms = turn.value("delay_ms", 0);
  reply.hold = turn.value("hold", "");
  return reply;
}

ScriptedRule planner_rule(Json turns, std::string name) {
  // Copies of the closure share this counter and script, so copying the rule does not restart the
  // turns.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto script = std::make_shared<const Json>(std::move(turns));
  ScriptedRule rule = ScriptedRule::chat(std::move(name));
  rule.respond([next, script](const RecordedRequest& request) {
    const Json& list = *script;
    if (!list.is_array() || list.empty()) return planner_reply(Json::object(), request);
    // Three turns answer requests with indices 0, 1, 2, 2, 2; the atomic step gives simultaneous
    // requests different counts.
    const std::size_t at = std::min(next->fetch_add(1), list.size() - 1);
    return planner_reply(list[at], request);
  });
  return rule;
}

}  // namespace quorvane::testing
