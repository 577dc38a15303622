/*
 * Exposes the history service over three routes that list entries, search for a file and delete an
 * entry. The handlers keep a reference to the service, so it must outlive the router, and they
 * return its answers as JSON.
 */
#include "backend/api/routers/history_routes.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include <nlohmann/json.hpp>

#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/execution/execution_services.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"

namespace quorvane::api {

namespace {

// A whole number, or the 422 of a query field that is not one.
int limit_param(const HttpRequest& req) {
  const auto raw = req.query_param("limit");
  // An absent limit means 50; one that is present but blank is refused below.
  if (!raw) return 50;
  const std::string text = trim(*raw);
  long long value = 0;
  // from_chars stops at the first character it cannot use, so "12abc" leaves end short of the text
  // and is refused, as are "+5" and a number too large for long long.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw RequestValidationError(
        Json::array({{{"type", "int_parsing"},
                      {"loc", Json::array({"query", "limit"})},
                      {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                      {"input", *raw}}}));
  }
  // A number that parsed but does not fit an int is held at the bound: 3000000000 becomes
  // 2147483647.
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace

void mount_history_routes(Router& router, AppServices& services) {
  HistoryService& history = *services.history;
  router.add("GET", "/api/history", [&history](const HttpRequest&) { return json_response(history.list_history()); });
  router.add("GET", "/api/history/search", [&history](const HttpRequest& req) {
    return json_response(history.search_file_history(req.query_param("q").value_or(""), limit_param(req)));
  });
  router.add(
      "DELETE", "/api/history/{entry_id}",
      [&history](const HttpRequest& req) {
        return json_response(history.delete_history_entry(req.path_params.at("entry_id")));
      },
      Refusals({{ErrorKind::NotFound, {}, 404, RefusalBody::Detail, "HISTORY_ENTRY_NOT_FOUND"},
                {ErrorKind::Conflict, {"SESSION_LOCKED"}, 409, RefusalBody::Detail}}));
}

}  // namespace quorvane::api
