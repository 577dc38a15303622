/*
 * Turns an image file into a status record by asking a configured vision model about it.
 * describe_image reads the settings, loads the file as a data URL, sends a chat request and
 * flattens the answer to one line. If that request fails in a way the retry test accepts, a second
 * one carries a registry URL in place of the bytes. Once the request stage begins, errors meet in
 * one outer catch, where the exception text also decides the error code. The event payload is
 * rebuilt when the transport changes, so later events match the last attempt.
 */
#include "backend/analysis/vision/image_describer.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "backend/ai/model_clients.h"
#include "backend/ai/openai_client.h"
#include "backend/analysis/readers/media_types.h"
#include "backend/analysis/vision/vision_image_registry.h"
#include "backend/analysis/vision/vision_runtime.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/debug_events.h"
#include "backend/shared/json_readers.h"

namespace quorvane::analysis {
namespace {

// Reads until read() reports end of file, so the size need not be known beforehand; an empty file
// gives an empty string, not an error.
std::string read_whole_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + p.string() + "'");
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; that is no failure of the file,
      // so the read is repeated.
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno and so change the reported reason.
      int err = errno;
      ::close(fd);
      throw std::runtime_error(std::strerror(err));
    }
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, so only the n bytes delivered are
    // appended.
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

ImageDescriptionResult failed(std::string code, std::string message) {
  return ImageDescriptionResult{"failed", "", std::move(code), std::move(message)};
}

// Recognises a missing setting by its name inside the failure text. The first match wins: a text
// naming both the base URL and the API key gives "vision_missing_base_url".
std::string code_for_failure(const std::string& text) {
  if (text.find("IMAGE_ANALYSIS_BASE_URL") != std::string::npos) return "vision_missing_base_url";
  if (text.find("IMAGE_ANALYSIS_API_KEY") != std::string::npos) return "vision_missing_api_key";
  if (text.find("IMAGE_ANALYSIS_MODEL") != std::string::npos) return "vision_missing_model";
  return "vision_request_failed";
}

// Works on its own copy of the payload, so fields added for one event do not leak into the next; a
// key already present is overwritten.
Json with_fields(Json payload, std::initializer_list<std::pair<const char*, Json>> fields) {
  for (const auto& [key, value] : fields) payload[key] = value;
  return payload;
}

}  // namespace

std::string format_image_description_result(const ImageDescriptionResult& result) {
  std::string out = std::string(IMAGE_BLOCK_BEGIN) + "\nstatus: " + result.status + "\n";
  if (result.status == "ok") {
    out += "summary: " + result.summary + "\n";
  } else {
    // Taken for every status other than "ok", so a "disabled" result also carries its code and
    // message here.
    out += "error_code: " + (result.error_code.empty() ? std::string("vision_request_failed") : result.error_code) +
           "\nerror_message: " + (result.error_message.empty() ? std::string("图片识别失败") : result.error_message) +
           "\n";
  }
  return out + IMAGE_BLOCK_END;
}

std::string guess_image_mime_type(const std::filesystem::path& p, const MediaTypeTable& media_types) {
  // A table answer outside image/, such as "application/pdf", is treated like no answer, so the
  // data URL always declares an image type.
  std::optional<std::string> type = media_types.guess(p);
  if (type && type->starts_with("image/")) return *type;
  return "image/png";
}

ImageDataUrl build_data_url_from_path(const std::filesystem::path& p, const MediaTypeTable& media_types) {
  std::string bytes = read_whole_file(p);
  std::string mime = guess_image_mime_type(p, media_types);
  ImageDataUrl out;
  // Counts the raw bytes, not the encoded text: 3000 bytes of PNG become 4000 Base64 characters
  // plus a 22-character prefix, 4022 in the URL.
  out.size = bytes.size();
  out.data_url = build_data_url(bytes, mime);
  out.mime_type = std::move(mime);
  return out;
}

VisionImageDescriber::VisionImageDescriber(VisionDescriberDeps deps) : deps_(std::move(deps)) {
  // Checked once here because describe_image dereferences these pointers without testing them.
  // They are not owned and must outlive this object.
  if (!deps_.clients || !deps_.env || !deps_.media_types)
    throw std::invalid_argument("VisionImageDescriber needs model clients, the environment and media types");
  // The fallback reads the service's own address through fs, so a registry without a file system
  // would end in a null dereference during a retry.
  if (deps_.images && !deps_.fs) throw std::invalid_argument("the HTTP image fallback needs the file system");
}

void VisionImageDescriber::debug(const std::string& kind, const std::string& level, const std::filesystem::path& image,
                                 const Json& payload) const {
  if (!deps_.debug_events) return;
  Json body = Json{{"image_path", path_to_utf8(image)}};
  // Copied after image_path is set, so a payload key of the same name would replace it.
  for (auto it = payload.begin(); it != payload.end(); ++it) body[it.key()] = it.value();
  DebugEventFields fields;
  fields.level = level;
  fields.stage = "scanning";
  fields.target_dir = path_to_utf8(image.parent_path());
  try {
    deps_.debug_events->append(kind, body, fields);
  } catch (const std::exception&) {
    // a debug log that cannot be written never fails a description
  }
}

ImageDescriptionResult VisionImageDescriber::describe_image(const std::filesystem::path& image) const {
  Json settings = deps_.clients->get_image_analysis_settings();
  // value() throws on anything but an object; an empty object makes each lookup below fall back to
  // its default instead.
  if (!settings.is_object()) settings = Json::object();
  if (!json_truthy(settings.value("enabled", Json()))) {
    debug("analysis.vision.skipped_disabled", "INFO", image, Json{{"reason", "vision_disabled"}});
    return ImageDescriptionResult{"disabled", "", "vision_disabled", "未启用图片分析配置。"};
  }
  // An unreadable image reaches the caller before any request.
  ImageDataUrl inline_image = build_data_url_from_path(image, *deps_.media_types);
  const std::string model = json_text(settings.value("model", Json()));
  const std::string base_url = json_text(settings.value("base_url", Json()));
  Json payload = build_vision_request_debug_payload(model, base_url, "runtime", inline_image.mime_type,
                                                    inline_image.size, inline_image.data_url.size());
  // Started before the first attempt and never reset, so duration_ms covers both attempts after a
  // retry. The steady clock keeps it unaffected by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::llround(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  };
  debug("analysis.vision.request_started", "INFO", image, payload);
  try {
    // Only the options of the factory's client are taken; a separate client is built from them so
    // that the total time limit can be set for this use.
    ai::ClientOptions options = deps_.clients->create_image_analysis_client(settings).options();
    options.total_timeout = deps_.request_timeout;
    ai::OpenAIClient client(options);
    Json reply;
    try {
      reply = client.chat_completion(
          build_vision_request(model, IMAGE_DESCRIBE_SYSTEM_PROMPT, IMAGE_DESCRIBE_USER_PROMPT, inline_image.data_url));
    } catch (const std::exception& first) {
      // The bare throw passes the original exception to the outer catch, which needs its text to
      // choose the code.
      if (!deps_.images || !should_retry_with_http_image_url(first, base_url, *deps_.env)) throw;
      // Registered before the second request is sent, because the model server has to fetch the
      // image while answering it.
      std::string token = deps_.images->register_file(
          image, inline_image.mime_type, std::chrono::seconds(static_cast<long long>(VISION_IMAGE_LIFETIME_SECONDS)));
      std::string url =
          build_registered_vision_image_url(token, get_backend_vision_base_url(deps_.backend_runtime_path, *deps_.fs));
      payload = build_vision_request_debug_payload(model, base_url, "runtime", inline_image.mime_type,
                                                   inline_image.size, 0, "http_url");
      // Exception text may hold broken UTF-8, which the JSON library refuses to serialise by
      // default, hence the conversion.
      debug("analysis.vision.retry_http_image_url", "WARNING", image,
            with_fields(payload, {{"reason", "data_url_rejected"}, {"error", to_valid_utf8(first.what())}}));
      // A failure here leaves the inner handler for the outer catch, so there is no third attempt.
      reply = client.chat_completion(
          build_vision_request(model, IMAGE_DESCRIBE_SYSTEM_PROMPT, IMAGE_DESCRIBE_USER_PROMPT, url));
    }
    Json message = vision_coerce_response_message(reply);
    std::string summary = vision_extract_message_text(message.value("content", Json()));
    // The text is already trimmed, so an answer of nothing but spaces and line feeds also counts
    // as empty and is reported as a failure.
    if (summary.empty()) {
      debug("analysis.vision.request_failed", "WARNING", image,
            with_fields(payload, {{"duration_ms", elapsed_ms()}, {"reason", "empty_response"}}));
      return failed("vision_empty_response", "图片分析响应为空。");
    }
    debug("analysis.vision.request_completed", "INFO", image,
          with_fields(payload, {{"duration_ms", elapsed_ms()}, {"summary_preview", utf8_prefix(summary, 80)}}));
    return ImageDescriptionResult{"ok", summary, "", ""};
  } catch (const std::exception& e) {
    // May end up empty; the code is then "vision_request_failed" and the generic message below
    // stands in.
    std::string text = trim(to_valid_utf8(e.what()));
    debug("analysis.vision.request_failed", "ERROR", image,
          with_fields(payload, {{"duration_ms", elapsed_ms()}, {"error", text}}));
    return failed(code_for_failure(text), text.empty() ? "图片分析请求失败。" : text);
  }
}

}  // namespace quorvane::analysis
