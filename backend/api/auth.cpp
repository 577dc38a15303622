/*
 * Decides from a request's headers, path and query whether it may go on. The check settles the
 * exempt cases first, and only then looks up the presented token and compares it with the
 * configured one.
 */
#include "backend/api/auth.h"

#include "backend/shared/core/text.h"

namespace quorvane::api {

std::string get_request_token(const HttpRequest& request) {
  if (auto h = request.header("x-quorvane-token")) {
    // A blank header counts as absent, so the search goes on to the next place.
    std::string t = trim(*h);
    if (!t.empty()) return t;
  }
  if (auto auth = request.header("authorization")) {
    if (starts_with_icase(*auth, "bearer ")) {
      // The prefix "bearer " is 7 characters long, so the cut is within range.
      std::string t = trim(auth->substr(7));
      if (!t.empty()) return t;
    }
  }
  if (auto q = request.query_param("access_token")) return trim(*q);
  return "";
}

bool token_check_passes(const HttpRequest& request, const std::string& expected) {
  if (request.method == "OPTIONS") return true;
  if (request.path == "/api/health" || !request.path.starts_with("/api/")) return true;
  if (expected.empty()) return true;
  return constant_time_equals(get_request_token(request), expected);
}

bool request_once(const HttpRequest& request) {
  auto v = request.header("x-quorvane-once");
  return v && *v == "1";
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Walk the expected length whatever the input, folding the length
  // difference into the result.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Past the end of the given text a zero stands in, which keeps the loop in bounds while it
    // still runs the full expected length.
    unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= static_cast<unsigned char>(ca ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

}  // namespace quorvane::api
