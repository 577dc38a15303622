#pragma once
// One worker run: a tool-calling conversation with the text model over one
// entry catalogue (a whole folder level, a whole source collection, or one
// batch of either). The model sees the catalogue in the system prompt, may
// read entries with read_local_files_batch, and submits with
// submit_analysis_result; a submission that does not fit the catalogue is
// sent back with the retry message.
//
//   attempts (run.max_retries) x rounds (MAX_TOOL_ROUNDS) x tries
//   (API_RETRY_ATTEMPTS) model requests, plus one streamed request when a
//   whole reply came back empty. An attempt ends with a submission or a text
//   reply; three rounds of only tool calls fail it. A failed attempt adds its
//   rendered result and the retry message to the base messages; the next one
//   sees neither the earlier tool calls nor their replies.
//
// Returns the items of the passing attempt, or nullopt when every attempt
// failed. Throws AnalysisError(Cancelled) ("scan_cancelled", checked before
// every attempt, round, try and tool call; a set token also aborts the
// request in flight and the wait between tries), the model request's
// failure when it is not retryable or fails both tries (a 429 or 5xx is
// tried again after max(2 s, Retry-After up to 30 s)), a failure of the
// stream fallback, and a failure of tool dispatch.
//
// Events (run.on_event): cycle_start, model_wait_start, api_retry,
// model_wait_end (after every request, also a failed one), the three
// ai_streaming events of a text reply, tool_start, validation_pass,
// validation_fail, retry_exhausted. Debug events "analysis.*" (stage
// "scanning") go to the debug log when one is given.
// Images whose recognition failed in a batch read are named to the model in
// one user message after all the tool replies of that model turn.
//
// Thread-safe: const; runs share nothing, so batches run one per thread.
// The event handler is called on the run's thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/analysis/catalogue/analysis_item.h"
#include "backend/analysis/catalogue/analysis_validation.h"
#include "backend/ai/model_clients.h"
#include "backend/analysis/catalogue/entry_context.h"
#include "backend/shared/events.h"
#include "backend/shared/logging.h"

namespace quorvane {
class Configuration;
class DebugEventLog;
namespace ai {
class CancelToken;
}  // namespace ai
}  // namespace quorvane

namespace quorvane::analysis {

class AnalysisToolDispatcher;
class RetryWait;

inline constexpr int MAX_ANALYSIS_RETRIES = 3;
inline constexpr int BATCH_ANALYSIS_RETRIES = 2;
inline constexpr int MAX_TOOL_ROUNDS = 3;
inline constexpr const char* DEFAULT_WAIT_MESSAGE = "正在分析目录内容";
inline constexpr const char* NO_RESULT_IN_ROUNDS = "未能在规定工具轮次内提交结果";
inline constexpr const char* BAD_TOOL_ARGUMENTS_REPLY = "错误：工具调用参数格式异常，请重新提交。";

// What the loop is built on; everything but the debug log is required.
struct AnalysisLoopDeps {
  const ai::ModelClientFactory* clients = nullptr;  // text client, vision switch
  const Configuration* config = nullptr;            // batch tunables
  const AnalysisToolDispatcher* tools = nullptr;
  const RetryWait* wait = nullptr;        // between tries
  DebugEventLog* debug_events = nullptr;  // optional
};

struct WorkerRun {
  std::filesystem::path folder;  // absolute, resolved
  std::string entry_catalog;
  std::string user_message;
  std::vector<std::string> expected_ids;
  std::string model;
  ai::ModelEndpoint endpoint;  // the settings read `model` came from
  std::string session_id;      // debug events only
  EventHandler on_event;
  int max_retries = MAX_ANALYSIS_RETRIES;
  std::string scope_text = SCOPE_CURRENT_LEVEL;
  std::string wait_message = DEFAULT_WAIT_MESSAGE;
  const EntryContext* context = nullptr;  // required; empty for an empty folder
  std::shared_ptr<const ai::CancelToken> cancel;
};

class AnalysisWorker {
 public:
  explicit AnalysisWorker(AnalysisLoopDeps deps) : deps_(deps) {}

  std::optional<std::vector<AnalysisItem>> _run_analysis_worker(const WorkerRun& run) const;

  // A debug event of the scanning stage; a failing debug log is only logged.
  void debug(const WorkerRun& run, const std::string& kind, const std::string& level, const Json& payload) const;

 private:
  AnalysisLoopDeps deps_;
  Logger log_{"quorvane.analysis.service"};
};

// The tool-call hook of the reply normaliser: every call as {id, type,
// function: {name, arguments}}; a call without id becomes "compat_call_<k>",
// k counting the calls kept before it.
Json _normalize_tool_calls(const Json& calls);
// The assistant echo of a reply: {role, content[, reasoning_content][, tool_calls]}.
Json _serialize_assistant_message(const Json& message);

}  // namespace quorvane::analysis
