#pragma once
// What the image tools module (quorvane_image_tools.so) hands the host that
// opens it: the image library (libvips) for folder icons and removal
// results, libcurl for the background removal's requests, and OpenSSL's
// Base64 for its data URLs. With the libraries they bring these were about
// 40 of every start's libraries; they load with the first icon or removal.
// The module and the host are built together from this header; `version`
// and `size` catch a module left over from another build. No exception
// leaves the module: failures come back as values.
// Thread-safe: the table is constant; every entry may be called from any
// thread (a pool from several at once).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/bg_removal/http_client.h"
#include "desktop/src/icon_apply/formats/ico_builder.h"

namespace quorvane::desktop {

// The connections, DNS answers and TLS sessions every request shares.
struct WebPool;

struct WebOutcome {
  HttpHead head;
  // What on_head or on_chunk threw, for the host to rethrow.
  std::exception_ptr callback_error;
  // A transport failure (`failure_text` empty: none).
  HttpFailure::Stage failure_stage = HttpFailure::Stage::NoResponse;
  std::string failure_text;
};

struct WebOrigin {
  std::string scheme, host, port;  // scheme and host in lower case, port with its default
};

struct IconLayersOutcome {
  std::vector<IconLayer> layers;
  std::string failure;  // the whole CommandFailure text; empty on success
};

struct ImageToolsTable {
  int version;
  std::size_t size;
  // null when libcurl cannot make one.
  WebPool* (*open_web_pool)();
  void (*close_web_pool)(WebPool* pool);
  // One exchange as HttpClient::exchange describes it; `stopped` fails it.
  WebOutcome (*exchange)(WebPool& pool, const HttpClientOptions& options, const HttpRequest& request,
                         const HttpClient::OnHead& on_head, const HttpClient::OnChunk& on_chunk,
                         const std::atomic<bool>& stopped);
  std::optional<WebOrigin> (*origin_of)(const std::string& url);
  bool (*decodes_as_image)(std::string_view bytes, std::uint64_t decode_limit);
  std::string (*make_test_png)();
  IconLayersOutcome (*make_icon_layers)(std::string_view image_bytes, std::uint64_t decode_limit);
  std::string (*base64_encode)(std::string_view bytes);
  std::optional<std::string> (*base64_decode_strict)(std::string_view text);
};

inline constexpr int IMAGE_TOOLS_MODULE_VERSION = 1;
inline constexpr const char* IMAGE_TOOLS_MODULE_FILE = "quorvane_image_tools.so";
inline constexpr const char* IMAGE_TOOLS_MODULE_SYMBOL = "quorvane_image_tools_module";

}  // namespace quorvane::desktop
