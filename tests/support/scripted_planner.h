#pragma once
// The planner mode of the scripted model server: replies to organiser
// requests computed from what the request shows the model. It reads the
// item ids ("F001 | ..." lines) and slot ids ("- D001 -> ..." lines) from
// the messages and answers each chat request with the next scripted turn,
// streamed or whole as the request asks:
//
//   {"content": "...", "reasoning": "...",
//    "diff": "all" | {arguments},     submit_plan_diff; "all" moves every item
//                                     to "slot" (default the first slot) or
//                                     "target_dir" (default "Docs")
//    "final": "all" | {arguments},    repair_commit_final_plan; "all" is the
//                                     complete plan into "target_dir"
//    "except": n,                     "all" leaves the last n items out
//    "inspect": ["F001"] | n,         inspect_entry_content (ids or the first n;
//                                     a list of lists makes one call per list)
//    "fragments": n,                  pieces per streamed text and arguments
//    "chunk_delay_ms": ms,            pause between streamed pieces
//    "delay_ms": ms,                  pause before the reply begins
//    "hold": "name"}                  then wait until the test releases that name
//
//   server.add_rule(planner_rule(Json::array({{{"inspect", 1}}, {{"diff", "all"}}})));
//
// Turns are used in order, one per request; the last one repeats. As a rule
// of a script (ScriptedRule::from_dict): {"planner": [turn, ...], "when": ...}.
// Thread-safe: the turn counter is atomic.
#include <string>
#include <vector>

#include "tests/support/scripted_model_server.h"

namespace quorvane::testing {

struct PlannerView {
  std::vector<std::string> item_ids;  // in order of first mention
  std::vector<std::string> slot_ids;
  std::size_t message_count = 0;
  bool repair = false;  // only repair_commit_final_plan is offered
};

PlannerView read_planner_view(const RecordedRequest& request);
// The reply of one turn for a request.
ScriptedReply planner_reply(const Json& turn, const RecordedRequest& request);
// A chat rule whose replies follow the turns.
ScriptedRule planner_rule(Json turns, std::string name = "planner");

}  // namespace quorvane::testing
