// Scan lines, planner items and the conversions between them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_manager.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/shared/path_utils.h"

namespace quorvane {
namespace {

// A session's planner items are its stored ones while the scan lines name
// nothing they lack; a new scanned entry rebuilds them, keeping the ids.
TEST(SessionPlannerItems, StoredItemsStandUnlessAScannedEntryIsNew) {
  // Both the stored items and most of the cases' scan lines come from this text, so each case
  // differs from it in one respect.
  const std::string two = "a.txt | file | p | s\nsub/b.txt | file | p | s";
  struct Case {
    const char* name;
    std::string scan_lines;
    std::vector<std::string> paths;  // of the items given, in order
    bool stored;                     // the stored items themselves (with their note)
  } cases[] = {
      {"the same entries", two, {"a.txt", "sub/b.txt"}, true},
      {"fewer entries", "a.txt | file | p | s", {"a.txt", "sub/b.txt"}, true},
      {"written another way", "a.txt | file | p | s\nsub\\b.txt | file | p | s", {"a.txt", "sub/b.txt"}, true},
      {"a new entry", two + "\nc.txt | file | p | s", {"a.txt", "sub/b.txt", "c.txt"}, false},
  };
  RealFileSystem files;
  const SourceManager sources(files);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrganizerSession session;
    Json stored = build_planner_items_from_scan_lines(two, Json::array());
    // The note is a field that a rebuild doesn't carry over, so finding it in the result shows
    // that the stored items came back as they were.
    stored[0]["note"] = "kept";
    session.planner_items = stored;
    session.scan_lines = c.scan_lines;
    // The backslash spelling counts as the same path, and an entry missing from the scan doesn't
    // remove its stored item. Only c.txt, which no stored item names, causes a rebuild.
    const Json items = sources.session_planner_items(session);
    std::vector<std::string> paths;
    for (const auto& item : items) paths.push_back(item["source_relpath"].get<std::string>());
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(items[0].contains("note"), c.stored);
    // Ids must survive in both outcomes, since plans and unresolved lists refer to files by them.
    EXPECT_EQ(items[0]["planner_id"], stored[0]["planner_id"]);
    EXPECT_EQ(items[1]["planner_id"], stored[1]["planner_id"]);
  }
}

// The number of fields decides the reading. Three fields are path, purpose and summary with no
// type; with four or more, the second is the type, lowercased, and any surplus is joined back into
// the summary, as in "s | t". Without a bar, the path is what follows the colon, minus the
// bracketed note.
TEST(ScanLines, LineForms) {
  struct Case {
    const char* line;
    const char* path;
    const char* type;
    const char* purpose;
    const char* summary;
  } cases[] = {
      {"docs | dir | 资料 | 说明", "docs", "dir", "资料", "说明"},
      {"a.txt | 用途 | 摘要", "a.txt", "", "用途", "摘要"},
      {"a.txt | FILE | p | s | t", "a.txt", "file", "p", "s | t"},
      {"label: a.txt (note)", "a.txt", "", "", ""},
      {"sub\\b.txt\\ | file | p | s", "sub/b.txt", "file", "p", "s"},
  };
  for (const auto& c : cases) {
    auto entries = scan_entries_from_lines(c.line);
    // Stops the test before entries[0] is read from an empty list.
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].source_relpath, c.path);
    EXPECT_EQ(entries[0].item_id, c.path);
    EXPECT_EQ(entries[0].entry_type, c.type);
    EXPECT_EQ(entries[0].suggested_purpose, c.purpose);
    EXPECT_EQ(entries[0].summary, c.summary);
  }
  // Skipped: blank, neither "|" nor ":", empty path, and paths leaving the folder.
  for (const char* line :
       {"   ", "no separators", " | file | p | s", "../up.txt | file | p | s", "a/./b | file | p | s",
        "a/../../b | file | p | s", "/etc/passwd | file | p | s", "C:\\Windows\\x | file | p | s", "note: .. (x)"})
    EXPECT_TRUE(scan_entries_from_lines(line).empty()) << line;
}

// The extension is the lowercased text after the last dot. With no dot, only a leading dot, or
// nothing after the dot, it becomes "item".
TEST(ScanLines, ExtensionsAndNumbers) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"Report.PDF", "pdf"}, {"archive.tar.gz", "gz"}, {"folder", "item"}, {".env", "item"}, {"notes.", "item"}};
  for (const auto& c : cases) EXPECT_EQ(entry_extension(c.path), c.ext) << c.path;
  EXPECT_EQ(planner_id_number("f12"), 12);
  // Twenty-five digits don't fit an integer, so the number falls back to 0 instead of overflowing.
  EXPECT_EQ(planner_id_number("F" + std::string(25, '9')), 0);
  EXPECT_EQ(normalize_relpath("  /a\\b/  "), "a/b");
  // Only the ends are trimmed and backslashes turned; inner empty and dot parts stay. Refusing a
  // path such as a/./b is left to the scan line reader.
  EXPECT_EQ(normalize_relpath("a//./b"), "a//./b");
}

TEST(PlannerItems, LabelsAndIdentifiers) {
  // Names that differ only in case count as duplicates and get numbered labels in order, while
  // notes.txt, being unique, keeps its plain name.
  Json items = build_planner_items_from_scan_lines(
      "a/readme.md | file | p | s\nb/README.md | file | p | s\nnotes.txt | file | p | s", Json());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["display_name"], "readme.md (1)");
  EXPECT_EQ(items[0]["parent_hint"], "a");
  EXPECT_EQ(items[1]["display_name"], "README.md (2)");
  EXPECT_EQ(items[2]["display_name"], "notes.txt");
  EXPECT_EQ(items[2]["parent_hint"], "");

  Json existing = Json::parse(R"([{"planner_id": "F001", "source_relpath": "x"},
      {"planner_id": "F002", "source_relpath": "gone"}, {"planner_id": "F003", "source_relpath": "y"}])");
  // x and y keep their ids by path, and the vanished F002 is dropped but not reused: the highest
  // stored number is 3, so the new file gets F004. The result is ordered by id, not by scan line.
  Json rebuilt =
      build_planner_items_from_scan_lines("y | file | p | s\nnew | file | p | s\nx | file | p | s", existing);
  ASSERT_EQ(rebuilt.size(), 3u);
  EXPECT_EQ(rebuilt[0]["planner_id"], "F001");
  EXPECT_EQ(rebuilt[0]["source_relpath"], "x");
  EXPECT_EQ(rebuilt[1]["planner_id"], "F003");
  EXPECT_EQ(rebuilt[2]["planner_id"], "F004");

  // Numbering continues past three digits: 999 + 1 gives F1000, so ids have no fixed width.
  Json big = build_planner_items_from_scan_lines("z | file | p | s",
                                                 Json::parse(R"([{"planner_id": "F999", "source_relpath": "old"}])"));
  EXPECT_EQ(big[0]["planner_id"], "F1000");
  // An absurd stored identifier neither throws nor pushes the numbering.
  Json absurd = build_planner_items_from_scan_lines(
      "z | file | p | s", Json::parse(R"([{"planner_id": "F1234567890123456789012345", "source_relpath": "old"}])"));
  // The overlong id counts as number 0, so the next one is 0 + 1.
  EXPECT_EQ(absurd[0]["planner_id"], "F001");
}

TEST(PlannerItems, Conversions) {
  // Two of the four elements are dropped: the one whose path is blank and the bare 5, which isn't
  // an object. The first has an empty display name and falls back to its file name.
  Json items = Json::parse(R"([{"planner_id": "F002", "source_relpath": "b.TXT", "display_name": "", "summary": "s",
                                "confidence": 0.7, "entry_type": "file"},
                               {"planner_id": "", "source_relpath": "/dir/", "entry_type": "dir"},
                               {"planner_id": "F003", "source_relpath": "  "}, 5])");
  auto refs = source_refs_from_planner_items(items, "/root");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].ref_id, "F002");
  EXPECT_EQ(refs[0].display_name, "b.TXT");
  EXPECT_EQ(refs[0].content_summary, "s");
  EXPECT_EQ(refs[0].ext, "txt");
  EXPECT_EQ(refs[0].confidence, 0.7);
  // An empty planner id is replaced by the cleaned path, "/dir/" becoming "dir".
  EXPECT_EQ(refs[1].ref_id, "dir");
  EXPECT_EQ(refs[1].origin, "/root");

  Json back = planner_items_from_source_refs(refs);
  EXPECT_EQ(back[0]["planner_id"], "dir");  // not an F-number: sorted first
  EXPECT_EQ(back[1]["summary"], "s");

  // Unlike the conversion back to planner items, this one keeps the input order, so dir stays
  // second.
  auto entries = scan_entries_from_planner_items(items);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].source_relpath, "dir");
  EXPECT_EQ(entries[1].ext, "item");
}

}  // namespace
}  // namespace quorvane
