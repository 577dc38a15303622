// Path text by the icon files' platform rules, with the literal strings
// desktop.ini values and folder keys are made of.
#include <gtest/gtest.h>

#include "desktop/src/icon_apply/formats/windows_path.h"

namespace qd = quorvane::desktop;
using Parts = std::vector<std::string>;

// A path counts as absolute when it opens with a drive letter, a colon and a separator, or with
// two separators, and either slash will do. `\Icons\a.ico` lacks a drive and `D:a.ico` lacks the
// separator after the colon, so both are relative. The text is judged as it stands: a percent
// variable is not expanded, and a leading quote mark hides the drive behind it.
TEST(WindowsPath, TellsAbsoluteFromRelative) {
  struct Case {
    const char* text;
    bool absolute;
  } cases[] = {
      {R"(C:\Icons\a.ico)", true},
      {"C:/Icons/a.ico", true},
      {R"(\\server\share\a.ico)", true},
      {"//server/share/a.ico", true},
      {R"(\\?\C:\a.ico)", true},
      {R"(\\.\COM1)", true},
      {"a.ico", false},
      {R"(sub\a.ico)", false},
      {R"(\Icons\a.ico)", false},
      {"D:a.ico", false},
      {R"(%SystemRoot%\system32\shell32.dll)", false},
      {R"("C:\Icons\a.ico")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qd::is_absolute_windows_path(c.text), c.absolute) << c.text;
}

// The value decides how much of the base survives. A plain relative value is appended whole, dots
// included; one starting with a single separator keeps just the base's drive or share, so
// `\\srv\share\dir` and `\x.ico` give `\\srv\share\x.ico`; one with its own drive replaces the
// base. The backslash between them is left out when the base already ends in a separator or is a
// bare drive such as `C:`.
TEST(WindowsPath, JoinsByThePlatformRules) {
  struct Case {
    const char* base;
    const char* value;
    const char* joined;
  } cases[] = {
      {R"(C:\Data\Photos)", "a.ico", R"(C:\Data\Photos\a.ico)"},
      {R"(C:\Data\Photos)", R"(sub\a.ico)", R"(C:\Data\Photos\sub\a.ico)"},
      {R"(C:\Data\Photos)", R"(.\a.ico)", R"(C:\Data\Photos\.\a.ico)"},
      {R"(C:\Data\Photos)", R"(..\a.ico)", R"(C:\Data\Photos\..\a.ico)"},
      {R"(C:\Data\Photos\)", "a.ico", R"(C:\Data\Photos\a.ico)"},
      {"C:/Data/Photos", "a.ico", R"(C:/Data/Photos\a.ico)"},
      {R"(C:\Data\Photos)", R"(\Icons\a.ico)", R"(C:\Icons\a.ico)"},
      {R"(C:\Data\Photos)", "D:a.ico", "D:a.ico"},
      {R"(C:\Data\Photos)", R"(E:\Icons\a.ico)", R"(E:\Icons\a.ico)"},
      {R"(C:\Data\Photos)", R"(%SystemRoot%\system32\shell32.dll)",
       R"(C:\Data\Photos\%SystemRoot%\system32\shell32.dll)"},
      {R"(\\srv\share\dir)", R"(\x.ico)", R"(\\srv\share\x.ico)"},
      {R"(\\srv\share\dir)", "x.ico", R"(\\srv\share\dir\x.ico)"},
      {"C:", "a.ico", "C:a.ico"},
      {"/home/u/Photos", R"(icons\app.ico)", R"(/home/u/Photos\icons\app.ico)"},
  };
  for (const auto& c : cases) EXPECT_EQ(qd::join_windows_path(c.base, c.value), c.joined) << c.base << " + " << c.value;
}

// Dots are resolved before comparing. In `C:\Data\..\Data\a.ico` the first `Data` is cancelled by
// `..`, the second matches the folder, and `a.ico` is left.
TEST(WindowsPath, DecidesWhatLiesInsideAFolderByTextAlone) {
  struct Case {
    const char* path;
    const char* folder;
    // Holds the components below the folder; nullopt also stands for the folder itself, not an
    // empty list.
    std::optional<Parts> inside;
  } cases[] = {
      {R"(C:\Data\icons\app.ico)", R"(C:\Data)", Parts{"icons", "app.ico"}},
      {R"(c:\Data\a.ico)", R"(C:\Data)", Parts{"a.ico"}},  // the drive letter in any case
      {R"(C:\data\a.ico)", R"(C:\Data)", std::nullopt},    // other components exactly
      {"C:/Data//sub/./a.ico", R"(C:\Data)", Parts{"sub", "a.ico"}},
      {R"(C:\Data\sub\..\a.ico)", R"(C:\Data)", Parts{"a.ico"}},
      {R"(C:\Data\..\app.ico)", R"(C:\Data)", std::nullopt},
      {R"(C:\Data\..\Data\a.ico)", R"(C:\Data)", Parts{"a.ico"}},
      {R"(C:\..\..\Data\a.ico)", R"(C:\Data)", Parts{"a.ico"}},  // never above the root
      {R"(C:\Data)", R"(C:\Data)", std::nullopt},
      {R"(C:\Data\)", R"(C:\Data)", std::nullopt},
      {R"(C:\Data2\a.ico)", R"(C:\Data)", std::nullopt},
      {R"(D:\Data\a.ico)", R"(C:\Data)", std::nullopt},
      {R"(\Data\a.ico)", R"(C:\Data)", std::nullopt},
      {"a.ico", R"(C:\Data)", std::nullopt},
      {R"(\\srv\share\d\x.ico)", R"(\\srv\share\d)", Parts{"x.ico"}},
      {"//srv/share/d/x.ico", R"(\\srv\share\d)", Parts{"x.ico"}},
      {R"(\\srv\other\d\x.ico)", R"(\\srv\share\d)", std::nullopt},
      {R"(/home/u/Photos\icons\app.ico)", "/home/u/Photos", Parts{"icons", "app.ico"}},
      {"/etc/passwd", "/home/u/Photos", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qd::components_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(WindowsPath, FolderKeysIgnoreCaseAndSeparatorOnly) {
  // The key is pinned as a literal, so a change to how it is computed fails here even if both
  // spellings still agree.
  EXPECT_EQ(qd::folder_key("C:/Photos"), "9f8c53853a8fb79a");
  EXPECT_EQ(qd::folder_key(R"(c:\photos)"), "9f8c53853a8fb79a");
  EXPECT_EQ(qd::folder_key(R"(C:\Photos\)"), "8ae51bb16af30667");
  // A trailing separator counts as part of the text, so callers must spell a folder the same way
  // to get the same key.
  EXPECT_NE(qd::folder_key(R"(C:\Data)"), qd::folder_key(R"(C:\Data\)"));
  // Only ASCII letters fold.
  EXPECT_NE(qd::folder_key(R"(C:\Ä)"), qd::folder_key(R"(C:\ä)"));
  EXPECT_EQ(qd::folder_key("").size(), 16u);
}
