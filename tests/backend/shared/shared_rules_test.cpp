// The small shared rules: random ids and the record-id alphabet, Base64, the loopback
// and port rules, the organise method's texts, path and letter-case helpers.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "backend/shared/core/address.h"
#include "backend/shared/core/base64.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/core/text.h"
#include "backend/shared/organize_method.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_id.h"

namespace quorvane {
namespace {

// Draws 200 ids in each of two forms and puts them in one set. The fixed 4 is the version digit,
// and the digit limited to 8, 9, a or b carries the two variant bits.
TEST(RandomIds, UuidsAreVersion4WithTheVariantBitsAndDoNotRepeat) {
  const std::regex dashed("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Without dashes the version digit sits at index 12 and the variant digit at index 16, and 12 +
  // 1 + 3 + 1 + 15 gives the full 32 digits.
  const std::regex plain("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string a = random_uuid_v4();
    std::string b = random_uuid_v4(false);
    EXPECT_TRUE(std::regex_match(a, dashed)) << a;
    EXPECT_TRUE(std::regex_match(b, plain)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  // Each round inserts two ids, so 200 rounds must leave 400 entries; a smaller set means that
  // some id came up twice.
  EXPECT_EQ(seen.size(), 400u);
}

TEST(RandomIds, BytesAndHexHaveTheAskedLength) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(24).size(), 24u);
  // The argument counts bytes, not digits: 4 random bytes are written as 8 hex digits.
  std::string hex = random_hex(4);
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{8}"))) << hex;
  // Two 32-byte draws match by chance about once in 2^256 runs, so an equal pair means that the
  // source is not random.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

// An id is one or more ASCII letters, digits, hyphens or underscores. Dots and slashes are
// refused, so an id such as "../x" cannot step out of a folder when it is used in a path.
TEST(RecordIds, TheAlphabetAndTheCap) {
  struct Case {
    const char* text;
    // The cap is inclusive: with 4, "abcd" passes and "abcde" fails.
    std::size_t max_len;
    bool ok;
  } cases[] = {{"abc-XYZ_019", UNCAPPED_ID_LENGTH, true},
               {"", UNCAPPED_ID_LENGTH, false},
               {"a.json", UNCAPPED_ID_LENGTH, false},
               {"../x", UNCAPPED_ID_LENGTH, false},
               {"a b", UNCAPPED_ID_LENGTH, false},
               {"a/b", UNCAPPED_ID_LENGTH, false},
               {"\xc3\xa4", UNCAPPED_ID_LENGTH, false},
               {"abcd", 4, true},
               {"abcde", 4, false}};
  for (const auto& c : cases) EXPECT_EQ(is_record_id(c.text, c.max_len), c.ok) << c.text << " " << c.max_len;
}

TEST(Base64, EncodesWithPaddingAndDecodesStrictlyOnlyExactText) {
  struct Case {
    // Read as a C string, so a row cannot hold a zero byte; the text would end there.
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  // The last row reaches the top of the alphabet: bytes FF FE split into the six-bit values 63, 63
  // and 56, which give "//4" and one pad.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode_strict(c.text), std::string(c.bytes)) << c.text;
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  // Strict decoding takes only the exact text the encoder would write. Missing or misplaced
  // padding, whitespace and the URL-safe letters "-" and "_" are refused. So are stray low bits:
  // "Zh==" would also yield "f", but h is 33 (100001) and its last four bits must be zero, as in
  // "Zg==".
  for (const char* bad :
       {"Zg", "Zg=", "Zm9", "Zm9v\n", "Zm 9v", "__4=", "-_4=", "Zh==", "Zm9=", "=Zm9", "Zg==Zg==", "Z===", "===="})
    EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
}

TEST(Addresses, LoopbackHosts) {
  // The whole 127.x.x.x range counts as loopback, and the name localhost matches in any letter
  // case.
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "LOCALHOST", "LocalHost"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host :
       {"0.0.0.0", "192.168.1.2", "::", "example.com", "", "localhost.", " 127.0.0.1", "[::1]", "128.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

// Leading zeros are allowed, so "008080" is 8080, and the range is 0 to 65535 inclusive. Spaces
// are not trimmed, and a number too long for an int gives no value instead of wrapping round.
TEST(Addresses, PortNumbersAreDigitsWithOneOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<int> port;
  } cases[] = {{"+8000", 8000},         {"008080", 8080},
               {"65535", 65535},        {"0", 0},
               {"8000 ", std::nullopt}, {" 8000", std::nullopt},
               {"-1", std::nullopt},    {"", std::nullopt},
               {"+", std::nullopt},     {"-", std::nullopt},
               {"++1", std::nullopt},   {"65536", std::nullopt},
               {"80a", std::nullopt},   {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    auto got = parse_port_number(c.text);
    EXPECT_EQ(got.has_value(), c.port.has_value()) << c.text;
    // The check above does not stop the test on a mismatch, so both sides must hold a value before
    // they are read.
    if (got && c.port) {
      EXPECT_EQ(*got, *c.port) << c.text;
    }
  }
}

// The two readers differ only on unknown text: parse_organize_method returns no value, while
// organize_method_of falls back to NewStructure.
TEST(OrganizeMethods, OneTextEachReadTrimmedInAnyCase) {
  EXPECT_STREQ(organize_method_name(OrganizeMethod::NewStructure), "categorize_into_new_structure");
  EXPECT_STREQ(organize_method_name(OrganizeMethod::ExistingCategories), "assign_into_existing_categories");
  struct Case {
    const char* text;
    std::optional<OrganizeMethod> method;
  } cases[] = {{"categorize_into_new_structure", OrganizeMethod::NewStructure},
               {" Assign_Into_Existing_Categories\n", OrganizeMethod::ExistingCategories},
               {"", std::nullopt},
               {"assign", std::nullopt},
               {"organize_into_existing", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_organize_method(c.text), c.method) << c.text;
    EXPECT_EQ(organize_method_of(c.text), c.method.value_or(OrganizeMethod::NewStructure)) << c.text;
  }
}

TEST(TextHelpers, LastPathComponentAndCaseInsensitiveEquality) {
  EXPECT_EQ(last_path_component("a/b/c.txt"), "c.txt");
  EXPECT_EQ(last_path_component("c.txt"), "c.txt");
  // The split is at the last slash, so a path that ends in one has an empty last component, and
  // its parent is everything before that slash.
  EXPECT_EQ(last_path_component("a/b/"), "");
  EXPECT_EQ(last_path_component(""), "");
  EXPECT_EQ(parent_path_text("a/b/c.txt"), "a/b");
  EXPECT_EQ(parent_path_text("c.txt"), "");
  EXPECT_EQ(parent_path_text("Review/"), "Review");
  EXPECT_TRUE(equals_icase("Review", "rEVIEW"));
  EXPECT_FALSE(equals_icase("Review", "Reviews"));
  EXPECT_FALSE(equals_icase("", "a"));
  // Only ASCII letters fold; other bytes must match exactly.
  EXPECT_FALSE(equals_icase("\xc3\x84", "\xc3\xa4"));
  EXPECT_EQ(to_lower_ascii("Content-TYPE \xc3\x84"), "content-type \xc3\x84");
}

// An empty part matches at both ends of the text, and a part longer than the text, such as "/v1"
// against "v1", matches at neither. The bytes C3 84 and C3 A4 differ only in letter case but are
// not ASCII, so they do not match.
TEST(TextHelpers, PrefixesAndSuffixesWithoutLetterCase) {
  struct Case {
    const char* text;
    const char* part;
    bool starts;
    bool ends;
  } cases[] = {{"Bearer x", "bearer", true, false},
               {"http://h/V1", "/v1", false, true},
               {"/v1", "/V1", true, true},
               {"v1", "/v1", false, false},
               {"abc", "", true, true},
               {"\xc3\x84x", "\xc3\xa4", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(starts_with_icase(c.text, c.part), c.starts) << c.text << " " << c.part;
    EXPECT_EQ(ends_with_icase(c.text, c.part), c.ends) << c.text << " " << c.part;
  }
}

}  // namespace
}  // namespace quorvane
