/*
 * Builds HTTP replies and runs route handlers so that whatever they throw ends as a reply.
 * `run_handler` calls the handler, gives body problems left on the request precedence over its
 * result, and passes a ServiceError matched by the route's rules to `refusal_response`, which
 * picks status and body shape. Validation errors become 422, and remaining failures are logged and
 * answered with a plain 500.
 */
#include "backend/api/responses.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "backend/api/request_body.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/logging.h"

namespace quorvane::api {

namespace {
// The failure an error was raised for (std::throw_with_nested), or "unknown".
std::string cause_of(const std::exception& e) {
  // std::throw_with_nested adds nested_exception as a second base, which a dynamic_cast can reach
  // from the std::exception side.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
    try {
      // The stored exception can be read only by throwing it again. It is caught right here, and
      // one that is not a std::exception falls through to "unknown".
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      return inner.what();
    } catch (...) {}
  }
  return "unknown";
}
}  // namespace

// The problems are kept as finished JSON text, which `run_handler` places directly after "detail".
// The argument must therefore be the bare list, not an object around it.
RequestValidationError::RequestValidationError(const Json& detail)
    : std::runtime_error("request validation failed"), detail_(compact_json(detail)) {}

HttpResponse json_response(const Json& body, int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = compact_json(body);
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

HttpResponse refusal_response(const ServiceError& error, const RefusalRule& rule, const Refusals& refusals,
                              const HttpRequest& request) {
  // A rule status of 0 means the default for the error's kind, and an empty answer code means the
  // error's own code.
  const int status = rule.status ? rule.status : status_for(error.kind());
  const std::string& code = rule.answer_code.empty() ? error.code() : rule.answer_code;
  switch (rule.body) {
    // Leaves the switch for the shared return at the end, which sends the code as the detail.
    case RefusalBody::Detail: break;
    case RefusalBody::DetailText: return detail_response(status, error.detail().empty() ? code : error.detail());
    case RefusalBody::ErrorCode: return error_code_response(status, code);
    case RefusalBody::ErrorCodeOwner: {
      Json body{{"error_code", code}};
      if (!error.detail().empty()) body["lock_owner_session_id"] = error.detail();
      return json_response(body, status);
    }
    case RefusalBody::ErrorCodeMessage:
    case RefusalBody::ErrorCodeMessageSnapshot: {
      Json body{
          {"error_code", code}, {"detail", code}, {"message", rule.message.empty() ? error.detail() : rule.message}};
      // The snapshot is added only when the route has a source and it yields something other than
      // null; otherwise the key is left out.
      if (rule.body == RefusalBody::ErrorCodeMessageSnapshot && refusals.snapshot())
        if (Json snapshot = refusals.snapshot()(request); !snapshot.is_null())
          body["session_snapshot"] = std::move(snapshot);
      return json_response(body, status);
    }
    case RefusalBody::ErrorCodeSnapshot: {
      const Json snapshot = refusals.snapshot() ? refusals.snapshot()(request) : Json(nullptr);
      // JSON null is turned into a null pointer because `error_code_response` tests the pointer,
      // and would otherwise write "session_snapshot": null.
      return error_code_response(status, code, snapshot.is_null() ? nullptr : &snapshot);
    }
  }
  return detail_response(status, code);
}

HttpResponse run_handler(const Handler& handler, const Refusals& refusals, const HttpRequest& request,
                         const Logger& log) {
  const std::string where = "request.failed method=" + request.method + " path=" + request.path;
  // Body problems the handler left unrefused answer before what it returned
  // or threw: a failure on a fallback value is not the caller's answer.
  const auto unchecked_body = [&]() -> std::optional<HttpResponse> {
    Json problems = unchecked_body_problems(request);
    if (problems.is_null()) return std::nullopt;
    log.warning("request.body_unchecked method={} path={}", request.method, request.path);
    return text_response(422, "{\"detail\":" + compact_json(problems) + "}", "application/json");
  };
  try {
    // Two levels are needed because a catch clause does not cover its siblings. What the inner one
    // throws, be it the rethrown error or a failure while building a snapshot, reaches the outer
    // clauses.
    try {
      HttpResponse response = handler(request);
      // Even a successful response is replaced by the 422 here, but whatever the handler already
      // changed stays changed.
      if (auto refused = unchecked_body()) return *refused;
      return response;
    } catch (const ServiceError& e) {
      if (auto refused = unchecked_body()) return *refused;
      // A stored file that cannot be read is no refusal of any route: the
      // reply and the log name it, and it stays as it is for the user.
      if (e.kind() == ErrorKind::DamagedFile) {
        // Handled ahead of the rules, so a route cannot give this kind another shape.
        log.error("{} code={} file={} cause={}", where, e.code(), e.detail(), cause_of(e));
        return json_response(Json{{"error_code", e.code()}, {"detail", e.detail()}}, status_for(e.kind()));
      }
      const RefusalRule* rule = refusals.match(e);
      if (!rule) throw;  // a refusal the route does not name is a failure like any other
      return refusal_response(e, *rule, refusals, request);
    }
  } catch (const RequestValidationError& e) {
    // This clause must stand before the one for std::exception, its base class, or validation
    // errors would be answered 500.
    return text_response(422, "{\"detail\":" + e.detail_json() + "}", "application/json");
  } catch (const ServiceError& e) {
    // Unnamed by the route, or raised while building a refusal's snapshot.
    log.exception(where + " code=" + e.code() + (e.detail().empty() ? "" : " detail=" + e.detail()), e);
  } catch (const std::exception& e) {
    // Asked again here because the inner clause covers only ServiceError.
    if (auto refused = unchecked_body()) return *refused;
    log.exception(where, e);
  } catch (...) {
    log.error("{} error=unknown", where);
  }
  // Reached only from the clauses that log; the reply itself tells nothing of the cause.
  return text_response(500, "Internal Server Error");
}

}  // namespace quorvane::api
