// Analysis items and scan lines, the entry context and catalogue, the
// system prompt and tools, validation and the retry message.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/analysis/catalogue/analysis_item.h"
#include "backend/analysis/catalogue/analysis_prompt.h"
#include "backend/analysis/catalogue/analysis_validation.h"
#include "backend/analysis/catalogue/entry_context.h"
#include "backend/shared/path_utils.h"
#include "tests/support/temp_dir.h"

namespace quorvane::analysis {
namespace {

// Name comes last and may be left out, so most calls identify an entry by id alone. This is not
// the scan-line order, where the name leads. The fields not set here (display name, evidence
// sources, confidence) keep their defaults.
AnalysisItem item(std::string id, std::string type, std::string purpose, std::string summary, std::string name = {}) {
  AnalysisItem i;
  i.entry_id = std::move(id);
  i.entry_type = std::move(type);
  i.suggested_purpose = std::move(purpose);
  i.summary = std::move(summary);
  i.entry_name = std::move(name);
  return i;
}

// Counts matches that do not overlap, since each search resumes just past the previous match. The
// part must not be empty: an empty match has no length, so the search would stay at one position
// forever.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(AnalysisItems, DictsAndScanLines) {
  // The input carries an unknown key, "extra", that must not come back out of to_dict. Comparing
  // the dumped text also fixes the order of the keys, which follows the fields and is not
  // alphabetical.
  AnalysisItem full = AnalysisItem::from_dict(Json::parse(
      R"({"entry_id":"F001","entry_name":"a.txt","display_name":"a.txt","entry_type":"file","suggested_purpose":"资料",
          "summary":"说明","evidence_sources":["name"],"confidence":0.5,"extra":1})"));
  EXPECT_EQ(
      full.to_dict().dump(),
      R"({"entry_id":"F001","entry_name":"a.txt","display_name":"a.txt","entry_type":"file","suggested_purpose":"资料","summary":"说明","evidence_sources":["name"],"confidence":0.5})");
  // An absent purpose takes the default, a null evidence list reads as an empty one, and an absent
  // confidence stays unset instead of turning into 0.
  AnalysisItem sparse = AnalysisItem::from_dict(Json::parse(R"({"entry_name":"b","evidence_sources":null})"));
  EXPECT_EQ(sparse.suggested_purpose, "待判断");
  EXPECT_TRUE(sparse.evidence_sources.empty());
  EXPECT_FALSE(sparse.confidence.has_value());
  // The default is for an absent key: an empty string that is present is kept as it was given.
  EXPECT_EQ(AnalysisItem::from_dict(Json::parse(R"({"suggested_purpose":""})")).suggested_purpose, "");

  EXPECT_EQ(render_analysis_items({}), "");
  // An empty type still takes up its field, hence the two spaces between the bars. Without that
  // the purpose would move into the type's position when the line is split again.
  AnalysisItem untyped = item("", "", "待判断", "分析未覆盖，需手动确认", "x.bin");
  EXPECT_EQ(render_analysis_items({untyped}), "x.bin |  | 待判断 | 分析未覆盖，需手动确认");
  EXPECT_EQ(render_analysis_items({item("", "dir", "资料", "说明", "docs"), item("", "file", "p", "s", "a.txt")}),
            "docs | dir | 资料 | 说明\na.txt | file | p | s");
  // A summary holding bars reads back whole as the last field.
  EXPECT_EQ(split_scan_line("a.txt | file | p | s | t"), (std::vector<std::string>{"a.txt", "file", "p", "s | t"}));
}

TEST(AnalysisItems, ModelTextCannotForgeScanLines) {
  // Each field carries something that could break the one-item-per-line format: line breaks in the
  // type and summary, " | " separators in the type, purpose and summary, and a bare bar in the
  // name.
  AnalysisItem forged =
      item("F001", "file\nfake.txt | file", "票据 | 伪造", "第一行\r\n\r\nevil.txt | file | x | y", "a|b.txt");
  // A run of line breaks becomes one space, so "第一行\r\n\r\nevil.txt" gives "第一行 evil.txt". Bars in
  // the type, purpose and summary turn into the full-width form, while the bar inside the name is
  // kept.
  std::string line = forged.to_scan_line();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line, "a|b.txt | file fake.txt ｜ file | 票据 ｜ 伪造 | 第一行 evil.txt ｜ file ｜ x ｜ y");
}

TEST(EntryContext, FromRecords) {
  testing::TempDir dir;
  dir.write("src/report.pdf", "x");
  dir.write("other/report.pdf", "y");
  std::filesystem::create_directories(dir / "src/folder");
  const std::string src = (dir / "src").string();
  // By position: the first record keeps F001; the second repeats it and becomes F001_002; the
  // third has no id and gets F003; the fourth brings F001_002_005 itself. The fifth asks for
  // F001_002, which is taken, then tries F001_002_005, also taken, and ends as F001_002_005_2.
  Json records = Json::array({
      {{"entry_id", "F001"}, {"entry_name", "src/report.pdf"}, {"absolute_path", src + "/report.pdf"}},
      {{"entry_id", "F001"},
       {"source_relpath", "other\\report.pdf"},
       {"absolute_path", (dir / "other/report.pdf").string()},
       {"allowed_base_dir", (dir / "other").string()}},
      {{"display_name", "夹"}, {"absolute_path", src + "/folder"}, {"origin_path", "/o"}, {"origin_relpath", "x/夹"}},
      {{"entry_id", "F001_002_005"}, {"entry_name", "pre-taken"}, {"absolute_path", src + "/report.pdf"}},
      {{"entry_id", "F001_002"}, {"entry_name", "taken twice"}, {"absolute_path", src + "/report.pdf"}},
  });
  EntryContext context = build_entry_context_from_records(records);
  // A repeated id takes "_<position>", and a further suffix when that is taken too.
  ASSERT_EQ(context.ids(), (std::vector<std::string>{"F001", "F001_002", "F003", "F001_002_005", "F001_002_005_2"}));
  // The lookups below are dereferenced unchecked. The ASSERT on the id list ends the test first if
  // one of these ids is absent.
  const EntryRecord& first = *context.find("F001");
  // Two entries end in the same file name, so their display names are numbered in record order. A
  // name that occurs once, such as "夹", gets no number.
  EXPECT_EQ(first.display_name, "report.pdf (1)");
  EXPECT_EQ(first.allowed_base_dir, src);  // the parent of its path
  EXPECT_EQ(first.entry_type, "file");
  // The number belongs to the display name alone; the origin path stays free of it.
  EXPECT_EQ(first.origin_relpath, "report.pdf");
  const EntryRecord& second = *context.find("F001_002");
  // With no entry_name given, the name comes from source_relpath, its backslash turned into a
  // forward slash.
  EXPECT_EQ(second.entry_name, "other/report.pdf");
  EXPECT_EQ(second.display_name, "report.pdf (2)");
  const EntryRecord& third = *context.find("F003");
  // This record has neither entry_name nor source_relpath, so the display name serves as the entry
  // name. Its type was not given either and comes from the folder on disk, while the origin values
  // it brought are kept.
  EXPECT_EQ(third.entry_name, "夹");
  EXPECT_EQ(third.entry_type, "dir");
  EXPECT_EQ(third.origin_path, "/o");
  EXPECT_EQ(third.origin_relpath, "x/夹");
  EXPECT_EQ(_render_entry_catalog(context),
            "entry_id | display_name | entry_type\nF001 | report.pdf (1) | file\nF001_002 | report.pdf (2) | file\n"
            "F003 | 夹 | dir\nF001_002_005 | pre-taken | file\nF001_002_005_2 | taken twice | file");

  // Made-up ids are padded to at least three digits: index 11 gives F012, and the thousandth
  // record simply grows to F1000. A null Json in place of an array gives an empty context.
  Json many = Json::array();
  for (int i = 0; i < 1000; ++i) many.push_back({{"entry_name", "n" + std::to_string(i)}});
  EntryContext big = build_entry_context_from_records(many);
  EXPECT_EQ(big.records().back().entry_id, "F1000");
  EXPECT_EQ(big.records()[11].entry_id, "F012");
  EXPECT_TRUE(build_entry_context_from_records(Json()).empty());
}

// Records of one folder share its resolution; each path must still come
// out as resolving it whole would give, links followed.
TEST(EntryContext, RecordPathsResolveAsWholePaths) {
  testing::TempDir dir;
  dir.write("src/plain.txt", "p");
  dir.write("elsewhere/target.txt", "t");
  std::filesystem::create_directories(dir / "src/sub");
  std::filesystem::create_symlink(dir / "elsewhere/target.txt", dir / "src/link.txt");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "src/linked-dir");
  std::filesystem::create_directory_symlink(dir / "src", dir / "via");
  std::filesystem::create_symlink(dir / "nowhere", dir / "src/dangling");
  const std::string root = dir.path().string();
  // The list mixes plain files, links to files and folders, paths that pass through a linked
  // folder, "..", a trailing slash, a dangling link, absent folders and a relative path. For
  // example, via/link.txt crosses two links, via to src and then link.txt to elsewhere/target.txt.
  const std::vector<std::string> paths = {
      root + "/src/plain.txt", root + "/src/link.txt", root + "/src/linked-dir",       root + "/src/missing.txt",
      root + "/via/plain.txt", root + "/via/link.txt", root + "/src/sub/../plain.txt", root + "/src/sub/..",
      root + "/src/sub/",      root + "/src/dangling", root + "/gone/deeper/x.txt",    "relative/x.txt",
  };
  Json records = Json::array();
  // The same path is given as both the entry's path and its base folder, so both fields are
  // checked against one expected value. The type is stated, which leaves only the paths to be
  // worked out.
  for (const auto& path : paths)
    records.push_back(
        {{"entry_name", path}, {"entry_type", "file"}, {"absolute_path", path}, {"allowed_base_dir", path}});
  const EntryContext context = build_entry_context_from_records(records);
  ASSERT_EQ(context.records().size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The expected value resolves each path on its own, so a folder result reused for the wrong
    // record would show up here as a difference.
    const std::string whole = resolve_loose(paths[i]).string();
    EXPECT_EQ(context.records()[i].absolute_path, whole) << paths[i];
    EXPECT_EQ(context.records()[i].allowed_base_dir, whole) << paths[i];
  }
}

TEST(EntryContext, OfOneFolder) {
  testing::TempDir dir;
  dir.write("b.txt", "b");
  dir.write("A.txt", "a");
  dir.write(".hidden", "h");
  std::filesystem::create_directories(dir / "sub");
  // The files were written b first, but the listing is sorted, and the dot file is left out.
  EXPECT_EQ(_list_current_entries(dir.path()), (std::vector<std::string>{"A.txt", "b.txt", "sub"}));
  // Of the five names, " b.txt " is trimmed, the empty one and "../x" are dropped, and the
  // absolute sub/deep is reduced to its first part, "sub". Ids are numbered over what remains, so
  // the dropped names leave no gap.
  EntryContext context = _build_entry_context(dir.path(), {" b.txt ", "", "../x", (dir / "sub/deep").string(), "gone"});
  ASSERT_EQ(context.ids(), (std::vector<std::string>{"F001", "F002", "F003"}));
  EXPECT_EQ(context.find("F001")->entry_name, "b.txt");
  EXPECT_EQ(context.find("F002")->entry_name, "sub");
  EXPECT_EQ(context.find("F002")->entry_type, "dir");
  EXPECT_EQ(context.find("F003")->entry_type, "file");  // gone from the disk
  EXPECT_EQ(context.find("F001")->allowed_base_dir, dir.path().string());
}

TEST(SystemPrompt, CatalogueAndImageGuidance) {
  const std::string catalog = "entry_id | display_name | entry_type\nF001 | a.png | file";
  for (bool vision : {false, true}) {
    std::string prompt = build_system_prompt(catalog, vision);
    // A section that is not found gives npos, the largest value. A prompt without the catalogue
    // therefore fails the second comparison instead of passing by accident.
    auto known = prompt.find("## 已有信息"), listed = prompt.find(catalog), rules = prompt.find("## 任务要求");
    EXPECT_LT(known, listed);
    EXPECT_LT(listed, rules);
    EXPECT_NE(prompt.find("1. 你的最终提交 **必须** 使用 submit_analysis_result 工具。\n"), std::string::npos);
    EXPECT_NE(prompt.find("\n  - 传入 entry_id → 返回该条目的内容摘要或目录结构。\n"), std::string::npos);
    EXPECT_EQ(prompt.back(), '\n');
    // The sum runs over three possible image bullets: two must appear with vision on and one with
    // it off, so bullets of both modes together would give the wrong count.
    std::size_t image_bullets = count_of(prompt, "- 对图片条目") + count_of(prompt, "- 不要为了保险") +
                                count_of(prompt, "- 当前未开启图片理解");
    EXPECT_EQ(image_bullets, vision ? 2u : 1u);
  }
  const Json& tools = analysis_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["function"]["name"], "read_local_files_batch");
  // The model names entries by id from the catalogue; that list is the one argument this tool
  // requires.
  EXPECT_EQ(tools[0]["function"]["parameters"]["required"], Json::array({"entry_ids"}));
  EXPECT_EQ(tools[1]["function"]["name"], "submit_analysis_result");
  // The first "items" is the tool's own argument of that name; the second is the JSON Schema
  // keyword for the elements of an array. The four required names are those of one submitted
  // entry.
  EXPECT_EQ(tools[1]["function"]["parameters"]["properties"]["items"]["items"]["required"].size(), 4u);
  EXPECT_EQ(tools[1]["function"]["parameters"]["properties"]["items"]["items"]["properties"]["entry_type"]["enum"],
            Json::array({"file", "dir"}));
}

TEST(Validation, ById) {
  // Ten records without ids become F001 to F010 in this order, so "b" is F002 and "c" is F003 in
  // the cases below.
  Json records = Json::array();
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})
    records.push_back({{"entry_name", name}, {"absolute_path", std::string("/tmp/none/") + name}});
  EntryContext context = build_entry_context_from_records(records);
  struct Case {
    const char* label;
    std::vector<AnalysisItem> items;
    // Left unset, it means that every id of the context is expected. That differs from an empty
    // list, which would expect none.
    std::optional<std::vector<std::string>> expected;
    std::vector<std::string> missing, extra, duplicates, invalid;
  };
  // An id unknown to the context, F099, is reported as invalid, whereas F004 is known but was not
  // asked for and so counts as extra. A repeated id is listed once under duplicates. Missing ids
  // come out sorted, whatever the order of the expected list.
  const std::vector<Case> cases = {
      {"unknown id is dropped, its entry missing",
       {item("F001", "file", "p", "s"), item("F099", "file", "p", "s")},
       std::vector<std::string>{"F001", "F002"},
       {"F002"},
       {},
       {},
       {"F099"}},
      {"name stands in for an absent id",
       {item("", "file", "p", "s", "b")},
       std::vector<std::string>{"F002"},
       {},
       {},
       {},
       {}},
      {"duplicates",
       {item("F003", "DIR", "p", "s"), item("F003", "file", "p", "s")},
       std::vector<std::string>{"F003"},
       {},
       {},
       {"F003"},
       {}},
      {"extra beyond the expected",
       {item("F001", "", "p", "s"), item("F004", "", "p", "s")},
       std::vector<std::string>{"F001"},
       {},
       {"F004"},
       {},
       {}},
      {"missing sorted by code point", {}, std::vector<std::string>{"F010", "F002"}, {"F002", "F010"}, {}, {}, {}},
      {"all ids when none are given",
       {},
       std::nullopt,
       {"F001", "F002", "F003", "F004", "F005", "F006", "F007", "F008", "F009", "F010"},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    ValidationVerdict v = validate_analysis_items_for_context(c.items, context, c.expected);
    EXPECT_EQ(v.missing, c.missing) << c.label;
    EXPECT_EQ(v.extra, c.extra) << c.label;
    EXPECT_EQ(v.duplicates, c.duplicates) << c.label;
    EXPECT_EQ(v.invalid_lines, c.invalid) << c.label;
    EXPECT_EQ(v.is_valid, c.missing.empty() && c.extra.empty() && c.duplicates.empty() && c.invalid.empty()) << c.label;
  }
  std::vector<std::string> invalid;
  // Types are trimmed and lower-cased, an empty type is filled in, and the name is taken from the
  // context: F003 was submitted without one and comes back as "c".
  auto kept = _normalize_analysis_items_for_context({item("F003", " DIR ", "p", "s"), item("F004", "", "p", "s")},
                                                    context, invalid);
  EXPECT_EQ(kept[0].entry_type, "dir");
  EXPECT_EQ(kept[1].entry_type, "file");
  EXPECT_EQ(kept[0].entry_name, "c");
  // A fresh verdict is valid, and its optional parts, such as the reason, are left out of the
  // output while they are unset.
  EXPECT_EQ(ValidationVerdict().to_dict().dump(),
            R"({"is_valid":true,"missing":[],"extra":[],"duplicates":[],"invalid_lines":[]})");

  Json thousand = Json::array();
  for (int i = 0; i < 1000; ++i) thousand.push_back({{"entry_name", "n" + std::to_string(i)}});
  EntryContext big = build_entry_context_from_records(thousand);
  // Sorting is by text, not by number: "F1000" and "F101" first differ at their fourth character,
  // where '0' comes before '1'.
  ValidationVerdict v = validate_analysis_items_for_context({}, big, std::vector<std::string>{"F101", "F1000"});
  EXPECT_EQ(v.missing, (std::vector<std::string>{"F1000", "F101"}));
}

TEST(Validation, ByNameAndTextReplies) {
  testing::TempDir dir;
  dir.write("a.txt", "a");
  std::filesystem::create_directories(dir / "docs");
  // Without ids, items are matched by name against the folder, and with no expected list all its
  // entries count. "docs/x.txt" is reduced to docs, so nothing is missing, but "../up" leads out
  // of the folder and makes the verdict invalid.
  ValidationVerdict by_name = validate_analysis_items(
      {item("", "", "p", "s", "a.txt"), item("", "", "p", "s", "../up"), item("", "DIR", "p", "s", "docs/x.txt")},
      dir.path(), std::nullopt);
  EXPECT_TRUE(by_name.missing.empty());
  EXPECT_EQ(by_name.invalid_lines, (std::vector<std::string>{"../up"}));
  EXPECT_FALSE(by_name.is_valid);

  // Tags match in any letter case, text outside them is dropped, and the trimmed blocks are joined
  // by a line break. The blank middle block still counts, which gives the empty line in the
  // result.
  EXPECT_EQ(extract_output_content(
                "前言 <OUTPUT> a.txt | file | p | s </output> 中间 <output>\n\n</output><Output>docs | p | s</Output>"),
            "a.txt | file | p | s\n\ndocs | p | s");
  EXPECT_EQ(extract_output_content("  plain reply  "), "plain reply");

  // Both spellings of the folder heading, with a full-width and an ASCII colon, are skipped
  // without complaint. Four fields include a type; three are read as name, purpose and summary.
  // Other lines are returned unchanged as invalid, in their order.
  ParsedAnalysisReply parsed = _parse_rendered_analysis_items(
      "分析目录路径：/x\n分析目录路径: /y\na.txt | FILE |  | s\ndocs | 资料 | 说明\nno bars here\n../out | p | s\nonly | two",
      dir.path());
  ASSERT_EQ(parsed.items.size(), 2u);
  EXPECT_EQ(parsed.items[0].entry_type, "file");
  EXPECT_EQ(parsed.items[0].suggested_purpose, "待判断");
  EXPECT_EQ(parsed.items[1].entry_type, "dir");  // from the disk
  EXPECT_EQ(parsed.invalid_lines, (std::vector<std::string>{"no bars here", "../out | p | s", "only | two"}));

  // A blank reply gets a reason of its own and leaves the missing list empty, although the folder
  // does hold entries.
  ValidationVerdict empty = validate_analysis(" \n ", dir.path(), std::nullopt);
  EXPECT_EQ(
      empty.to_dict().dump(),
      R"({"is_valid":false,"missing":[],"extra":[],"duplicates":[],"invalid_lines":[],"reason":"missing_output"})");
  ValidationVerdict good =
      validate_analysis("<output>\na.txt | file | p | s\ndocs | dir | p | s\n</output>", dir.path(), std::nullopt);
  EXPECT_TRUE(good.is_valid) << good.to_dict().dump();
  // Both entries are covered here, so the stray line alone makes the reply invalid.
  ValidationVerdict noisy =
      validate_analysis("a.txt | file | p | s\ndocs | dir | p | s\nstray", dir.path(), std::nullopt);
  EXPECT_FALSE(noisy.is_valid);
  EXPECT_EQ(noisy.invalid_lines, (std::vector<std::string>{"stray"}));
  // Only empty blocks: the whole reply is read, and is no scan line.
  EXPECT_EQ(validate_analysis("<output>  </output>", dir.path(), std::nullopt).invalid_lines,
            (std::vector<std::string>{"<output>  </output>"}));
}

TEST(Validation, ImageRuleAndRetryMessage) {
  ImageProbeStatuses statuses{{"F001", {"failed", "", "vision_request_failed", "x"}},
                              {"F002", {"failed", "", "", ""}},
                              {"F003", {"ok", "一张截图", "", ""}},
                              {"F004", {"disabled", "", "vision_disabled", ""}}};
  std::vector<AnalysisItem> items = {
      item("F001", "file", "待判断", "图片"), item("F002", "file", "截图", "微信聊天记录，含转账金额"),
      item("F003", "file", "截图", "聊天记录"), item("F004", "file", "照片", "仅凭文件名推测为旅行照片"),
      item("F005", "file", "照片", "海边")};
  // Only F002 has a failed probe and still describes concrete content. F001 also failed but leaves
  // its purpose undecided, F003 was recognised, F004 says that it guesses from the file name, and
  // F005 has no probe status at all.
  EXPECT_EQ(_validate_failed_image_probe_items(items, statuses), (std::vector<std::string>{"F002"}));

  ValidationVerdict verdict;
  verdict.is_valid = false;
  verdict.image_probe_failures = std::vector<std::string>{"F002"};
  // The last line, against inventing picture content, is there because image failures are set; the
  // message for the second verdict below does without it.
  EXPECT_EQ(_build_retry_message(verdict, SCOPE_LISTED_ENTRIES),
            "刚才的结果未通过校验。\n缺失：[]\n多余：[]\n重复：[]\n请重新完整提交以上条目分析结果。\n"
            "图片识别未成功，禁止编造具体画面内容；这些图片只能写待判断或仅按文件名做低置信度判断。");
  ValidationVerdict lists;
  lists.missing = {"F001", "F007"};
  lists.extra = {"it's"};
  lists.invalid_lines = {"ignored"};
  // The lists are quoted as Python would print them, with double quotes once the text holds an
  // apostrophe. Invalid lines are not passed on, and the scope decides how the closing sentence
  // names the entries.
  EXPECT_EQ(
      _build_retry_message(lists, SCOPE_CURRENT_LEVEL),
      "刚才的结果未通过校验。\n缺失：['F001', 'F007']\n多余：[\"it's\"]\n重复：[]\n请重新完整提交当前层条目分析结果。");
}

}  // namespace
}  // namespace quorvane::analysis
