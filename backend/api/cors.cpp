/*
 * Decides whether an origin string may call the API, first by exact match against a fixed list,
 * then by splitting an http or https origin into host and port.
 */
#include "backend/api/cors.h"

#include <cctype>

namespace quorvane::api {

bool is_allowed_origin(std::string_view origin) {
  static constexpr std::string_view kListed[] = {"http://127.0.0.1:3000", "http://localhost:3000",
                                                 "quorvane://localhost", "http://quorvane.localhost",
                                                 "https://quorvane.localhost"};
  for (auto listed : kListed)
    if (origin == listed) return true;
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  // Without a colon the whole rest is the host. Anything trailing fails a comparison:
  // "localhost/x" is no known host, and "localhost:80/x" stops at the '/' in the port.
  auto colon = rest.find(':');
  std::string_view host = rest.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost" && host != APP_PROTOCOL_HOST) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = rest.substr(colon + 1);
  if (port.empty()) return false;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace quorvane::api
