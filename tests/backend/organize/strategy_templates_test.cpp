/*
 * Pins down how a strategy catalogue is parsed and how a user's selection becomes a complete
 * strategy, directory previews and prompt text. Most tests run on the catalogue embedded in the
 * program, reached through cat(); small inline catalogues cover parsing rules that the real one
 * does not show. Normalisation is the centre: it fills gaps from the chosen template, clamps
 * numbers and brings task type, method and mode into agreement. The prompt fragment rests on the
 * same rules, so a contradictory selection is refused there as well.
 */
#include "backend/organize/strategy_templates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "backend/shared/errors.h"
#include "backend/shared/built_from.h"

namespace quorvane::organize {
namespace {

const StrategyCatalog& cat() { return StrategyCatalog::embedded(); }

TEST(StrategyCatalog, EmbeddedBytesAreTheSharedFile) {
  // Opened in binary mode so that the comparison is byte for byte. A change to the shared JSON
  // without rebuilding the embedded copy makes the two differ and fails here.
  std::ifstream in(std::string(quorvane::built_source_dir()) + "/frontend/src/lib/strategy-catalog.json",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), std::string(embedded_strategy_catalog_text()));
}

TEST(StrategyCatalog, DefaultsNameKnownEntries) {
  const auto& c = cat();
  // An assertion that stops the test, because an unknown default template would leave every
  // selection without a template_id with nothing to fall back on.
  ASSERT_NE(c.templates().find(c.default_template_id()), nullptr);
  for (auto& t : c.templates().entries()) {
    // A template that names no default is looked up as the empty id, so a missing default is
    // reported in the same way as a misspelt one.
    EXPECT_NE(c.languages().find(t.default_language.value_or("")), nullptr) << t.id;
    EXPECT_NE(c.densities().find(t.default_density.value_or("")), nullptr) << t.id;
    EXPECT_NE(c.prefix_styles().find(t.default_prefix_style.value_or("")), nullptr) << t.id;
    EXPECT_NE(c.caution_levels().find(t.default_caution_level.value_or("")), nullptr) << t.id;
  }
  std::vector<std::string> ids;
  for (auto& t : c.templates().entries()) ids.push_back(t.id);
  // Compares whole vectors, so the order of the templates is fixed along with their ids. Adding or
  // moving a template in the catalogue means changing this list.
  EXPECT_EQ(ids, (std::vector<std::string>{"general_downloads", "project_workspace", "study_materials", "office_admin",
                                           "personal_archive", "media_assets"}));
}

TEST(StrategyCatalog, ParseRefusesBrokenCatalogues) {
  EXPECT_THROW(StrategyCatalog::parse("not json"), std::runtime_error);
  // This template has an id and a label but neither description nor directorySets, and is refused.
  // The one in PreviewIndexCountsEntriesWithoutNames has all four and parses. The language on the
  // next line is refused for its missing label.
  EXPECT_THROW(StrategyCatalog::parse(R"({"strategyTemplates":[{"id":"a","label":"A"}]})"), std::runtime_error);
  EXPECT_THROW(StrategyCatalog::parse(R"({"languages":[{"id":"zh"}]})"), std::runtime_error);
  auto c = StrategyCatalog::parse(R"({"defaults":{},"languages":[{"id":"x","label":"1"},{"id":"x","label":"2"}]})");
  // The fallback id is built in: it is returned for empty defaults even though this catalogue
  // holds no templates at all.
  EXPECT_EQ(c.default_template_id(), "general_downloads");
  // A repeated id does not add a second entry; the later one takes the place of the earlier, so
  // label "2" wins over "1".
  ASSERT_EQ(c.languages().entries().size(), 1u);
  EXPECT_EQ(c.languages().find("x")->label, "2");
}

// One row of the table below. selection is the raw JSON as a client might send it, and name
// becomes part of the test's name.
struct NormCase {
  const char* name;
  const char* selection;
  const char* expected;  // keys that must match in the result
};

class Normalise : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normalise, Case) {
  const auto& p = GetParam();
  Json out = cat().normalize_strategy_selection(Json::parse(p.selection));
  Json want = Json::parse(p.expected);
  // Walks the expected keys only, so a row can name just the fields it is about. A key absent from
  // the result reads as null through operator[] and fails the comparison.
  for (auto& [k, v] : want.items()) EXPECT_EQ(out[k], v) << p.name << " key " << k;
}

// Depth has three separate outcomes: 7 and -2 are clamped to 3 and 1, while 0 and "deep" count as
// not given and take the default 2. An unknown language falls back to the template's own, which is
// "en" for project_workspace, not the general "zh". In the details row "Docs/Tax/" and "docs\\tax"
// are one key, since case, slash direction and a trailing slash do not count; the later entry
// replaces the earlier and stands after "other". Plain target_directories get no such merging and
// keep both "a".
INSTANTIATE_TEST_SUITE_P(
    Table, Normalise,
    ::testing::Values(
        NormCase{
            "empty", "{}",
            R"({"template_id":"general_downloads","template_label":"通用整理","language":"zh","language_label":"中文目录",
                     "density":"normal","prefix_style":"none","caution_level":"balanced","caution_level_label":"平衡",
                     "task_type":"organize_full_directory","task_type_label":"整理整个目录",
                     "organize_method":"categorize_into_new_structure","organize_mode":"initial",
                     "organize_mode_label":"整理整个目录","destination_index_depth":2,
                     "preview_directories":["项目资料","财务票据","学习资料","安装程序"]})"},
        NormCase{"null", "null", R"({"template_id":"general_downloads","organize_mode":"initial"})"},
        NormCase{
            "media template", R"({"template_id":"media_assets"})",
            R"({"language":"en","density":"minimal","preview_directories":["Shots","Media","Design","Archives"]})"},
        NormCase{"unknown template", R"({"template_id":"nope"})", R"({"template_id":"general_downloads"})"},
        NormCase{"unknown language", R"({"template_id":"project_workspace","language":"fr"})", R"({"language":"en"})"},
        NormCase{"task type alone", R"({"task_type":"organize_into_existing"})",
                 R"({"organize_method":"assign_into_existing_categories","organize_mode":"incremental",
                     "task_type_label":"归入已有目录","organize_mode_label":"归入已有目录"})"},
        NormCase{"mode in capitals", R"({"organize_mode":"INCREMENTAL "})",
                 R"({"task_type":"organize_into_existing","organize_method":"assign_into_existing_categories",
                     "organize_mode":"incremental"})"},
        NormCase{"unknown mode ignored", R"({"organize_method":"assign_into_existing_categories","organize_mode":"x"})",
                 R"({"organize_mode":"incremental","task_type":"organize_into_existing"})"},
        NormCase{"depth text", R"({"destination_index_depth":"3"})", R"({"destination_index_depth":3})"},
        NormCase{"depth high", R"({"destination_index_depth":7})", R"({"destination_index_depth":3})"},
        NormCase{"depth negative", R"({"destination_index_depth":-2})", R"({"destination_index_depth":1})"},
        NormCase{"depth zero", R"({"destination_index_depth":0})", R"({"destination_index_depth":2})"},
        NormCase{"depth garbage", R"({"destination_index_depth":"deep"})", R"({"destination_index_depth":2})"},
        NormCase{"texts trimmed", R"({"note":"  hi ","output_dir":" /o ","target_directories":[" a ","", "  ","a"]})",
                 R"({"note":"hi","output_dir":"/o","target_profile_id":"","target_directories":["a","a"]})"},
        NormCase{"details merged by key",
                 R"({"target_directory_details":[{"path":"Docs/Tax/","label":"old"},{"path":"other"},
                     {"path":"docs\\tax","label":" new ","description":" d "},{"path":"  "},3]})",
                 R"({"target_directory_details":[{"path":"other","label":"","description":""},
                     {"path":"docs\\tax","label":"new","description":"d"}]})"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and names
      // must not repeat. "media template" becomes "media_template", so two rows differing only in
      // punctuation would clash.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Each selection gives two recognised fields that point to different task types, and neither is
// preferred over the other. This is unlike the table's "unknown mode ignored" row, where "x" is no
// mode at all and the method decides alone.
TEST(StrategyCatalog, ConflictingTaskTypesAreRefused) {
  for (const char* sel :
       {R"({"task_type":"organize_into_existing","organize_mode":"initial"})",
        R"({"task_type":"organize_full_directory","organize_method":"assign_into_existing_categories"})",
        R"({"organize_mode":"incremental","organize_method":"categorize_into_new_structure"})"}) {
    try {
      cat().normalize_strategy_selection(Json::parse(sel));
      ADD_FAILURE() << sel;
    } catch (const ServiceError& e) {
      // The code is what callers can tell this refusal by; the kind marks it as the caller's input
      // being wrong rather than an internal failure.
      EXPECT_EQ(e.code(), "TASK_TYPE_CONFLICT");
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    }
  }
}

// Density picks the set of directories, not just a shorter cut of one list: office_admin gives 文档,
// 财务, 归档 for minimal and four different names for dense. The prefix is added afterwards. An
// unknown template gives an empty list rather than falling back to the default, as normalisation
// would.
TEST(StrategyCatalog, PreviewDirectories) {
  struct Case {
    const char *tpl, *lang, *density, *prefix;
    std::vector<std::string> want;
  };
  for (auto& c : std::vector<Case>{
           {"general_downloads",
            "zh",
            "normal",
            "numeric",
            {"01_项目资料", "02_财务票据", "03_学习资料", "04_安装程序"}},
           {"general_downloads",
            "en",
            "normal",
            "category",
            {"[Project] Projects", "[Finance] Finance", "[Study] Study", "[Installers] Installers"}},
           {"office_admin", "zh", "minimal", "none", {"文档", "财务", "归档"}},
           {"office_admin", "en", "dense", "none", {"Finance", "Contracts", "Reports", "Forms"}},
           {"missing", "zh", "normal", "none", {}},
       })
    EXPECT_EQ(cat().build_preview_directories(c.tpl, c.lang, c.density, c.prefix), c.want) << c.tpl << c.prefix;
}

TEST(StrategyCatalog, PreviewIndexCountsEntriesWithoutNames) {
  // Numbers follow the position in the set, not the count of names shown. The second entry has
  // only a blank label and is skipped, yet it uses up 02, so the result runs 01, 03, 04. English
  // is asked for, and entries without an English label fall back to the Chinese one.
  auto c = StrategyCatalog::parse(R"({"strategyTemplates":[{"id":"t","label":"T","description":"D",
    "directorySets":{"normal":[{"labels":{"zh":"甲"}},{"labels":{"zh":" "}},{"labels":{"en":"Only"}},{"labels":{"zh":"丙"}}]}}]})");
  EXPECT_EQ(c.build_preview_directories("t", "en", "normal", "numeric"),
            (std::vector<std::string>{"01_甲", "03_Only", "04_丙"}));
}

TEST(StrategyCatalog, PromptFragmentInitial) {
  // The selection names no language, so the fragment takes English from the office_admin template,
  // as the check on 目录语言 below shows.
  std::string text = cat().build_strategy_prompt_fragment(
      Json::parse(R"({"template_id":"office_admin","review_root":"/r","new_directory_root":"/n","note":"别动合同"})"));
  auto lines = [&] {
    std::vector<std::string> v;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) v.push_back(l);
    return v;
  }();
  // Guards the indexing that follows: lines.size() - 3 is unsigned and would wrap round on a very
  // short text.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "当前整理偏好（用于参考）：");
  EXPECT_EQ(lines[2], "- 参考模板：办公事务。适合合同、报表、发票、通知、表格等正式办公资料。");
  EXPECT_EQ(lines[3], "场景重点：这是一个办公事务目录，常见内容包括合同、发票、通知、报表、流程文档和表格。");
  EXPECT_NE(text.find("目录语言：优先使用清晰稳定的英文目录名"), std::string::npos);
  EXPECT_NE(text.find("\n当前任务类型：整理整个目录。"), std::string::npos);
  // The closing lines are counted from the end, so the middle of the fragment can grow without
  // breaking them. Their order is fixed: new directory root, review root, then the user's note
  // last.
  EXPECT_EQ(lines[lines.size() - 3], "- 新目录生成位置：/n");
  EXPECT_EQ(lines[lines.size() - 2], "- 待确认区目录位置：/r");
  EXPECT_EQ(lines.back(), "用户补充说明：别动合同");
}

TEST(StrategyCatalog, PromptFragmentIncrementalLeavesReviewRootOut) {
  std::string text = cat().build_strategy_prompt_fragment(Json::parse(
      R"({"organize_mode":"incremental","caution_level":"conservative","review_root":"/r","new_directory_root":"/n"})"));
  // Incremental mode opens with rules that must be obeyed, where the initial fragment opens with
  // preferences for reference.
  EXPECT_TRUE(text.starts_with("当前固定整理策略（必须优先遵守）：\n- 当前任务类型：归入已有目录。"));
  EXPECT_NE(text.find("unresolved_adds"), std::string::npos);
  EXPECT_NE(text.find("整理保守度：保守。"), std::string::npos);
  EXPECT_EQ(text.find("参考模板"), std::string::npos);
  EXPECT_NE(text.find("- 新目录生成位置：/n"), std::string::npos);
  // The review root is given in the selection but is left out in this mode, while the new
  // directory root is still printed.
  EXPECT_EQ(text.find("待确认区目录位置"), std::string::npos);
  // The conflict is raised from the fragment builder itself, so callers need not normalise first
  // to have it caught.
  EXPECT_THROW(cat().build_strategy_prompt_fragment(
                   Json::parse(R"({"organize_mode":"incremental","task_type":"organize_full_directory"})")),
               ServiceError);
}

// The conversions trim and ignore case. They differ on unknown input: mapping between mode and
// task type falls back to the full, initial variant, whereas normalize_organize_method gives an
// empty string, which lets a caller tell "not recognised" from a real value.
TEST(StrategyCatalog, Mappings) {
  EXPECT_EQ(task_type_for_organize_mode(" Incremental"), "organize_into_existing");
  EXPECT_EQ(task_type_for_organize_mode(""), "organize_full_directory");
  EXPECT_EQ(organize_method_for_organize_mode("incremental"), "assign_into_existing_categories");
  EXPECT_EQ(organize_mode_for_organize_method("ASSIGN_INTO_EXISTING_CATEGORIES"), "incremental");
  EXPECT_EQ(organize_mode_for_task_type("x"), "initial");
  EXPECT_EQ(normalize_organize_method(" Categorize_Into_New_Structure "), "categorize_into_new_structure");
  EXPECT_EQ(normalize_organize_method("other"), "");
  EXPECT_EQ(normalize_task_type("ORGANIZE_INTO_EXISTING"), "organize_into_existing");
}

}  // namespace
}  // namespace quorvane::organize
