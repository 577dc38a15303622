/*
 * Makes remote bytes fit for a failure message in two independent steps: decoding to UTF-8 by the
 * declared charset, then folding and shortening. Every decoding problem falls back to reading the
 * body as UTF-8 with repairs, so neither step reports an error of its own.
 */
#include "desktop/src/bg_removal/response_text.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>

#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"

namespace quorvane::desktop {

namespace {

std::string charset_of(std::string_view content_type) {
  std::string lower = to_lower_ascii(content_type);
  // Traced for `text/html; charset="GBK"; x=1`: lower-cased, cut at the next semicolon, trimmed
  // and unquoted, it answers `gbk`.
  size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  if (size_t end = value.find(';'); end != std::string::npos) value.resize(end);
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

struct CloseConverter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return to_valid_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, CloseConverter> converter(ucnv_open(charset.c_str(), &status));
  // ICU reports an unknown charset name through the status.
  if (U_FAILURE(status) || !converter) return to_valid_utf8(body);
  icu::UnicodeString text(body.data(), static_cast<int32_t>(body.size()), converter.get(), status);
  if (U_FAILURE(status)) return to_valid_utf8(body);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string body_snippet(std::string_view text) {
  std::string folded;
  bool blank = false;
  for (char c : to_valid_utf8(text)) {
    bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    if (space) {
      blank = true;
      continue;
    }
    // A blank is written only ahead of the next visible character, so leading and trailing runs
    // leave nothing: "\n a \t b " becomes "a b".
    if (blank && !folded.empty()) folded += ' ';
    blank = false;
    folded += c;
  }
  folded = trim_white_space(folded);
  if (utf8_length(folded) <= kSnippetChars) return folded;
  return utf8_prefix(folded, kSnippetChars) + "…";
}

}  // namespace quorvane::desktop
