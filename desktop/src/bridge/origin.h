#pragma once
// Origins of page addresses: "scheme://host[:port]" lower-cased, or empty
// for addresses without an authority. Only the application's own origin
// gets the runtime object and the command bridge.
// Thread-safe: pure functions.
#include <string>

namespace quorvane::desktop {

std::string origin_of(const std::string& uri);
bool is_app_origin(const std::string& uri);
// http and https only.
bool is_web_url(const std::string& uri);

}  // namespace quorvane::desktop
