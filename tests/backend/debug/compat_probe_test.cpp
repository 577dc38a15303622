// The compatibility probe program, run in-process against the scripted server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "backend/debug/compat_probe.h"
#include "backend/shared/core/environment.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace quorvane::debug {
namespace {

using testing::ScriptedModelServer;
using testing::ScriptedRule;

// What one run of the probe leaves behind: its exit code and the text it wrote to each stream.
struct ProbeRun {
  int code;
  std::string out, err;
};

// Runs the probe's main function with captured streams and a made-up environment. The default
// environment holds an API key; a test passes an empty map to run without one.
ProbeRun run_probe(std::vector<std::string> args,
                   std::map<std::string, std::string> vars = {{PROBE_API_KEY_ENV, "sk-env"}}) {
  // The program name has to be inserted before the pointers are collected, because inserting moves
  // the strings that argv points into.
  args.insert(args.begin(), "quorvane_compat_probe");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  ProcessEnvironment env(vars);
  std::ostringstream out, err;
  int code = compat_probe_main(static_cast<int>(argv.size()), argv.data(), env, out, err);
  return {code, out.str(), err.str()};
}

TEST(CompatProbe, ReportsTheThreeCases) {
  ScriptedModelServer server;
  // The rule applies only to requests that offer the tool. The plain request does not match it and
  // gets a two-character answer instead, which is the content_length=2 in the third finding.
  server.add_rule(ScriptedRule::chat()
                      .when_tool("submit_probe_result")
                      .reply_tool_call("submit_probe_result", R"({"items":[{"entry_name":"probe.txt"}]})", "call_p"));
  testing::TempDir dir;
  // These folders do not exist yet, so the run also shows that the probe creates the missing
  // parents of its report.
  auto report_path = dir / "deep/er/report.json";
  ProbeRun r = run_probe({"--base-url", server.base_url(), "--model", "m", "--output", report_path.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  Json report = Json::parse(r.out);
  EXPECT_EQ(report["generated_at"].get<std::string>().size(), 19u);
  ASSERT_EQ(report["results"].size(), 3u);
  EXPECT_EQ(report["results"][1]["case"], "stream_tools");
  EXPECT_EQ(report["results"][1]["summary"]["tool_calls"][0]["id"], "call_p") << "id sent only in the first delta";
  EXPECT_GT(report["results"][1]["summary"]["chunk_count"], 3);
  EXPECT_EQ(report["results"][1]["raw_response"]["stream_collected"], true);
  EXPECT_EQ(report["results"][2]["request"]["tool_choice"], nullptr);
  EXPECT_EQ(report["findings"], (Json{"non_stream_tools: content_length=0, tool_call_count=1, finish_reason=tool_calls",
                                      "stream_tools: content_length=0, tool_call_count=1, finish_reason=tool_calls",
                                      "non_stream_plain: content_length=2, tool_call_count=0, finish_reason=stop"}));
  std::ifstream saved(report_path);
  std::stringstream text;
  text << saved.rdbuf();
  // The saved file and the printed report are the same text, except that printing adds a final
  // newline.
  EXPECT_EQ(text.str() + "\n", r.out);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-env");
  EXPECT_EQ(seen[0].json["tool_choice"], "auto");
  // npos is accepted in two cases: no user-agent header at all, or one without "Mozilla". Counting
  // first avoids adding an empty header through operator[].
  EXPECT_EQ(seen[0].headers.count("user-agent") ? seen[0].headers["user-agent"].find("Mozilla") : std::string::npos,
            std::string::npos)
      << "the probe sends no browser headers";
}

TEST(CompatProbe, FindingsForEndpointsThatIgnoreTools) {
  ScriptedModelServer server;
  // The plain requests get text but no tool call, while the streamed one below gets neither. The
  // two must lead to different findings.
  server.add_rule(ScriptedRule::chat().when_stream(false).reply_text("plain-ok"));
  ScriptedRule usage_only = ScriptedRule::chat().when_stream(true);
  usage_only.reply.events = std::vector<std::string>{R"({"choices":[]})", R"({"usage":{"total_tokens":1}})", "[DONE]"};
  server.add_rule(usage_only);
  ProbeRun r = run_probe({"--base-url", server.base_url(), "--model", "m", "--api-key", "sk-arg"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json report = Json::parse(r.out);
  EXPECT_EQ(report["findings"][0], "non_stream_tools: tools 请求未返回 tool_calls");
  EXPECT_EQ(report["findings"][1], "stream_tools: tools 请求返回空 assistant message");
  // Both JSON events count as chunks, even without choices, but the closing "[DONE]" does not.
  EXPECT_EQ(report["results"][1]["summary"]["chunk_count"], 2);
  EXPECT_EQ(report["results"][1]["summary"]["content"], "");
  // The key from the command line goes before the one in the environment, which run_probe still
  // supplies here.
  EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer sk-arg");
}

TEST(CompatProbe, GarbageAndMissingKeyEndTheRun) {
  ScriptedModelServer server;
  server.add_rule(ScriptedRule::chat().reply_body("<html><body>gateway</body></html>", "text/html"));
  ProbeRun html = run_probe({"--base-url", server.base_url(), "--model", "m"});
  EXPECT_NE(html.code, 0);
  EXPECT_TRUE(html.out.empty()) << "no report after a failed request";
  EXPECT_NE(html.err.find("HTML page"), std::string::npos) << html.err;

  // This body is not an HTML page and not JSON either, so it ends in the error about missing
  // choices instead.
  server.add_rule(ScriptedRule::chat().reply_body("just words", "text/plain"));
  ProbeRun words = run_probe({"--base-url", server.base_url(), "--model", "m"});
  EXPECT_NE(words.code, 0);
  EXPECT_NE(words.err.find("模型响应缺少 choices"), std::string::npos) << words.err;

  // The empty map replaces the default environment. The error has to name the variable, so that
  // the user knows what to set.
  ProbeRun keyless = run_probe({"--base-url", server.base_url(), "--model", "m"}, {});
  EXPECT_NE(keyless.code, 0);
  EXPECT_NE(keyless.err.find(PROBE_API_KEY_ENV), std::string::npos);
  // Here the key is present but the base URL is not, which ends the run as well.
  EXPECT_NE(run_probe({"--model", "m"}).code, 0);
}

}  // namespace
}  // namespace quorvane::debug
