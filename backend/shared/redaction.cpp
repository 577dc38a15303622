/*
 * Cleans secrets out of text and JSON in two separate ways. The sanitize functions work by shape:
 * they hide values under telling key names and rewrite bearer credentials and "sk-" keys wherever
 * a string holds them. The redact_secrets pair works by value: it searches for the given secrets
 * and for long pieces of them. Both walk JSON recursively and build a new value, leaving the input
 * untouched. The text scanners go left to right, copy what does not match and jump past what does,
 * so a written mark is not scanned again in the same pass.
 */
#include "backend/shared/redaction.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <typeinfo>
#include <unordered_set>

#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"

namespace quorvane {

namespace {

// Matched as substrings of a lower-cased key with "-" already turned into "_", so entries here
// must be lower case and use "_".
constexpr std::string_view kSensitiveWords[] = {"authorization", "api_key", "apikey", "token", "secret", "password"};

// Word characters as a Unicode-aware matcher sees them: ASCII letters,
// digits, "_" and any non-ASCII byte (letters of other scripts).
bool is_word(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }
// The range test comes first because isalnum may accept high bytes in some locales, and
// credentials are matched as ASCII only.
bool is_ascii_alnum(unsigned char c) { return c < 0x80 && std::isalnum(c); }

bool in_bearer_run(unsigned char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}
bool in_key_run(unsigned char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

// Holds a view, so the scanned text must outlive it. word_at is false past the end, which makes
// the end of the text a boundary after a word character.
struct Scanner {
  std::string_view s;
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(s[i]); }
  bool word_at(std::size_t i) const { return i < s.size() && is_word(at(i)); }
  // Word boundary before position i.
  bool boundary(std::size_t i) const { return (i > 0 && word_at(i - 1)) != word_at(i); }
  bool boundary_before_word(std::size_t i) const { return i == 0 || !word_at(i - 1); }
  // Largest end in [min_end, run_end] that sits on a word boundary, or npos.
  std::size_t last_boundary(std::size_t min_end, std::size_t run_end) const {
    // Walks back from the end of the run to shed trailing punctuation. The m > 0 test stops the
    // unsigned counter from wrapping if min_end is 0.
    for (std::size_t m = run_end; m >= min_end && m > 0; --m)
      if (boundary(m)) return m;
    return std::string_view::npos;
  }
};

// "Bearer <credential>" -> "Bearer [REDACTED]"; returns the end of the match or npos.
std::size_t match_bearer(const Scanner& sc, std::size_t i) {
  const auto& s = sc.s;
  // The word before must have ended, so "forbearer x" is no match. Letter case is ignored, but the
  // output is written as "Bearer " with one space.
  if (!sc.boundary_before_word(i) || !starts_with_icase(s.substr(i), "bearer")) return std::string_view::npos;
  std::size_t j = i + 6;
  std::size_t ws = j;
  while (j < s.size() && std::isspace(sc.at(j))) ++j;
  if (j == ws) return std::string_view::npos;
  std::size_t run = j;
  while (j < s.size() && in_bearer_run(sc.at(j))) ++j;
  if (j == run) return std::string_view::npos;
  // Takes at least one credential character. In "Bearer abc123." the run includes the full stop,
  // and the boundary search moves the end back to just after "3", so the full stop stays in the
  // text.
  std::size_t end = sc.last_boundary(run + 1, j);
  if (end == std::string_view::npos || !is_word(sc.at(end - 1))) return std::string_view::npos;
  return end;
}

// "sk-<at least 9 key characters>" -> "sk-[REDACTED]"; returns the end or npos.
std::size_t match_secret_key(const Scanner& sc, std::size_t i) {
  const auto& s = sc.s;
  // The first character after "sk-" must be a letter or digit; the later ones may also be ".", "_"
  // or "-".
  if (!sc.boundary_before_word(i) || s.substr(i, 3) != "sk-" || i + 3 >= s.size() || !is_ascii_alnum(sc.at(i + 3)))
    return std::string_view::npos;
  std::size_t j = i + 4;
  while (j < s.size() && in_key_run(sc.at(j))) ++j;
  // One character plus eight more are needed: "sk-abc123456" just matches with 12 characters in
  // all, while "sk-abc12345" is left alone.
  if (j < i + 4 + 8) return std::string_view::npos;
  return sc.last_boundary(i + 4 + 8, j);
}

// Every match becomes `replacement` followed by the redaction mark.
std::string replace_all(std::string_view text, std::size_t (*match)(const Scanner&, std::size_t),
                        std::string_view replacement) {
  Scanner sc{text};
  std::string out;
  out.reserve(text.size());
  // Advances by one character or by a whole match. Each matcher returns an end beyond i, which is
  // what keeps this loop moving.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = match(sc, i);
    if (end == std::string_view::npos) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    out.append(replacement);
    out.append(REDACTION_MARK);
    i = end;
  }
  return out;
}

// The mask characters of a partial echo: "*", ".", "•", "…".
std::size_t mask_at(std::string_view s, std::size_t i) {
  // Returns the width in bytes, since the bullet and the ellipsis take three bytes each in UTF-8;
  // 0 means no mask character.
  if (s[i] == '*' || s[i] == '.') return 1;
  if (s.substr(i, 3) == "\xe2\x80\xa2" || s.substr(i, 3) == "\xe2\x80\xa6") return 3;
  return 0;
}

bool in_secret_run(unsigned char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// Every run of MIN_REDACTED_FRAGMENT or more characters of `secret`, with a
// masked tail that ends in an ending of the secret, becomes the mark. Runs
// are found through the secret's substrings of the minimal length, so the
// cost is linear in the text.
std::string without_fragments(std::string_view text, std::string_view secret) {
  const std::size_t n = MIN_REDACTED_FRAGMENT;
  if (text.size() < n) return std::string(text);
  // The set holds views into `secret`, so they stay valid only while it does.
  std::unordered_set<std::string_view> grams;
  for (std::size_t i = 0; i + n <= secret.size(); ++i) grams.insert(secret.substr(i, n));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + n > text.size() || !grams.count(text.substr(i, n))) {
      out.push_back(text[i++]);
      continue;
    }
    // The first n characters are known to occur in the secret; the run grows as long as the longer
    // piece still occurs there as one substring.
    std::size_t end = i + n;
    while (end < text.size() && secret.find(text.substr(i, end + 1 - i)) != std::string_view::npos) ++end;
    std::size_t tail = end;
    while (tail < text.size() && mask_at(text, tail)) tail += mask_at(text, tail);
    // With secret "abcdefgh12345678" and text "abcdefgh..78,", the run ends at 8 and the mask at
    // 10. Length 3 fails on "78,", length 2 matches "78" before the comma, and the result is
    // "[REDACTED],". If no ending fits, the mask characters stay in the text.
    if (tail > end) {
      // The longest ending of the secret that follows the mask as a whole word.
      for (std::size_t m = std::min(secret.size(), text.size() - tail); m >= 2; --m) {
        // The ending must not run on into more key characters, or the start of an unrelated word
        // could be swallowed.
        const bool whole = tail + m == text.size() || !in_secret_run(static_cast<unsigned char>(text[tail + m]));
        if (whole && text.substr(tail, m) == secret.substr(secret.size() - m)) {
          end = tail + m;
          break;
        }
      }
    }
    out.append(REDACTION_MARK);
    i = end;
  }
  return out;
}

}  // namespace

// "X-Api-Key" becomes "x_api_key" and matches "api_key". Because substrings count, "max_tokens"
// matches too.
bool is_sensitive_key(std::string_view key) {
  std::string k = to_lower_ascii(trim(key));
  for (char& c : k)
    if (c == '-') c = '_';
  for (auto word : kSensitiveWords)
    if (k.find(word) != std::string::npos) return true;
  return false;
}

std::string sanitize_text(std::string_view text) {
  // Bearer credentials go first so that "Bearer sk-..." is taken whole. In the other order the
  // bearer matcher would find only the "sk" left before the first mark and produce "Bearer
  // [REDACTED]-[REDACTED]".
  std::string step = replace_all(text, match_bearer, "Bearer ");
  return replace_all(step, match_secret_key, "sk-");
}

// A sensitive key hides its whole value, whether text, number or a nested object, without
// descending into it. Key names themselves are copied as they are.
Json sanitize_for_logging(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    // Appended: the source's keys are unique already.
    for (auto it = value.begin(); it != value.end(); ++it)
      append_member(out, it.key(),
                    is_sensitive_key(it.key()) ? Json(REDACTION_MARK) : sanitize_for_logging(it.value()));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sanitize_for_logging(item));
    return out;
  }
  if (value.is_string()) return sanitize_text(to_valid_utf8(value.get_ref<const std::string&>()));
  return value;
}

std::string error_type_name(const std::exception& failure) {
  // typeid on a reference to a polymorphic class gives the thrown object's real type, not
  // std::exception.
  const char* mangled = typeid(failure).name();
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter. If it fails, the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

Json sanitize_error(const std::exception& failure) {
  Json out = Json::object();
  out["type"] = error_type_name(failure);
  out["message"] = sanitize_text(to_valid_utf8(failure.what()));
  return out;
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  // Secrets are applied one after another, each to the result of the one before. Lengths are
  // measured in bytes after trimming: 8 or more also match by fragment, 4 to 7 match only whole,
  // shorter ones are skipped.
  for (const std::string& raw : secrets) {
    const std::string secret = trim(raw);
    if (secret.size() >= MIN_REDACTED_FRAGMENT) {
      out = without_fragments(out, secret);
      continue;
    }
    if (secret.size() < MIN_REDACTED_SECRET) continue;
    std::size_t at = out.find(secret);
    while (at != std::string::npos) {
      out.replace(at, secret.size(), REDACTION_MARK);
      // The search resumes after the mark. A secret such as "REDA" would otherwise be found inside
      // the mark just written, and the loop would not end.
      at = out.find(secret, at + std::string_view(REDACTION_MARK).size());
    }
  }
  return out;
}

Json redact_secrets(const Json& value, const std::vector<std::string>& secrets) {
  // The explicit string_view selects the text overload, since a std::string converts to Json as
  // well.
  if (value.is_string()) return redact_secrets(std::string_view(value.get_ref<const std::string&>()), secrets);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(redact_secrets(item, secrets));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      // Keys can carry secrets too. When two changed keys come out the same, they share one member
      // that holds the later value.
      std::string clean = redact_secrets(std::string_view(key), secrets);
      if (clean == key)
        append_member(out, key, redact_secrets(item, secrets));
      else
        out[clean] = redact_secrets(item, secrets);  // two keys may now read alike
    }
    return out;
  }
  return value;
}

}  // namespace quorvane
