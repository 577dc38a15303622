// JsonStream writes exactly what the library's pretty dump writes (indent 2,
// non-ASCII kept), strings escaped by its own fast path included, and text
// that is not UTF-8 fails (Strict) or is replaced (Replace) as the library
// does it; compact_json, escaping by the same path, writes what its compact
// dump with replacement writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/shared/core/json_dump.h"
#include "backend/shared/json_stream.h"

namespace quorvane {
namespace {

std::string streamed(const Json& v, JsonStream::Utf8 utf8, std::size_t chunk = 1 << 20) {
  std::string out;
  JsonStream stream([&out](std::string_view piece) { out.append(piece); }, utf8, chunk);
  stream.value(v);
  stream.flush();
  return out;
}

std::string dumped(const Json& v, JsonStream::Utf8 utf8) {
  return v.dump(2, ' ', false,
                utf8 == JsonStream::Utf8::Strict ? Json::error_handler_t::strict : Json::error_handler_t::replace);
}

// Both ways give the same text, or both refuse the value.
void expect_same(const Json& v, const std::string& what) {
  EXPECT_EQ(compact_json(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << what << " (compact)";
  for (const auto utf8 : {JsonStream::Utf8::Strict, JsonStream::Utf8::Replace}) {
    SCOPED_TRACE(what + (utf8 == JsonStream::Utf8::Strict ? " (strict)" : " (replace)"));
    std::string expected;
    bool refused = false;
    try {
      expected = dumped(v, utf8);
    } catch (const Json::type_error&) {
      refused = true;
    }
    if (refused) {
      EXPECT_THROW(streamed(v, utf8), Json::type_error);
    } else {
      EXPECT_EQ(streamed(v, utf8), expected);
      EXPECT_EQ(streamed(v, utf8, 7), expected) << "handed on in small chunks";
    }
  }
}

TEST(JsonStream, StringsAreEscapedAsTheLibraryDumpsThem) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"plain", "file_1.txt"},
      {"quotes and backslashes", "say \"hi\" C:\\temp\\"},
      {"every control character", controls},
      {"delete is kept",
       "a\x7f"
       "b"},
      {"Chinese", "资料 | 文本，待确认区"},
      {"four-byte character", "\xf0\x9f\x93\x81 folder"},
      {"highest code point", "\xf4\x8f\xbf\xbf"},
      {"lone continuation byte", "a\x80z"},
      {"invalid lead byte", "a\xff"},
      {"overlong two bytes", "\xc0\x80"},
      {"overlong three bytes", "\xe0\x80\x80"},
      {"overlong four bytes", "\xf0\x80\x80\x80"},
      {"surrogate", "\xed\xa0\x80"},
      {"above the highest code point", "\xf4\x90\x80\x80"},
      {"F5 lead", "\xf5\x80\x80\x80"},
      {"cut short at the end", "ok \xe4\xb8"},
      {"cut short before ASCII", "\xe4\xb8z"},
      {"three-byte at the surrogate edge", "\xed\x9f\xbf"},
      {"escapes past eight plain bytes", "abcdefgh\"ijklmnop\\qrstuvw\x01xyz\x1f"},
      {"Chinese past eight plain bytes", "abcdefgh资料abcdefgh"},
      {"bad byte past eight plain bytes", "abcdefghijklmnop\xff"},
  };
  for (const auto& [name, text] : cases) {
    expect_same(Json(text), name);
    expect_same(Json::array({text, 1}), name + " in an array");
    Json keyed = Json::object();
    keyed[text] = text;
    expect_same(keyed, name + " as a key");
  }
}

TEST(JsonStream, NestedValuesAreLaidOutAsTheLibraryDumpsThem) {
  Json nested = Json::parse(R"({
    "a": {}, "b": [], "c": [[], {}, [1, [2, {"d": null}]]],
    "e": {"f": {"g": [true, false, null]}},
    "n": [0, -1, 18446744073709551615, 1.5, 1e300, -0.0, 0.1, 123456789012345678]
  })");
  expect_same(nested, "nested containers and numbers");
  expect_same(Json::object(), "empty object");
  expect_same(Json(nullptr), "null");
}

TEST(JsonStream, RandomBytesGiveWhatTheLibraryGives) {
  // Bytes drawn mostly from the edges of the UTF-8 ranges, where a check
  // that accepts or refuses one sequence too many would show.
  const unsigned char pool[] = {'a',  '"',  '\\', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1,
                                0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::uint64_t state = 0x243f6a8885a308d3ull;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(state >> 33);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const unsigned length = next() % 7;
    for (unsigned i = 0; i < length; ++i) text.push_back(static_cast<char>(pool[next() % sizeof pool]));
    expect_same(Json(text), "bytes of round " + std::to_string(round));
    if (::testing::Test::HasFailure()) break;
  }
  // The same bytes between runs of plain text, so that each of them falls
  // at every place of an eight-byte step.
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const unsigned length = next() % 5;
    for (unsigned i = 0; i < length; ++i) {
      text.append(next() % 20, 'x');
      text.push_back(static_cast<char>(pool[next() % sizeof pool]));
    }
    text.append(next() % 12, 'y');
    expect_same(Json(text), "bytes between plain text, round " + std::to_string(round));
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace quorvane
