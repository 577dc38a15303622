#pragma once
// The refusal rule of a failed rule draft: the rule draft service raises
// every model failure as a LookupFailure carrying the rule advisor's code
// and its message as detail; answered 502 {"error_code", "detail", "message"}.
// Thread-safe: pure.
#include "backend/api/refusals.h"

namespace quorvane::api {

inline RefusalRule rule_draft_failure() { return {ErrorKind::LookupFailure, {}, 502, RefusalBody::ErrorCodeMessage}; }

}  // namespace quorvane::api
