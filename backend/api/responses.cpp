#include "backend/api/responses.h"

#include <nlohmann/json.hpp>

#include "backend/shared/logging.h"

namespace quorvane::api {

namespace {
std::string dump(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

HttpError::HttpError(int status, const Json& body)
    : std::runtime_error("HTTP " + std::to_string(status)), status_(status), body_(dump(body)) {}

RequestValidationError::RequestValidationError(const Json& detail)
    : std::runtime_error("request validation failed"), detail_(dump(detail)) {}

int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return 400;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::LookupFailure:
      return 502;
    case ErrorKind::Validation:
      return 422;
  }
  return 500;
}

HttpResponse json_response(const Json& body, int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dump(body);
  return r;
}

HttpResponse detail_response(int status, const std::string& code) {
  return json_response(Json{{"detail", code}}, status);
}

HttpResponse error_code_response(int status, const std::string& code, const Json* snapshot) {
  Json body = Json::object();
  body["error_code"] = code;
  if (snapshot) body["session_snapshot"] = *snapshot;
  return json_response(body, status);
}

HttpResponse text_response(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

HttpResponse run_handler(const Handler& handler, const HttpRequest& request, const Logger& log) {
  try {
    return handler(request);
  } catch (const RequestValidationError& e) {
    HttpResponse r = text_response(422, "{\"detail\":" + e.detail_json() + "}", "application/json");
    return r;
  } catch (const HttpError& e) {
    return text_response(e.status(), e.body(), "application/json");
  } catch (const ServiceError& e) {
    return detail_response(status_for(e.kind()), e.code());
  } catch (const std::exception& e) {
    log.exception("request.failed method=" + request.method + " path=" + request.path, e);
  } catch (...) {
    log.error("request.failed method={} path={} error=unknown", request.method, request.path);
  }
  return text_response(500, "Internal Server Error");
}

}  // namespace quorvane::api
