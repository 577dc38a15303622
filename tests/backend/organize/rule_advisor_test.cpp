// The rule advisor's computation: directory profiles, nested pairs, the
// prompt and tool, parsing the drafts and classifying failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "backend/ai/openai_client.h"
#include "backend/organize/rules/rule_advisor.h"
#include "backend/shared/errors.h"
#include "tests/support/temp_dir.h"

namespace quorvane::organize {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DirectoryProfile, CountsKindsInFirstSeenOrder) {
  const Logger log("quorvane.organize.rule_advisor");
  testing::TempDir tmp;
  // "report.PDF" and "notes.pdf" must fall into one kind, since extensions are counted in lower
  // case.
  tmp.write("d/report.PDF", "x");
  tmp.write("d/notes.pdf", "x");
  tmp.write("d/.env", "x");
  // Only the part after the last dot counts, giving "gz" and not "tar.gz".
  tmp.write("d/archive.tar.gz", "x");
  tmp.write("d/trailing.", "x");
  fs::create_directories(tmp / "d/sub");
  auto profile = collect_directory_content_profile(log, (tmp / "d").string(), "资料", "现有规则", {});
  EXPECT_TRUE(profile.readable);
  EXPECT_EQ(profile.total_entries, 6);
  // Six entries stay below the sample limit, so the samples name the whole directory. The expected
  // order below is rebuilt from them and would be wrong if some were left out.
  EXPECT_EQ(profile.sample_names.size(), 6u);
  // Listing order is the file system's: the expected order is the kinds as
  // the listing met them, largest count first, ties kept in that order.
  std::vector<std::pair<std::string, std::int64_t>> expected;
  for (const auto& name : profile.sample_names) {
    std::string kind = name == "sub"                           ? "<dir>"
                       : name == ".env" || name == "trailing." ? "<none>"
                       : name == "archive.tar.gz"              ? "gz"
                                                               : "pdf";
    // A linear search in a vector keeps the kinds in the order they were first met, which a map
    // would lose.
    auto it = std::find_if(expected.begin(), expected.end(), [&](auto& e) { return e.first == kind; });
    if (it == expected.end())
      expected.emplace_back(kind, 1);
    else
      ++it->second;
  }
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.second > b.second; });
  EXPECT_EQ(profile.extension_counts, expected);
  // The order check takes its names from the profile itself. This one compares with fixed numbers,
  // independent of the listing order, so a wrong name among the samples cannot hide.
  std::map<std::string, std::int64_t> counts(profile.extension_counts.begin(), profile.extension_counts.end());
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"pdf", 2}, {"<none>", 2}, {"gz", 1}, {"<dir>", 1}}));

  Json dict = profile.to_dict();
  V keys;
  for (auto& [k, v] : dict.items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"path", "label", "current_description", "total_entries", "extension_counts", "sample_names",
                     "readable"}));
  EXPECT_EQ(dict["label"], "资料");
}

TEST(DirectoryProfile, ReadsAtMost500Entries) {
  const Logger log("quorvane.organize.rule_advisor");
  testing::TempDir tmp;
  fs::create_directories(tmp / "big");
  // Each stream is a temporary, closed at the end of its statement, so 800 files are created
  // without 800 being open at once.
  for (int i = 0; i < 800; ++i) std::ofstream(tmp / ("big/f" + std::to_string(i) + ".txt"));
  auto profile = collect_directory_content_profile(log, (tmp / "big").string(), "", "", {});
  // Counting stops at the limit, so the total says 500 and not the real 800. The samples have a
  // smaller limit of their own, 40, while the extension counts cover all 500 entries read.
  EXPECT_EQ(profile.total_entries, 500);
  EXPECT_EQ(profile.sample_names.size(), 40u);
  EXPECT_EQ(profile.extension_counts, (std::vector<std::pair<std::string, std::int64_t>>{{"txt", 500}}));
}

TEST(DirectoryProfile, UnreadableAndRelativePaths) {
  const Logger log("quorvane.organize.rule_advisor");
  testing::TempDir tmp;
  tmp.write("session/Docs/a.txt", "x");
  tmp.write("file.txt", "x");
  struct Case {
    std::string path;
    // The folder that a relative path is resolved against. An empty one means there is none, and a
    // relative path is then unreadable.
    fs::path base;
    bool readable;
  };
  // A missing path and a plain file are reported as unreadable instead of throwing. An empty path
  // stays unreadable even with a base, so it does not stand for the base folder itself.
  const Case cases[] = {
      {(tmp / "missing").string(), {}, false},
      {(tmp / "file.txt").string(), {}, false},
      {"Docs", tmp / "session", true},             // inside the session's folder
      {"Docs", {}, false},                         // never the working directory
      {"../session/Docs", tmp / "session", true},  // resolved like any relative path
      {"", tmp / "session", false},
  };
  for (const auto& c : cases) {
    auto profile = collect_directory_content_profile(log, c.path, "", "", c.base);
    EXPECT_EQ(profile.readable, c.readable) << c.path;
    // The profile carries the path exactly as it was given, not the resolved one, so callers can
    // match it to their request.
    EXPECT_EQ(profile.path, c.path);
    if (!c.readable) {
      EXPECT_EQ(profile.total_entries, 0) << c.path;
    }
  }
}

TEST(NestedPairs, StrictlyInsideEveryLevel) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "real/Docs/Work");
  // The link gives one real folder two spellings, so a comparison of path texts alone would miss
  // the pair expected through it.
  fs::create_directory_symlink(tmp / "real/Docs", tmp / "link");
  const std::string root = (tmp / "real").string();
  struct Case {
    const char* name;
    V paths;
    fs::path base;
    Pairs expected;
  };
  // Pairs are grouped by parent in input order, then by child in input order. The root therefore
  // pairs with "Docs/Work" before "Docs/", as the list has them. Paths are compared in a
  // normalised form but returned as written, trailing slash or backslash included. "Doc" is no
  // parent of "Docs", because whole path parts must match. Without a base, "a" stays relative and
  // does not match the absolute "/a/b" below the root.
  const Case cases[] = {
      {"parent, child and grandparent",
       {root, root + "/Docs/Work", root + "/Docs/"},
       {},
       {{root, root + "/Docs/Work"}, {root, root + "/Docs/"}, {root + "/Docs/", root + "/Docs/Work"}}},
      {"equal paths are no pair", {root + "/Docs", root + "/Docs/"}, {}, {}},
      {"links are followed",
       {(tmp / "link").string(), root + "/Docs/Work"},
       {},
       {{(tmp / "link").string(), root + "/Docs/Work"}}},
      {"shared prefix is not nesting", {root + "/Doc", root + "/Docs"}, {}, {}},
      {"relative under the base folder", {"Docs", root + "/Docs/Work"}, tmp / "real", {{"Docs", root + "/Docs/Work"}}},
      {"relative without a base compare as written", {"a", "a/b", root + "/a/b"}, {}, {{"a", "a/b"}}},
      {"backslashes", {"a", "a\\b"}, {}, {{"a", "a\\b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_nested_pairs(c.paths, c.base), c.expected) << c.name;
}

TEST(RuleDraftPrompt, SectionsAppearWhenNeeded) {
  DirectoryContentProfile docs{"/data/Docs", "文档", "", 2, {{"pdf", 2}}, {"a.pdf", "b.pdf"}, true};
  DirectoryContentProfile work{"/data/Docs/Work", "", "", 0, {}, {}, false};
  // One directory with no context has nothing to nest in and nothing to overlap with, so both
  // optional sections must be absent, not present and empty.
  Json plain = build_rule_draft_prompt({work}, {}, {});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["role"], "user");
  const std::string p = plain[0]["content"];
  EXPECT_EQ(p.find("【目录层级关系提示】"), std::string::npos);
  EXPECT_EQ(p.find("【同一配置中其他目录"), std::string::npos);
  // The directories to analyse come last, as compact JSON. An unreadable directory is still listed
  // with its zero counts, and empty extension counts are written as an object, not a list.
  const std::string tail =
      "\n\n【分析任务】（为以下目录生成规则）：\n"
      R"({"path":"/data/Docs/Work","label":"","current_description":"","total_entries":0,)"
      R"("extension_counts":{},"sample_names":[],"readable":false})";
  // The subtraction needs a prompt at least as long as the tail. With a shorter one the unsigned
  // result would wrap and substr would throw.
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail);

  // Context directories are described but get no rule of their own. The second entry has a blank
  // rule, which the prompt shows as having none yet, and no label or tag, so both are left out of
  // its line.
  std::vector<RuleDraftContextEntry> context = {{"/data", "资料", "所有资料", "[父目录]"},
                                                {"/data/Other", "", " ", ""}};
  // Nesting is worked out over the requested and the context directories together. That is why
  // "/data", present only as context, appears as the parent of "/data/Docs".
  const std::string full = build_rule_draft_prompt({docs, work}, context, {})[0]["content"];
  for (const char* part :
       {"【目录层级关系提示】", "- /data/Docs（父） ⊃ /data/Docs/Work（子）", "- /data（父） ⊃ /data/Docs（子）",
        "嵌套分流原则：", "【同一配置中其他目录（勿重复，注意边界）】", "- [父目录] 「资料」/data：所有资料",
        "- /data/Other：（暂无规则）", "冲突检测规则：", R"("label":"文档")"})
    EXPECT_NE(full.find(part), std::string::npos) << part;
  // The background sections must come before the task, with the hierarchy first.
  EXPECT_LT(full.find("【目录层级关系提示】"), full.find("【同一配置中其他目录"));
  EXPECT_LT(full.find("【同一配置中其他目录"), full.find("【分析任务】"));
}

TEST(RuleDraftTool, ForcedFunctionTool) {
  Json tool = rule_draft_tool();
  EXPECT_EQ(tool["function"]["name"], "submit_rule_drafts");
  EXPECT_EQ(tool["function"]["description"], "为每个目标目录提交规则描述初稿");
  const Json& draft = tool["function"]["parameters"]["properties"]["drafts"]["items"];
  // The overlap fields are not required, so a reply may leave them out and the parser has to
  // manage without them.
  EXPECT_EQ(draft["required"], Json::array({"path", "draft_description", "basis"}));
  EXPECT_EQ(
      draft["properties"]["overlap_note"]["description"],
      "可选。当 overlap_paths 非空时，用一句话说明重叠原因，例如：\"与「工作文档」收录范围高度重合，建议合并。\"");
  // Naming the function in the choice obliges the model to call it instead of answering in prose.
  // The name must equal the one in the tool above.
  EXPECT_EQ(rule_draft_tool_choice(),
            Json::parse(R"({"type": "function", "function": {"name": "submit_rule_drafts"}})"));
}

TEST(LooksLikeDeepseek, ModelOrBaseUrl) {
  struct Case {
    const char* model;
    const char* url;
    bool expected;
  };
  // Either the model name or the URL is enough, and letter case is ignored. The letters must stand
  // together: "deep-seek" and "deep/seek" do not match.
  const Case cases[] = {{"DeepSeek-V3", "", true},
                        {"gpt-4o", "https://api.DEEPSEEK.com/v1/", true},
                        {"deep-seek", "https://example.com/deep/seek", false},
                        {"", "", false}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_deepseek(c.model, c.url), c.expected) << c.model << c.url;
}

TEST(ParseRuleDrafts, AcceptsRequestedPathsOnly) {
  const Logger log("quorvane.organize.rule_advisor");
  // "/data/Photos" and "/data/photos" are both requested, so a match that ignored case from the
  // start could give a draft to the wrong one. An exact match has to be tried before the looser
  // one.
  const V allowed = {"/data/Docs", "/data/Work/", "/data/Photos", "/data/photos"};
  const V context = {"/data/Archive", "/data/Old"};
  // Three of the seven entries survive. "/DATA/docs" matches when case is ignored, "\data\Work"
  // matches once the separators and the trailing slash are evened out, and "/data/photos" matches
  // exactly. The others fail on an unrequested path, a description holding only an ideographic
  // space, a path that is a list, and an entry that is not an object.
  const std::string args = R"({"drafts": [
    {"path": "/DATA/docs", "draft_description": "  文档类文件 ", "basis": " 多为 PDF ",
     "overlap_paths": ["/data/archive/", "/nowhere"], "overlap_note": " 与归档重合 "},
    {"path": "\\data\\Work", "draft_description": "工作文件"},
    {"path": "/data/photos", "draft_description": "小写那个"},
    {"path": "/data/Unasked", "draft_description": "不该出现"},
    {"path": "/data/Photos", "draft_description": "\u3000 "},
    {"path": ["/data/Docs"], "draft_description": "路径不是文本"},
    "junk"]})";
  auto drafts = parse_rule_drafts(log, args, allowed, context);
  ASSERT_EQ(drafts.size(), 3u);
  // The result takes the requested spelling, not the model's. Overlaps are treated alike:
  // "/data/archive/" becomes the context's "/data/Archive", and "/nowhere" is dropped because it
  // is not in the context. Texts are trimmed.
  EXPECT_EQ(drafts[0], (RuleDraft{"/data/Docs", "文档类文件", "多为 PDF", {"/data/Archive"}, "与归档重合"}));
  EXPECT_EQ(drafts[1], (RuleDraft{"/data/Work/", "工作文件", "", {}, ""}));
  // Two folders that differ only in case on this disk: the exact one wins.
  EXPECT_EQ(drafts[2].path, "/data/photos");
  EXPECT_EQ(drafts[0].to_dict().dump(), R"({"path":"/data/Docs","draft_description":"文档类文件","basis":"多为 PDF",)"
                                        R"("overlap_paths":["/data/Archive"],"overlap_note":"与归档重合"})");

  // Without context paths no draft keeps overlaps.
  EXPECT_TRUE(parse_rule_drafts(log, args, allowed)[0].overlap_paths.empty());
}

TEST(ParseRuleDrafts, EmptyAndInvalidArguments) {
  const Logger log("quorvane.organize.rule_advisor");
  // Empty arguments and well-formed JSON of the wrong shape give no drafts. Only text that cannot
  // be parsed as JSON is an error, as the cut-off list below shows.
  EXPECT_TRUE(parse_rule_drafts(log, "", {"/a"}).empty());
  EXPECT_TRUE(parse_rule_drafts(log, "[1, 2]", {"/a"}).empty());
  EXPECT_TRUE(parse_rule_drafts(log, R"({"drafts": {"path": "/a"}})", {"/a"}).empty());
  try {
    parse_rule_drafts(log, "{\"drafts\": [", {"/a"});
    // Reached only if the call above returns. Without it, a parser that stopped throwing would
    // pass unnoticed.
    ADD_FAILURE() << "no refusal";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "RULE_DRAFTS_INVALID_JSON");
    EXPECT_FALSE(e.detail().empty());
    // The refusal keeps its code when it goes through the classifier.
    EXPECT_EQ(classify_rule_draft_error(e).code, "RULE_DRAFTS_INVALID_JSON");
  }
}

TEST(ClassifyRuleDraftError, FirstMatchingRuleDecides) {
  struct Case {
    std::string text;
    const char* code;
  };
  // Rules are tried in order, so the narrow ones come first. The first text also says "does not
  // support" and "tool", which alone would suggest missing tool support, but the mention of
  // thinking decides it. A text that begins with one of our own codes, after leading blanks,
  // yields that code up to the colon, even one not otherwise known, such as
  // "RULE_DRAFTS_SOMETHING".
  const Case cases[] = {
      {"HTTP status 400: thinking mode does not support this tool_choice", "RULE_DRAFTS_THINKING_TOOL_UNSUPPORTED"},
      {"400 Bad Request: 'tool_choice' is not allowed while thinking", "RULE_DRAFTS_THINKING_TOOL_UNSUPPORTED"},
      {"This model does not support tools", "RULE_DRAFTS_TOOL_UNSUPPORTED"},
      {"tool calling unsupported", "RULE_DRAFTS_TOOL_UNSUPPORTED"},
      {"HTTP status 401 from api.example.com", "RULE_DRAFTS_MODEL_AUTH"},
      {"Invalid API key provided", "RULE_DRAFTS_MODEL_AUTH"},
      {"Rate limit reached", "RULE_DRAFTS_MODEL_RATE_LIMIT"},
      {"HTTP status 429", "RULE_DRAFTS_MODEL_RATE_LIMIT"},
      {"request timeout: no complete reply", "RULE_DRAFTS_MODEL_TIMEOUT"},
      {"Operation timed out", "RULE_DRAFTS_MODEL_TIMEOUT"},
      {"connection error: could not connect", "RULE_DRAFTS_MODEL_NETWORK"},
      {"Name or service not known", "RULE_DRAFTS_MODEL_NETWORK"},
      {"  RULE_DRAFTS_MISSING_TOOL_CALL", "RULE_DRAFTS_MISSING_TOOL_CALL"},
      {"RULE_DRAFTS_SOMETHING: detail", "RULE_DRAFTS_SOMETHING"},
      // A port or a size holding the digits of a status is not that status.
      {"HTTP status 500 from 127.0.0.1:54017", "RULE_DRAFTS_MODEL_ERROR"},
      {"reply of 14290 bytes was cut", "RULE_DRAFTS_MODEL_ERROR"},
      {"something else", "RULE_DRAFTS_MODEL_ERROR"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_rule_draft_error(std::runtime_error(c.text)).code, c.code) << c.text;

  // Different codes carry different messages: the general failure asks to check the model
  // settings, while a missing tool call says the reply could not be read.
  EXPECT_EQ(classify_rule_draft_error(std::runtime_error("x")).message, "生成规则初稿失败，请确认模型配置后重试。");
  EXPECT_EQ(classify_rule_draft_error(std::runtime_error("RULE_DRAFTS_MISSING_TOOL_CALL")).message,
            "生成规则初稿失败，模型返回的内容无法解析，请重试。");
  // The status a model failure carries counts even when its text lacks it.
  ai::ModelRequestError auth(ai::FailureKind::HttpStatus, "request refused", 401);
  EXPECT_EQ(classify_rule_draft_error(auth).code, "RULE_DRAFTS_MODEL_AUTH");
  // Our own refusal is taken by its code, whatever its detail says.
  EXPECT_EQ(classify_rule_draft_error(lookup_failure("RULE_DRAFTS_INVALID_JSON", "last read: 'timeout'")).code,
            "RULE_DRAFTS_INVALID_JSON");
  // A nested cause is read too.
  try {
    try {
      // The inner exception must be active when the outer one is thrown, because throw_with_nested
      // stores the one being handled. The outer text alone, "model request failed", names no
      // cause, so the network code can only come from reading the nested "Connection refused".
      throw std::runtime_error("Connection refused");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("model request failed"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(classify_rule_draft_error(e).code, "RULE_DRAFTS_MODEL_NETWORK");
  }
}

}  // namespace
}  // namespace quorvane::organize
