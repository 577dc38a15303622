#pragma once
// Turning a remote error body into the short text a failure message
// carries: decoded by the charset its Content-Type names (UTF-8 when it
// names none or one that is unknown, bad bytes as U+FFFD), white space runs
// folded into one blank, and cut after kSnippetChars characters with "…",
// so a whole HTML error page never reaches the page.
// Thread-safe: pure functions.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::desktop {

inline constexpr std::size_t kSnippetChars = 300;

std::string decode_body_text(std::string_view body, std::string_view content_type);
std::string body_snippet(std::string_view text);

}  // namespace quorvane::desktop
