// parse_json reads what the JSON library's own parse reads, into the same
// values, only without a key search per member; the member builders; and
// the one compact text written back; the top-level texts read from the
// head of a large object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/json_head.h"
#include "backend/shared/core/json_parse.h"

namespace quorvane {
namespace {

// The same kind of value all through: 5 is unsigned and -5 signed for the
// library, which == does not tell.
bool same_kinds(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (!a.is_structured()) return true;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (!same_kinds(*x, *y)) return false;
  return true;
}

template <typename Parse>
std::string error_of(Parse&& parse) {
  try {
    const Json parsed = parse();
  } catch (const Json::exception& e) {
    return e.what();
  }
  return "parsed";
}

TEST(ParseJson, ReadsWhatTheLibraryReads) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i % 25) + "\":" + std::to_string(i);
  many += "}";
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const char* texts[] = {
      R"({"b": 1, "a": [true, null, 2.5, -3, 18446744073709551615, "x\u00e9"], "c": {"d": {}}})",
      R"({"a": 1, "b": 2, "a": 3})",  // a repeated key: its first place, its last value
      R"([[], {}, "", 0])",
      "  \"text\"  ",
      many.c_str(),  // repeats once the object has its index
      R"([-0, 0, -0.0, 5, -5, 1e2, 1E-400, 0.1e1, "\u0000\ud83d\ude00"])",
      R"({"a": "b, -0]", "n": 0})",  // "-0" in a string
      "18446744073709551616",        // past 64 bits: a double
      "-9223372036854775809",
      "\xEF\xBB\xBF{\"a\": 1}",  // after a byte order mark
      deep.c_str(),
  };
  for (const char* text : texts) {
    SCOPED_TRACE(std::string(text).substr(0, 80));
    const Json theirs = Json::parse(text);
    for (const Json& ours :
         {parse_json(text), parse_json_consuming(std::string(text)), parse_json_or_discarded(text)}) {
      EXPECT_EQ(ours, theirs);
      EXPECT_EQ(ours.dump(), theirs.dump());  // the same order
      EXPECT_TRUE(same_kinds(ours, theirs));
    }
  }
  for (const char* bad : {"", "{", "{\"a\": }", "[1,]", "{\"a\":1} x", "\"\xff\"", "{\"a\" 1}", "\"a\x01\"",
                          "\"\\udc00\"", "\"\\ud800x\"", "[01]", "-"}) {
    SCOPED_TRACE(bad);
    const std::string theirs = error_of([&] { return Json::parse(bad); });
    EXPECT_NE(theirs, "parsed");
    EXPECT_EQ(error_of([&] { return parse_json(bad); }), theirs);
    EXPECT_EQ(error_of([&] { return parse_json_consuming(bad); }), theirs);
    EXPECT_TRUE(parse_json_or_discarded(bad).is_discarded());
  }
  // A number past a double's range is text that is no JSON, where the
  // library throws out_of_range instead: a caller catches one kind.
  for (const char* overflow : {"1e400", "{\"a\":1e99999}", "[1, -1e99999]"}) {
    SCOPED_TRACE(overflow);
    EXPECT_THROW(Json::parse(overflow), Json::out_of_range);
    for (bool consuming : {false, true}) {
      try {
        consuming ? parse_json_consuming(overflow) : parse_json(overflow);
        ADD_FAILURE() << "parsed";
      } catch (const Json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("number overflow"), std::string::npos) << e.what();
      }
    }
    EXPECT_TRUE(parse_json_or_discarded(overflow).is_discarded());
  }
}

TEST(ParseJson, StopsAtItsLimits) {
  const JsonLimits limits{3, 4};
  EXPECT_NO_THROW(parse_json(R"([[["abcd"]]])", limits));
  const std::pair<const char*, JsonLimitError::Kind> refused[] = {
      {R"([[[[1]]]])", JsonLimitError::Kind::Depth},    {R"({"a": {"b": {"c": {}}}})", JsonLimitError::Kind::Depth},
      {R"(["abcde"])", JsonLimitError::Kind::Text},     {R"({"abcde": 1})", JsonLimitError::Kind::Text},
      {R"(["abcde" oops)", JsonLimitError::Kind::Text},  // past a limit before the text turns out no JSON
      {R"([[[[1]]] x)", JsonLimitError::Kind::Depth},
  };
  for (const auto& [text, kind] : refused) {
    SCOPED_TRACE(text);
    for (bool consuming : {false, true}) {
      try {
        consuming ? parse_json_consuming(text, limits) : parse_json(text, limits);
        ADD_FAILURE() << "parsed";
      } catch (const JsonLimitError& e) {
        EXPECT_EQ(e.kind(), kind);
      }
    }
  }
}

TEST(JsonMembers, MergeKeepsPlacesAndAppendsTheRest) {
  for (int held : {3, 40}) {  // below and above the size that gets an index
    SCOPED_TRACE(held);
    Json into = Json::object();
    for (int i = 0; i < held; ++i) into["k" + std::to_string(i)] = i;
    Json expected = into;
    const Json from{{"k1", "one"}, {"new", true}, {"k0", "zero"}, {"later", nullptr}};
    for (auto it = from.begin(); it != from.end(); ++it) expected[it.key()] = it.value();
    merge_members(into, from);
    EXPECT_EQ(into.dump(), expected.dump());
  }
  Json object = Json::object();
  append_member(object, "b", 1);
  append_member(object, "a", 2);
  EXPECT_EQ(object.dump(), R"({"b":1,"a":2})");
}

TEST(LeadingTextMembers, TopLevelTextsAsFarAsTheHeadReaches) {
  using Found = std::map<std::string, std::string>;
  const std::vector<std::string> keys{"stage", "target_dir"};
  struct Case {
    const char* head;
    Found found;
  } cases[] = {
      {R"({"session_id": "a", "target_dir": "c:/w", "nested": {"stage": "x"}, "stage": "planning", "big": [1)",
       {{"stage", "planning"}, {"target_dir", "c:/w"}}},
      {R"({"target_dir": "c:/w", "list": [{"stage": "x"}, "stage"], "stage": "draft"})",
       {{"stage", "draft"}, {"target_dir", "c:/w"}}},
      // Both had their values: what follows is never read.
      {R"({"stage": "planning", "target_dir": "d", oops)", {{"stage", "planning"}, {"target_dir", "d"}}},
      {R"({"target_dir": "d", "stage": null, "more": "x"})", {{"target_dir", "d"}}},
      {R"({"target_dir": "d", "stage": 5})", {{"target_dir", "d"}}},
      {R"({"target_dir": "d", "stage": "plan)", {{"target_dir", "d"}}},  // cut inside the value
      {R"({"target_dir": "d", "sta)", {{"target_dir", "d"}}},
      {R"([{"stage": "x", "target_dir": "d"}])", {}},
      {R"("stage")", {}},
      {"", {}},
      {"{oops", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(leading_text_members(c.head, keys), c.found);
  }
  // Cut anywhere, a head gives what the whole text gives, or less.
  const std::string whole = R"({"placement": {"a": [1, 2]}, "stage": "scanning", "target_dir": "c:/w/\u00e9"})";
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    const Found found = leading_text_members(std::string_view(whole).substr(0, n), keys);
    for (const auto& [key, value] : found) EXPECT_EQ(value, key == "stage" ? "scanning" : "c:/w/\xc3\xa9") << n;
    if (n == whole.size()) {
      EXPECT_EQ(found.size(), 2u);
    }
  }
}

TEST(CompactJson, OneLineInStoredOrderWithBadTextReplaced) {
  EXPECT_EQ(compact_json(Json{{"b", 1}, {"a", Json::array({true, nullptr, "é"})}}), R"({"b":1,"a":[true,null,"é"]})");
  EXPECT_EQ(compact_json(Json(std::string("x\xff"))), "\"x\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quorvane
