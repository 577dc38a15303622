/*
 * Writes a Json tree as compact text by walking containers here and handing numbers, literals and
 * malformed text to the library's serializer. Both append to the same string, so the order of
 * calls is the order of the output. String escaping first validates the whole text, then copies
 * unescaped runs in bulk, testing eight bytes at a time.
 */
#include "backend/shared/core/json_dump.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/shared/core/utf8.h"

namespace quorvane {

namespace {

// True when one of the eight bytes at `p` may be a control character, '"'
// or '\\' (a byte after such a one may be reported too).
bool escapes_any(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  const auto zero_byte = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // A byte below 0x20 borrows into its high bit: 0x1F - 0x20 gives 0xFF. Masking with ~word drops
  // bytes of 0x80 and up, so non-ASCII text is not reported. XOR turns a sought character into
  // zero, which zero_byte finds the same way. A false report needs a real one beside it, so the
  // yes or no for the whole word is exact.
  return (((word - kOnes * 0x20) & ~word & kHighs) | zero_byte(word ^ (kOnes * '"')) |
          zero_byte(word ^ (kOnes * '\\'))) != 0;
}

using Serializer = nlohmann::detail::serializer<Json>;

// Recurses once per nesting level. The library can take over a refused key or string because
// append_json_string leaves out untouched when it returns false.
void append_compact(std::string& out, Serializer& library, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json_string(out, it.key())) library.dump(Json(it.key()), false, false, 0);
        out.push_back(':');
        append_compact(out, library, it.value());
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : v) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, library, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      if (append_json_string(out, v.get_ref<const std::string&>())) return;
      break;
    default: break;
  }
  library.dump(v, false, false, 0);
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none of them is escaped.
    while (i + 8 <= text.size() && !escapes_any(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    // Unsigned, because a signed char of 0x80 or more would be negative and count as a control
    // character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before the escaped one and restarts the run after it: for a,
    // newline, b this copies "a", the switch adds the escape, and the final append copies "b".
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escaped, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return true;
}

void append_compact_string(std::string& out, std::string_view text) {
  if (!append_json_string(out, text)) out += compact_json(Json(std::string(text)));
}

std::string compact_json(const Json& value) {
  std::string out;
  // The library writes straight into `out`, so its pieces and ours interleave in order.
  Serializer library(std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(out), ' ',
                     Json::error_handler_t::replace);
  append_compact(out, library, value);
  return out;
}

}  // namespace quorvane
