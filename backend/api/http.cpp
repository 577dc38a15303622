/*
 * Looks up a request's headers and query parameters, nullopt when absent, and adds routes given
 * without refusals with an empty table.
 */
#include "backend/api/http.h"

#include "backend/api/refusals.h"

namespace quorvane::api {

std::optional<std::string> HttpRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HttpRequest::query_param(const std::string& name) const {
  // query is a multimap: for a repeated name, which of its values comes back is unspecified.
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  add(method, pattern, std::move(handler), Refusals());
}

}  // namespace quorvane::api
