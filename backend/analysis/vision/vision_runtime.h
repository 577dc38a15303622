#pragma once
// What a vision request needs besides the model client: the connection test
// image with its known text, data URLs, the request body and its debug
// payload, the opt-in fallback to an HTTP image URL on the service's own
// loopback address (for local servers that refuse inline images), and the
// vision flavour of the response normaliser (one line of text).
// Thread-safe: pure functions; the test image is built once, then read-only.
#include <exception>
#include <filesystem>
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {
class Environment;
class FileSystem;
}  // namespace quorvane

namespace quorvane::analysis {

inline constexpr const char* VISION_TEST_EXPECTED_TEXT = "VISION TEST 42";
inline constexpr const char* VISION_IMAGE_ROUTE_PREFIX = "/_quorvane/vision-images/";
inline constexpr const char* VISION_HTTP_FALLBACK_ENV = "QUORVANE_VISION_HTTP_FALLBACK";
inline constexpr double VISION_IMAGE_LIFETIME_SECONDS = 300.0;
inline constexpr const char* DEFAULT_BACKEND_BASE_URL = "http://127.0.0.1:8765";

struct VisionTestImage {
  std::string bytes;
  std::string mime_type;
  std::string data_url;
};
const VisionTestImage& vision_test_image();

// "data:<mime>;base64,<bytes>"
std::string build_data_url(const std::string& bytes, const std::string& mime_type);

// [{"role": "system", ...}, {"role": "user", "content": [text, image_url]}]
Json build_vision_messages(const std::string& system_prompt, const std::string& user_prompt,
                           const std::string& image_url);
Json build_vision_request(const std::string& model, const std::string& system_prompt, const std::string& user_prompt,
                          const std::string& image_url);
Json build_vision_request_debug_payload(const std::string& model, const std::string& base_url,
                                        const std::string& prompt_mode, const std::string& mime_type,
                                        std::size_t image_bytes, std::size_t data_url_length,
                                        const std::string& image_source_type = "data_url");

// Whether the URL's host is ::1, 127.0.0.1 or localhost (a URL without a
// scheme has no host).
bool is_local_base_url(const std::string& base_url);
// The fallback applies when it is switched on, the vision endpoint is local
// and the failure (or a nested cause) says the inline image was refused.
bool should_retry_with_http_image_url(const std::exception& failure, const std::string& vision_base_url,
                                      const Environment& env);
// The service's own base URL from its runtime file, else the default.
std::string get_backend_vision_base_url(const std::filesystem::path& runtime_file, const FileSystem& fs);
std::string build_registered_vision_image_url(const std::string& token, const std::string& base_url);

// The shared message text with line feeds turned into spaces, trimmed.
std::string vision_extract_message_text(const Json& content);
// {"content": ...} of a reply, through the flavoured text rule.
Json vision_coerce_response_message(const Json& reply);

}  // namespace quorvane::analysis
