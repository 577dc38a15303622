/*
 * Carries a chat request to an OpenAI-compatible endpoint and brings the answer into one uniform
 * shape. chat() builds the body, create_completion() sends it through a client made on first use,
 * and a whole reply then passes through normalize_response(), while a streamed one is handed back
 * unread.
 */
#include "backend/ai/providers.h"

#include <nlohmann/json.hpp>

#include "backend/ai/model_response.h"

namespace quorvane::ai {

Json normalize_tool_calls(const Json& tool_calls) {
  Json out = Json::array();
  if (!tool_calls.is_array()) return out;
  for (const Json& call : tool_calls) {
    if (!call.is_object()) continue;
    const Json* fn = json_field(call, "function");
    const Json* name = fn ? json_field(*fn, "name") : nullptr;
    const Json* arguments = fn ? json_field(*fn, "arguments") : nullptr;
    // A missing id becomes null, a missing type "function", and an absent name or arguments "", so
    // each kept call has the same keys.
    out.push_back({{"id", call.contains("id") ? call["id"] : Json(nullptr)},
                   {"type", call.contains("type") ? call["type"] : Json("function")},
                   {"function",
                    {{"name", name ? json_text(*name) : ""}, {"arguments", arguments ? json_text(*arguments) : ""}}}});
  }
  return out;
}

const OpenAIClient& OpenAICompatibleAdapter::client() const {
  // If making the client throws, the once-flag stays unset and the next call tries again.
  std::call_once(client_once_, [this] {
    if (client_) return;
    ClientOptions options = base_options_;
    options.base_url = runtime_.base_url;
    options.api_key = runtime_.api_key;
    // Seconds become whole milliseconds (30 gives 30000); without a configured value the base
    // options' read time-out stays.
    if (runtime_.timeout)
      options.read_timeout = std::chrono::milliseconds(static_cast<long long>(*runtime_.timeout * 1000));
    client_ = std::make_shared<const OpenAIClient>(std::move(options));
  });
  return *client_;
}

CompletionReply OpenAICompatibleAdapter::create_completion(const Json& fields) const {
  CompletionReply out;
  // Only one member of the result is filled. A "stream" key holding a non-boolean makes value()
  // throw rather than count as false.
  if (fields.value("stream", false))
    out.stream = std::make_shared<ChatStream>(client().stream_chat_completion(fields));
  else
    out.reply = client().chat_completion(fields);
  return out;
}

ChatResponse OpenAICompatibleAdapter::chat(const ChatRequest& request) const {
  CompletionReply reply = create_completion(request.request_body());
  // This tests the request, while create_completion() tests the body's "stream" field; the two
  // must agree, or the stream handed out is null.
  if (request.stream) {
    ChatResponse response;
    response.response_mode = "stream";
    response.stream = reply.stream;
    return response;
  }
  return normalize_response(reply.reply);
}

ChatResponse OpenAICompatibleAdapter::normalize_response(const Json& reply, const std::string& mode) const {
  auto [message, raw] = normalize_non_stream_response(reply, extract_message_text, normalize_tool_calls, true);
  ChatResponse response;
  response.response_mode = mode;
  response.content = json_text(message["content"]);
  response.tool_calls = message["tool_calls"];
  response.finish_reason = message["finish_reason"];
  response.raw_response = raw;
  // The role of the whole reply's message (a text reply has none).
  const Json& source = raw.is_object() ? raw : Json::object();
  const Json* choices = json_field(source, "choices");
  const Json* msg =
      choices && choices->is_array() && !choices->empty() ? json_field((*choices)[0], "message") : nullptr;
  const Json* role = msg ? json_field(*msg, "role") : nullptr;
  // Without a non-empty role in the first choice, the ChatResponse keeps its default.
  if (role && !json_text(*role).empty()) response.role = json_text(*role);
  return response;
}

}  // namespace quorvane::ai
