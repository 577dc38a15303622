#pragma once
// The one way chat-completion replies become an assistant message: whole
// replies (a client's parsed reply record, a JSON object, or a raw text body)
// and streamed replies (a sequence of chunks) are turned into
//   {"content", "reasoning_content", "tool_calls"[, "finish_reason"]}.
// Callers shape the text and the tool calls through two optional hooks; the
// normaliser itself never invents content, identifiers or tool calls. The only
// reasoning field read is "reasoning_content".
// Errors are ModelResponseError with the texts "模型响应缺少 choices",
// "模型响应缺少 message" and "不支持的模型响应类型: <kind>".
// Thread-safe: pure functions.
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/shared/core/json.h"

namespace quorvane {

class ModelResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A sequence of stream chunks, each a parsed JSON event.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Stores the next chunk and returns true, or returns false at the end.
  virtual bool next(Json& chunk) = 0;
};

// Takes a content value (text, list of parts, null, ...) and returns text.
using TextExtractor = std::function<std::string(const Json&)>;
// Takes the message's tool-call value (list or null), returns what to keep.
using ToolCallNormalizer = std::function<Json(const Json&)>;

// The reply record of a model client, as opposed to a map built elsewhere: a
// first choice without a message is an error here, an empty message there.
struct StructuredReply {
  const Json& fields;
};

// Text trimmed; parts of type "text" trimmed and joined by line feeds; else "".
std::string extract_message_text(const Json& content);

// (message with "finish_reason" when asked, raw companion).
std::pair<Json, Json> normalize_non_stream_response(const Json& reply, const TextExtractor& text_extractor = {},
                                                    const ToolCallNormalizer& tool_call_normalizer = {},
                                                    bool include_finish_reason = true);
std::pair<Json, Json> normalize_non_stream_response(StructuredReply reply, const TextExtractor& text_extractor = {},
                                                    const ToolCallNormalizer& tool_call_normalizer = {},
                                                    bool include_finish_reason = true);

// The message without "finish_reason".
Json coerce_response_message(const Json& reply, const TextExtractor& text_extractor = {},
                             const ToolCallNormalizer& tool_call_normalizer = {});
Json coerce_response_message(StructuredReply reply, const TextExtractor& text_extractor = {},
                             const ToolCallNormalizer& tool_call_normalizer = {});

// Reads the chunks to their end and assembles a whole reply of one choice.
// Tool-call deltas are placed by their index; a delta without an index
// continues the last tool call.
Json collect_stream_response(ChunkSource& chunks);
// The same over a JSON array of chunks.
Json collect_stream_response(const Json& chunk_list);

}  // namespace quorvane
