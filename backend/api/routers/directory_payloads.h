#pragma once
// Validation of the target-directory entries that session creation and the
// target-profile routes take: {path (text, required), label, description
// (text or null), extensions, name_patterns (list of text or null)}.
// Problems are refused with 422 at their full location
// (["body", <field>, <index>, <key>]).
// Thread-safe: pure functions.
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane::api {

// Each entry with all five keys, absent ones as null.
Json directory_payload_list(const Json& list, const std::string& field);
// Only the keys given with a non-null value.
Json given_fields(const Json& entry);

}  // namespace quorvane::api
