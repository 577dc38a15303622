#pragma once
// Records of the provider layer: what an endpoint can do
// (ProviderCapabilities), how to reach it (ModelRuntimeConfig), one chat
// call (ChatRequest) and its normalised answer (ChatResponse).
// Thread-safe: immutable values once built; share freely.
#include <memory>
#include <optional>
#include <string>

#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"

namespace quorvane::ai {

class ChatStream;

inline constexpr const char* PROVIDER_OPENAI_COMPATIBLE = "openai_compatible";
inline constexpr const char* API_FORMAT_OPENAI_CHAT = "openai_chat_completions";
inline constexpr const char* TOOL_MODE_NATIVE = "native";

struct ProviderCapabilities {
  bool chat = true;
  bool streaming = true;
  bool tools = true;
  bool vision = true;
  bool json_output = true;
  bool image_generation = false;

  // Each flag the truth of its key; missing keys keep their defaults.
  static ProviderCapabilities from_dict(const Json& flags);
  Json as_dict() const;  // the six keys in this order
};

struct ModelRuntimeConfig {
  std::string name;
  std::string base_url;
  std::string model;
  std::string api_key;
  std::string provider = PROVIDER_OPENAI_COMPATIBLE;
  std::string api_format = API_FORMAT_OPENAI_CHAT;
  std::string tool_mode = TOOL_MODE_NATIVE;
  std::optional<bool> enabled;
  std::optional<double> timeout;  // seconds
  ProviderCapabilities capabilities;

  // From a map (or null): texts from their keys (missing, null or empty keep
  // the default); other keys are ignored.
  static ModelRuntimeConfig from_mapping(const Json& mapping);
  // {"provider", "api_format", "tool_mode", "capabilities"}: never the
  // name, endpoint, model or key.
  Json as_public_dict() const;
};

struct ChatRequest {
  std::string model;
  Json messages = Json::array();
  Json tools;        // list or null
  Json tool_choice;  // text, map or null
  bool stream = false;
  std::optional<long long> max_tokens;
  Json extra = Json::object();

  // "model", "messages", then `extra`, then tools, tool_choice, stream and
  // max_tokens when set (each replacing an `extra` entry of that name).
  Json request_body() const;
};

struct ChatResponse {
  std::string role = "assistant";
  std::string content;
  Json tool_calls = Json::array();
  Json raw_response;
  std::string response_mode = "non_stream";  // or "stream"
  Json finish_reason;
  // For a streamed request: the opened, unread stream.
  std::shared_ptr<ChatStream> stream;
};

}  // namespace quorvane::ai
