// The rule advisor's forced tool call against the scripted model server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/organize/rules/rule_draft_generator.h"
#include "tests/backend/organize/organizer_fixture.h"

namespace quorvane::organize {
namespace {

using testing::ScriptedRule;
using testing_support::RoundRig;

// Two nested folders, the second a copy of the first with only the path changed. The nesting
// matters: the request test looks for the line that marks /data/Docs as parent (父) and
// /data/Docs/Work as child (子), and that line needs one profiled path inside another.
std::vector<DirectoryContentProfile> two_profiles() {
  DirectoryContentProfile docs;
  docs.path = "/data/Docs";
  docs.total_entries = 2;
  docs.extension_counts = {{"pdf", 2}};
  docs.sample_names = {"a.pdf", "b.pdf"};
  DirectoryContentProfile work = docs;
  work.path = "/data/Docs/Work";
  return {docs, work};
}

// Builds the client from the rig's own factory and text endpoint, so whatever it sends lands in
// rig.server, where the tests read it back.
ai::OpenAIClient client_of(RoundRig& rig) { return rig.clients.create_openai_client(rig.clients.text_endpoint()); }

TEST(RuleDrafts, OneForcedToolCallGivesTheDrafts) {
  const Logger log("quorvane.organize.rule_advisor");
  RoundRig rig;
  // One draft per outcome. "/DATA/docs/" differs from the profiled path in case and by a trailing
  // slash, yet matches it and comes back in the profile's spelling. "/data/Other" was never
  // profiled and is dropped. The last has a known path, but its description is blank once trimmed,
  // so it goes too. Three in, one out.
  const std::string args = R"({"drafts": [
    {"path": "/DATA/docs/", "draft_description": " 办公文档 ", "basis": "多为 PDF", "overlap_paths": ["/data/Old", "/x"], "overlap_note": "重合"},
    {"path": "/data/Other", "draft_description": "不该出现", "basis": ""},
    {"path": "/data/Docs/Work", "draft_description": "   ", "basis": "空"}]})";
  rig.server.add_rule(ScriptedRule::chat().when_tool("submit_rule_drafts").reply_tool_call("submit_rule_drafts", args));
  // The one existing rule the model may claim an overlap with. The reply lists "/data/Old" and
  // "/x"; "/x" is not in this context and is filtered out of overlap_paths.
  const std::vector<RuleDraftContextEntry> context = {{"/data/Old", "旧", "", ""}};
  auto drafts = generate_rule_drafts(log, two_profiles(), client_of(rig), "m1", context, {});
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].path, "/data/Docs");
  EXPECT_EQ(drafts[0].draft_description, "办公文档");
  EXPECT_EQ(drafts[0].overlap_paths, std::vector<std::string>{"/data/Old"});

  const auto sent = rig.server.requests_to("/chat/completions");
  // Must stop here on a wrong count, since sent[0] is read below. A count of one also shows that
  // the two dropped drafts caused no second request.
  ASSERT_EQ(sent.size(), 1u);
  const Json& body = sent[0].json;
  EXPECT_FALSE(sent[0].streamed());
  EXPECT_EQ(body["tool_choice"], Json::parse(R"({"type": "function", "function": {"name": "submit_rule_drafts"}})"));
  EXPECT_EQ(body["tools"].size(), 1u);
  EXPECT_FALSE(body.contains("thinking"));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_NE(sent[0].prompt_text().find("/data/Docs（父） ⊃ /data/Docs/Work（子）"), std::string::npos);
}

TEST(RuleDrafts, ThinkingIsSwitchedOffForThatModelFamily) {
  const Logger log("quorvane.organize.rule_advisor");
  // The mixed case of "DeepSeek-Chat" is deliberate: the family is recognised whatever the case of
  // the name.
  for (const auto& [model, off] :
       std::vector<std::pair<std::string, bool>>{{"DeepSeek-Chat", true}, {"gpt-x", false}}) {
    RoundRig rig;
    // Empty arguments, without even a "drafts" key, are accepted without an exception, so the loop
    // can go on to look at the request alone.
    rig.server.add_rule(ScriptedRule::chat().reply_tool_call("submit_rule_drafts", "{}"));
    generate_rule_drafts(log, two_profiles(), client_of(rig), model, {}, {});
    const Json body = rig.server.requests()[0].json;
    EXPECT_EQ(body.contains("thinking"), off) << model;
    if (off) {
      EXPECT_EQ(body["thinking"], Json::parse(R"({"type": "disabled"})"));
    }
  }
  // A base URL naming the family counts too.
  const Json body = build_rule_draft_request(two_profiles(), {}, "m", "https://api.deepseek.com/", {});
  // The model name "m" says nothing about the family here, so the key can come only from the base
  // URL.
  EXPECT_TRUE(body.contains("thinking"));
}

TEST(RuleDrafts, FailuresAreClassifiedForThePage) {
  // Two cases fail after a successful HTTP reply (no tool call, unparsable arguments) and two fail
  // on the status itself. The 400 case needs its message too, because the text about thinking and
  // tool_choice is what tells it from other bad requests.
  struct Case {
    const char* name;
    ScriptedRule rule;
    const char* code;
  } cases[] = {
      {"text only", ScriptedRule::chat().reply_text("我不想调用工具"), "RULE_DRAFTS_MISSING_TOOL_CALL"},
      {"bad arguments", ScriptedRule::chat().reply_tool_call("submit_rule_drafts", "{not json"),
       "RULE_DRAFTS_INVALID_JSON"},
      {"key refused", ScriptedRule::status(401, "invalid api key").when_path("/chat/completions"),
       "RULE_DRAFTS_MODEL_AUTH"},
      {"thinking",
       ScriptedRule::status(400, "thinking mode does not support this tool_choice").when_path("/chat/completions"),
       "RULE_DRAFTS_THINKING_TOOL_UNSUPPORTED"},
  };
  // Each case gets a fresh rig, so one case's scripted rule cannot answer another's request.
  for (auto& tc : cases) {
    RoundRig rig;
    rig.server.add_rule(tc.rule);
    ModelRuleAdvisor advisor(rig.clients);
    Json profiles = Json::array();
    for (const auto& p : two_profiles()) profiles.push_back(p.to_dict());
    try {
      advisor.generate_rule_drafts(profiles, {}, "");
      ADD_FAILURE() << tc.name << ": no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(advisor.classify_rule_draft_error(e).code, tc.code) << tc.name << ": " << e.what();
    }
  }
}

// Both entry points, the advisor taking JSON and the free function taking profiles, return empty
// for empty input. The rig has no scripted rule, and the final count of zero proves that they
// return before contacting the model.
TEST(RuleDrafts, NoProfilesNoCall) {
  const Logger log("quorvane.organize.rule_advisor");
  RoundRig rig;
  ModelRuleAdvisor advisor(rig.clients);
  EXPECT_EQ(advisor.generate_rule_drafts(Json::array(), {}, ""), Json::array());
  EXPECT_TRUE(generate_rule_drafts(log, {}, client_of(rig), "m", {}, {}).empty());
  EXPECT_EQ(rig.server.request_count(), 0u);
}

// Compares JSON forms rather than the structs, so a field counts as kept when profile_from_dict
// reads back what to_dict wrote.
TEST(RuleDrafts, ProfilesSurviveTheirJsonForm) {
  const DirectoryContentProfile p = two_profiles()[0];
  const DirectoryContentProfile back = profile_from_dict(p.to_dict());
  EXPECT_EQ(back.to_dict(), p.to_dict());
}

}  // namespace
}  // namespace quorvane::organize
