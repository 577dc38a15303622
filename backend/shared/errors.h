#pragma once
// Service errors: every refusal of a service operation is a ServiceError whose
// code is an upper-case token (SESSION_LOCKED, TASK_TYPE_CONFLICT, ...). The
// HTTP layer maps kind + code to a status and a reply in one place
// (backend/api/responses.h, by each route's refusal rules); no route handler
// catches one or builds an error reply itself.
// Thread-safe: immutable values.
#include <stdexcept>
#include <string>

namespace quorvane {

enum class ErrorKind {
  InvalidInput,   // bad request content (creation codes, cleaning refusals)
  Conflict,       // state conflict (SESSION_STAGE_CONFLICT, SESSION_LOCKED, ...)
  NotFound,       // the named record does not exist
  LookupFailure,  // an upstream lookup failed (model endpoint, remote service)
  DamagedFile,    // a stored file that cannot be read or is not what it should
                  // be; the detail is its path (answered 500, naming it)
};

class ServiceError : public std::runtime_error {
 public:
  ServiceError(ErrorKind kind, std::string code, std::string detail = {})
      : std::runtime_error(code), kind_(kind), code_(std::move(code)), detail_(std::move(detail)) {}

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }
  // Optional human-readable context; never shown in place of the code.
  const std::string& detail() const noexcept { return detail_; }

 private:
  ErrorKind kind_;
  std::string code_;
  std::string detail_;
};

inline ServiceError invalid_input(std::string code, std::string detail = {}) {
  return {ErrorKind::InvalidInput, std::move(code), std::move(detail)};
}
inline ServiceError conflict(std::string code, std::string detail = {}) {
  return {ErrorKind::Conflict, std::move(code), std::move(detail)};
}
inline ServiceError not_found(std::string code, std::string detail = {}) {
  return {ErrorKind::NotFound, std::move(code), std::move(detail)};
}
inline ServiceError lookup_failure(std::string code, std::string detail = {}) {
  return {ErrorKind::LookupFailure, std::move(code), std::move(detail)};
}
// A stored file (or its folder) that cannot be read or written, or holds no
// record of its kind; raised inside the handler of the failure, which stays
// nested (std::throw_with_nested) for the log.
inline ServiceError damaged_file(std::string path) {
  return {ErrorKind::DamagedFile, "STORED_FILE_UNREADABLE", std::move(path)};
}

}  // namespace quorvane
