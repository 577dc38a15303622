#pragma once
// One model round of the organiser: the conversation is cleaned, sent to
// the text model's chat-completions endpoint with the tools, and the reply,
// whole or streamed, is collected into one assistant message (text,
// reasoning text, tool calls assembled from their fragments). Progress goes
// to the caller's event handler:
//   model_wait_start {message}, then for a whole reply model_wait_end,
//   ai_streaming_start, ai_chunk {content} (whole text once), ai_streaming_end
//   {full_content}; for a stream ai_streaming_start, ai_chunk per text
//   delta, ai_streaming_end, model_wait_end. Every failure after the request
//   was attempted still emits model_wait_end.
// A set cancellation token ends the round with "planning_cancelled" (checked
// before the request and before every chunk; the request itself is aborted
// too). A stream still sending after the time limit (configuration
// QUORVANE_TEXT_STREAM_MAX_SECONDS, measured on the injected clock at each
// chunk) ends with "模型流式响应超过 N 秒仍未结束。". Request and client
// failures are thrown unchanged. In debug mode each round is recorded in the
// debug prompt history.
// Streaming is on unless ORGANIZER_CHAT_STREAM is 0/no/off/false.
// Thread-safe: const members may run on many threads at once; each round
// uses only its own data (and the history's own lock).
#include <memory>
#include <stdexcept>
#include <string>

#include "backend/shared/events.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/logging.h"

namespace quorvane {
class Clock;
class Configuration;
class DebugEventLog;
class Environment;
namespace ai {
class CancelToken;
class ModelClientFactory;
}  // namespace ai
}  // namespace quorvane

namespace quorvane::organize {

class DebugPromptHistory;
struct DebugRecordScope;
struct DebugResponseRecord;

inline constexpr const char* PLANNING_CANCELLED_ERROR = "planning_cancelled";

// How a planning turn ends early; what() is the text the session records.
class OrganizerError : public std::runtime_error {
 public:
  enum class Kind { Cancelled, StreamTimeout };
  OrganizerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct ModelRoundRequest {
  Json messages = Json::array();
  EventHandler on_event;
  std::string model;        // "" = the organiser model of the settings
  Json tools;               // null = organizer_tools()
  std::string forced_tool;  // "" = tool choice "auto"
  std::string session_id;
  std::string folder;
  std::shared_ptr<const ai::CancelToken> cancel;
};

struct ModelRoundResult {
  std::string content;
  std::string reasoning_content;
  Json tool_calls = Json::array();  // named calls only; [] for none
  // {content, reasoning_content, tool_calls (null when none)}.
  Json to_message() const;
};

struct ModelRoundDeps {
  const ai::ModelClientFactory* clients = nullptr;
  const Configuration* config = nullptr;  // debug mode, stream limit
  const Environment* env = nullptr;       // DEBUG_MODE, ORGANIZER_CHAT_STREAM
  const Clock* clock = nullptr;           // the stream time limit
  DebugPromptHistory* history = nullptr;  // null: no prompt history
  DebugEventLog* debug_events = nullptr;  // null: no debug events
};

class OrganizerModelRound {
 public:
  explicit OrganizerModelRound(ModelRoundDeps deps);

  ModelRoundResult chat_one_round(const ModelRoundRequest& request) const;

  bool debug_mode() const;
  bool stream_enabled() const;
  // The cycle's settled text for the round just recorded (debug mode only).
  void record_settled_response(const DebugResponseRecord& response, const DebugRecordScope& scope) const;
  // A debug event of the planning stage (kind, payload) for the scope.
  void debug_event(const std::string& kind, const Json& payload, const DebugRecordScope& scope) const;

 private:
  ModelRoundDeps deps_;
  Logger log_{"quorvane.organize.service"};
};

}  // namespace quorvane::organize
