#pragma once
// Redaction of values before they reach a log or the debug event file: the
// value of any key naming an authorization, key, token, secret or password
// becomes "[REDACTED]", and so do bearer credentials and "sk-" style secret
// keys inside text, and every exact secret value in use (SecretSource).
// Plain scanners, no regular expressions: input may be
// large (model replies, request bodies).
// Thread-safe: pure functions.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane {

inline constexpr const char* REDACTION_MARK = "[REDACTED]";

// The secret values in use (every configured key and token), whatever their
// form, so that text echoing one (a provider's error body) can be cleaned.
// Thread-safe: secret_values() may be called from any thread, also while
// the source itself is in the middle of an operation that logs.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual std::vector<std::string> secret_values() const = 0;
};

// Values shorter than this are never searched for: they would blank out
// ordinary words.
inline constexpr std::size_t MIN_REDACTED_SECRET = 4;
// Any run of this many characters or more of a secret is removed too: a
// provider may echo part of a key ("sk-abcd1****wxyz", its first 8 and last
// 4 characters). The masked tail of such an echo (asterisks, dots, bullets,
// then an ending of the secret) goes with it.
inline constexpr std::size_t MIN_REDACTED_FRAGMENT = 8;

// `text` with every occurrence of each secret (trimmed, at least
// MIN_REDACTED_SECRET long), and of every fragment of one as above,
// replaced by REDACTION_MARK.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);
// Strings anywhere in `value` (keys too) cleaned with redact_secrets.
Json redact_secrets(const Json& value, const std::vector<std::string>& secrets);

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
