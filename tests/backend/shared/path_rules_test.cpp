/*
 * Pins how path texts are split, checked, resolved and compared, mostly by tables of input and
 * expected result. The first groups work on text alone and give nullopt for a path they refuse.
 * The later ones create real folders and links in a temporary directory, because a folder's key
 * follows links and containment is judged on such keys. The memo and log cases move a link between
 * calls, so the answer itself shows whether it was stored or resolved afresh. The last case covers
 * how events reach their handler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/shared/events.h"
#include "backend/shared/path_utils.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Parts = std::optional<std::vector<std::string>>;

// Outer blanks are trimmed, backslashes count as separators and leading "./" steps are dropped,
// however many there are. After that an empty, "." or ".." component refuses the whole path;
// nothing is folded away.
TEST(SplitRelativeParts, RefusesAndAcceptsByTable) {
  struct Case {
    const char* input;
    Parts expected;
  };
  // "a//b" and "a/" fail on an empty component. "././a" passes because its dots lead, "a/./b" does
  // not. "C:/x" is absolute, but "C:x" has no separator after the colon and counts as one ordinary
  // name.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"./", std::nullopt},
      {".", std::nullopt},
      {"a//b", std::nullopt},
      {"a/", std::nullopt},
      {"../a", std::nullopt},
      {"a/./b", std::nullopt},
      {"a/..", std::nullopt},
      {"C:/x", std::nullopt},
      {"/x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"   ", std::nullopt},
      {"./a/b", Parts({"a", "b"})},
      {" a\\b ", Parts({"a", "b"})},
      {"././a", Parts({"a"})},
      {"a b/c d", Parts({"a b", "c d"})},
      {"C:x", Parts({"C:x"})},
      {"报告/年度.pdf", Parts({"报告", "年度.pdf"})},
  };
  for (const auto& c : cases) EXPECT_EQ(split_relative_parts(c.input), c.expected) << c.input;
}

// A plan path must already be in its plain form: even a leading "./", which split_relative_parts
// drops, is refused here. Backslashes are still accepted as separators.
TEST(SplitPlanPath, StricterThanRelativeParts) {
  using namespace std::string_literals;
  struct Case {
    // A std::string, not a char pointer, so that the row with a NUL keeps its full length; as a C
    // string it would end after "Do".
    std::string input;
    Parts expected;
  };
  const std::vector<Case> cases = {
      {"Docs/a.txt", Parts({"Docs", "a.txt"})},
      {"Docs\\a.txt", Parts({"Docs", "a.txt"})},
      {"./a.txt", std::nullopt},
      {"./Docs/a.txt", std::nullopt},
      {"Docs/./a.txt", std::nullopt},
      {"Docs/../a.txt", std::nullopt},
      {"/x/a.txt", std::nullopt},
      {"Do\0cs/a.txt"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_plan_path(c.input), c.expected) << c.input;
  // The other two functions refuse an embedded NUL as well, even as the last character.
  EXPECT_EQ(split_relative_parts("a\0b"s), std::nullopt);
  EXPECT_EQ(normalize_source_name("a\0"s), std::nullopt);
}

// Follows the relative rules, so "./a" is reduced to "a", but then exactly one component may
// remain.
TEST(NormalizeSourceName, OnlyOneBareComponent) {
  EXPECT_EQ(normalize_source_name("a/b"), std::nullopt);
  EXPECT_EQ(normalize_source_name("./a"), "a");
  EXPECT_EQ(normalize_source_name(".."), std::nullopt);
}

TEST(IsAbsolutePath, DriveAndRootForms) {
  struct Case {
    const char* input;
    bool absolute;
  };
  // A drive needs a separator after its colon to be absolute: "C:" and "C:folder" are not. Both
  // the drive and the root forms are recognised on every platform.
  const std::vector<Case> cases = {{"/x", true},  {"C:/x", true},      {"d:\\x", true}, {"//srv/s", true},
                                   {"C:", false}, {"C:folder", false}, {"a/b", false},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_absolute_path(c.input), c.absolute) << c.input;
}

// Gives the first component below the base for an absolute path inside it or for a relative one.
// The base itself and anything outside it have no such entry and give nullopt.
TEST(NormalizeEntryName, MapsPathsToTopLevelEntries) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "base/sub");
  const fs::path base = tmp / "base";
  const std::string b = base.string();
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // "/sub/../sub/x" still gives "sub", while "/../other" climbs out of the base. "docs" is never
  // created, so a relative entry need not exist. "C:/x" is absolute and lies outside the base.
  const std::vector<Case> cases = {
      {b + "/sub/file.txt", "sub"},
      {b + "/sub/../sub/x", "sub"},
      {b, std::nullopt},
      {b + "/", std::nullopt},
      {(tmp / "other/x").string(), std::nullopt},
      {b + "/../other", std::nullopt},
      {"./docs/a.txt", "docs"},
      {"docs", "docs"},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"C:/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_entry_name(c.input, base), c.expected) << c.input;
}

TEST(ResolveToolPath, DefaultsAbsoluteAndRelative) {
  testing::TempDir tmp;
  const fs::path base = tmp.path();
  // Unset, empty and blank all mean that no path was given, and the base is returned.
  for (const std::optional<std::string>& raw :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("   ")})
    EXPECT_EQ(resolve_tool_path(base, raw), base.string());
  // An absolute path is handed back as written, with its ".." left in; only a relative one is
  // joined to the base and folded, so "a/../b" becomes "b" although there is no "a".
  EXPECT_EQ(resolve_tool_path(base, std::string("/etc/../x")), "/etc/../x");
  EXPECT_EQ(resolve_tool_path(base, std::string("a/../b")), (base / "b").string());
  // The third argument takes the place of a path that was not given, and is itself relative to the
  // base.
  EXPECT_EQ(resolve_tool_path(base, std::nullopt, "sub"), (base / "sub").string());
}

// Inside the base the path is shown relative to it, the base itself as "."; a path outside stays
// whole, with no ".." steps.
TEST(RelativeDisplay, InsideAndOutside) {
  testing::TempDir tmp;
  EXPECT_EQ(relative_display(tmp / "a/b", tmp.path()), "a/b");
  EXPECT_EQ(relative_display(tmp.path(), tmp.path()), ".");
  EXPECT_EQ(relative_display("/elsewhere/x", tmp.path()), "/elsewhere/x");
}

// Different spellings of one folder must give one key, or the same folder would be treated as
// several.
TEST(CanonicalTargetDir, OneKeyPerFolder) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "A/C");
  fs::create_symlink(tmp / "A", tmp / "link");
  const std::string key = (tmp / "A/C").string();
  // Covers trailing and doubled slashes, a ".." after a folder that does not exist, a link on the
  // way, backslashes and a "." step.
  for (const std::string& variant : {key + "/", key + "//", (tmp / "A/B/../C").string(), (tmp / "link/C").string(),
                                     (tmp / "A\\C\\").string(), (tmp / "A/./C").string()})
    EXPECT_EQ(canonical_target_dir(variant), key) << variant;
  // POSIX keys keep their case and the root stays "/".
  EXPECT_NE(canonical_target_dir((tmp / "a/c").string()), key);
  EXPECT_EQ(canonical_target_dir("/"), "/");
  EXPECT_EQ(canonical_target_dir("///"), "/");
  // An empty text means the current folder and "~" the home folder; neither is an error.
  EXPECT_EQ(canonical_target_dir(""), fs::current_path().string());
  EXPECT_EQ(canonical_target_dir("~"), user_home_dir().string());
}

// A memo answers what it resolved first until the outermost one closes; a
// link moved meanwhile shows which answer came from where.
TEST(CanonicalTargetDir, MemoLastsAsLongAsTheOutermostScope) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "one");
  fs::create_directories(tmp / "two");
  fs::create_symlink(tmp / "one", tmp / "link");
  const std::string via_link = (tmp / "link").string();
  auto relink = [&](const char* to) {
    // Removes the link itself, not the folder it points to, so both targets stay in place for
    // later calls.
    fs::remove(tmp / "link");
    fs::create_symlink(tmp / to, tmp / "link");
  };
  {
    const FolderKeyMemo outer;
    // The first answer for this text is stored in the memo here; the link is moved only
    // afterwards.
    EXPECT_EQ(canonical_target_dir(via_link), (tmp / "one").string());
    relink("two");
    {
      const FolderKeyMemo inner;
      // The link now leads to "two", so getting "one" proves that the inner memo shares the outer
      // one's answers instead of starting empty.
      EXPECT_EQ(canonical_target_dir(via_link), (tmp / "one").string());
    }
    EXPECT_EQ(canonical_target_dir(via_link), (tmp / "one").string());        // the inner one closed, not the memo
    EXPECT_EQ(canonical_target_dir(via_link + "/"), (tmp / "two").string());  // another text resolves afresh
  }
  // With the outermost memo closed nothing is remembered, and the link is followed again.
  EXPECT_EQ(canonical_target_dir(via_link), (tmp / "two").string());
  // Each thread has its own.
  const FolderKeyMemo here;
  // Fills this thread's memo with "two" before the link moves back, so a memo shared between
  // threads would give the wrong answer below.
  EXPECT_EQ(canonical_target_dir(via_link), (tmp / "two").string());
  relink("one");
  std::string there;
  // The new thread has no memo open and resolves the link afresh. Joining first makes it safe to
  // read what it wrote.
  std::thread([&] { there = canonical_target_dir(via_link); }).join();
  EXPECT_EQ(there, (tmp / "one").string());
}

// A log notes every answer given while it is open, memo hits and the answers
// of logs opened inside it too; asking its texts again sees a moved link.
TEST(CanonicalTargetDir, LogNotesWhatWasResolvedAndSeesItChange) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "one");
  fs::create_directories(tmp / "two");
  fs::create_symlink(tmp / "one", tmp / "link");
  const std::string via_link = (tmp / "link").string();
  const std::string plain = (tmp / "two").string();
  std::vector<std::pair<std::string, std::string>> outer_keys, inner_keys;
  {
    const FolderKeyMemo memo;
    // With the memo filled here, the same call under the outer log is answered from the memo; a
    // log that noted only fresh resolutions would miss it.
    canonical_target_dir(via_link);  // before the logs: a memo hit later
    const FolderKeyLog outer;
    canonical_target_dir(via_link);
    {
      const FolderKeyLog inner;
      canonical_target_dir(plain);
      // Copied out while the log is still open, since the log object ends with this scope.
      inner_keys = inner.keys();
    }
    outer_keys = outer.keys();
  }
  // The order of noted answers is not part of what is checked. Sorted, the path ending in "link"
  // comes before the one ending in "two".
  std::sort(outer_keys.begin(), outer_keys.end());
  EXPECT_EQ(inner_keys, (std::vector<std::pair<std::string, std::string>>{{plain, plain}}));
  EXPECT_EQ(outer_keys,
            (std::vector<std::pair<std::string, std::string>>{{via_link, (tmp / "one").string()}, {plain, plain}}));
  // The memo has closed by now, so the texts are resolved again; the link still leads to "one" and
  // nothing differs.
  EXPECT_TRUE(folder_keys_unchanged(outer_keys));
  fs::remove(tmp / "link");
  fs::create_symlink(tmp / "two", tmp / "link");
  // One changed answer is enough: the link now gives "two" although the plain folder still gives
  // itself.
  EXPECT_FALSE(folder_keys_unchanged(outer_keys));
  EXPECT_TRUE(folder_keys_unchanged(inner_keys));
}

// Works on the text alone, without touching the disk: ASCII letters are lowered, backslashes
// become slashes and trailing slashes go, except that the root keeps one. Blanks, "." steps and
// letters outside ASCII stay as they are.
TEST(PathTextKey, FoldsCaseAndSeparatorsOnly) {
  EXPECT_EQ(path_text_key("C:\\Users\\Me\\"), "c:/users/me");
  EXPECT_EQ(path_text_key("/Docs//"), "/docs");
  EXPECT_EQ(path_text_key("///"), "/");
  EXPECT_EQ(path_text_key(" A/./b "), " a/./b ");  // neither trimmed nor folded
  EXPECT_EQ(path_text_key("\xc3\x84rger"), "\xc3\x84rger");
}

// is_inside accepts the base itself, is_strictly_inside does not; otherwise the two agree on every
// row.
TEST(IsInside, ContainmentByKeys) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "base/sub");
  fs::create_directories(tmp / "basement");
  // A link that sits in the base but leads to a sibling folder, so a comparison of the written
  // paths alone would call its contents inside.
  fs::create_symlink(tmp / "basement", tmp / "base/escape");
  const fs::path base = tmp / "base";
  struct Case {
    fs::path path;
    bool inside;
    bool strictly;
  };
  // "sub/../.." ends one level above the base and is outside. The last row does not exist on disk
  // and still counts as inside, so a path can be checked before it is created.
  const std::vector<Case> cases = {
      {base, true, false},
      {base / "sub", true, true},
      {base / "sub/../..", false, false},
      {tmp / "basement", false, false},   // a prefix of the text, not of the path
      {base / "escape/x", false, false},  // a link leading out is followed
      {base / "missing/deeper", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_inside(base, c.path), c.inside) << c.path;
    EXPECT_EQ(is_strictly_inside(base, c.path), c.strictly) << c.path;
  }
  // The root already ends in a slash; looking for the base plus another slash would search for
  // "//" and find nothing inside it.
  EXPECT_TRUE(is_inside("/", tmp.path()));
  EXPECT_TRUE(key_is_inside("/", "/x"));
  // "/a/bc" begins with the text "/a/b" but is its sibling, so a match must end at a separator.
  EXPECT_FALSE(key_is_inside("/a/b", "/a/bc"));
}

TEST(Emit, NoHandlerOrEmptyData) {
  emit(EventHandler{}, "x.y", Json{{"a", 1}});  // nothing happens
  std::vector<std::pair<std::string, Json>> seen;
  EventHandler h = [&](const std::string& t, const Json& d) { seen.emplace_back(t, d); };
  // Null data reaches the handler as an empty object, and so does data left out, so a handler can
  // look up keys without checking for null first.
  emit(h, "scan.progress", Json());
  emit(h, "scan.progress", Json{{"n", 2}});
  emit(h, "scan.done");
  // The handler has run by the time emit returns, so the count is final here. A wrong count stops
  // the test before the indexing below could go out of range.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, Json::object());
  EXPECT_EQ(seen[1].second, (Json{{"n", 2}}));
  EXPECT_EQ(seen[2].second, Json::object());
}

}  // namespace
}  // namespace quorvane
