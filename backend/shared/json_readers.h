#pragma once
// The lenient readers that stored records share: a stored null reads like an
// absent key, unknown kinds fail loudly.
// Thread-safe: pure functions.
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {

// Lenient readers over one key of an object. "Missing" means the key is
// absent or holds null; the object itself may be null or not an object,
// which counts as every key missing.
const Json* json_field(const Json& object, std::string_view key);

// Truth value in the loose sense stored files use: false, 0, "", [], {} and
// null are false; everything else is true.
bool json_truthy(const Json& value);

// Blank: null, "", [] or {} (an unset stored value).
bool json_blank(const Json& value);

// Text form of a value: strings as they are, null as "", numbers and
// booleans in their JSON form, containers dumped.
std::string json_text(const Json& value);

// Integer form: integers, finite floats (truncated), booleans and decimal
// strings; anything else, or a value outside the int64 range, is nullopt.
std::optional<std::int64_t> json_int(const Json& value);

// Number or null (for confidences): numbers and numeric strings.
std::optional<double> json_number(const Json& value);

}  // namespace quorvane
