#pragma once
// Provider adapters: one uniform chat call over a model endpoint. The only
// adapter speaks OpenAI-compatible chat completions; its client is made on
// first use (exactly once, also under concurrent first calls) with the
// configuration's key, URL, the default headers and its time-out, unless a
// client was given at construction.
// Thread-safe: adapters may be shared; a ChatResponse's stream belongs to
// the caller that received it.
#include <memory>
#include <mutex>

#include "backend/ai/openai_client.h"
#include "backend/ai/provider_models.h"

namespace quorvane::ai {

// The whole reply, or the opened stream of a streamed request.
struct CompletionReply {
  Json reply;
  std::shared_ptr<ChatStream> stream;
};

class ProviderAdapter {
 public:
  explicit ProviderAdapter(ModelRuntimeConfig runtime, std::shared_ptr<const OpenAIClient> client = {},
                           ClientOptions base_options = {})
      : runtime_(std::move(runtime)), client_(std::move(client)), base_options_(std::move(base_options)) {}
  virtual ~ProviderAdapter() = default;

  const ModelRuntimeConfig& runtime() const { return runtime_; }
  virtual ProviderCapabilities capabilities() const = 0;
  virtual const OpenAIClient& client() const = 0;
  virtual CompletionReply create_completion(const Json& fields) const = 0;
  virtual ChatResponse chat(const ChatRequest& request) const = 0;

 protected:
  ModelRuntimeConfig runtime_;
  mutable std::shared_ptr<const OpenAIClient> client_;
  ClientOptions base_options_;
  mutable std::once_flag client_once_;
};

class OpenAICompatibleAdapter final : public ProviderAdapter {
 public:
  using ProviderAdapter::ProviderAdapter;

  ProviderCapabilities capabilities() const override { return runtime_.capabilities; }
  const OpenAIClient& client() const override;
  CompletionReply create_completion(const Json& fields) const override;
  // A streamed request returns at once with the unread stream and mode
  // "stream"; otherwise the normalised whole reply.
  ChatResponse chat(const ChatRequest& request) const override;
  ChatResponse normalize_response(const Json& reply, const std::string& mode = "non_stream") const;
};

// Tool calls as {"id", "type", "function": {"name", "arguments"}}; elements
// that are not maps are dropped.
Json normalize_tool_calls(const Json& tool_calls);

}  // namespace quorvane::ai
