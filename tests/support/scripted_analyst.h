#pragma once
// The analyst mode of the scripted model server: replies to analysis
// requests computed from what the request shows the model. It reads the
// catalogue ("F001 | name | type" lines of the system message), which
// attempt this is (one more than the retry messages in the conversation)
// and which round (one more than the assistant turns with tool calls), and
// answers with a valid submit_analysis_result unless a knob says otherwise:
//
//   {"read": n,             the first n rounds of an attempt only call
//                           read_local_files_batch (all ids, or "read_ids")
//    "drop": n,             leave the last n entries out of the submission
//    "duplicate": n,        submit the first n entries twice
//    "invent": n,           add n ids the catalogue does not have (F9001...)
//    "text": true,          answer "<output>" scan lines instead of a tool
//    "empty": true,         a whole reply without content or tool calls (a
//                           streamed request still gets the answer)
//    "reasoning": "...",    reasoning text with every reply
//    "purpose": "资料",     the suggested purpose of every item
//    "delay_ms": n,         wait before answering
//    "hold": "name",        then until the test releases that name
//    "attempts": [{...}],   knobs for attempt 1, 2, ... (the last repeats),
//                           over the ones above
//    "fail": [{"contains": "name",  only catalogues naming this entry ("" any)
//              "status": 503, "times": n (-1 for always),
//              "retry_after": "30"}]} answer that status instead
//
// Summaries name the entry: "<display_name> 的内容摘要".
//   server.add_rule(analyst_rule({{"drop", 1}}));
// As a rule of a script (ScriptedRule::from_dict): {"analyst": {...}, "when": ...}.
// Thread-safe: the failure counters are atomic; knobs are read only.
#include <string>
#include <vector>

#include "tests/support/scripted_model_server.h"

namespace quorvane::testing {

struct CatalogueEntry {
  std::string id;
  std::string display_name;
  std::string type;
};

struct AnalystView {
  std::vector<CatalogueEntry> entries;  // in catalogue order
  int attempt = 1;
  int round = 1;
  bool streamed = false;
  bool names(const std::string& display_name) const;
};

AnalystView read_analyst_view(const RecordedRequest& request);
// The reply for a request (failures of "fail" are not applied here).
ScriptedReply analyst_reply(const Json& knobs, const RecordedRequest& request);
// A chat rule answering as the analyst, failures included.
ScriptedRule analyst_rule(Json knobs, std::string name = "analyst");

}  // namespace quorvane::testing
