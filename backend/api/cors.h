#pragma once
// Cross-origin rules. Allowed: the page's development server
// ("http://127.0.0.1:3000", "http://localhost:3000") and the desktop host's
// application protocol, which serves the page under the scheme "quorvane"
// with host "localhost" ("quorvane://localhost") and, for engines that map
// custom schemes to http(s), under the local host name "quorvane.localhost"
// ("http://quorvane.localhost", "https://quorvane.localhost"). Besides those,
// any http/https origin whose host is 127.0.0.1, localhost or
// quorvane.localhost, with an optional port and nothing after it.
// Any method and request header; no credentials; no exposed headers.
// Thread-safe: pure functions.
#include <string_view>

namespace quorvane::api {

inline constexpr const char* APP_PROTOCOL_SCHEME = "quorvane";
inline constexpr const char* APP_PROTOCOL_HOST = "quorvane.localhost";

bool is_allowed_origin(std::string_view origin);

}  // namespace quorvane::api
