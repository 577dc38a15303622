/*
 * Checks the folder tree scan, the prompt texts, the test for public addresses and the built-in
 * templates by calling their functions directly, with no workbench service or model server. The
 * tree tests build real files in a temporary directory and compare the lines drawn for them. The
 * other tests mostly pass literal input and compare the whole result. Where expected text is put
 * together from shared constants such as ICON_CONSTRAINTS, a new wording of the constant does not
 * break the test, while texts spelled out here have to be changed along with the code.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/icon_workbench/client/model_http.h"
#include "backend/icon_workbench/prompts/icon_prompts.h"
#include "backend/icon_workbench/templates/builtin_templates.h"
#include "tests/backend/icon_workbench/icon_fixture.h"

namespace quorvane::icon_testing {
namespace {

using namespace icon;

// Every line gets a newline, the last one too, so expected texts must end with one.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Runs on the real file system. A file brings its missing parent folders with it, so dir is needed
// just for a folder that stays empty.
class TreeTest : public ::testing::Test {
 protected:
  fs::path dir(const std::string& rel) {
    fs::create_directories(tmp_ / rel);
    return tmp_ / rel;
  }
  void file(const std::string& rel) { write_file(tmp_ / rel, "x"); }
  std::vector<std::string> tree(const std::string& rel) { return scan_folder_tree(fs_, tmp_ / rel); }

  testing::TempDir tmp_;
  RealFileSystem fs_;
};

// By name alone the order would be Budget, docs, notes; docs leads because it is a directory.
TEST_F(TreeTest, DirectoriesFirstThenNamesWithoutCase) {
  file("top/docs/plan.docx");
  file("top/notes.txt");
  file("top/Budget.xlsx");
  EXPECT_EQ(joined(tree("top")), "├─📁 docs/\n│  └─ plan.docx\n├─ Budget.xlsx\n└─ notes.txt\n");
}

// With nine files the count line comes last and takes the closing branch, so f8 keeps the open
// one. With exactly eight there is no count line and f8 closes the list.
TEST_F(TreeTest, EightEntriesShownThenACountOfTheRest) {
  for (int i = 1; i <= 9; ++i) file("nine/f" + std::to_string(i) + ".txt");
  const auto nine = tree("nine");
  ASSERT_EQ(nine.size(), 9u);
  EXPECT_EQ(nine[7], "├─ f8.txt");
  EXPECT_EQ(nine[8], "└─ ... (还有 1 项)");
  for (int i = 1; i <= 8; ++i) file("eight/f" + std::to_string(i) + ".txt");
  const auto eight = tree("eight");
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight[7], "└─ f8.txt");
}

// Names with a leading dot are left out, and the icon files are recognised in any case, as
// Desktop.INI and ICON.ico show. An empty folder gives no lines, whereas a missing one throws.
TEST_F(TreeTest, HiddenAndIconFilesNeverAppear) {
  for (const char* name : {".git/x", ".hidden", "Desktop.INI", "ICON.ico", "Quorvane-Icon.ICO", "kept.txt"})
    file(std::string("h/") + name);
  EXPECT_EQ(tree("h"), (std::vector<std::string>{"└─ kept.txt"}));
  dir("empty");
  EXPECT_TRUE(tree("empty").empty());
  EXPECT_THROW(scan_folder_tree(fs_, tmp_ / "absent"), std::runtime_error);
  try {
    scan_folder_tree(fs_, tmp_ / "h/kept.txt");
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), (tmp_ / "h/kept.txt").string());
  }
}

TEST_F(TreeTest, ThreeLevelsDeepAndEightyEntriesAtMost) {
  // The folder d would be the fourth level, so c is the last one drawn, with no mark that it holds
  // more.
  file("deep/a/b/c/d/too-deep.txt");
  EXPECT_EQ(joined(tree("deep")), "└─📁 a/\n   └─📁 b/\n      └─📁 c/\n");
  // 8 directories of 8 directories holding a file each, 136 entries: the
  // walk stops at 80 shown, deep down, and each open directory says so.
  for (int d = 0; d < 8; ++d)
    for (int s = 0; s < 8; ++s) file("wide/d" + std::to_string(d) + "/s" + std::to_string(s) + "/f");
  const auto wide = tree("wide");
  // Lines that only report the limit or a count of the rest are no entries, so they come on top of
  // the 80.
  const auto entries = std::count_if(wide.begin(), wide.end(), [](const std::string& l) {
    return l.find("已达上限") == std::string::npos && l.find("还有") == std::string::npos;
  });
  EXPECT_EQ(entries, 80);
  EXPECT_NE(wide.back().find("... (已达上限)"), std::string::npos);
}

TEST(IconPrompts, SystemPromptAndUserPrompt) {
  const std::string system = TEXT_ANALYSIS_SYSTEM_PROMPT;
  // Line count, ending and opening pin the long prompt without repeating it; adding a line to the
  // prompt means changing the 44.
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 44);
  EXPECT_EQ(system.back(), '\n');
  const std::string last = "- Rust 项目 -> \"a crab and a gear\"\n";
  EXPECT_EQ(system.substr(system.size() - last.size()), last);
  EXPECT_TRUE(system.starts_with("你是一个敏锐的 Windows 文件夹视觉概念提取专家。\n\n你的任务是分析：\n"));
  // An empty parent name or tree is replaced by a placeholder, so the prompt keeps its three
  // parts.
  EXPECT_EQ(build_analysis_user_prompt("", "音乐", {}),
            "父级文件夹名称: (无明显上级语义)\n当前文件夹名称: 音乐\n\n目录树摘要:\n(空文件夹)");
  EXPECT_EQ(build_analysis_user_prompt("资料", "音乐", {"└─ a.mp3"}),
            "父级文件夹名称: 资料\n当前文件夹名称: 音乐\n\n目录树摘要:\n└─ a.mp3");
}

TEST(IconPrompts, MeaningfulParentName) {
  testing::TempDir tmp;
  RealFileSystem fs;
  fs::create_directories(tmp / "Music/music");
  fs::create_directories(tmp / "Work/Music");
  // A parent that differs from the folder only in case adds no meaning and is dropped, as is the
  // missing parent of the root.
  EXPECT_EQ(meaningful_parent_name(fs, tmp / "Music/music", "music"), "");
  EXPECT_EQ(meaningful_parent_name(fs, tmp / "Work/Music", "Music"), "Work");
  EXPECT_EQ(meaningful_parent_name(fs, "/", "/"), "");
}

TEST(IconPrompts, ComposedPrompts) {
  const std::string tail = std::string(", ") + DEFAULT_STYLE_PHRASE + ", " + ICON_CONSTRAINTS;
  EXPECT_EQ(build_default_icon_prompt("a photo album stack"), "a photo album stack" + tail);
  EXPECT_EQ(compose_icon_prompt("  "), std::string(DEFAULT_FALLBACK_SUBJECT) + tail);
  // A given style is trimmed and takes the place of the default phrase, while the constraints
  // still follow.
  EXPECT_EQ(compose_icon_prompt("cat", " pixel art "), std::string("cat, pixel art, ") + ICON_CONSTRAINTS);
}

TEST(IconPrompts, PublicAddresses) {
  for (const char* local : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.169.254", "0.0.0.0",
                            "100.64.0.1", "::1", "fe80::1", "fd00::1", "::ffff:127.0.0.1", "224.0.0.1", "nonsense"})
    EXPECT_FALSE(is_public_address(local)) << local;
  for (const char* remote : {"93.184.216.34", "8.8.8.8", "2606:4700::1111", "172.32.0.1"})
    EXPECT_TRUE(is_public_address(remote)) << remote;
}

TEST(IconTemplates, BuiltinsInOrderWithCoversAndStylesOnly) {
  const auto t = builtin_templates("now");
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(t.front().template_id, "3d_clay");
  EXPECT_EQ(t.back().template_id, "vintage_parchment");
  for (const auto& b : t) {
    EXPECT_TRUE(b.is_builtin);
    EXPECT_EQ(b.cover_image, "/template-covers/" + b.template_id + ".webp");
    EXPECT_TRUE(b.prompt_template.starts_with("{{subject}}, "));
    // The constraints are added when a template is rendered, so a built-in carries its style
    // alone.
    EXPECT_EQ(b.prompt_template.find(ICON_CONSTRAINTS), std::string::npos);
    EXPECT_EQ(b.created_at, "now");
  }
  EXPECT_EQ(t[0].prompt_template,
            "{{subject}}, cute 3D claymorphism style, soft pastel colors, rounded edges, plasticine texture, studio "
            "lighting, playful vibe");
}

TEST(IconTemplates, Rendering) {
  const std::string c = ICON_CONSTRAINTS;
  // A blank subject falls back to the folder name, then to the fallback subject. The constraints
  // are added unless the template has them, after trailing commas are cut: "note ,," becomes "note
  // " and then "note , ". The folder name is filled in before the category, so a folder called
  // {{category}} turns into "cat".
  struct Case {
    std::string tmpl, folder, category, subject, expected;
  } cases[] = {
      {"{{subject}}, clay", "Music", "", "a note", "a note, clay, " + c},
      {"{{subject}}, clay", "Music", "", " ", "Music, clay, " + c},
      {"{{subject}}", "", "", "", std::string(DEFAULT_FALLBACK_SUBJECT) + ", " + c},
      {"icon of {{folder_name}} in {{category}}", "", "", "x", "icon of Folder in General, " + c},
      {"plain style", "Music", "音乐", "note", "plain style, " + c},
      {"{{subject}}, " + c, "Music", "", "note", "note, " + c},
      {"{{subject}} ,,", "Music", "", "note", "note , " + c},
      {"{{folder_name}}", "{{category}}", "cat", "s", "cat, " + c},
      {"   ", "Music", "", "note", "note, " + std::string(DEFAULT_STYLE_PHRASE) + ", " + c},
  };
  for (const Case& k : cases)
    EXPECT_EQ(render_prompt_template(k.tmpl, k.folder, k.category, k.subject), k.expected) << k.tmpl;
}

}  // namespace
}  // namespace quorvane::icon_testing
