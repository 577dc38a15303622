#pragma once
// Base64 (standard alphabet with padding) and the URL-safe unpadded form used
// for tokens; in the shared core so the service and the host use one.
// Thread-safe: pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

std::string base64_encode(std::string_view bytes);
// Decodes standard Base64 (white space ignored); throws std::invalid_argument on bad input.
std::string base64_decode(std::string_view text);
// Standard alphabet with exact "=" padding; anything else (white space, "-"
// and "_", stray bits in the last symbol) answers nothing. For data URLs.
std::optional<std::string> base64_decode_strict(std::string_view text);
std::string base64url_encode_unpadded(std::string_view bytes);

}  // namespace quorvane
