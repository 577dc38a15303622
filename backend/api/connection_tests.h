#pragma once
// Connection tests of the settings page and the model listing, run with the
// values of the form laid over a copy of the stored settings (nothing is
// stored). Families: "text" (a one-token chat completion that must come back
// as a JSON reply with choices), "vision" (the model must read the text of
// the test image) and "icon_image" (the image-generation endpoint must be
// reachable; a 400 counts as reachable). Every outcome is one JSON reply
// {"status": "ok"|"error", "family", "code", "message"[, "details"]}; its
// HTTP status is 200 for "ok" and 400 for "error" (reply_http_status).
// Failures are classified into codes whose messages say what to check, by
// the structured error of the model client, never by our own texts.
// Thread-safe: const operations on shared, read-only collaborators; the
// vision fallback registers into the (thread-safe) image registry.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "backend/ai/model_clients.h"
#include "backend/ai/openai_client.h"
#include "backend/shared/core/json.h"
#include "backend/shared/logging.h"

namespace quorvane {
class Environment;
class FileSystem;
class TimedVisionImageRegistry;
class DebugEventLog;
}  // namespace quorvane

namespace quorvane::api {

inline constexpr const char* BASE_URL_HINT =
    "接口地址通常需要带上 /v1 后缀；若服务商文档要求完整端点，也可以直接填写它给出的 /chat/completions 或 "
    "/images/generations 地址。";

// (code, message) of a failure, from the model client's error in its chain
// of causes: the HTTP status, else the failure kind and libcurl's result
// (a connect the local network layer denied), and for an error status
// without a row of its own the endpoint's reply text. Anything that is not
// a model-client failure is "unknown".
std::pair<std::string, std::string> classify_test_error(const std::exception& failure);
std::optional<std::string> describe_base_url_hint(const std::string& base_url, bool image_generation = false);
std::string normalize_image_generation_probe_url(const std::string& base_url);
// POSTs {"model"} with a 20 s limit; success and 400 pass, other statuses
// throw "接口请求失败: <status> <body>".
void probe_image_generation_endpoint(const ai::ClientOptions& base, const std::string& base_url,
                                     const std::string& model, const std::string& api_key);
// [{"id", "created", "owned_by"}] sorted by lower-case id, stable.
Json extract_model_items(const Json& reply);
// {"action": "keep"} for null; a map is passed as it is.
Json coerce_secret_payload(const Json& secret);
bool is_masked_secret(const Json& value);
// Trimmed "```json ... ```" fences removed.
std::string strip_code_fence(const std::string& text);
int reply_http_status(const Json& reply);

struct ConnectionTestDeps {
  ai::RuntimeFamilyReader runtime;
  ai::ClientOptions client_defaults;  // proxy and headers; key and URL are set per test
  TimedVisionImageRegistry* vision_images = nullptr;
  const Environment* env = nullptr;  // the vision fallback switch
  const FileSystem* fs = nullptr;    // the runtime file, for the service's base URL
  std::filesystem::path backend_runtime_path;
  DebugEventLog* debug_events = nullptr;  // stage "settings"; optional
};

class SettingsConnectionTester {
 public:
  explicit SettingsConnectionTester(ConnectionTestDeps deps) : deps_(std::move(deps)) {}

  // request: {"family", "preset", "secret", "mode"}; `incoming_base_url` is the
  // service's address as the caller reached it (for the vision fallback).
  Json execute_settings_test(const Json& request, const std::optional<std::string>& incoming_base_url = {}) const;
  // POST /api/settings/models.
  Json list_models(const Json& request) const;
  // POST /api/utils/test-llm: the flat body mapped onto a settings test.
  Json execute_legacy_test(const Json& body) const;

  Json build_text_test_runtime(const Json& request) const;
  Json build_vision_test_runtime(const Json& request) const;
  Json build_icon_image_test_runtime(const Json& request) const;
  Json build_settings_models_runtime(const Json& request) const;

 private:
  // The key a test request uses (also one not saved yet), so that text an
  // endpoint echoes it in is cleaned of it before it is logged or returned.
  std::vector<std::string> keys_in_use(const std::string& family, const Json& request) const;
  void log_failure(const std::string& message, const std::exception& failure,
                   const std::vector<std::string>& keys) const;
  Json run_text_test(const std::string& family, const Json& request) const;
  Json run_vision_test(const std::string& family, const Json& request,
                       const std::optional<std::string>& incoming_base_url) const;
  Json run_icon_image_test(const std::string& family, const Json& request) const;
  ai::OpenAIClient client_for(const std::string& base_url, const std::string& api_key) const;
  // A debug event of the test, cleaned of the keys it uses (a provider may
  // echo one in what it read or answered).
  void debug(const std::string& kind, const std::string& level, const Json& payload,
             const std::vector<std::string>& keys) const;

  ConnectionTestDeps deps_;
  Logger log_{"quorvane.settings.connection_test"};
};

}  // namespace quorvane::api
