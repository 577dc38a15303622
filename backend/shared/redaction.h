#pragma once
// Redaction of values before they reach a log or the debug event file: the
// value of any key naming an authorization, key, token, secret or password
// becomes "[REDACTED]", and so do bearer credentials and "sk-" style secret
// keys inside text. Plain scanners, no regular expressions: input may be
// large (model replies, request bodies).
// Thread-safe: pure functions.
#include <exception>
#include <string>
#include <string_view>

#include "backend/shared/core/json.h"

namespace quorvane {

inline constexpr const char* REDACTION_MARK = "[REDACTED]";

// Trimmed, lower-cased, "-" as "_", contains a sensitive key word.
bool is_sensitive_key(std::string_view key);
std::string sanitize_text(std::string_view text);
// Objects, arrays and strings redacted recursively; other values unchanged.
Json sanitize_for_logging(const Json& value);
// {"type": <short type name>, "message": <redacted what()>}
Json sanitize_error(const std::exception& failure);
// The failure's class name without namespaces, e.g. "ServiceError".
std::string error_type_name(const std::exception& failure);

}  // namespace quorvane
