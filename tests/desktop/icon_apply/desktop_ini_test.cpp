// desktop.ini: strict decoding by byte-order mark, the IconResource lines,
// resolving the value, and the text and bytes the host writes.
#include <gtest/gtest.h>

#include "desktop/src/icon_apply/formats/desktop_ini.h"
#include "tests/desktop/icon_apply/icon_fixtures.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using icon_fixtures::read_file;
using icon_fixtures::write_file;

namespace {

// Writes each code unit low byte first, so 图 (U+56FE) becomes FE 56. It adds no byte-order mark,
// so the cases put FF FE in front themselves.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

}  // namespace

TEST(DesktopIni, DecodesByTheByteOrderMarkAndStrictly) {
  struct Case {
    const char* name;
    std::string bytes;
    // No value means that decoding was refused, which differs from the empty text of an empty
    // file.
    std::optional<std::string> text;
  } cases[] = {
      {"utf16le", "\xFF\xFE" + utf16le(u"[a]\r\n图标"), "[a]\r\n图标"},
      {"utf16le, odd last byte dropped", "\xFF\xFE" + utf16le(u"ab") + "c", "ab"},
      {"utf16be", std::string("\xFE\xFF\x00\x41\x6C\x34", 6), "A水"},
      {"utf16le surrogate pair", "\xFF\xFE" + utf16le(u"\U0001F600"), "\xF0\x9F\x98\x80"},
      {"utf16le unpaired surrogate", "\xFF\xFE" + utf16le(u"a") + std::string("\x00\xD8", 2), std::nullopt},
      {"utf8 with mark", "\xEF\xBB\xBFIconResource=图.ico", "IconResource=图.ico"},
      {"utf8 without mark", "IconResource=图.ico", "IconResource=图.ico"},
      {"legacy code page with Chinese", "IconResource=\xCD\xBC\xB1\xEA.ico", std::nullopt},
      {"empty", "", ""},
      {"one byte", "x", "x"},
      {"a lone FF", "\xFF", std::nullopt},
  };
  // In the big-endian case 00 41 is A and 6C 34 is 水. Cases with zero bytes give their length, as
  // a plain literal would end at the first zero. A lone D800 and bytes that are not UTF-8 are
  // refused, not replaced by a substitute character.
  for (const auto& c : cases) EXPECT_EQ(qd::decode_desktop_ini(c.bytes), c.text) << c.name;
}

// The key matches in any letter case and under any section, but not with a space before the equals
// sign. The value ends at the first comma and is trimmed. In the second case nothing stands before
// the comma of ",0", so the search goes on, passes over IconFile and finds b.ico.
TEST(DesktopIni, FindsTheFirstIconResourceValue) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  } cases[] = {
      {"  iconresource= C:\\Icons\\a.ico , 3  \r\n", "C:\\Icons\\a.ico"},
      {"[.ShellClassInfo]\r\nIconResource=,0\r\nIconFile=x.ico\r\nIconResource=b.ico\r\n", "b.ico"},
      {"IconResource=\"my icon.ico\",0", "\"my icon.ico\""},
      {"IconResource=%SystemRoot%\\system32\\shell32.dll,3", "%SystemRoot%\\system32\\shell32.dll"},
      {"[.ShellClassInfo]\nIconFile=a.ico\n[ViewState]\nICONRESOURCE=view.ico,0\nIconResource=late.ico", "view.ico"},
      {"\u3000IconResource=wide.ico\u3000", "wide.ico"},
      {"IconResource = spaced.ico", std::nullopt},
      {";IconResource=commented.ico", std::nullopt},
      {"IconFile=a.ico\nIconIndex=0", std::nullopt},
      {"IconResource=last-line-without-end.ico", "last-line-without-end.ico"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qd::parse_icon_resource(c.text), c.value) << c.text;
}

// Only the text is joined: quotes and %SystemRoot% get no special treatment, so both count as
// relative and land behind the folder.
TEST(DesktopIni, ResolvesValuesAgainstTheFolderText) {
  EXPECT_EQ(qd::resolve_icon_resource_path(R"(C:\Data)", R"(C:\Icons\a.ico)"), R"(C:\Icons\a.ico)");
  EXPECT_EQ(qd::resolve_icon_resource_path(R"(C:\Data)", R"(icons\a.ico)"), R"(C:\Data\icons\a.ico)");
  EXPECT_EQ(qd::resolve_icon_resource_path(R"(C:\Data)", "\"a.ico\""), R"(C:\Data\"a.ico")");
  EXPECT_EQ(qd::resolve_icon_resource_path(R"(C:\Data)", R"(%SystemRoot%\system32\shell32.dll)"),
            R"(C:\Data\%SystemRoot%\system32\shell32.dll)");
}

TEST(DesktopIni, WritesSixLinesAsUtf16WithItsMark) {
  auto text = qd::desktop_ini_text("quorvane-icon.ico");
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "[.ShellClassInfo]\r\nIconResource=quorvane-icon.ico,0\r\n[ViewState]\r\nMode=\r\nVid=\r\nFolderType=Generic\r\n");
  EXPECT_EQ(text->size(), 99u);
  std::string bytes = qd::encode_desktop_ini(*text);
  // Two bytes of mark and two for each of the 99 characters: 2 + 99 * 2 = 200.
  EXPECT_EQ(bytes.size(), 200u);
  // The mark FF FE, then "[", "." and "S", each with its low byte first.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\xFF\xFE\x5B\x00\x2E\x00\x53\x00", 8));
  EXPECT_EQ(qd::decode_desktop_ini(qd::encode_desktop_ini("图标 \U0001F600")), "图标 \U0001F600");
}

// A refused value gives no text at all. Line breaks, NUL and the control character 7F are refused,
// since a value with a line break could add lines to the file.
TEST(DesktopIni, ValuesCannotStartLinesOfTheirOwn) {
  EXPECT_FALSE(qd::desktop_ini_text("C:\\a.ico\r\n[.ShellClassInfo]\r\nIconResource=C:\\evil.ico"));
  EXPECT_FALSE(qd::desktop_ini_text("a\nb.ico"));
  EXPECT_FALSE(qd::desktop_ini_text(std::string("a\0b", 3)));
  EXPECT_FALSE(qd::desktop_ini_text("a\x7f.ico"));
  // A comma would end the value early: the value is quoted instead.
  auto comma = qd::desktop_ini_text(R"(C:\Users\a,b\x.ico)");
  ASSERT_TRUE(comma);
  EXPECT_NE(comma->find("IconResource=\"C:\\Users\\a,b\\x.ico\",0\r\n"), std::string::npos);
  // The comma calls for quotes, but the value holds a quote itself, so it cannot be quoted and is
  // refused.
  EXPECT_FALSE(qd::desktop_ini_text(R"(C:\a,"b.ico)"));
  EXPECT_TRUE(qd::desktop_ini_text(R"(C:\Users\张三\Quorvane\managed_icons\0123456789abcdef.ico)"));
}

class DesktopIniFile : public icon_fixtures::TempTree {};

// Write and remove return something that is false on success. Removing a file that is not there
// also counts as success, so callers need not check first.
TEST_F(DesktopIniFile, ReadsBackWhatItWroteAndRemovesOnlyWhatIsThere) {
  EXPECT_FALSE(qd::read_desktop_ini(folder));
  EXPECT_EQ(qd::inspect_desktop_ini(folder).state, qd::DesktopIniRead::State::Missing);
  EXPECT_FALSE(qd::remove_desktop_ini(folder));

  auto text = qd::desktop_ini_text("quorvane-icon.ico");
  ASSERT_FALSE(qd::write_desktop_ini_text(folder, *text));
  EXPECT_EQ(read_file(folder / "desktop.ini").size(), 200u);
  EXPECT_EQ(qd::read_desktop_ini(folder), text);
  EXPECT_EQ(qd::parse_icon_resource(*qd::read_desktop_ini(folder)), "quorvane-icon.ico");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no temporary left

  // An empty file is present and readable: its state is Text with an empty text, not Missing.
  write_file(folder / "desktop.ini", "");
  auto empty = qd::inspect_desktop_ini(folder);
  EXPECT_EQ(empty.state, qd::DesktopIniRead::State::Text);
  EXPECT_EQ(empty.text, "");

  write_file(folder / "desktop.ini", "IconResource=\xCD\xBC\xB1\xEA.ico");
  // inspect_desktop_ini tells an undecodable file from a missing one, while read_desktop_ini gives
  // no value for both. Code that must not overwrite such a file needs the former.
  EXPECT_EQ(qd::inspect_desktop_ini(folder).state, qd::DesktopIniRead::State::Unusable);
  EXPECT_FALSE(qd::read_desktop_ini(folder));

  // Removal does not depend on the content: the undecodable file goes too.
  EXPECT_FALSE(qd::remove_desktop_ini(folder));
  EXPECT_FALSE(fs::exists(folder / "desktop.ini"));
}

// The write has to replace the directory entry itself. Opening the path for writing would follow
// the link and overwrite the file it points to.
TEST_F(DesktopIniFile, ReplacesALinkRatherThanWritingThroughIt) {
  fs::path elsewhere = base / "elsewhere.txt";
  write_file(elsewhere, "keep me");
  fs::create_symlink(elsewhere, folder / "desktop.ini");
  ASSERT_FALSE(qd::write_desktop_ini_text(folder, *qd::desktop_ini_text("quorvane-icon.ico")));
  EXPECT_EQ(read_file(elsewhere), "keep me");
  EXPECT_FALSE(fs::is_symlink(folder / "desktop.ini"));
}
