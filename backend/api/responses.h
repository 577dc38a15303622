#pragma once
// Building replies and the one place that turns failures into statuses.
// Route handlers return HttpResponse values built here, or throw:
//   ServiceError             -> status by kind, body {"detail": code}
//                               (InvalidInput 400, Conflict 409, NotFound 404,
//                                LookupFailure 502, Validation 422);
//   RequestValidationError   -> 422 {"detail": [{type, loc, msg, input}, ...]};
//   HttpError                -> its own status and JSON body (for replies such
//                               as {"error_code": code, "session_snapshot": ...});
//   anything else            -> logged with its message (redacted) and
//                               answered 500 "Internal Server Error" (plain text).
// Thread-safe: pure functions; run_handler logs through a thread-safe Logger.
#include <stdexcept>
#include <string>

#include "backend/api/http.h"
#include "backend/shared/core/json.h"
#include "backend/shared/errors.h"

namespace quorvane {
class Logger;
}

namespace quorvane::api {

// A reply decided deep inside a handler. The body is kept as serialised
// JSON so that this header stays free of the JSON library.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const Json& body);
  int status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string body_;
};

// A request body that failed validation; `detail` is the JSON list of problems.
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(const Json& detail);
  const std::string& detail_json() const noexcept { return detail_; }

 private:
  std::string detail_;
};

int status_for(ErrorKind kind);

// JSON reply, UTF-8 with non-ASCII kept; invalid UTF-8 replaced.
HttpResponse json_response(const Json& body, int status = 200);
// {"detail": code}
HttpResponse detail_response(int status, const std::string& code);
// {"error_code": code}, plus "session_snapshot" when `snapshot` is given.
HttpResponse error_code_response(int status, const std::string& code, const Json* snapshot = nullptr);
HttpResponse text_response(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");

// Runs the handler and maps what it throws as described above.
HttpResponse run_handler(const Handler& handler, const HttpRequest& request, const Logger& log);

}  // namespace quorvane::api
