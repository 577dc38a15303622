#pragma once
// A developer's check of how an OpenAI-compatible endpoint answers chat
// completions with function tools: three requests shaped like the scan's
// (tools whole, tools streamed, plain whole), each summarised (content
// length, tool calls, finish reason, empty assistant message) with its raw
// reply and one finding line, printed as one JSON report.
// Nothing is caught inside a run: a failed request or a reply without
// choices ends the run with that error and no report.
// Thread-safe: a run uses only its own client.
#include <iosfwd>
#include <string>
#include <vector>

#include "backend/ai/openai_client.h"
#include "backend/shared/core/json.h"

namespace quorvane {
class Environment;
}

namespace quorvane::debug {

// The variable that may hold the key instead of --api-key (keeps it out of
// the process list).
inline constexpr const char* PROBE_API_KEY_ENV = "QUORVANE_COMPAT_PROBE_API_KEY";

struct ProbeCase {
  std::string name;
  std::string description;
  bool stream;
  bool use_tools;
};
const std::vector<ProbeCase>& probe_cases();

Json probe_messages();
Json probe_tool();
// Summary of a whole reply (throws "模型响应缺少 choices").
Json summarize_response(const Json& reply);
// Summary of a stream, read to its end.
Json summarize_stream(ai::ChatStream& stream);
std::string finding_for(const ProbeCase& probe_case, const Json& summary);
// {"generated_at", "results", "findings"}.
Json run_compat_probe(const ai::OpenAIClient& client, const std::string& model);

// The program: parses the command line, runs, prints; returns the exit code.
int compat_probe_main(int argc, const char* const* argv, const Environment& env, std::ostream& out, std::ostream& err);

}  // namespace quorvane::debug
