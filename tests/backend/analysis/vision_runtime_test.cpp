// Vision request helpers, the HTTP image fallback rule and the image registry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "backend/analysis/vision/vision_image_registry.h"
#include "backend/analysis/vision/vision_runtime.h"
#include "backend/shared/core/environment.h"
#include "tests/support/temp_dir.h"

namespace quorvane::analysis {
namespace {

// A clock that stands still until a test moves t, so expiry can be checked to the second without
// waiting.
class StepClock : public Clock {
 public:
  TimePoint now() const override { return t; }
  TimePoint t = TimePoint(std::chrono::seconds(1'700'000'000));
};

TEST(VisionRuntime, LocalBaseUrls) {
  struct Case {
    const char* url;
    bool local;
  };
  for (const Case& c : {Case{"http://LOCALHOST:1234/v1", true}, Case{"http://[::1]:8080/v1", true},
                        Case{"https://127.0.0.1/v1", true}, Case{"http://127.0.0.2/v1", false},
                        Case{"127.0.0.1:8080/v1", false}, Case{"https://api.example.com/v1", false}})
    EXPECT_EQ(is_local_base_url(c.url), c.local) << c.url;
}

TEST(VisionRuntime, HttpImageFallbackRule) {
  std::runtime_error rejected("HTTP status 400 from 127.0.0.1: Invalid Image payload");
  std::runtime_error timed_out("request timeout: no data");
  struct Case {
    std::optional<std::string> env;
    const char* base;
    const std::exception* failure;
    bool retry;
  };
  // A retry needs three things at once: the variable switched on, a local base URL and a failure
  // that speaks of the image. Each refused row breaks just one of them, so a row that turns true
  // points at the rule that was lost.
  const std::vector<Case> cases = {
      {" TRUE ", "http://localhost:1/v1", &rejected, true},  {"on", "http://127.0.0.1:1/v1", &rejected, true},
      {"2", "http://localhost:1/v1", &rejected, false},      {std::nullopt, "http://localhost:1/v1", &rejected, false},
      {"1", "https://api.example.com/v1", &rejected, false}, {"1", "http://localhost:1/v1", &timed_out, false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // An absent value leaves the variable out altogether, which is not the same as setting it to
    // an empty text.
    if (c.env) vars[VISION_HTTP_FALLBACK_ENV] = *c.env;
    ProcessEnvironment env(vars);
    EXPECT_EQ(should_retry_with_http_image_url(*c.failure, c.base, env), c.retry) << c.env.value_or("unset");
  }
}

TEST(VisionRuntime, ServiceBaseUrlAndImageUrls) {
  testing::TempDir dir;
  RealFileSystem fs;
  EXPECT_EQ(get_backend_vision_base_url(dir / "missing.json", fs), "http://127.0.0.1:8765");
  dir.write("broken.json", "{not json");
  EXPECT_EQ(get_backend_vision_base_url(dir / "broken.json", fs), "http://127.0.0.1:8765");
  // Surrounding spaces and both trailing slashes go, so paths can be appended with a single slash.
  dir.write("backend.json", R"({"base_url": " http://127.0.0.1:9001// "})");
  EXPECT_EQ(get_backend_vision_base_url(dir / "backend.json", fs), "http://127.0.0.1:9001");
  EXPECT_EQ(build_registered_vision_image_url("tok", "http://127.0.0.1:9001/v1/"),
            "http://127.0.0.1:9001/v1/_quorvane/vision-images/tok");
}

TEST(VisionRuntime, RequestBodyPayloadAndFlattenedText) {
  Json body = build_vision_request("vm", "sys", "user", "data:image/png;base64,AAAA");
  EXPECT_EQ(body["messages"][1]["content"][1]["image_url"]["url"], "data:image/png;base64,AAAA");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The last argument says the image travels as a URL, so data_url_length is reported as 0
  // although 30 is passed in. Keys are compared as a list, which makes their order part of the
  // check.
  Json payload = build_vision_request_debug_payload("vm", "http://h/v1", "test", "image/png", 10, 30, "http_url");
  std::vector<std::string> keys;
  for (auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "base_url", "prompt_mode", "image_source_type", "mime_type",
                                            "image_bytes", "data_url_length"}));
  EXPECT_EQ(payload["data_url_length"], 0);

  // Line breaks inside the content become single spaces and the trailing one disappears, leaving
  // one line.
  Json reply = {{"choices", {{{"message", {{"content", "图片类型：截图\n主体内容：表格\n限制：无\n"}}}}}}};
  EXPECT_EQ(vision_coerce_response_message(reply)["content"], "图片类型：截图 主体内容：表格 限制：无");

  const VisionTestImage& image = vision_test_image();
  EXPECT_EQ(image.bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(image.data_url.starts_with("data:image/png;base64,iVBOR"));
}

TEST(VisionImageRegistry, TokensExpireAndFileEntriesFollowTheirFile) {
  StepClock clock;
  RealFileSystem fs;
  testing::TempDir dir;
  TimedVisionImageRegistry registry(clock, fs);
  std::string bytes_token = registry.register_bytes("PNG", "image/png");
  auto file = dir.write("a.jpg", "JPEG");
  std::string file_token = registry.register_file(file, "image/jpeg");
  EXPECT_EQ(bytes_token.size(), 32u);
  // The token becomes a path segment of the image URL, so characters that could be misread there
  // are ruled out.
  EXPECT_EQ(bytes_token.find_first_of("+/="), std::string::npos);
  EXPECT_NE(bytes_token, file_token);

  ASSERT_TRUE(registry.resolve(bytes_token));
  EXPECT_EQ(registry.resolve(bytes_token)->bytes, "PNG");  // fetched twice
  EXPECT_EQ(registry.resolve(file_token)->file_path, file);
  std::filesystem::remove(file);
  // The entry holds on to the path, so it stops resolving once the file is gone, well before its
  // time is up.
  EXPECT_FALSE(registry.resolve(file_token));

  // 299 seconds is still valid, 300 is not: the limit itself counts as expired. Resolving at 299
  // does not extend the life of the token.
  clock.t += std::chrono::seconds(299);
  EXPECT_TRUE(registry.resolve(bytes_token));
  clock.t += std::chrono::seconds(1);
  EXPECT_FALSE(registry.resolve(bytes_token));
  EXPECT_FALSE(registry.resolve("unknown"));
}

}  // namespace
}  // namespace quorvane::analysis
