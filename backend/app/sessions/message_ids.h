#pragma once
// Identifiers of conversation messages: the role with "_" as "-" ("msg"
// without a role), "-", and 32 random hexadecimal digits. Messages keep an
// id once given; only a missing or empty one is filled.
// Thread-safe: pure functions over the caller's records.
#include <optional>
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {

std::string new_message_id(const std::optional<std::string>& role = std::nullopt);
// Gives a message object without an id (or with an empty one) a new one for
// its role; other values are left alone.
Json& ensure_message_id(Json& message);
// Whether any message of the list received an id.
bool ensure_message_ids(Json& messages);

}  // namespace quorvane
