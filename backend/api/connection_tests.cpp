/*
 * Tests whether configured text, vision and icon image model endpoints answer, and lists the
 * models an endpoint offers. A request is first laid over the stored settings of its family to
 * give a runtime (address, model, key). An incomplete runtime is answered at once with an error
 * reply, and a complete one leads to a real call through the model client. Failures travel as
 * exceptions up to the entry methods, which log them with keys redacted, boil the chain of causes
 * down to a code and a message, and return those as an ordinary JSON reply. The older flat request
 * form is translated and takes the same path.
 */
#include "backend/api/connection_tests.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "backend/ai/endpoint_urls.h"
#include "backend/ai/model_response.h"
#include "backend/analysis/vision/vision_image_registry.h"
#include "backend/analysis/vision/vision_runtime.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/debug_events.h"
#include "backend/shared/logging.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/redaction.h"
#include "backend/shared/settings/settings_schema.h"

namespace quorvane::api {

using namespace ai;  // built on the model client's types and helpers

namespace {

// Both prompts ask for a JSON object with the member seen_text, which is the member seen_text_of()
// reads back. Changing the name here means changing it there too.
const char* const kVisionSystemPrompt =
    "你正在进行图片理解能力验证。请严格返回 JSON，不要输出任何额外说明。格式固定为 {\"seen_text\":\"...\"}。";
const char* const kVisionUserPrompt = "请读取图片中最显眼的文本，并按 JSON 返回。";

// True when one of the words occurs as a substring. The match is case-sensitive, so callers pass
// text that is already lower-cased along with lower-case words.
bool contains(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// The shape shared by test replies. `status` is "ok" or "error", and reply_http_status() derives
// the HTTP status from it alone.
Json reply(const std::string& status, const std::string& family, const std::string& code, const std::string& message) {
  return Json{{"status", status}, {"family", family}, {"code", code}, {"message", message}};
}

std::string with_hint(std::string message, const std::string& base_url, bool image_generation = false) {
  if (auto hint = describe_base_url_hint(base_url, image_generation)) message += " " + *hint;
  return message;
}

// A form value laid over a stored one: present keys win (null gives ""),
// the result trimmed either way.
std::string overlay_value(const Json& preset, const char* key, const Json& stored) {
  // The contains() check must come before the lookup: operator[] on a const Json with an absent
  // key is undefined behaviour, not a null.
  if (preset.is_object() && preset.contains(key)) return trim(setting_text(preset[key]));
  return trim(setting_text(stored));
}

// Upper case, ASCII letters and digits only.
std::string verification_form(const std::string& text) {
  // Makes the comparison of read and expected text indifferent to case, spacing and punctuation:
  // "ab-12 c" becomes "AB12C". Characters outside ASCII are dropped as well, so a text made only
  // of those becomes empty.
  std::string out;
  for (char c : to_upper_ascii(text))
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

// Accepts more than the JSON that was asked for. Text that does not parse is returned as it
// stands, so a model answering with the bare words can still pass. Text that parses to something
// other than an object gives "": a bare 123 is valid JSON and therefore counts as nothing read.
std::string seen_text_of(const Json& response) {
  std::string text = strip_code_fence(setting_text(analysis::vision_coerce_response_message(response)["content"]));
  if (text.empty()) return {};
  Json parsed = parse_json_or_discarded(text);
  if (parsed.is_discarded()) return text;
  if (!parsed.is_object()) return {};
  return trim(setting_text(parsed.value("seen_text", Json())));
}

std::string family_of(const Json& request) { return trim(setting_text(member(request, "family"))); }

Json text_value(const Json& request, const char* key) { return member(request, key); }

}  // namespace

namespace {

// What the classification reads of a failure: the model client's error in
// its chain of causes (kind, where it came from) and the first HTTP status
// with the reply that carried it.
struct FailureFacts {
  // `kind` and `source` carry meaning only once this is true. Until then they hold defaults, and
  // classify_failure() returns its unknown verdict without looking at them.
  bool from_model_client = false;
  FailureKind kind = FailureKind::InvalidReply;
  FailureSource source;
  std::optional<int> status;
  std::string reply;  // the endpoint's reply body, lower-cased
};

// Walks from the outermost exception inwards. The first model client error met fixes kind and
// source, while the status may come from a deeper one: an outer error without a status that wraps
// one with 401 yields the outer kind and status 401.
void collect_facts(const std::exception& failure, FailureFacts& facts) {
  if (const auto* m = dynamic_cast<const ModelRequestError*>(&failure)) {
    if (!facts.from_model_client) {
      facts.from_model_client = true;
      facts.kind = m->kind();
      facts.source = m->source();
    }
    // The status and the body that came with it are taken together, replacing any text kept from
    // an outer error reply without a status. Once a status is set, deeper ones are ignored.
    if (!facts.status && m->status()) {
      facts.status = m->status();
      facts.reply = to_lower_ascii(m->body());
    } else if (facts.reply.empty() && m->kind() == FailureKind::ErrorReply) {
      facts.reply = to_lower_ascii(m->body());
    }
  }
  // rethrow_if_nested() does nothing when the exception has no cause, which ends the recursion. A
  // cause that is not a std::exception ends it too, keeping the facts gathered so far.
  try {
    std::rethrow_if_nested(failure);
  } catch (const std::exception& cause) {
    collect_facts(cause, facts);
  } catch (...) {}
}

using Verdict = std::pair<std::string, std::string>;

// The address is lower-cased here because it is stored as given, while the reply was already
// lower-cased by collect_facts().
Verdict timeout_verdict(const FailureFacts& facts) {
  // ModelScope runs image generation as queued tasks: waiting is the usual cause.
  if (to_lower_ascii(facts.source.url).find("modelscope") != std::string::npos ||
      facts.reply.find("modelscope") != std::string::npos)
    return {"timeout", "图像生成任务等待超时，服务可能正在排队或当前模型响应较慢，请稍后重试。"};
  return {"timeout", "连接超时，请检查网络或服务响应速度。"};
}

// An error status without a row of its own: what the endpoint said decides.
std::optional<Verdict> classify_reply_text(const FailureFacts& facts) {
  // The first match wins, so the order of these tests decides replies that mention several things.
  // A status 500 with "upstream timeout on connection" is a timeout, not a network fault. "model
  // abc does not exist" matches none of the earlier words and reaches the model test.
  const std::string& text = facts.reply;
  if (text.find("timeout") != std::string::npos) return timeout_verdict(facts);
  if (contains(text, {"connection", "dns", "name or service"}))
    return Verdict{"network", "无法连接到模型服务，请检查 Base URL 和网络。"};
  if (contains(text, {"data url", "base64", "invalid image", "image data"}))
    return Verdict{"vision_image_format_rejected", "接口已响应，但当前服务商不接受这次测试使用的图片传入格式。"};
  if (contains(text, {"image_url", "vision", "multimodal", "content type"}))
    return Verdict{"capability_mismatch", "当前接口或模型不支持图片理解能力。"};
  // The word "model" alone is too common in replies to mean much, so a second phrase must confirm
  // it.
  if (text.find("model") != std::string::npos && contains(text, {"not found", "does not exist", "invalid"}))
    return Verdict{"model_not_found", "模型 ID 不存在或当前账号不可用。"};
  return std::nullopt;
}

// Refused by the local network layer (a firewall or security software):
// the connect call itself was denied, not answered.
bool connect_denied(const FailureSource& source) {
  // The curl code alone covers refused and unreachable hosts as well. The operating system's error
  // number is what separates a denied connect from those.
  return source.curl_code == CURLE_COULDNT_CONNECT && (source.os_errno == EACCES || source.os_errno == EPERM);
}

}  // namespace

namespace {

// Goes from the most specific evidence to the least: known HTTP statuses, then a locally denied
// connect, then the kind of failure, and the reply's wording last. An absent status compares
// unequal to every number, so such failures pass straight through the status rows.
Verdict classify_failure(const FailureFacts& facts) {
  const Verdict unknown{"unknown", "连接测试失败，请检查配置与网络状态。"};
  if (!facts.from_model_client) return unknown;
  if (facts.status == 401) return {"401", "认证失败，请检查 API 密钥是否正确。"};
  if (facts.status == 403) return {"403", "请求被拒绝，请检查账号权限或服务商访问策略。"};
  if (facts.status == 404) return {"404", "接口或模型不存在，请检查 Base URL、端点和模型 ID。"};
  if (facts.status == 400 || facts.status == 422) {
    // For 400 and 422 only the mention of images is read from the reply. Other wording, even
    // "model not found", gets the general refusal advice, because these statuses return before
    // classify_reply_text() can be reached.
    if (contains(facts.reply, {"image", "vision"}))
      return {"capability_mismatch", "当前接口或模型不支持所需的多模态或图像能力。"};
    return {"unknown", "请求被服务端拒绝，请检查模型 ID、请求格式和服务商兼容性。"};
  }
  if (facts.status == 429) return {"429", "请求已被限流，请稍后再试。"};
  // Must stand before the switch: a denied connect that arrives as a Connection failure would
  // otherwise get the general network advice and lose the hint at firewall or proxy rules.
  if (connect_denied(facts.source))
    return {"network_blocked", "本机网络层阻止了这次连接请求，请检查系统防火墙、安全软件、代理或 TUN/分流规则。"};
  switch (facts.kind) {
    case FailureKind::Timeout: return timeout_verdict(facts);
    case FailureKind::Dns:
    case FailureKind::Connection:
    case FailureKind::Tls: return {"network", "无法连接到模型服务，请检查 Base URL 和网络。"};
    case FailureKind::HttpStatus:
    // Reached by statuses without a row above, such as 500, and by error replies without a status.
    // Text that matches no known wording falls back to the unknown verdict.
    case FailureKind::ErrorReply: return classify_reply_text(facts).value_or(unknown);
    case FailureKind::InvalidUrl:
    case FailureKind::Cancelled:
    case FailureKind::InvalidReply: break;
  }
  return unknown;
}

}  // namespace

// The returned message can contain text from the endpoint, so the callers here redact keys from it
// before it goes into a reply.
std::pair<std::string, std::string> classify_test_error(const std::exception& failure) {
  FailureFacts facts;
  collect_facts(failure, facts);
  Verdict verdict = classify_failure(facts);
  // An error object in a reply says in its own words what went wrong (a
  // quota, a refused key): the user reads that with the code's advice.
  if (const std::string said = failure_endpoint_message(failure); !said.empty())
    verdict.second += " 服务商返回：" + said;
  return verdict;
}

std::optional<std::string> describe_base_url_hint(const std::string& base_url, bool image_generation) {
  std::string url = strip_trailing_slashes(trim(base_url));
  if (url.empty() || ends_with_icase(url, "/v1") || ends_with_icase(url, "/chat/completions")) return std::nullopt;
  if (image_generation && ends_with_icase(url, "/images/generations")) return std::nullopt;
  return std::string(BASE_URL_HINT);
}

std::string normalize_image_generation_probe_url(const std::string& base_url) {
  return versioned_endpoint_url(base_url, IMAGE_GENERATIONS_PATH);
}

void probe_image_generation_endpoint(const ClientOptions& base, const std::string& base_url, const std::string& model,
                                     const std::string& api_key) {
  // Works on a copy of the defaults, so the 20 second limits set below apply to this probe alone.
  ClientOptions options = base;
  options.api_key = api_key;
  options.base_url = base_url;
  options.read_timeout = std::chrono::seconds(20);
  options.total_timeout = std::chrono::seconds(20);
  const std::string url = normalize_image_generation_probe_url(base_url);
  // The body names only the model and carries no prompt. That is why 400 passes below: the
  // endpoint has answered and rejected the request's content. A 401, 404 or 500 does not pass.
  RawReply raw = OpenAIClient(options).post_json(url, Json{{"model", model}});
  if ((raw.status >= 200 && raw.status < 300) || raw.status == 400) return;
  std::string text = "接口请求失败: " + std::to_string(raw.status) + " " + to_valid_utf8(raw.body);
  // Status and body go into the exception as well as the text, because collect_facts() reads those
  // members and not the message. A 401 here thus ends as the verdict "401".
  throw ModelRequestError(FailureKind::HttpStatus, text, raw.status, raw.body, std::nullopt, FailureSource{url});
}

// Turns an endpoint's model list into the entries returned to the caller. A reply without a `data`
// array gives an empty list instead of an error, elements without an id are skipped, and repeated
// ids are kept.
Json extract_model_items(const Json& reply) {
  Json items = Json::array();
  const Json& data = member(reply, "data");
  if (!data.is_array()) return items;
  for (const Json& element : data) {
    std::string id = trim(setting_text(member(element, "id")));
    if (id.empty()) continue;
    std::string owner = trim(setting_text(member(element, "owned_by")));
    items.push_back({{"id", id},
                     {"created", member(element, "created")},
                     {"owned_by", owner.empty() ? Json(nullptr) : Json(owner)}});
  }
  // Sorting ignores ASCII case, so "Beta" comes between "alpha" and "gamma". Being stable, it
  // leaves ids that differ only in case in the endpoint's order.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    return to_lower_ascii(a["id"].get<std::string>()) < to_lower_ascii(b["id"].get<std::string>());
  });
  return items;
}

// Brings the request's secret into the form apply_secret_action() takes. A missing secret, one
// that is not an object, or a null action all mean "keep". Any other action is passed on
// unchecked.
Json coerce_secret_payload(const Json& secret) {
  if (secret.is_object()) {
    Json out = {{"action", secret.contains("action") && !secret["action"].is_null() ? secret["action"] : Json("keep")},
                {"value", member(secret, "value")}};
    return out;
  }
  return Json{{"action", "keep"}};
}

// Recognises a placeholder for a key: the fixed mask, or a string with "..." in it, such as
// "ab...yz". An empty string and values that are not strings are not masks.
bool is_masked_secret(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& t = value.get_ref<const std::string&>();
  return !t.empty() && (t == MASKED_SECRET || t.find("...") != std::string::npos);
}

// Turns "```json\n{\"a\":1}\n```" into {"a":1}: the opening fence goes first, then the language
// tag in whatever case, then the closing fence. A missing closing fence is tolerated, and text
// that does not begin with a fence is only trimmed.
std::string strip_code_fence(const std::string& text) {
  std::string t = trim(text);
  if (t.starts_with("```")) {
    t.erase(0, 3);
    if (starts_with_icase(t, "json")) t.erase(0, 4);
    t = trim(t);  // leading white space; trailing handled below
    if (t.ends_with("```")) t.erase(t.size() - 3);
  }
  return trim(t);
}

int reply_http_status(const Json& reply) { return reply.value("status", "") == "ok" ? 200 : 400; }

OpenAIClient SettingsConnectionTester::client_for(const std::string& base_url, const std::string& api_key) const {
  ClientOptions options = deps_.client_defaults;
  options.base_url = base_url;
  options.api_key = api_key;
  return OpenAIClient(std::move(options));
}

// Debug events are optional: without a sink nothing happens, and a std::exception from redacting
// or appending is logged as a warning. A connection test therefore does not fail because its event
// could not be recorded.
void SettingsConnectionTester::debug(const std::string& kind, const std::string& level, const Json& payload,
                                     const std::vector<std::string>& keys) const {
  if (!deps_.debug_events) return;
  DebugEventFields fields;
  fields.level = level;
  fields.stage = "settings";
  try {
    deps_.debug_events->append(kind, redact_secrets(payload, keys), fields);
  } catch (const std::exception& e) {
    log_.write(LogLevel::Warning, "settings.debug_event_failed " + kind, e);
  }
}

// Settings typed into the form but not yet saved can be tested this way: preset values cover the
// stored ones, and the secret action decides what becomes of the stored key. Nothing is written
// back.
Json SettingsConnectionTester::build_text_test_runtime(const Json& request) const {
  Json stored = deps_.runtime(TEXT_FAMILY);
  const Json& preset = member(request, "preset");
  return Json{{"name", overlay_value(preset, "name", stored["name"])},
              {"base_url", overlay_value(preset, "OPENAI_BASE_URL", stored["base_url"])},
              {"model", overlay_value(preset, "OPENAI_MODEL", stored["model"])},
              {"api_key",
               apply_secret_action(setting_text(stored["api_key"]), coerce_secret_payload(member(request, "secret")))}};
}

Json SettingsConnectionTester::build_vision_test_runtime(const Json& request) const {
  Json stored = deps_.runtime(VISION_FAMILY);
  const Json& requested_mode = member(request, "mode");
  // A null or empty mode means the stored one. The mode has to be settled first, because it
  // decides which preset names are read below.
  std::string mode = sanitize_vision_mode(
      requested_mode.is_null() || setting_text(requested_mode).empty() ? stored["mode"] : requested_mode);
  const Json& preset = member(request, "preset");
  // Starts from a full copy, so stored members that the form does not cover stay in the result.
  Json out = stored;
  out["mode"] = mode;
  if (mode == "separate") {
    out["base_url"] = overlay_value(preset, "IMAGE_ANALYSIS_BASE_URL", stored["base_url"]);
    out["model"] = overlay_value(preset, "IMAGE_ANALYSIS_MODEL", stored["model"]);
    const char* name_key =
        preset.is_object() && preset.contains("IMAGE_ANALYSIS_NAME") ? "IMAGE_ANALYSIS_NAME" : "name";
    out["name"] = overlay_value(preset, name_key, stored["name"]);
  } else {
    // Outside separate mode the vision model is described by the text model's preset names, so
    // IMAGE_ANALYSIS_ values in the request have no effect here.
    out["base_url"] = overlay_value(preset, "OPENAI_BASE_URL", stored["base_url"]);
    out["model"] = overlay_value(preset, "OPENAI_MODEL", stored["model"]);
    out["name"] = overlay_value(preset, "name", stored["name"]);
  }
  out["api_key"] =
      apply_secret_action(setting_text(stored["api_key"]), coerce_secret_payload(member(request, "secret")));
  return out;
}

Json SettingsConnectionTester::build_icon_image_test_runtime(const Json& request) const {
  Json stored = deps_.runtime(ICON_IMAGE_FAMILY);
  const Json& preset = member(request, "preset");
  Json image_model = stored.value("image_model", Json::object());
  const Json& given = member(preset, "image_model");
  // The image model is a nested object, so it is merged instead of going through overlay_value().
  // The values are not trimmed here, which is why readers of this runtime trim them. The secret
  // action follows the merge, and its result is the key that counts.
  merge_members(image_model, given);
  image_model["api_key"] = apply_secret_action(setting_text(member(image_model, "api_key")),
                                               coerce_secret_payload(member(request, "secret")));
  return Json{{"name", overlay_value(preset, "name", stored["name"])}, {"image_model", image_model}};
}

Json SettingsConnectionTester::build_settings_models_runtime(const Json& request) const {
  std::string family = family_of(request);
  // An unknown family keeps the empty address and key instead of throwing, which lets
  // list_models() answer it with its own error code.
  Json out = {{"family", family}, {"base_url", ""}, {"api_key", ""}};
  if (family == TEXT_FAMILY || family == VISION_FAMILY) {
    Json r = family == TEXT_FAMILY ? build_text_test_runtime(request) : build_vision_test_runtime(request);
    out["base_url"] = trim(setting_text(r["base_url"]));
    out["api_key"] = trim(setting_text(r["api_key"]));
  } else if (family == ICON_IMAGE_FAMILY) {
    Json r = build_icon_image_test_runtime(request);
    out["base_url"] = trim(setting_text(member(r["image_model"], "base_url")));
    out["api_key"] = trim(setting_text(member(r["image_model"], "api_key")));
  }
  return out;
}

Json SettingsConnectionTester::execute_settings_test(const Json& request,
                                                     const std::optional<std::string>& incoming_base_url) const {
  const std::string family = family_of(request);
  if (family != TEXT_FAMILY && family != VISION_FAMILY && family != ICON_IMAGE_FAMILY)
    return reply("error", family, "invalid_family", "不支持的测试类型。");
  try {
    if (family == TEXT_FAMILY) return run_text_test(family, request);
    if (family == VISION_FAMILY) return run_vision_test(family, request, incoming_base_url);
    return run_icon_image_test(family, request);
  } catch (const std::exception& e) {
    // The failed test's runtime is out of scope by now, so the keys are resolved again from the
    // request. They are needed before logging, as an endpoint's error text may echo the key.
    const std::vector<std::string> keys = keys_in_use(family, request);
    log_failure("设置连接测试失败 family=" + family, e, keys);
    if (family == VISION_FAMILY)
      debug("settings.vision_test.failed", "ERROR", Json{{"error", to_valid_utf8(e.what())}}, keys);
    auto [code, message] = classify_test_error(e);
    return reply("error", family, code, redact_secrets(std::string_view(message), keys));
  }
}

std::vector<std::string> SettingsConnectionTester::keys_in_use(const std::string& family, const Json& request) const {
  try {
    if (family == TEXT_FAMILY) return {setting_text(build_text_test_runtime(request)["api_key"])};
    if (family == VISION_FAMILY) return {setting_text(build_vision_test_runtime(request)["api_key"])};
    if (family == ICON_IMAGE_FAMILY)
      return {setting_text(member(build_icon_image_test_runtime(request)["image_model"], "api_key"))};
    // Any other label is resolved through build_settings_models_runtime(), which takes the family
    // from the request itself. list_models() relies on this.
    return {setting_text(build_settings_models_runtime(request)["api_key"])};
  } catch (const std::exception&) {
    // This runs while another failure is being handled. If the settings themselves cannot be read,
    // an empty list lets that first failure still be reported.
    return {};
  }
}

void SettingsConnectionTester::log_failure(const std::string& message, const std::exception& failure,
                                           const std::vector<std::string>& keys) const {
  // The text is made valid UTF-8 before the sanitising and redacting steps work on it, since an
  // exception may quote raw bytes from an endpoint.
  log_.write(LogLevel::Error, message + "\n" + error_type_name(failure) + ": " +
                                  redact_secrets(std::string_view(sanitize_text(to_valid_utf8(failure.what()))), keys));
}

Json SettingsConnectionTester::run_text_test(const std::string& family, const Json& request) const {
  Json runtime = build_text_test_runtime(request);
  std::string base_url = runtime["base_url"], model = runtime["model"], key = runtime["api_key"];
  // Checked before any network use, so incomplete settings give a precise answer instead of a
  // failed request.
  if (base_url.empty() || model.empty() || key.empty())
    return reply("error", family, "incomplete_config",
                 with_hint("文本模型配置不完整，请补全接口地址、模型 ID 和 API 密钥。", base_url));
  // A one-word message with a single token of output keeps the cost of the test to a minimum.
  Json response = client_for(base_url, key)
                      .chat_completion(Json{{"model", model},
                                            {"messages", Json::array({{{"role", "user"}, {"content", "ping"}}})},
                                            {"max_tokens", 1}});
  // Only a chat-completion reply proves a model answered (not a portal page or an echo).
  const Json& choices = member(response, "choices");
  if (!choices.is_array() || choices.empty()) throw ModelResponseError("模型响应缺少 choices");
  return reply("ok", family, "ok", "文本模型连接测试已通过。");
}

// Checks that the model really reads images: it is sent a built-in picture, and the text it
// reports must match the expected one. The picture goes first as a data URL inside the request. If
// that form is refused and a retry is judged sensible, it is sent once more as an HTTP address
// served by this backend. A model that answers with the wrong text gives an error reply, not an
// exception.
Json SettingsConnectionTester::run_vision_test(const std::string& family, const Json& request,
                                               const std::optional<std::string>& incoming_base_url) const {
  Json runtime = build_vision_test_runtime(request);
  std::string base_url = setting_text(runtime["base_url"]), model = setting_text(runtime["model"]),
              key = setting_text(runtime["api_key"]);
  if (base_url.empty() || model.empty() || key.empty())
    return reply("error", family, "incomplete_config",
                 with_hint("图片理解模型配置不完整，请补全接口地址、模型 ID 和 API 密钥。", base_url));
  const auto& image = analysis::vision_test_image();
  Json payload = analysis::build_vision_request_debug_payload(model, base_url, "test", image.mime_type,
                                                              image.bytes.size(), image.data_url.size());
  debug("settings.vision_test.started", "INFO", payload, {key});
  // Started before the first attempt, so after a retry the reported duration covers both requests.
  auto started = std::chrono::steady_clock::now();
  OpenAIClient client = client_for(base_url, key);

  Json response;
  try {
    response = client.chat_completion(
        analysis::build_vision_request(model, kVisionSystemPrompt, kVisionUserPrompt, image.data_url));
  } catch (const std::exception& first) {
    // The retry needs the environment and the image registry. A bare `throw` passes the original
    // exception on with its type and causes intact, which classify_test_error() depends on. A
    // failure of the second request leaves this method the same way.
    if (!deps_.env || !deps_.vision_images || !analysis::should_retry_with_http_image_url(first, base_url, *deps_.env))
      throw;
    // The image must be registered before the request goes out, because the token in the address
    // is how the endpoint fetches it.
    std::string token = deps_.vision_images->register_bytes(image.bytes, image.mime_type);
    // The address the caller supplied is preferred, then the one looked up through the runtime
    // path, and the built-in default last.
    std::string service_url =
        incoming_base_url && !incoming_base_url->empty()
            ? *incoming_base_url
            : (deps_.fs ? analysis::get_backend_vision_base_url(deps_.backend_runtime_path, *deps_.fs)
                        : std::string(analysis::DEFAULT_BACKEND_BASE_URL));
    std::string http_url = analysis::build_registered_vision_image_url(token, service_url);
    payload = analysis::build_vision_request_debug_payload(model, base_url, "test", image.mime_type, image.bytes.size(),
                                                           0, "http_url");
    // The reason and error are added to a copy. `payload` itself, now describing the HTTP form, is
    // reused for the final event and must not report a refusal there.
    Json retry = payload;
    retry["reason"] = "data_url_rejected";
    retry["error"] = to_valid_utf8(first.what());
    debug("settings.vision_test.retry_http_image_url", "WARNING", retry, {key});
    response =
        client.chat_completion(analysis::build_vision_request(model, kVisionSystemPrompt, kVisionUserPrompt, http_url));
  }

  // What the model read goes into the reply and the debug events: a key it
  // echoes is cleaned out first, as from any text an endpoint sends.
  const std::string actual = redact_secrets(std::string_view(seen_text_of(response)), {key});
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  Json done = payload;
  done["duration_ms"] = static_cast<long long>(std::llround(elapsed));
  done["verification_expected"] = analysis::VISION_TEST_EXPECTED_TEXT;
  done["verification_actual"] = actual;
  Json details = {
      {"verification_type", "vision_text"}, {"expected", analysis::VISION_TEST_EXPECTED_TEXT}, {"actual", actual}};
  // Both sides are normalised, so spacing, case or punctuation added by the model does not fail
  // the test. Extra letters or digits do, as the whole text is compared.
  if (verification_form(actual) == verification_form(analysis::VISION_TEST_EXPECTED_TEXT)) {
    debug("settings.vision_test.completed", "INFO", done, {key});
    Json ok = reply("ok", family, "ok",
                    std::string("已验证模型能够识别测试图中的 \"") + analysis::VISION_TEST_EXPECTED_TEXT + "\"。");
    ok["details"] = details;
    return ok;
  }
  done["reason"] = "vision_not_verified";
  debug("settings.vision_test.failed", "WARNING", done, {key});
  Json failed = reply("error", family, "vision_not_verified", "接口可达，但未验证到真实看图能力。");
  failed["details"] = details;
  return failed;
}

Json SettingsConnectionTester::run_icon_image_test(const std::string& family, const Json& request) const {
  Json runtime = build_icon_image_test_runtime(request);
  const Json& m = runtime["image_model"];
  std::string base_url = trim(setting_text(member(m, "base_url"))), model = trim(setting_text(member(m, "model"))),
              key = trim(setting_text(member(m, "api_key")));
  if (base_url.empty() || model.empty() || key.empty())
    return reply("error", family, "incomplete_config",
                 with_hint("图像生成模型配置不完整，请补全接口地址、模型 ID 和 API 密钥。", base_url, true));
  // Returning normally is the proof of success here. A failed probe throws and is turned into a
  // reply by execute_settings_test().
  probe_image_generation_endpoint(deps_.client_defaults, base_url, model, key);
  return reply("ok", family, "ok", "图像端点连通性测试已通过。");
}

Json SettingsConnectionTester::list_models(const Json& request) const {
  const std::string family = family_of(request);
  // Adds an empty `models` array, so error replies can be read like successful ones without
  // checking for the member.
  auto error = [&](const std::string& code, const std::string& message) {
    Json r = reply("error", family, code, message);
    r["models"] = Json::array();
    return r;
  };
  try {
    Json runtime = build_settings_models_runtime(request);
    if (family != TEXT_FAMILY && family != VISION_FAMILY && family != ICON_IMAGE_FAMILY)
      return error("invalid_family", "不支持从该设置分类获取模型列表。");
    std::string base_url = runtime["base_url"], key = runtime["api_key"];
    if (base_url.empty() || key.empty())
      return error("incomplete_config", with_hint("请先补全接口地址和 API 密钥，再从端点获取模型列表。", base_url));
    Json models = client_for(normalize_models_base_url(base_url), key).list_models();
    return Json{{"status", "ok"}, {"family", family}, {"models", extract_model_items(models)}};
  } catch (const std::exception& e) {
    const std::vector<std::string> keys = keys_in_use("models", request);
    log_failure("设置模型列表获取失败 family=" + family, e, keys);
    auto [code, message] = classify_test_error(e);
    return error(code, redact_secrets(std::string_view(message), keys));
  }
}

// Translates the flat form with `test_type` into a family, preset and secret. An unknown or
// missing type is tested as text. Preset keys are written even when their value is null, and a
// present key wins over the stored value, so a null field reads as empty and can end in
// incomplete_config.
Json SettingsConnectionTester::execute_legacy_test(const Json& body) const {
  std::string type = trim(setting_text(member(body, "test_type")));
  Json request = {{"preset", nullptr}, {"secret", nullptr}, {"mode", member(body, "mode")}};
  if (type == "vision") {
    request["family"] = VISION_FAMILY;
    // These names are read only when the mode resolves to "separate". In the other modes the
    // stored address and model are used, since this preset has no OPENAI_ keys.
    request["preset"] = {{"IMAGE_ANALYSIS_NAME", text_value(body, "IMAGE_ANALYSIS_NAME")},
                         {"IMAGE_ANALYSIS_BASE_URL", text_value(body, "IMAGE_ANALYSIS_BASE_URL")},
                         {"IMAGE_ANALYSIS_MODEL", text_value(body, "IMAGE_ANALYSIS_MODEL")}};
    request["secret"] = legacy_secret_action(member(body, "IMAGE_ANALYSIS_API_KEY"));
  } else if (type == "icon_image") {
    request["family"] = ICON_IMAGE_FAMILY;
    // Nested under image_model because build_icon_image_test_runtime() merges that object into the
    // stored one.
    request["preset"] = {
        {"image_model",
         {{"base_url", text_value(body, "ICON_IMAGE_BASE_URL")}, {"model", text_value(body, "ICON_IMAGE_MODEL")}}}};
    request["secret"] = legacy_secret_action(member(body, "ICON_IMAGE_API_KEY"));
  } else {
    request["family"] = TEXT_FAMILY;
    request["preset"] = {{"name", text_value(body, "name")},
                         {"OPENAI_BASE_URL", text_value(body, "OPENAI_BASE_URL")},
                         {"OPENAI_MODEL", text_value(body, "OPENAI_MODEL")}};
    request["secret"] = legacy_secret_action(member(body, "OPENAI_API_KEY"));
  }
  return execute_settings_test(request);
}

}  // namespace quorvane::api
