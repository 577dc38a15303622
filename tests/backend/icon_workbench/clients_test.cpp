/*
 * Tests the text and image clients of the icon workbench against a scripted model server on this
 * machine. A test adds rules or files to the server, calls a client through the fixture, then
 * checks both the result and the requests the server recorded. The image client is covered in two
 * forms, the direct answer and the task that is submitted and polled, and the last test covers the
 * service's stop. Waits between polls go through a recording sleeper, so their lengths can be
 * checked.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>

#include "backend/icon_workbench/client/image_client.h"
#include "backend/icon_workbench/client/text_client.h"
#include "backend/icon_workbench/prompts/icon_prompts.h"
#include "tests/backend/icon_workbench/icon_fixture.h"
#include "tests/support/child_process.h"

namespace quorvane::icon_testing {
namespace {

using namespace icon;

class ClientsTest : public ::testing::Test {
 protected:
  // Points at the scripted server unless a base is given; a base picks another path on it or a
  // dead port.
  ModelConfig model(const std::string& base = {}) const {
    return ModelConfig{base.empty() ? server_.base_url() : base, "sk-test", "m"};
  }
  // Gives the message of the failure, or a marker that matches none of the expected messages, so a
  // call that wrongly succeeds fails the comparison.
  std::string text_failure(const ModelConfig& m) {
    try {
      text_.analyze_folder(m, "", "Music", {}, "now");
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::string image_failure(const ModelConfig& m) {
    try {
      image_.generate_png(m, "p", "512x512");
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }

  ScriptedModelServer server_;
  // Must stay above the two clients: members are initialized in the order of declaration, and the
  // clients are built from http_ and sleeper_.
  ModelHttp http_;
  RecordingSleeper sleeper_;
  IconWorkbenchTextClient text_{http_};
  IconWorkbenchImageClient image_{http_, sleeper_};
};

TEST_F(ClientsTest, FolderAnalysisRequestAndAnswer) {
  server_.add_rule(ScriptedRule::icon_analysis("音乐素材", "a musical note and headphones", "名称明确", true));
  const IconAnalysisResult r = text_.analyze_folder(model(), "资料", "Music", {"└─ a.mp3"}, "now");
  EXPECT_EQ(r.category, "音乐素材");
  EXPECT_EQ(r.visual_subject, "a musical note and headphones");
  EXPECT_EQ(r.suggested_prompt, build_default_icon_prompt("a musical note and headphones"));
  EXPECT_EQ(r.analyzed_at, "now");

  const auto sent = server_.requests_to("/chat/completions");
  // Exactly one request, which also makes the sent[0] below valid.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer sk-test");
  EXPECT_EQ(sent[0].headers.at("accept"), "application/json");
  EXPECT_EQ(sent[0].headers.count("user-agent"), 0u);
  EXPECT_EQ(sent[0].json["temperature"], 0.4);
  EXPECT_EQ(sent[0].json["messages"][0]["content"], TEXT_ANALYSIS_SYSTEM_PROMPT);
  EXPECT_EQ(sent[0].json["messages"][1]["content"],
            "父级文件夹名称: 资料\n当前文件夹名称: Music\n\n目录树摘要:\n└─ a.mp3");
  EXPECT_NE(sent[0].body.find("\\u97f3"), std::string::npos) << "non-ASCII is sent escaped";
}

TEST_F(ClientsTest, AnswersThatFillDefaultsOrFail) {
  // A blank subject falls back to the folder name. A fence is removed with or without the
  // lowercase json tag, even after leading text, but one tagged JSON is not; an array or plain
  // prose is no answer either.
  struct Case {
    std::string content;
    std::string subject;  // "" when the analysis fails
  } cases[] = {
      {R"({"visual_subject": "  "})", "Music"},
      {"```json\n{\"visual_subject\": \"a note\"}\n```", "a note"},
      {"here:\n```\n{\"visual_subject\": \"a fence\"}\n```", "a fence"},
      {"```JSON\n{\"visual_subject\": \"x\"}\n```", ""},
      {"[1, 2]", ""},
      {"no json at all", ""},
  };
  for (const Case& c : cases) {
    // Drops the previous case's rule, so that it cannot answer this one.
    server_.clear_rules();
    server_.add_rule(ScriptedRule::chat().reply_text(c.content));
    if (c.subject.empty()) {
      EXPECT_THROW(text_.analyze_folder(model(), "", "Music", {}, "now"), std::exception) << c.content;
      continue;
    }
    const IconAnalysisResult r = text_.analyze_folder(model(), "", "Music", {}, "now");
    EXPECT_EQ(r.visual_subject, c.subject) << c.content;
    // None of the answers gives a category or a summary, so these are the defaults.
    EXPECT_EQ(r.category, "未分类");
    EXPECT_EQ(r.summary, "已根据目录结构生成图标方向。");
  }
  server_.clear_rules();
  server_.add_rule(ScriptedRule::chat().reply_json(Json{{"choices", Json::array()}}));
  EXPECT_EQ(text_failure(model()), "文本模型未返回结果");
  // Same server and model, but with an empty key: the message is about the configuration, not the
  // reply.
  EXPECT_EQ(text_failure(ModelConfig{server_.base_url(), "", "m"}), "文本模型配置不完整");
}

TEST_F(ClientsTest, RemoteErrorsAreCutToASnippet) {
  server_.add_rule(ScriptedRule::chat().reply_body(std::string(5000, 'e'), "text/plain", 503));
  const std::string text = text_failure(model());
  EXPECT_TRUE(text.starts_with("接口请求失败: 503 eee")) << text;
  // size() counts bytes, and the Chinese characters of the prefix take three each in UTF-8; 5000
  // bytes of reply still come out under 400.
  EXPECT_LT(text.size(), 400u);
  EXPECT_EQ(text.substr(text.size() - 3), "...");

  // Nothing is expected to listen on a port just found free, so this fails at connecting and not
  // with a status.
  const int dead = quorvane::testing::free_loopback_port();
  EXPECT_TRUE(text_failure(model("http://127.0.0.1:" + std::to_string(dead))).starts_with("接口连接失败: "));
  // The 503 rule still stands, so this is the remote error again, now searched for the key.
  EXPECT_EQ(text_failure(model()).find("sk-test"), std::string::npos);
}

TEST_F(ClientsTest, ImageFromBase64UrlsAndLists) {
  const std::string png = quorvane::testing::tiny_png_bytes();
  server_.serve_file("/files/a.png", "A-bytes");
  server_.serve_file("/files/b.png", "B-bytes");
  const std::string a = server_.root_url() + "/files/a.png";
  const std::string b = server_.root_url() + "/files/b.png";
  // QUJD decodes to ABC and REVG to DEF, so the line break between them is ignored, and base64
  // wins over the url beside it. Blank base64 falls back to the url. Lists may hold plain strings
  // or objects with a url, and the first entry is taken: b before a.
  struct Case {
    Json answer;
    std::string bytes;
  } cases[] = {
      {Json{{"data", Json::array({{{"b64_json", "QUJD\nREVG"}, {"url", a}}})}}, "ABCDEF"},
      {Json{{"data", Json::array({{{"b64_json", " "}, {"url", a}}})}}, "A-bytes"},
      {Json{{"images", Json::array({b, a})}}, "B-bytes"},
      {Json{{"images", Json::array({{{"url", a}}})}}, "A-bytes"},
      {Json{{"output_images", Json::array({b})}}, "B-bytes"},
  };
  for (const Case& c : cases) {
    // Each rule answers a single call, which leaves the next call to the next case's rule.
    server_.add_rule(ScriptedRule().when_path("/images/generations").reply_json(c.answer).once());
    EXPECT_EQ(image_.generate_png(model(), "p", "512x512"), c.bytes) << c.answer.dump();
  }
  const auto sent = server_.requests_to("/images/generations");
  EXPECT_EQ(sent[0].json,
            (Json{{"model", "m"}, {"prompt", "p"}, {"size", "512x512"}, {"n", 1}, {"response_format", "b64_json"}}));
  // The key goes to the model endpoint only; fetching the image sends no authorization.
  for (const auto& r : server_.requests_to(".png")) EXPECT_EQ(r.headers.count("authorization"), 0u);

  server_.add_rule(ScriptedRule().when_path("/images/generations").reply_json(Json{{"data", Json::array()}}));
  EXPECT_EQ(image_failure(model()), "图像响应缺少可用图像数据");
  EXPECT_EQ(image_failure(ModelConfig{"", "k", "m"}), "图像模型配置不完整");
  (void)png;
}

// The rule the image endpoint's connection test probes by
// (ai::versioned_endpoint_url): "/V1" is a versioned base too.
TEST_F(ClientsTest, AVersionedBaseInCapitalsGetsTheOperationOnce) {
  server_.add_rule(ScriptedRule::image_b64(quorvane::testing::tiny_png_bytes()));
  image_.generate_png(model(server_.root_url() + "/V1"), "p", "512x512");
  EXPECT_EQ(server_.requests_to("/images/generations").at(0).path, "/V1/images/generations");
}

TEST_F(ClientsTest, ImageUrlsAreFetchedOnlyOverHttpFromAllowedAddresses) {
  server_.serve_file("/files/a.png", "A-bytes");
  const std::string local = server_.root_url() + "/files/a.png";
  // Allowed because the endpoint is the same local server.
  EXPECT_EQ(http_.download_image(local, server_.base_url(), std::chrono::seconds(5)), "A-bytes");
  // An endpoint that is not itself local may not send the service to a local address.
  const std::size_t before = server_.request_count();
  // One endpoint is given by name, one by number. Names under .invalid never resolve, so the
  // refusal cannot depend on looking the host up.
  for (const char* endpoint : {"https://api.example.invalid/v1", "http://93.184.216.34/v1"}) {
    try {
      http_.download_image(local, endpoint, std::chrono::seconds(5));
      ADD_FAILURE() << endpoint;
    } catch (const ModelCallError& e) {
      EXPECT_NE(std::string(e.what()).find("not allowed"), std::string::npos) << e.what();
    }
  }
  // The count did not move, so the refusal came before any request reached the local server.
  EXPECT_EQ(server_.request_count(), before);
  // Refused for their form, though the endpoint is local: two other schemes and a path without
  // one.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "/files/a.png"})
    EXPECT_THROW(http_.download_image(url, server_.base_url(), std::chrono::seconds(5)), ModelCallError) << url;
}

TEST_F(ClientsTest, RepliesOverTheSizeCapAreRefused) {
  // 4096 bytes against a cap of 1000.
  server_.serve_file("/big", std::string(4096, 'x'));
  ai::ClientOptions options;
  options.max_body_bytes = 1000;
  try {
    ai::send_request(options, "GET", server_.root_url() + "/big", nullptr);
    ADD_FAILURE();
  } catch (const ai::ModelRequestError& e) {
    EXPECT_EQ(e.kind(), ai::FailureKind::InvalidReply);
  }
}

TEST_F(ClientsTest, TaskProtocolPollsUntilTheTaskSucceeds) {
  server_.serve_file("/files/t.png", "T-bytes");
  // Two polls find the task unfinished and the third gets the result, hence the three polls below.
  server_.add_image_task(
      "t1", 2, Json{{"task_status", "succeed"}, {"output_images", Json::array({server_.root_url() + "/files/t.png"})}});
  // The host is the same as in the other tests; the path of the base is what selects the task
  // protocol.
  const ModelConfig scope{server_.root_url() + "/modelscope/v1", "k", "m"};
  EXPECT_EQ(image_.generate_png(scope, "p", "1024x1024"), "T-bytes");
  const auto submits = server_.requests_to("/images/generations");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].path, "/modelscope/v1/images/generations");
  // Unlike the direct request, a submission has no response_format.
  EXPECT_EQ(submits[0].json, (Json{{"model", "m"}, {"prompt", "p"}, {"n", 1}, {"size", "1024x1024"}}));
  const auto polls = server_.requests_to("/tasks/t1");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].path, "/modelscope/v1/tasks/t1");
  EXPECT_EQ(polls[0].method, "GET");
  EXPECT_EQ(polls[0].headers.at("x-modelscope-task-type"), "image_generation");
  // Three waits for three polls: the client waits 5 seconds before each poll, the first included.
  EXPECT_EQ(sleeper_.waits(), std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(5)));
}

TEST_F(ClientsTest, TaskProtocolFailuresAndTimeOut) {
  const ModelConfig scope{server_.root_url() + "/dashscope", "k", "m"};
  // 1000 unfinished polls are far more than the time allows: 120 seconds in steps of 5 make 24
  // polls.
  server_.add_image_task("run", 1000, Json::object());
  EXPECT_EQ(image_failure(scope), "ModelScope 任务超时 (120秒)");
  EXPECT_EQ(server_.requests_to("/tasks/run").size(), 24u);

  server_.clear_rules();
  // Failed at the first poll, with the status in capitals.
  server_.add_image_task("bad", 0, Json{{"task_status", "FAILED"}});
  EXPECT_EQ(image_failure(scope), "ModelScope 任务执行失败");

  // A submission that answers the image itself needs no poll.
  server_.clear_rules();
  // The log still holds the GET polls of the tasks above, which would fail the check that only
  // POSTs were sent.
  server_.clear_requests();
  server_.add_rule(ScriptedRule::image_b64("now"));
  EXPECT_EQ(image_.generate_png(scope, "p", "1x1"), "now");
  for (const auto& r : server_.requests()) EXPECT_EQ(r.method, "POST") << r.path;
}

// Once the service's stop is set, no request leaves (text, image, task
// submission) and a wait between polls ends at once: each fails as
// stopped, not as the model's failure.
TEST_F(ClientsTest, TheServicesStopEndsRequestsAndPollWaits) {
  // Cancelled before the clients are built, and shared by the HTTP side and the sleeper, so one
  // token stops both requests and waits.
  auto stop = std::make_shared<ai::CancelToken>();
  stop->cancel();
  const ModelHttp stopped_http({}, stop);
  const RealSleeper stopped_sleeper(stop);
  const IconWorkbenchTextClient text(stopped_http);
  const IconWorkbenchImageClient image(stopped_http, stopped_sleeper);
  EXPECT_THROW(text.analyze_folder(model(), "", "Music", {}, "now"), RequestStopped);
  EXPECT_THROW(image.generate_png(model(), "p", "1x1"), RequestStopped);
  // The same call on a task protocol base, so here it is the submission that is stopped.
  EXPECT_THROW(image.generate_png(model(server_.root_url() + "/modelscope/v1"), "p", "1x1"), RequestStopped);
  EXPECT_EQ(server_.request_count(), 0u);
  // The hour-long wait runs on another thread, so the test can time it and report a wait that
  // ignores the stop.
  auto wait = std::async(std::launch::async, [&] { stopped_sleeper.sleep_for(std::chrono::hours(1)); });
  EXPECT_EQ(wait.wait_for(quorvane::testing::kHangGuard), std::future_status::ready) << "the wait outlasted the stop";
}

}  // namespace
}  // namespace quorvane::icon_testing
