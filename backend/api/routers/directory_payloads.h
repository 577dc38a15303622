#pragma once
// Validation of the target-directory entries that session creation and the
// target-profile routes take: {path (text, required), label, description
// (text or null), extensions, name_patterns (list of text or null)}.
// Problems go to the body's list at their full location
// (["body", <field>, <index>, <key>]); the caller's check() refuses them.
// Thread-safe: pure functions.
#include <string>

#include "backend/api/request_body.h"
#include "backend/shared/core/json.h"

namespace quorvane::api {

// The list at `field` of `body`, each entry with all five keys (absent ones
// as null); an entry with a problem is left out.
Json directory_payload_list(const BodyFields& body, const std::string& field);
// Only the keys given with a non-null value.
Json given_fields(const Json& entry);

}  // namespace quorvane::api
