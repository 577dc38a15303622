#pragma once
// The one compact JSON text of the service: no spaces or line breaks, keys in
// their stored order, text that is not UTF-8 replaced (U+FFFD) instead of
// failing. Request bodies, replies, stored lines and texts for a model use it.
// It is byte for byte the JSON library's dump(-1) with replacement; strings,
// the bulk of a large reply, are escaped here (the library decodes every
// byte of them), everything else and text that is not UTF-8 by the library.
// Thread-safe: pure.
#include <string>
#include <string_view>

#include "backend/shared/core/json.h"

namespace quorvane {

std::string compact_json(const Json& value);

// Appends `text` as a quoted JSON string, escaped as the library's dump
// escapes it with non-ASCII kept; false, with nothing appended, when it is
// not UTF-8 (the library's serializer then throws or replaces).
bool append_json_string(std::string& out, std::string_view text);
// Appends `text` as one JSON string exactly as compact_json writes it (what
// is not UTF-8 replaced), for records rendered without a Json tree.
void append_compact_string(std::string& out, std::string_view text);

}  // namespace quorvane
