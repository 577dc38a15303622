#pragma once
// The 502 of a failed rule-draft request: {"error_code", "detail", "message"}
// with the rule advisor's classification of the failure.
// Thread-safe: pure.
#include "backend/api/responses.h"
#include "backend/organize/organizer_services.h"

namespace quorvane::api {

inline HttpResponse rule_draft_failure(const RuleDraftError& error) {
  return json_response(Json{{"error_code", error.code}, {"detail", error.code}, {"message", error.message}}, 502);
}

}  // namespace quorvane::api
