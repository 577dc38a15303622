#pragma once
// The API token check. Every request to a path under "/api/" other than
// "/api/health" must present the token when one is configured, as the header
// "x-quorvane-token", else "Authorization: Bearer <token>", else the query
// parameter "access_token" (event streams and image URLs cannot send
// headers). A non-empty header token wins even when wrong. OPTIONS
// (pre-flight) requests always pass. Tokens are compared in constant time.
// Thread-safe: pure functions.
#include <string>
#include <string_view>

#include "backend/api/http.h"

namespace quorvane::api {

// The token a request presents (trimmed), "" when none.
std::string get_request_token(const HttpRequest& request);
// True when the request may go on. `expected` is the trimmed configured token;
// empty means no check.
bool token_check_passes(const HttpRequest& request, const std::string& expected);
// True when header "x-quorvane-once" is "1": event streams then send only
// their first snapshot and end.
bool request_once(const HttpRequest& request);
// Comparison whose time does not depend on where the texts first differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace quorvane::api
