// describe_image against the scripted model server: the inline request, the
// one-line summary, every failure state, the opt-in HTTP image fallback over
// the image registry, and the time limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "backend/ai/model_clients.h"
#include "backend/analysis/readers/media_types.h"
#include "backend/analysis/vision/image_describer.h"
#include "backend/analysis/vision/vision_image_registry.h"
#include "backend/shared/clock.h"
#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/debug_events.h"
#include "backend/shared/file_system.h"
#include "tests/backend/analysis/fixtures.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace quorvane::analysis {
namespace {

using quorvane::testing::ScriptedModelServer;
using quorvane::testing::ScriptedRule;

// Everything one description needs, wired to a scripted server. Members are initialised in the
// order they are declared, not in the order of the initialiser list: env has to stand before
// config, clock and fs before registry, and dir and clock before debug_log.
struct VisionRig {
  explicit VisionRig(std::map<std::string, std::string> vars = {})
      : env(std::move(vars)),
        config(env, nullptr),
        media_types(SYSTEM_MIME_TYPES_PATH),
        registry(clock, fs),
        debug_log(dir / "debug.jsonl", clock, [] { return true; }) {
    vision = {{"name", "V"},         {"enabled", true}, {"mode", "separate"}, {"base_url", server.base_url()},
              {"model", "vision-m"}, {"api_key", "vk"}};
    // The callback captures the rig and returns the current value of vision, so a test can change
    // the settings after construction. It also ties the rig to its address: a copied or moved rig
    // would leave the callback pointing at the old one.
    clients = std::make_unique<ai::ModelClientFactory>([this](const std::string&) { return vision; }, config, env);
    image = fixtures::write_png(dir / "shots/IMG_2041.png", 4, 3);
    // The fallback builds its image URL from this address. Nothing has to listen on the port,
    // since the scripted server records the URL it is sent and the test looks the token up in the
    // registry directly. The trailing slash must not end up doubled in that URL.
    dir.write("output/runtime/backend.json", R"({"base_url": "http://127.0.0.1:9123/"})");
  }

  // The dependencies are pointers into the rig, so the describer must not outlive it. The default
  // limit of ten seconds is there for tests that expect an answer; the stall test passes a short
  // one.
  VisionImageDescriber describer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    VisionDescriberDeps deps;
    deps.clients = clients.get();
    deps.env = &env;
    deps.media_types = &media_types;
    deps.images = &registry;
    deps.fs = &fs;
    deps.backend_runtime_path = dir / "output/runtime/backend.json";
    deps.debug_events = &debug_log;
    deps.request_timeout = limit;
    return VisionImageDescriber(deps);
  }

  // Joins the kind of each logged event in file order with a comma after each one, the last
  // included, so a single string comparison checks both which events were written and their order.
  std::string debug_kinds() const {
    std::string kinds;
    std::ifstream in(dir / "debug.jsonl");
    std::string line;
    while (std::getline(in, line)) kinds += Json::parse(line)["kind"].get<std::string>() + ",";
    return kinds;
  }

  quorvane::testing::TempDir dir;
  ScriptedModelServer server;
  ProcessEnvironment env;
  Configuration config;
  SystemClock clock;
  RealFileSystem fs;
  MediaTypeTable media_types;
  TimedVisionImageRegistry registry;
  DebugEventLog debug_log;
  Json vision;
  std::unique_ptr<ai::ModelClientFactory> clients;
  std::filesystem::path image;
};

// Message 0 is the system prompt and message 1 the user's; in the latter, content 0 is the text
// and content 1 the image.
std::string image_url_of(const quorvane::testing::RecordedRequest& request) {
  return request.json["messages"][1]["content"][1]["image_url"]["url"].get<std::string>();
}

TEST(DescribeImage, InlineImageAndOneLineSummary) {
  VisionRig rig;
  rig.server.add_rule(
      ScriptedRule::chat().reply_text("图片类型：截图\n主体内容：聊天窗口\n\n可读文字：未识别到清晰文字\n"));
  ImageDescriptionResult result = rig.describer().describe_image(rig.image);
  EXPECT_EQ(result.status, "ok");
  // Each line break becomes one space and the final one is trimmed, so the blank line in the reply
  // leaves two spaces in the summary.
  EXPECT_EQ(result.summary, "图片类型：截图 主体内容：聊天窗口  可读文字：未识别到清晰文字");
  ASSERT_EQ(rig.server.request_count(), 1u);
  auto sent = rig.server.requests().front();
  EXPECT_EQ(sent.json["model"], "vision-m");
  EXPECT_EQ(sent.headers["authorization"], "Bearer vk");
  EXPECT_EQ(sent.json["messages"][0]["content"], IMAGE_DESCRIBE_SYSTEM_PROMPT);
  EXPECT_EQ(sent.json["messages"][1]["content"][0]["text"], IMAGE_DESCRIBE_USER_PROMPT);
  // "iVBOR" is how the PNG signature begins in base64, so this shows that the file's own bytes
  // were sent.
  EXPECT_TRUE(image_url_of(sent).starts_with("data:image/png;base64,iVBOR"));
  EXPECT_EQ(format_image_description_result(result),
            "--- 图片识别结果开始 ---\nstatus: ok\nsummary: " + result.summary + "\n--- 图片识别结果结束 ---");
  EXPECT_EQ(rig.debug_kinds(), "analysis.vision.request_started,analysis.vision.request_completed,");
}

TEST(DescribeImage, FailureStates) {
  struct Case {
    // A case without a rule expects no request at all. The request count tells a failure found in
    // the settings (0) from one found in the server's answer (1).
    const char* label;
    Json patch;
    std::optional<ScriptedRule> rule;
    bool missing_file;
    std::string status, code, message_start;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"off, file not even read",
       {{"enabled", false}},
       std::nullopt,
       true,
       "disabled",
       "vision_disabled",
       "未启用图片分析配置。",
       0},
      {"no base URL",
       {{"base_url", ""}},
       std::nullopt,
       false,
       "failed",
       "vision_missing_base_url",
       "缺少必要配置: IMAGE_ANALYSIS_BASE_URL",
       0},
      {"no key",
       {{"api_key", ""}},
       std::nullopt,
       false,
       "failed",
       "vision_missing_api_key",
       "缺少必要配置: IMAGE_ANALYSIS_API_KEY",
       0},
      {"no model",
       {{"model", ""}},
       std::nullopt,
       false,
       "failed",
       "vision_missing_model",
       "缺少必要配置: IMAGE_ANALYSIS_MODEL",
       0},
      {"empty answer", Json::object(), ScriptedRule::chat().reply_text("  \n "), false, "failed",
       "vision_empty_response", "图片分析响应为空。", 1},
      {"server error", Json::object(), ScriptedRule::status(500, "boom"), false, "failed", "vision_request_failed",
       "HTTP status 500", 1},
      {"refused image without the fallback switch", Json::object(), ScriptedRule::status(400, "invalid image_url"),
       false, "failed", "vision_request_failed", "HTTP status 400", 1},
  };
  for (const Case& c : cases) {
    // A new rig for each case keeps rules, request counts and patched settings from leaking into
    // the next one.
    VisionRig rig;
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) rig.vision[it.key()] = it.value();
    if (c.rule) rig.server.add_rule(*c.rule);
    // Only the disabled case uses a missing file. Its "disabled" result proves that the switch is
    // checked before the file is read, because the same path throws once vision is enabled, as
    // checked after the loop.
    std::filesystem::path target = c.missing_file ? rig.dir / "absent.png" : rig.image;
    ImageDescriptionResult result = rig.describer().describe_image(target);
    EXPECT_EQ(result.status, c.status) << c.label;
    EXPECT_EQ(result.error_code, c.code) << c.label;
    // Only the start is compared, so the message may carry more detail after it.
    EXPECT_TRUE(result.error_message.starts_with(c.message_start)) << c.label << ": " << result.error_message;
    EXPECT_EQ(rig.server.request_count(), c.requests) << c.label;
  }
  // An unreadable image reaches the caller before any request.
  VisionRig rig;
  EXPECT_THROW(rig.describer().describe_image(rig.dir / "absent.png"), std::runtime_error);
  EXPECT_EQ(rig.server.request_count(), 0u);
  // Empty code and message fields are printed as the default code and text, so the block never
  // shows a failure without a reason.
  EXPECT_EQ(format_image_description_result({"failed", "", "", ""}),
            "--- 图片识别结果开始 ---\nstatus: failed\nerror_code: vision_request_failed\nerror_message: 图片识别失败\n"
            "--- 图片识别结果结束 ---");
}

TEST(DescribeImage, RefusedInlineImageFallsBackToTheRegisteredUrl) {
  // The padded value shows that spaces around the switch are ignored; "1" further down is a second
  // accepted spelling.
  VisionRig rig(std::map<std::string, std::string>{{"QUORVANE_VISION_HTTP_FALLBACK", " yes "}});
  rig.server.add_rule(ScriptedRule::chat("vision-ok").reply_text("图片类型：照片"));
  // The first request matches both rules, and this refusal has to win over the general one added
  // before it; otherwise a single request would succeed and the fallback would never run. The
  // second request carries an http URL, does not contain "data:image/" and so gets the normal
  // reply.
  rig.server.add_rule(ScriptedRule::status(400, "Invalid image data: data url not supported").when([](const auto& r) {
    return r.body.find("data:image/") != std::string::npos;
  }));
  ImageDescriptionResult result = rig.describer().describe_image(rig.image);
  EXPECT_EQ(result.status, "ok") << result.error_message;
  EXPECT_EQ(result.summary, "图片类型：照片");
  ASSERT_EQ(rig.server.request_count(), 2u);
  std::string url = image_url_of(rig.server.requests()[1]);
  const std::string prefix = "http://127.0.0.1:9123/_quorvane/vision-images/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  std::string token = url.substr(prefix.size());
  EXPECT_EQ(token.size(), 32u);
  // Resolving the token in the rig's own registry shows that the URL leads back to the original
  // file and its media type, without fetching it over HTTP.
  auto registered = rig.registry.resolve(token);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->file_path, rig.image);
  EXPECT_EQ(registered->media_type, "image/png");
  EXPECT_EQ(rig.debug_kinds(),
            "analysis.vision.request_started,analysis.vision.retry_http_image_url,analysis.vision.request_completed,");

  // A failed fallback request ends the description with its own failure.
  VisionRig again(std::map<std::string, std::string>{{"QUORVANE_VISION_HTTP_FALLBACK", "1"}});
  // Without a condition the rule refuses the inline request and the URL request alike. The count
  // of two shows that the fallback is tried once and not repeated.
  again.server.add_rule(ScriptedRule::status(400, "multimodal input is not supported"));
  ImageDescriptionResult failed = again.describer().describe_image(again.image);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error_code, "vision_request_failed");
  EXPECT_EQ(again.server.request_count(), 2u);
}

TEST(DescribeImage, StalledServerIsCutByTheTimeLimit) {
  VisionRig rig;
  // The reply is held for 5000 ms against a limit of 300 ms, so the limit is what ends the
  // request.
  rig.server.add_rule(ScriptedRule::chat().reply_text("late").delayed(5000));
  ImageDescriptionResult result = rig.describer(std::chrono::milliseconds(300)).describe_image(rig.image);
  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.error_code, "vision_request_failed");
  EXPECT_NE(result.error_message.find("timeout"), std::string::npos) << result.error_message;
}

}  // namespace
}  // namespace quorvane::analysis
