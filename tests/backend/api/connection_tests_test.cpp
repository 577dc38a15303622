// Connection tests and model listing against the scripted model server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "backend/analysis/vision/vision_image_registry.h"
#include "backend/api/connection_tests.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_model_server.h"

namespace quorvane::api {
namespace {

using testing::RecordedRequest;
using testing::ScriptedModelServer;
using testing::ScriptedRule;

// The tests call the tester directly, with no routes in between. Each test takes its own fixture,
// adds rules that make the scripted server answer by model, header or path, and then checks the
// code and message of the reply. The fixture plays the settings store: its three JSON values are
// the stored families, which a request's preset and secret override for one call. Failures are
// provoked over real connections where a local server can do so, and otherwise built as exceptions
// and given to the classifier.
struct Fixture {
  ScriptedModelServer server;
  Json text, vision, icon;
  SystemClock clock;
  RealFileSystem fs;
  // The registry is built from clock and fs, so both have to be declared before it.
  TimedVisionImageRegistry images{clock, fs};
  ProcessEnvironment env{std::map<std::string, std::string>{}};

  Fixture() {
    text = {{"name", "T"}, {"base_url", server.base_url()}, {"model", "m"}, {"api_key", "stored-key"}};
    // The family is switched off, yet its test is expected to run: the flag does not stop a
    // connection test.
    vision = {{"name", "V"},   {"enabled", false},       {"mode", "separate"}, {"base_url", server.base_url()},
              {"model", "vm"}, {"api_key", "vision-key"}};
    // The icon settings sit one level down, under image_model, and a preset for this family has to
    // use the same nesting.
    icon = {{"name", "I"}, {"image_model", {{"base_url", server.base_url()}, {"model", "im"}, {"api_key", "ik"}}}};
  }
  // The tester keeps pointers into this fixture, so the fixture has to outlive it. The time-out is
  // a parameter that defaults to 5 s.
  SettingsConnectionTester tester(std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
    ConnectionTestDeps deps;
    // Names other than text and vision get the icon settings, so the invalid_family reply for
    // "bg_removal" has to come from the tester and not from a failed lookup. The lambda returns a
    // copy.
    deps.runtime = [this](const std::string& f) { return f == "text" ? text : f == "vision" ? vision : icon; };
    deps.client_defaults.read_timeout = read_timeout;
    deps.vision_images = &images;
    deps.env = &env;
    deps.fs = &fs;
    return SettingsConnectionTester(deps);
  }
};

// Answers every connection at once with a plain-HTTP refusal, so a TLS
// client fails its handshake straight away. (The scripted server waits for a
// request line that a TLS hello never has, until its own 5 s read time-out,
// which raced the client's equal one: "network" or "timeout" by chance.)
class PlainHttpListener {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one. The thread starts
  // last, when the socket is listening and the port is known.
  PlainHttpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This is both input and output: getsockname reads the size of the buffer from it and writes
    // back the length of the address.
    socklen_t len = sizeof addr;
    // The || chain fixes the order socket, bind, listen, getsockname and stops at the first
    // failure. The last call overwrites addr with the port that was really assigned.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("plain listener: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Connections are served one after the other, and each is closed in the loop's step
      // expression. The loop ends when accept fails, which the destructor brings about.
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
        // The client's bytes are read before the answer is sent. Closing a TCP socket with unread
        // input can send a reset, and the client might then lose the reply.
        char hello[4096];
        (void)::recv(c, hello, sizeof hello, 0);
        // The size minus one leaves out the terminating NUL. MSG_NOSIGNAL turns a write to a
        // client that has already gone into an error return instead of a SIGPIPE that would end
        // the test process.
        static constexpr char kReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      }
    });
  }
  // The order matters: shutdown makes the blocked accept return, join waits for the loop to end,
  // and only then is the descriptor closed. Closing it earlier could let its number be reused
  // while the thread still calls accept on it.
  ~PlainHttpListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A null preset or secret means that the form supplies nothing, so the stored values apply.
Json test_request(const std::string& family, Json preset = nullptr, Json secret = nullptr) {
  return Json{{"family", family}, {"preset", preset}, {"secret", secret}, {"mode", nullptr}};
}

TEST(SettingsConnectionTest, TextFamily) {
  Fixture f;
  f.server.add_rule(ScriptedRule::status(401, "bad key").when_header("authorization", "Bearer wrong"));
  f.server.add_rule(ScriptedRule::chat().when_model("portal").reply_body("<html>sign in</html>", "text/html"));
  f.server.add_rule(ScriptedRule::chat().when_model("echo").reply_json(Json{{"ok", true}}));
  auto tester = f.tester();

  // The spaces around the name are deliberate: the reply has to name the family as plain "text".
  Json ok = tester.execute_settings_test(test_request(" text "));
  EXPECT_EQ(ok, (Json{{"status", "ok"}, {"family", "text"}, {"code", "ok"}, {"message", "文本模型连接测试已通过。"}}));
  RecordedRequest sent = f.server.requests().back();
  // The probe is a real chat request, kept small by asking for a single token.
  EXPECT_EQ(sent.json["max_tokens"], 1);
  EXPECT_EQ(sent.json["messages"][0]["content"], "ping");
  EXPECT_EQ(sent.headers["authorization"], "Bearer stored-key");

  struct Case {
    Json preset;
    Json secret;
    const char* code;
  };
  // "portal" and "echo" show that an answer alone is not enough: a sign-in page and JSON without a
  // completion both fail. The unsupported "rotate" action also comes back as an error result and
  // does not escape as an exception.
  const std::vector<Case> cases = {
      {nullptr, {{"action", "replace"}, {"value", "wrong"}}, "401"},
      {{{"OPENAI_MODEL", "portal"}}, nullptr, "unknown"},
      {{{"OPENAI_MODEL", "echo"}}, nullptr, "unknown"},
      {nullptr, {{"action", "clear"}}, "incomplete_config"},
      {nullptr, {{"action", "rotate"}}, "unknown"},
  };
  for (const Case& c : cases) {
    Json r = tester.execute_settings_test(test_request("text", c.preset, c.secret));
    EXPECT_EQ(r["status"], "error") << c.code;
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(reply_http_status(r), 400);
  }
  EXPECT_EQ(tester.execute_settings_test(
                test_request("text", nullptr, {{"action", "replace"}, {"value", "wrong"}}))["message"],
            "认证失败，请检查 API 密钥是否正确。");
  EXPECT_EQ(f.text["api_key"], "stored-key");

  // A null inside the preset is not the same as a null preset: it blanks the stored model "m", so
  // the configuration is incomplete. The address without a path adds the hint to the message.
  Json hinted = tester.execute_settings_test(
      test_request("text", {{"OPENAI_BASE_URL", "http://127.0.0.1:1"}, {"OPENAI_MODEL", nullptr}}));
  EXPECT_EQ(hinted["message"],
            std::string("文本模型配置不完整，请补全接口地址、模型 ID 和 API 密钥。 ") + BASE_URL_HINT);
  EXPECT_EQ(tester.execute_settings_test(test_request("bg_removal"))["code"], "invalid_family");
}

TEST(SettingsConnectionTest, VisionFamilyReadsTheTestImage) {
  Fixture f;
  // The search runs over the dumped JSON, so it finds an inline image wherever it sits in the
  // request. It relies on dump leaving slashes unescaped.
  auto with_data_url = [](const RecordedRequest& r) {
    return r.json.dump().find("data:image/png;base64,") != std::string::npos;
  };
  // This reply is no JSON and differs from "VISION TEST 42" in case, hyphen and exclamation mark,
  // yet it has to count as a match.
  f.server.add_rule(ScriptedRule::chat().when_model("plain").reply_text("Vision-test 42!"));
  f.server.add_rule(
      ScriptedRule::chat().when_model("fenced").reply_text("```JSON\n{\"seen_text\": \"VISION TEST 42\"}\n```"));
  // The right words under the wrong key do not count. The test reads seen_text, so "actual" stays
  // empty and the result is vision_not_verified.
  f.server.add_rule(ScriptedRule::chat().when_model("other").reply_text(R"({"text": "VISION TEST 42"})"));
  // Two rules share the model "local" and split on how the image is sent: inline data is refused
  // with a 400 that names the image, and a request without it is read correctly. Only the HTTP
  // fallback can therefore pass.
  f.server.add_rule(
      ScriptedRule::status(400, "invalid image: data url not supported").when_model("local").when(with_data_url));
  f.server.add_rule(ScriptedRule::chat()
                        .when_model("local")
                        .when([&](const RecordedRequest& r) { return !with_data_url(r); })
                        .reply_text(R"({"seen_text":"VISION TEST 42"})"));
  auto tester = f.tester();
  // The second argument is the origin under which the fallback publishes the image. Nothing has to
  // listen on that port, since the test looks the image up in the registry itself.
  auto run = [&](const std::string& model) {
    return tester.execute_settings_test(test_request("vision", {{"IMAGE_ANALYSIS_MODEL", model}}),
                                        std::string("http://127.0.0.1:7777"));
  };
  for (const char* model : {"plain", "fenced"}) {
    Json r = run(model);
    EXPECT_EQ(r["code"], "ok") << r.dump();
    EXPECT_EQ(r["message"], "已验证模型能够识别测试图中的 \"VISION TEST 42\"。");
    EXPECT_EQ(r["details"]["expected"], "VISION TEST 42");
  }
  Json unverified = run("other");
  EXPECT_EQ(unverified["code"], "vision_not_verified");
  EXPECT_EQ(unverified["details"]["actual"], "");

  EXPECT_EQ(run("local")["code"], "capability_mismatch") << "fallback switched off: a 400 naming the image";
  // The variable is set after the tester was built and still takes effect, so the switch is read
  // for each test and not once at construction.
  f.env.set("QUORVANE_VISION_HTTP_FALLBACK", "yes");
  EXPECT_EQ(run("local")["code"], "ok");
  // The last recorded request is the retry. Its image is the second content part of the second
  // message.
  std::string url = f.server.requests().back().json["messages"][1]["content"][1]["image_url"]["url"];
  // This is an ASSERT because the id is cut out of the same string next.
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:7777/_quorvane/vision-images/")) << url;
  // The text after the last slash is the registry id. The image has to be still registered once
  // the test call has returned, because a provider fetches it by this address.
  auto image = f.images.resolve(url.substr(url.rfind('/') + 1));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->media_type, "image/png");
}

TEST(SettingsConnectionTest, IconImageProbe) {
  Fixture f;
  // The general rule goes in first. The two below also match its path, and the cases expect the
  // narrower rule to win.
  f.server.add_rule(ScriptedRule::status(400, "prompt is required").when_path("/images/generations"));
  f.server.add_rule(
      ScriptedRule::status(401).when_path("/images/generations").when_header("authorization", "Bearer bad"));
  // The words of the body outweigh the status here: a 502 that speaks of a gateway timeout is
  // reported as "timeout".
  f.server.add_rule(
      ScriptedRule::status(502, "gateway timeout upstream").when_path("/images/generations").when_model("slow"));
  auto tester = f.tester();
  struct Case {
    Json preset;
    Json secret;
    const char* code;
  };
  // The "slow" preset names only the model, so the base URL and key under image_model have to be
  // merged in from the stored settings.
  for (const Case& c : {Case{nullptr, nullptr, "ok"}, Case{nullptr, {{"action", "replace"}, {"value", "bad"}}, "401"},
                        Case{{{"image_model", {{"model", "slow"}}}}, nullptr, "timeout"},
                        Case{nullptr, {{"action", "clear"}}, "incomplete_config"}}) {
    Json r = tester.execute_settings_test(test_request("icon_image", c.preset, c.secret));
    EXPECT_EQ(r["code"], c.code) << r.dump();
  }
  auto probes = f.server.requests_to("/images/generations");
  EXPECT_EQ(probes[0].path, "/v1/images/generations");
  // The whole body is compared, which proves that no prompt is sent. That omission is what draws
  // the 400 that counts as a pass.
  EXPECT_EQ(probes[0].json, (Json{{"model", "im"}}));
}

TEST(SettingsConnectionTest, ModelListing) {
  Fixture f;
  // "Beta" and "beta" tie once case is ignored. The expected list puts "Beta" first, as both the
  // input order and byte order do.
  f.server.set_models({"zeta", "Beta", "alpha", "beta"});
  auto tester = f.tester();
  // A base URL that already ends in the listing path must not have it doubled. Here "/v1/Models/"
  // has to become "/v1/models", whatever its case and trailing slash.
  Json r = tester.list_models(test_request("text", {{"OPENAI_BASE_URL", f.server.base_url() + "/Models/"}}));
  ASSERT_EQ(r["status"], "ok") << r.dump();
  std::vector<std::string> ids;
  for (const Json& m : r["models"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "Beta", "beta", "zeta"}));
  EXPECT_EQ(r["models"][0]["owned_by"], "scripted");
  EXPECT_EQ(f.server.requests().back().path, "/v1/models");

  Json invalid = tester.list_models(test_request("bg_removal"));
  EXPECT_EQ(invalid["code"], "invalid_family");
  // The models key is present on failure too, as an empty array, so a caller can loop over it
  // without a check.
  EXPECT_EQ(invalid["models"], Json::array());
  Json incomplete = tester.list_models(test_request("vision", nullptr, {{"action", "clear"}}));
  EXPECT_EQ(incomplete["code"], "incomplete_config");
  f.server.add_rule(ScriptedRule::status(403).when_path("/models"));
  EXPECT_EQ(tester.list_models(test_request("icon_image"))["code"], "403");

  // One sample covers the clean-up: " b " is trimmed, the empty id is dropped, a blank owner and a
  // missing creation time become null, and "A" sorts before "b".
  Json items =
      extract_model_items(Json::parse(R"({"data":[{"id":" b "},{"id":""},{"id":"A","owned_by":" ","created":5}]})"));
  EXPECT_EQ(items,
            Json::parse(R"([{"id":"A","created":5,"owned_by":null},{"id":"b","created":null,"owned_by":null}])"));
}

// These are the codes with one usual message. "unknown" and "capability_mismatch" are left out
// because their text depends on the case, so at() throws for them and a row with such a code has
// to bring its own message.
const std::map<std::string, std::string>& classification_messages() {
  static const std::map<std::string, std::string> messages = {
      {"401", "认证失败，请检查 API 密钥是否正确。"},
      {"403", "请求被拒绝，请检查账号权限或服务商访问策略。"},
      {"404", "接口或模型不存在，请检查 Base URL、端点和模型 ID。"},
      {"429", "请求已被限流，请稍后再试。"},
      {"network", "无法连接到模型服务，请检查 Base URL 和网络。"},
      {"network_blocked", "本机网络层阻止了这次连接请求，请检查系统防火墙、安全软件、代理或 TUN/分流规则。"},
      {"timeout", "连接超时，请检查网络或服务响应速度。"},
      {"vision_image_format_rejected", "接口已响应，但当前服务商不接受这次测试使用的图片传入格式。"},
      {"model_not_found", "模型 ID 不存在或当前账号不可用。"},
  };
  return messages;
}

// Real failures of the model client, end to end through the text test:
// statuses and reply texts of the scripted server, a port nobody listens
// on, TLS against a plain-HTTP server, an unusable scheme and a read
// time-out.
TEST(SettingsConnectionTest, ClassifiesRealClientFailures) {
  Fixture f;
  // The model name picks the failure, so a single server can serve the whole table.
  auto on = [&f](const char* model, int status, const char* message) {
    f.server.add_rule(ScriptedRule::status(status, message).when_model(model));
  };
  on("s403", 403, "forbidden");
  on("s404", 404, "no such route");
  on("s400-image", 400, "model does not support image input");
  on("s422", 422, "bad field");
  on("s429", 429, "slow down");
  // With status 500 the text decides. This one, the image data text and the missing model text
  // give three different codes, while plain "boom" stays "unknown".
  on("s500-multimodal", 500, "Multimodal input is not enabled");
  on("s503-conn", 503, "upstream connection reset");
  on("s504", 504, "Gateway Timeout");
  on("s500-image-data", 500, "Invalid image data in request");
  on("s500-model", 500, "The model `x` does not exist");
  on("s500", 500, "boom");
  // An error object with status 200: the provider's words reach the message.
  f.server.add_rule(ScriptedRule::chat().when_model("e-quota").reply_json(
      Json{{"error", {{"message", "You exceeded your current quota."}, {"code", "insufficient_quota"}}}}));
  f.server.add_rule(ScriptedRule::chat().when_model("e-401").reply_json(
      Json{{"error", {{"message", "Invalid API key"}, {"code", 401}}}}));
  f.server.add_rule(ScriptedRule::chat().when_model("dropped").dropped());
  // Far later than the read time-out below, which every other case answers well within.
  f.server.add_rule(ScriptedRule::chat().when_model("slow").delayed(60000).reply_text("late"));
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/v1";
  PlainHttpListener plain;
  // An https address on a port that speaks plain HTTP makes the connection succeed and the TLS
  // handshake fail.
  const std::string tls = "https://127.0.0.1:" + std::to_string(plain.port()) + "/v1";

  struct Case {
    std::string base_url;  // "" for the scripted server
    std::string model;
    std::string code;
    std::string message;  // "" for the code's usual message
  };
  // The rows for 403, 404 and 429 are settled by status, and the 5xx rows by text. A 400 or 422
  // without image words gets the message about a refused request. An unusable scheme is "unknown"
  // and not "network", since no connection was tried.
  const std::vector<Case> cases = {
      {"", "s403", "403", ""},
      {"", "s404", "404", ""},
      {"", "s400-image", "capability_mismatch", "当前接口或模型不支持所需的多模态或图像能力。"},
      {"", "s422", "unknown", "请求被服务端拒绝，请检查模型 ID、请求格式和服务商兼容性。"},
      {"", "s429", "429", ""},
      {"", "s500-multimodal", "capability_mismatch", "当前接口或模型不支持图片理解能力。"},
      {"", "s503-conn", "network", ""},
      {"", "s504", "timeout", ""},
      {"", "s500-image-data", "vision_image_format_rejected", ""},
      {"", "s500-model", "model_not_found", ""},
      {"", "s500", "unknown", "连接测试失败，请检查配置与网络状态。"},
      {"", "e-quota", "unknown", "连接测试失败，请检查配置与网络状态。 服务商返回：You exceeded your current quota."},
      {"", "e-401", "401", "认证失败，请检查 API 密钥是否正确。 服务商返回：Invalid API key"},
      {"", "dropped", "network", ""},
      {"", "slow", "timeout", ""},
      {dead, "m", "network", ""},
      {tls, "m", "network", ""},
      {"qqq://127.0.0.1:1/v1", "m", "unknown", "连接测试失败，请检查配置与网络状态。"},
  };
  // Without an argument the read time-out is 5 s, far below the 60 s delay of the "slow" rule.
  auto tester = f.tester();
  for (const Case& c : cases) {
    const std::string base = c.base_url.empty() ? f.server.base_url() : c.base_url;
    Json r = tester.execute_settings_test(test_request("text", {{"OPENAI_BASE_URL", base}, {"OPENAI_MODEL", c.model}}));
    EXPECT_EQ(r["code"], c.code) << c.model << " " << base << " " << r.dump();
    const std::string message = c.message.empty() ? classification_messages().at(c.code) : c.message;
    EXPECT_EQ(r["message"], message) << c.model << " " << base;
  }
  // The listing classifies the same way.
  Json listed = tester.list_models(test_request("text", {{"OPENAI_BASE_URL", dead}}));
  EXPECT_EQ(listed["code"], "network");
  EXPECT_EQ(listed["models"], Json::array());
  // An error object in the listing reply is treated as in the chat test: the provider's words are
  // appended to the general message.
  f.server.add_rule(ScriptedRule().when_path("/models").reply_json(Json{{"error", {{"message", "Key revoked"}}}}));
  Json revoked = tester.list_models(test_request("text"));
  EXPECT_EQ(revoked["code"], "unknown") << revoked.dump();
  EXPECT_EQ(revoked["message"], "连接测试失败，请检查配置与网络状态。 服务商返回：Key revoked");
  EXPECT_EQ(revoked["models"], Json::array());
}

// An empty status means that no HTTP answer arrived, as with a DNS or connection failure.
std::exception_ptr model_error(ai::FailureKind kind, std::optional<int> status, std::string body,
                               ai::FailureSource source = {}) {
  return std::make_exception_ptr(
      ai::ModelRequestError(kind, "model request failed", status, std::move(body), std::nullopt, std::move(source)));
}

// What the client reports that no local server can produce, and texts that
// no longer decide anything.
TEST(SettingsConnectionTest, ClassifiesByKindCurlCodeAndCause) {
  // throw_with_nested attaches the exception being handled, so the inner one has to be rethrown
  // and caught first. The outer text says nothing about the cause, which forces the classifier to
  // look inside.
  auto wrapped = [](std::exception_ptr inner) -> std::exception_ptr {
    try {
      try {
        std::rethrow_exception(inner);
      } catch (...) {
        std::throw_with_nested(std::runtime_error("vision request failed"));
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  // The three sources share one curl code and differ only in errno. EACCES and EPERM mean that the
  // local machine refused the attempt, giving "network_blocked", while ECONNREFUSED is an ordinary
  // "network" failure.
  const ai::FailureSource denied{"http://10.0.0.1/v1/chat/completions", CURLE_COULDNT_CONNECT, EACCES};
  const ai::FailureSource not_permitted{"http://10.0.0.1/v1/chat/completions", CURLE_COULDNT_CONNECT, EPERM};
  const ai::FailureSource refused{"http://10.0.0.1/v1/chat/completions", CURLE_COULDNT_CONNECT, ECONNREFUSED};
  // This source keeps the code "timeout" but replaces the usual message with one about a queued
  // image task.
  const ai::FailureSource modelscope{"https://api-inference.modelscope.cn/v1/images/generations",
                                     CURLE_OPERATION_TIMEDOUT, 0};
  struct Case {
    const char* name;
    std::exception_ptr failure;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"connect denied", model_error(ai::FailureKind::Connection, {}, {}, denied), "network_blocked", nullptr},
      {"connect not permitted", model_error(ai::FailureKind::Connection, {}, {}, not_permitted), "network_blocked",
       nullptr},
      {"connect refused", model_error(ai::FailureKind::Connection, {}, {}, refused), "network", nullptr},
      {"dns", model_error(ai::FailureKind::Dns, {}, {}), "network", nullptr},
      {"modelscope wait", model_error(ai::FailureKind::Timeout, {}, {}, modelscope), "timeout",
       "图像生成任务等待超时，服务可能正在排队或当前模型响应较慢，请稍后重试。"},
      {"nested 401", wrapped(model_error(ai::FailureKind::HttpStatus, 401, "{}")), "401", nullptr},
      {"nested dns", wrapped(model_error(ai::FailureKind::Dns, {}, {})), "network", nullptr},
      {"cancelled", model_error(ai::FailureKind::Cancelled, {}, {}), "unknown", nullptr},
      // A host name is no reply text: a plain 400 from a "vision" host stays a refusal.
      {"400 from a vision host",
       model_error(ai::FailureKind::HttpStatus, 400, R"({"error":"bad field"})",
                   {"https://vision.example/v1/chat/completions"}),
       "unknown", "请求被服务端拒绝，请检查模型 ID、请求格式和服务商兼容性。"},
      // Texts of our own, and failures that are not the model client's.
      {"own status text", std::make_exception_ptr(std::runtime_error("接口请求失败: 403 forbidden")), "unknown",
       nullptr},
      {"windows socket text", std::make_exception_ptr(std::runtime_error("WinError 10013 套接字")), "unknown", nullptr},
      {"own timeout text", std::make_exception_ptr(std::runtime_error("ModelScope 任务等待超时")), "unknown", nullptr},
      {"unsupported secret action",
       std::make_exception_ptr(invalid_input("UNSUPPORTED_SECRET_ACTION", "不支持的密钥操作")), "unknown", nullptr},
  };
  for (const Case& c : cases) {
    try {
      // The failure is rethrown so that the classifier receives a live exception with its real
      // type, as it would in a handler.
      std::rethrow_exception(c.failure);
    } catch (const std::exception& e) {
      const auto [code, message] = classify_test_error(e);
      EXPECT_EQ(code, c.code) << c.name;
      // The row's own message comes first, then the usual one for the code, then the general
      // failure text. "cancelled" has a null message and the code "unknown", which is not in the
      // map, so it ends at the third.
      const std::string expected = c.message                                 ? c.message
                                   : classification_messages().count(c.code) ? classification_messages().at(c.code)
                                                                             : "连接测试失败，请检查配置与网络状态。";
      EXPECT_EQ(message, expected) << c.name;
    }
  }
  // A full chat address needs no hint, even with a trailing slash. An image generation address
  // does, unless the second argument is true.
  EXPECT_EQ(describe_base_url_hint("http://h/chat/completions/"), std::nullopt);
  EXPECT_EQ(describe_base_url_hint("http://h/images/generations"), std::string(BASE_URL_HINT));
  EXPECT_EQ(describe_base_url_hint("http://h/images/generations", true), std::nullopt);
  EXPECT_EQ(strip_code_fence(" ```json\n{\"a\":1}\n``` "), "{\"a\":1}");
}

TEST(SettingsConnectionTest, LegacyTestMapsFlatKeys) {
  Fixture f;
  auto tester = f.tester();
  // Vision with no other keys: empty form values, the stored key kept.
  Json r = tester.execute_legacy_test(Json{{"test_type", "vision"}});
  EXPECT_EQ(r["family"], "vision");
  EXPECT_EQ(r["code"], "incomplete_config");
  // With no test_type the flat keys are taken as a text test.
  Json text = tester.execute_legacy_test(
      Json{{"OPENAI_BASE_URL", f.server.base_url()}, {"OPENAI_MODEL", "m"}, {"OPENAI_API_KEY", "********"}});
  EXPECT_EQ(text["code"], "ok");
  // The mask itself must not reach the provider: the stored key is sent in its place.
  EXPECT_EQ(f.server.requests().back().headers["authorization"], "Bearer stored-key");
  // A shortened key with dots counts as a mask, just as asterisks do, but an empty value does not.
  EXPECT_TRUE(is_masked_secret("sk-...abc"));
  EXPECT_FALSE(is_masked_secret(""));
}

}  // namespace
}  // namespace quorvane::api
