#pragma once
// How a route answers the refusals (ServiceError) of the operations it calls.
// A route is added with its Refusals; the application's one error mapping
// (run_handler, responses.h) turns a ServiceError into a reply by the first
// rule whose kind and codes match it:
//   status       the rule's, or the kind's (InvalidInput 400, NotFound 404,
//                Conflict 409, LookupFailure 502, DamagedFile 500);
//   code         the rule's `answer_code`, or the error's own code;
//   body shape   Detail             {"detail": code}
//                DetailText         {"detail": the error's detail text, or code}
//                ErrorCode          {"error_code": code}
//                ErrorCodeSnapshot  {"error_code": code, "session_snapshot": ...},
//                                   the snapshot left out when the source
//                                   answers null (the session is gone);
//                ErrorCodeOwner     {"error_code": code, "lock_owner_session_id":
//                                   the error's detail}, the owner left out
//                                   when the detail is empty;
//                ErrorCodeMessage   {"error_code": code, "detail": code,
//                                   "message": the rule's message, or the
//                                   error's detail text};
//                ErrorCodeMessageSnapshot  the same with "session_snapshot",
//                                   left out as above.
// An error no rule matches is not a refusal of that route: it is answered
// like any other failure, a logged 500 "Internal Server Error".
// A family builds one table (its rules and the snapshot source) and adds a
// route's own rules in front of it with `with`.
// Thread-safe: immutable once the routes are added; the snapshot source is
// called from worker threads and must be safe to call concurrently.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/api/http.h"
#include "backend/shared/core/json.h"
#include "backend/shared/errors.h"

namespace quorvane::api {

enum class RefusalBody {
  Detail,
  DetailText,
  ErrorCode,
  ErrorCodeSnapshot,
  ErrorCodeOwner,
  ErrorCodeMessage,
  ErrorCodeMessageSnapshot
};

struct RefusalRule {
  std::optional<ErrorKind> kind;   // none: every kind
  std::vector<std::string> codes;  // empty: every code
  int status = 0;                  // 0: the status of the error's kind
  RefusalBody body = RefusalBody::Detail;
  std::string answer_code;  // empty: the error's own code
  std::string message;      // ErrorCodeMessage; empty: the error's detail
};

// The snapshot of the session the request names, or null when it is gone.
using SnapshotSource = std::function<Json(const HttpRequest&)>;

class Refusals {
 public:
  Refusals() = default;
  explicit Refusals(std::vector<RefusalRule> rules, SnapshotSource snapshot = {});

  // A copy with `rules` tried before this table's own.
  Refusals with(std::vector<RefusalRule> rules) const;

  // The first matching rule, or null.
  const RefusalRule* match(const ServiceError& error) const;
  const SnapshotSource& snapshot() const { return snapshot_; }

 private:
  std::vector<RefusalRule> rules_;
  SnapshotSource snapshot_;
};

int status_for(ErrorKind kind);

}  // namespace quorvane::api
