/*
 * Holds the stateless parts of a vision call: building the request and its log payload, deciding
 * whether a refused inline image may be retried by URL, finding the address for that URL and
 * reducing the reply to one line of text. The request builder takes a data URL or an HTTP address
 * alike, so both attempts share it.
 */
#include "backend/analysis/vision/vision_runtime.h"

#include <nlohmann/json.hpp>

#include "backend/ai/model_response.h"
#include "backend/ai/openai_client.h"
#include "backend/shared/core/base64.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/file_system.h"
#include "backend/shared/path_utils.h"

namespace quorvane::analysis {
namespace {

// Extracts the bare host: an authority of "u@localhost:8080" gives "localhost". A URL without a
// scheme gives an empty string, which matches no local host.
std::string url_host(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return {};
  std::string authority = url.substr(scheme + 3);
  // Cut before looking for '@', so that one in the path or query is not mistaken for the end of
  // the user part.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // An IPv6 host contains colons itself, so it is taken from between the brackets: "[::1]:9000"
  // gives "::1". Without a closing bracket the host is empty.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string build_data_url(const std::string& bytes, const std::string& mime_type) {
  return "data:" + mime_type + ";base64," + base64_encode(bytes);
}

Json build_vision_messages(const std::string& system_prompt, const std::string& user_prompt,
                           const std::string& image_url) {
  return Json::array({{{"role", "system"}, {"content", system_prompt}},
                      {{"role", "user"},
                       {"content", Json::array({{{"type", "text"}, {"text", user_prompt}},
                                                {{"type", "image_url"}, {"image_url", {{"url", image_url}}}}})}}});
}

Json build_vision_request(const std::string& model, const std::string& system_prompt, const std::string& user_prompt,
                          const std::string& image_url) {
  return Json{{"model", model}, {"messages", build_vision_messages(system_prompt, user_prompt, image_url)}};
}

Json build_vision_request_debug_payload(const std::string& model, const std::string& base_url,
                                        const std::string& prompt_mode, const std::string& mime_type,
                                        std::size_t image_bytes, std::size_t data_url_length,
                                        const std::string& image_source_type) {
  // Carries sizes and types but not the image data, which keeps the log entries small.
  return Json{{"model", model},
              {"base_url", base_url},
              {"prompt_mode", prompt_mode},
              {"image_source_type", image_source_type},
              {"mime_type", mime_type},
              {"image_bytes", image_bytes},
              {"data_url_length", image_source_type == "http_url" ? 0 : data_url_length}};
}

bool is_local_base_url(const std::string& base_url) {
  std::string host = to_lower_ascii(url_host(trim(base_url)));
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

bool should_retry_with_http_image_url(const std::exception& failure, const std::string& vision_base_url,
                                      const Environment& env) {
  std::string switch_value = to_lower_ascii(trim(env.get_or(VISION_HTTP_FALLBACK_ENV, "")));
  // An unset switch reads as empty and therefore means off.
  if (switch_value != "1" && switch_value != "on" && switch_value != "yes" && switch_value != "true") return false;
  if (!is_local_base_url(vision_base_url)) return false;
  std::string text;
  // The whole chain of failures is searched, since the server's complaint about the image may sit
  // beneath a more general outer error. Lowercasing matches the lowercase markers.
  for (const auto& part : ai::failure_chain(failure)) text += to_lower_ascii(part) + "\n";
  for (const char* marker :
       {"invalid image", "image data", "valid image", "data url", "base64", "multimodal", "image_url"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

std::string get_backend_vision_base_url(const std::filesystem::path& runtime_file, const FileSystem& fs) {
  try {
    Json runtime = parse_json_or_discarded(fs.read_file(runtime_file));
    if (runtime.is_object() && runtime.contains("base_url") && runtime["base_url"].is_string()) {
      // A value of blanks or slashes alone becomes empty here and falls through to the default, as
      // does a missing or non-string one.
      std::string base = strip_trailing_slashes(trim(runtime["base_url"].get<std::string>()));
      if (!base.empty()) return base;
    }
  } catch (const std::exception&) {
    // missing or unreadable: the default below
  }
  return DEFAULT_BACKEND_BASE_URL;
}

std::string build_registered_vision_image_url(const std::string& token, const std::string& base_url) {
  // Trailing slashes are removed again because the base may come from any caller; the route prefix
  // follows directly.
  return strip_trailing_slashes(base_url) + VISION_IMAGE_ROUTE_PREFIX + token;
}

std::string vision_extract_message_text(const Json& content) {
  std::string text = extract_message_text(content);
  // The summary occupies a single line of the image block, so line feeds become spaces; trimming
  // afterwards turns "a\nb\n" into "a b".
  for (char& c : text)
    if (c == '\n') c = ' ';
  return trim(text);
}

Json vision_coerce_response_message(const Json& reply) {
  Json message = coerce_response_message(reply, vision_extract_message_text);
  // Keeps only the content and drops the other message fields; a missing key gives null here
  // rather than an exception.
  return Json{{"content", message["content"]}};
}

}  // namespace quorvane::analysis
