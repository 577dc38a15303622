#pragma once
// Building replies and the one place that turns failures into replies.
// Route handlers return HttpResponse values built here, or throw:
//   ServiceError             -> the route's Refusals (refusals.h): status and
//                               body shape by the first matching rule; one
//                               that no rule names is a failure (below);
//                               a DamagedFile error, whatever the route, is
//                               logged and answered 500 {"error_code", "detail":
//                               the file's path};
//   RequestValidationError   -> 422 {"detail": [{type, loc, msg, input}, ...]};
//   anything else            -> logged with its message (redacted) and
//                               answered 500 "Internal Server Error" (plain
//                               text), also when a refusal's snapshot fails.
// Thread-safe: pure functions; run_handler logs through a thread-safe Logger.
#include <stdexcept>
#include <string>

#include "backend/api/http.h"
#include "backend/api/refusals.h"
#include "backend/shared/core/json.h"
#include "backend/shared/errors.h"

namespace quorvane {
class Logger;
}

namespace quorvane::api {

// A request body that failed validation; `detail` is the JSON list of problems.
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(const Json& detail);
  const std::string& detail_json() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// JSON reply, UTF-8 with non-ASCII kept; invalid UTF-8 replaced.
HttpResponse json_response(const Json& body, int status = 200);
// {"detail": code}
HttpResponse detail_response(int status, const std::string& code);
// {"error_code": code}, plus "session_snapshot" when `snapshot` is given.
HttpResponse error_code_response(int status, const std::string& code, const Json* snapshot = nullptr);
HttpResponse text_response(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");

// The reply to `error` by `rule` of the route's `refusals` (may call their
// snapshot source).
HttpResponse refusal_response(const ServiceError& error, const RefusalRule& rule, const Refusals& refusals,
                              const HttpRequest& request);

// Runs the handler and maps what it throws as described above.
HttpResponse run_handler(const Handler& handler, const Refusals& refusals, const HttpRequest& request,
                         const Logger& log);

}  // namespace quorvane::api
