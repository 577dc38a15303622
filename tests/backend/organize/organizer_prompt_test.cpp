// The organiser's system prompt and first request (golden files, compared
// byte for byte), the model-facing item lines, the mode rules and the
// planning scope.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/organize/prompt/organizer_prompt.h"
#include "backend/organize/strategy_templates.h"
#include "tests/support/child_process.h"
#include "backend/shared/built_from.h"

namespace quorvane::organize {
namespace {

std::string golden_path(const std::string& name) {
  return std::string(quorvane::built_source_dir()) + "/tests/backend/organize/golden/" + name;
}

// QUORVANE_UPDATE_GOLDEN=1 rewrites the files; otherwise the actual text is
// left in build/ beside a failure for a diff.
void expect_golden(const std::string& name, const std::string& actual) {
  // An update run returns before any comparison, so it passes whatever the text is; a value other
  // than exactly 1 compares as usual.
  if (const char* update = std::getenv("QUORVANE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(golden_path(name), std::ios::binary) << actual;
    return;
  }
  // Binary mode on both the reading and the writing side keeps line ends as they are, which a byte
  // for byte comparison needs on platforms that translate them.
  std::ifstream in(golden_path(name), std::ios::binary);
  // A fatal assertion in a void helper leaves only this helper, so the calling test goes on to its
  // next golden file.
  ASSERT_TRUE(in) << "missing golden file " << golden_path(name);
  std::stringstream expected;
  expected << in.rdbuf();
  if (expected.str() != actual) {
    const std::string out = (quorvane::testing::build_output_dir() / (name + ".actual")).string();
    std::ofstream(out, std::ios::binary) << actual;
    // Not fatal, so one run can report both the system and the user text of a session.
    ADD_FAILURE() << name << " differs from its golden file; actual written to " << out;
  }
}

const Json kItems = Json::parse(R"([
  {"planner_id": "F001", "source_relpath": "invoice_2024.pdf", "display_name": "invoice_2024.pdf",
   "entry_type": "file", "suggested_purpose": "财务票据", "summary": "2024 年 3 月的电子发票"},
  {"planner_id": "F002", "source_relpath": "docs/Notes", "display_name": "", "entry_type": "DIR",
   "suggested_purpose": "", "summary": "", "parent_hint": "docs"},
  {"planner_id": "F003", "source_relpath": "setup.exe", "display_name": "setup.exe", "entry_type": "file",
   "suggested_purpose": "\u3000安装程序\u3000", "summary": "\u3000某软件的安装包\u3000"},
  {"planner_id": "", "source_relpath": "ignored.txt", "display_name": "ignored.txt"}
])");

TEST(OrganizerPrompt, NewStructureSessionMatchesGolden) {
  const Json strategy = Json::parse(R"({"template_id": "general_downloads", "language": "zh",
    "density": "normal", "prefix_style": "none", "caution_level": "balanced",
    "organize_method": "categorize_into_new_structure",
    "new_directory_root": "/home/user/Downloads", "review_root": "/home/user/Downloads/Review",
    "note": "\u3000发票单独放一个目录\u3000"})");
  const Json ctx = Json::parse(R"({"organize_mode": "initial", "new_directory_root": "/home/user/Downloads",
    "review_root": "/home/user/Downloads/Review",
    "scope_sources": ["invoice_2024.pdf", "docs/Notes", "setup.exe"]})");
  // Scan text is passed along with planner items here; the raw scan line test further down passes
  // an empty item array instead, and there the scan text ends the prompt.
  Json messages = build_initial_messages(StrategyCatalog::embedded(), "unused raw lines", strategy,
                                         {"发票按年份分开", "安装包可以删除前先放一起"}, kItems, ctx);
  // Fatal, because the lines below index both messages.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["role"], "user");
  // Two keys, role and content: an extra field in the system message would be sent to the model as
  // well.
  EXPECT_EQ(messages[0].size(), 2u);
  expect_golden("new_structure.system.txt", messages[0]["content"].get<std::string>());
  expect_golden("new_structure.user.txt", messages[1]["content"].get<std::string>());
}

TEST(OrganizerPrompt, IncrementalSessionMatchesGolden) {
  const Json strategy = Json::parse(R"({"organize_method": "assign_into_existing_categories",
    "caution_level": "conservative", "target_directories": ["Work", "Work/Reports", "Photos"]})");
  // The context is untidy on purpose: a padded mode in mixed case, a padded and a blank target,
  // two details for Photos, a negative and a missing depth, two ways to mark a review slot and a
  // slot with a blank id. The golden files fix how each of these is rendered.
  const Json ctx = Json::parse(R"({
    "organize_mode": " Incremental ",
    "target_directories": ["Work", " Work/Reports ", "Photos", "  "],
    "target_directory_details": [
      {"path": "Work", "label": "工作", "description": "工作相关的文档"},
      {"path": "Work/Reports", "label": "报告", "description": ""},
      {"path": "Photos", "label": "", "description": "\u3000照片与截图\u3000"},
      {"path": "Photos", "label": "", "description": "照片、截图与相机导出"}],
    "target_slots": [
      {"slot_id": "D001", "display_name": "Work", "relpath": "Work", "real_path": "/home/user/Downloads/Work", "depth": 0},
      {"slot_id": "D002", "display_name": "Reports", "relpath": "Work/Reports", "depth": 1},
      {"slot_id": "D003", "display_name": "Photos", "relpath": "Photos", "depth": -2},
      {"slot_id": "Review", "display_name": "待确认区", "relpath": "Review"},
      {"slot_id": "D009", "kind": "review", "relpath": "Elsewhere"},
      {"slot_id": " ", "relpath": "Nameless"}],
    "review_root": "/home/user/Downloads/Review",
    "scope_sources": ["invoice_2024.pdf", "setup.exe"]})");
  Json messages = build_initial_messages(StrategyCatalog::embedded(), "", strategy, {}, kItems, ctx);
  expect_golden("incremental.system.txt", messages[0]["content"].get<std::string>());
  expect_golden("incremental.user.txt", messages[1]["content"].get<std::string>());
}

TEST(OrganizerPrompt, PlaceholdersAreFilledOnce) {
  // A note that names a placeholder stays text: it is never filled itself.
  const Json strategy = {{"note", "<<<SCAN_LINES>>> 与 <<<MODE_RULES>>>"}};
  // The note is itself inserted through a placeholder. Filling placeholders one after another over
  // the whole text would expand the two names inside the note and put the scan lines into the
  // strategy section.
  std::string prompt =
      build_prompt(StrategyCatalog::embedded(), "F001 | file | a.txt | 文档 |", strategy, Json::object());
  EXPECT_NE(prompt.find("用户补充说明：<<<SCAN_LINES>>> 与 <<<MODE_RULES>>>"), std::string::npos);
  // Shows that filling did take place, so the check above can't pass on an untouched template.
  EXPECT_EQ(prompt.find("<<<STRATEGY_RULES>>>"), std::string::npos);
  const std::string tail = "\n\nF001 | file | a.txt | 文档 |\n";
  // The scan lines close the prompt, after a blank line and with one newline at the end. A prompt
  // shorter than the tail would make the subtraction wrap and substr throw, which also fails the
  // test.
  EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
}

TEST(OrganizerPrompt, RawScanLinesWithoutPlannerItems) {
  const std::string raw = "分析目录路径：/home/user/Downloads\na.txt | file | 文档 | 一份说明\n";
  Json messages = build_initial_messages(StrategyCatalog::embedded(), raw, Json(), {}, Json::array(), Json());
  std::string prompt = messages[0]["content"];
  // The raw text already ends in a newline and is not trimmed, so the prompt ends in two.
  const std::string tail = "\n\n" + raw + "\n";
  EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
  // Without constraints the user message has no heading for extra preferences, rather than an
  // empty list under one.
  EXPECT_EQ(messages[1]["content"].get<std::string>().find("补充偏好"), std::string::npos);
}

TEST(PlannerScanLines, FieldsFallBackAndTrim) {
  struct Case {
    const char* item;
    const char* line;
  };
  // Fallbacks by field: the name comes from display_name, then the last part of the path
  // (docs/Notes gives Notes), then the id; a missing type becomes "item"; a missing purpose
  // becomes 待判断, with the parent hint in brackets if there is one. An empty summary leaves the
  // line ending in a bar without a blank. Items with no id, or that are no object, give an empty
  // string.
  const Case cases[] = {
      {R"({"planner_id": "F003", "entry_type": "DIR", "source_relpath": "docs/Notes", "parent_hint": "docs"})",
       "F003 | dir | Notes | 待判断（docs） |"},
      {R"({"planner_id": " F004 ", "display_name": "\u3000报告.pdf", "suggested_purpose": "汇报", "summary": "季度汇报\u3000"})",
       "F004 | item | 报告.pdf | 汇报 | 季度汇报"},
      {R"({"planner_id": "F005"})", "F005 | item | F005 | 待判断 |"},
      {R"({"planner_id": "", "display_name": "x"})", ""},
      {R"("not an object")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render_planner_scan_line(Json::parse(c.item)), c.line) << c.item;
  // An item without an id is left out together with its newline, so no blank line splits the list.
  EXPECT_EQ(
      render_planner_scan_lines(Json::parse(R"([{"planner_id": "F1"}, {"planner_id": ""}, {"planner_id": "F2"}])")),
      "F1 | item | F1 | 待判断 |\nF2 | item | F2 | 待判断 |");
}

TEST(ModeRules, ModeIsTrimmedAndLowerCased) {
  struct Case {
    Json mode;
    bool incremental;
  };
  // Trimming covers the full-width space too, and a null mode counts as not incremental instead of
  // throwing.
  const Case cases[] = {{" Incremental ", true}, {"INCREMENTAL", true}, {"\u3000incremental", true},
                        {"full", false},         {"", false},           {Json(), false}};
  for (const auto& c : cases) {
    Json ctx = {{"organize_mode", c.mode}};
    EXPECT_EQ(is_incremental_mode(ctx), c.incremental) << c.mode;
    // The rules text must agree with the mode test, so both are checked on the same context.
    EXPECT_EQ(build_mode_rules(ctx).find("“归入已有目录”") != std::string::npos, c.incremental) << c.mode;
  }
}

TEST(ModeRules, IncrementalWithoutTargetsStillListsSlotsAndRoots) {
  // The only target is blank and so counts as none. The slot has an empty relpath, so its display
  // name is shown, and its depth comes as the string "2", which still indents by two blanks per
  // level, four in all.
  Json ctx = Json::parse(R"({"organize_mode": "incremental", "target_directories": [" "],
    "target_slots": [{"slot_id": "D001", "relpath": "", "display_name": "Archive", "depth": "2"}],
    "new_directory_root": " /home/user/new ", "review_root": "/home/user/new/Review"})");
  std::string rules = build_mode_rules(ctx);
  EXPECT_NE(rules.find("已选目标目录：\n- （当前尚未选定目标目录。）\n可用目标槽位：\n    - D001 -> Archive\n"
                       "新目录生成位置：/home/user/new\n待确认区目录位置：/home/user/new/Review"),
            std::string::npos)
      << rules;
  EXPECT_EQ(rules.find("目录层级关系"), std::string::npos);
}

TEST(ModeRules, UnrelatedTargetsGiveNoHierarchy) {
  // "ab" begins with "a" but is not below it, and "b/a" has no selected parent "b". Comparing
  // plain string prefixes instead of whole path parts would report a hierarchy here.
  Json ctx = Json::parse(R"({"organize_mode": "incremental", "target_directories": ["a", "ab", "b/a"]})");
  EXPECT_EQ(build_mode_rules(ctx).find("目录层级关系"), std::string::npos);
}

TEST(TargetDirectoryDisplay, DetailsByTrimmedPath) {
  Json ctx = Json::parse(R"({"target_directory_details": [
    {"path": " A ", "label": "甲", "description": "说明一"}, {"path": "B", "label": "乙"},
    {"path": "C", "description": "只有说明"}, {"path": "D"}, {"path": " ", "label": "无路径"}, "junk",
    {"path": "A", "label": "甲二", "description": ""}]})");
  // Two details share the path A after trimming. The later one replaces the earlier as a whole:
  // its empty description wins, so 说明一 does not come back.
  EXPECT_EQ(format_target_directory_for_prompt(" A", ctx), "A（标签：甲二）");
  EXPECT_EQ(format_target_directory_for_prompt("B", ctx), "B（标签：乙）");
  EXPECT_EQ(format_target_directory_for_prompt("C", ctx), "C（说明：只有说明）");
  EXPECT_EQ(format_target_directory_for_prompt("D", ctx), "D");
  // A path without details is shown alone, trimmed.
  EXPECT_EQ(format_target_directory_for_prompt("E ", ctx), "E");
}

TEST(InitialRequest, ConstraintsAddAHeader) {
  EXPECT_EQ(build_initial_request_text({}).find('\n'), std::string::npos);
  std::string text = build_initial_request_text({"按年份", "不要动照片"});
  EXPECT_NE(text.find("\n本次已确认的补充偏好：\n- 按年份\n- 不要动照片"), std::string::npos);
}

TEST(PlanningScope, FallsBackInOrderAndKeepsFolderContents) {
  using V = std::vector<std::string>;
  // Of these lines two yield a source: " c.doc", trimmed, and "alias/sub/d.txt". The headers, the
  // blank line and the note without a bar are skipped, and the climbing and the absolute path are
  // rejected.
  const std::string scan =
      "分析目录路径: /x\n分析目录路径：/x\n\nnote without bar\n c.doc | file | 文档 | 摘要\n"
      "../up | file\n/abs | file\nalias/sub/d.txt | file | 文档 |\n";
  // "./b\c.pdf" is normalised to "b/c.pdf"; the climbing and the empty path drop out.
  const Json items = Json::parse(R"([{"source_relpath": "a.txt"}, {"source_relpath": "./b\\c.pdf"},
                                     {"source_relpath": "../bad"}, {"source_relpath": ""}])");
  struct Case {
    const char* name;
    Json ctx;
    Json items;
    V expected;
  };
  // The next source of paths is used when the one before yields nothing usable, not merely when it
  // is absent: three rejected scope sources fall through to the planner items. "x/../y" is
  // rejected although it would resolve to a path inside, and the repeated "b.txt" stays twice, in
  // its place.
  const Case cases[] = {
      {"scope sources, duplicates and folder contents kept",
       Json::parse(R"({"scope_sources": ["b.txt", "a.txt", "b.txt", "alias/sub/e.txt", "/abs", "x/../y"]})"), items,
       V{"b.txt", "a.txt", "b.txt", "alias/sub/e.txt"}},
      {"all scope sources rejected: planner items", Json::parse(R"({"scope_sources": ["../a", "", "C:/x"]})"), items,
       V{"a.txt", "b/c.pdf"}},
      {"no planner items: scan lines", Json::parse(R"({"scope_sources": []})"), Json::array(),
       V{"c.doc", "alias/sub/d.txt"}},
      {"no context", Json(), Json(), V{"c.doc", "alias/sub/d.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_sources(scan, c.items, c.ctx), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvane::organize
