/*
 * Answers the removal commands' questions about the host from an atomically loaded state pointer,
 * which is null until set_state is called and must stay valid while calls run. The link from
 * local_service is what read_stored_token needs to ask the service for the saved token.
 */
#include "desktop/src/bg_removal/host_context.h"

#include <nlohmann/json.hpp>

#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

std::optional<std::filesystem::path> DesktopStateContext::project_root() const {
  const DesktopState* state = state_.load();
  if (!state) return std::nullopt;
  return state->app_data_dir();
}

std::optional<LocalServiceLink> DesktopStateContext::local_service() const {
  const DesktopState* state = state_.load();
  if (!state) return std::nullopt;
  // Empty as well while the state holds no injected runtime, which callers see as a service not
  // ready.
  auto runtime = state->injected_runtime();
  if (!runtime) return std::nullopt;
  return LocalServiceLink{runtime->record.base_url, runtime->api_token};
}

std::string read_stored_token(const HttpClient& http, const LocalServiceLink& service) {
  const std::string prefix = "读取抠图设置失败: ";
  HttpRequest request;
  request.url = service.base_url + "/api/settings/runtime/bg_removal";
  request.headers = {{"Authorization", "Bearer " + service.api_token}, {"Accept", "application/json"}};
  HttpClient::Reply reply;
  try {
    reply = http.fetch(request, 1024 * 1024);
  } catch (const HttpFailure& f) {
    throw CommandFailure(prefix + f.what());
  }
  if (reply.head.status != 200) throw CommandFailure(prefix + "本地服务返回 " + status_text(reply.head.status));
  // Parsing without exceptions gives a discarded value for malformed text, so the object check
  // below covers that case too.
  auto answer = nlohmann::json::parse(reply.body, nullptr, false);
  if (!answer.is_object()) throw CommandFailure(prefix + "本地服务的回答不是 JSON 对象");
  auto token = answer.find("api_token");
  if (token == answer.end() || token->is_null()) return "";
  if (!token->is_string()) throw CommandFailure(prefix + "api_token 不是文本");
  return token->get<std::string>();
}

}  // namespace quorvane::desktop
