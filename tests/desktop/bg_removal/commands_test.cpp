// The two bridge commands over the removal: reading the config argument,
// the method choice, which images may be uploaded, the stored token read
// from the local service, and the answers of both commands.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/shared/core/base64.h"
#include "desktop/src/bg_removal/bg_removal_commands.h"
#include "desktop/src/bridge/command_args.h"
#include "desktop/src/common/host_error.h"
#include "tests/desktop/bg_removal/removal_fixture.h"
#include "tests/desktop/support/fixed_host_context.h"
#include "tests/support/temp_dir.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using quorvane::Json;
using namespace qd::testing;

namespace {

// The local service's runtime settings route, with its token check.
class SettingsService {
 public:
  // The handler runs on the server's own thread. It looks at the Authorization header first and
  // answers 401 with a JSON detail unless the header is exactly the launch token.
  SettingsService() {
    server_.Get("/api/settings/runtime/bg_removal", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the token check, so a refused request counts as well.
      ++asked;
      if (req.get_header_value("Authorization") != "Bearer launch-token") {
        res.status = 401;
        res.set_content(R"({"detail":"unauthorized"})", "application/json");
        return;
      }
      // Built anew for each request, so a test can change stored_token between two commands and
      // the next read sees it.
      Json answer = {{"name", "BiRefNet"},
                     {"model_id", "owner/app"},
                     {"api_type", "gradio_space"},
                     {"payload_template", kTemplate},
                     {"api_token", stored_token}};
      res.set_content(answer.dump(), "application/json");
    });
    // One request per connection, so stopping never waits on an idle one.
    server_.set_keep_alive_max_count(1);
    // Binding on the constructing thread sets port_ before the constructor returns, so link() can
    // name the port at once. Only the accept loop moves to the other thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() ends the accept loop, which lets join() return. Destroying the thread while still
  // joinable would terminate the test program.
  ~SettingsService() {
    server_.stop();
    thread_.join();
  }
  // The token is a parameter so that a test can build a link the handler refuses, as link("wrong")
  // does.
  qd::LocalServiceLink link(std::string token = "launch-token") const {
    return {"http://127.0.0.1:" + std::to_string(port_), std::move(token)};
  }

  // A Json rather than a string, because one case stores null to stand for a setting without a
  // token.
  Json stored_token = "stored-secret";
  // Atomic because the handler increments it on the server thread while the test reads and resets
  // it on its own.
  std::atomic<int> asked{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Without a token the apiToken key is left out altogether. That is not the same as sending null or
// an empty string: only the absent key makes the commands ask the settings service.
Json config_json(const std::string& api_type = "gradio_space", std::optional<std::string> token = std::nullopt,
                 const std::string& model_id = "owner/app") {
  Json c = {{"modelId", model_id}, {"apiType", api_type}, {"payloadTemplate", kTemplate}};
  if (token) c["apiToken"] = *token;
  return c;
}

// Joins the segmentation application of the base fixture with a settings service and a temporary
// project. A command reads the image from the project, may fetch the token from the settings
// service, and then talks to the application.
class Commands : public RemovalTest {
 protected:
  // This body runs after all members are built, so commands already exists when root and service
  // are filled in. Tests also change host later and expect the next call to follow it.
  Commands() {
    host.root = project.path();
    host.service = settings.link();
    image = project.write("output/icon_workbench/previews/s1/f1/v1.png", "the original");
  }

  // Turns the expected exception into its text so that it can be compared directly. A call that
  // succeeds gives a marker that equals no real message, and an exception of another type still
  // escapes and fails the test.
  template <typename F>
  std::string failure(F f) {
    try {
      f();
    } catch (const qd::CommandFailure& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::string remove_failure(const std::string& path, const Json& config = config_json()) {
    return failure([&] { commands.remove_background_for_image(path, config); });
  }

  // Declaration order matters: commands is initialised from http and host, so it stands last and
  // is destroyed first.
  quorvane::testing::TempDir project;
  fs::path image;
  SettingsService settings;
  FixedHostContext host;
  // With this suffix the id owner/app leads to owner-app.hf.space, the host that the fixture's
  // client connects to the local application.
  qd::BackgroundRemovalCommands commands{http, host, "hf.space"};
};

}  // namespace

TEST(RemovalConfigArgument, AcceptsTheObjectAndTheArrayForm) {
  auto read = [](const char* json) {
    auto c = qd::read_removal_config(Json::parse(json));
    // Packs the whole config into one line: id, type, template, raw token, whether token() yields
    // one to send, and a final "stored" when the key was absent. An empty token thus reads
    // "m|a|p||no": it was given, but there is nothing to send.
    return c.model_id + "|" + c.api_type + "|" + c.payload_template + "|" + (c.api_token ? *c.api_token : "<none>") +
           "|" + (c.token() ? "send" : "no") + (c.token_given ? "" : "|stored");
  };
  // Members may come in any order, and the unknown member x is ignored.
  EXPECT_EQ(read(R"({"apiToken":"t","payloadTemplate":"{}","apiType":"gradio_space","modelId":"o/n","x":[1]})"),
            "o/n|gradio_space|{}|t|send");
  EXPECT_EQ(read(R"({"modelId":"","apiType":"","payloadTemplate":""})"), "|||<none>|no|stored");
  EXPECT_EQ(read(R"({"modelId":"m","apiType":"a","payloadTemplate":"p","apiToken":null})"), "m|a|p|<none>|no");
  EXPECT_EQ(read(R"({"modelId":"m","apiType":"a","payloadTemplate":"p","apiToken":""})"), "m|a|p||no");
  // The array is read by position: id, type, template, token. A null in the fourth place counts as
  // a given token, so "stored" does not appear.
  EXPECT_EQ(read(R"(["m","a","p",null])"), "m|a|p|<none>|no");
  // Blanks around a token are kept, and such a token is still sent.
  EXPECT_EQ(read(R"(["m","a","p"," t "])"), "m|a|p| t |send");
}

TEST(RemovalConfigArgument, RefusesOtherShapesWithTheBridgesArgumentError) {
  const std::string prefix = "invalid args `config` for command `test_bg_removal_connection`: ";
  struct Case {
    const char* args;
    std::string reason;
  } cases[] = {
      {R"({})", "command test_bg_removal_connection missing required key config"},
      {R"({"config":{"apiType":"a"}})", "missing field `modelId`"},
      {R"({"config":{"modelId":"m","apiType":"a"}})", "missing field `payloadTemplate`"},
      {R"({"config":{"modelId":null,"apiType":"a","payloadTemplate":"p"}})",
       "invalid type: null, expected a string for `modelId`"},
      {R"({"config":{"modelId":"m","apiType":3,"payloadTemplate":"p"}})",
       "invalid type: integer `3`, expected a string for `apiType`"},
      {R"({"config":{"modelId":"m","apiType":"a","payloadTemplate":"p","apiToken":false}})",
       "invalid type: boolean `false`, expected a string or null for `apiToken`"},
      {R"({"config":["m","a","p"]})", "invalid length 3, expected a sequence of 4 elements"},
      {R"({"config":["m","a",{},null]})", "invalid type: map, expected a string for `payloadTemplate`"},
      {R"({"config":"o/n"})", R"(invalid type: string "o/n", expected a map or a sequence)"},
      {R"({"config":null})", "invalid type: null, expected a map or a sequence"},
  };
  // Each case goes through the general argument reader, so the prefix with the argument and
  // command names is checked along with the reason.
  for (const auto& c : cases) {
    std::string got;
    // If nothing is thrown, got stays empty and cannot match, so a shape accepted by mistake fails
    // its case.
    try {
      qd::read_command_arg(Json::parse(c.args), "test_bg_removal_connection", {"config", qd::ArgType::BgConfig});
    } catch (const qd::CommandFailure& e) {
      got = e.what();
    }
    // Only changes the note printed on a mismatch; the absent key carries the same prefix as the
    // other errors.
    const bool missing_key = c.reason.starts_with("command ");
    EXPECT_EQ(got, prefix + c.reason) << c.args << (missing_key ? " (absent key)" : "");
  }
}

TEST_F(Commands, RemoveBackgroundAnswersTheResultAsAPngDataUrl) {
  EXPECT_EQ(commands.remove_background_for_image(image.string(), config_json()),
            "data:image/png;base64," + quorvane::base64_encode(png));
  auto uploads = app.requests_to("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  // The file's bytes are uploaded untouched. They are plain text here, so the command does not
  // check that the source decodes as an image.
  EXPECT_EQ(uploads[0].file_content, "the original");
}

TEST_F(Commands, AResultThatIsNoPngIsStillAnsweredAsIs) {
  // Any image the application answers, here a GIF, goes out unconverted.
  const unsigned char gif_bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                     0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                     0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  const std::string gif(reinterpret_cast<const char*>(gif_bytes), sizeof gif_bytes);
  // Makes sure the bytes pass the image check, so a failure further down cannot come from a
  // malformed sample.
  ASSERT_TRUE(decoder.decodes_as_image(gif));
  // Takes the place of the PNG reply that the base fixture set for this route.
  app.on("GET", kResultRoute, png_reply(gif));
  // The media type in the answer stays image/png although the bytes are a GIF.
  EXPECT_EQ(commands.remove_background_for_image(image.string(), config_json()),
            "data:image/png;base64," + quorvane::base64_encode(gif));
}

TEST_F(Commands, UsesTheStoredTokenUnlessThePageSendsOne) {
  struct Case {
    const char* name;
    std::optional<Json> page_token;  // nullopt: the key is left out
    Json stored;
    std::string header;
    // Settings requests expected for the case: one when the key is left out, none when the page
    // sends any value, null and the empty string included.
    int asked;
  } cases[] = {
      {"left out", std::nullopt, "stored-secret", "Bearer stored-secret", 1},
      {"left out, none stored", std::nullopt, "", "", 1},
      {"left out, stored null", std::nullopt, nullptr, "", 1},
      // The settings page testing an edited or a removed token.
      {"edited", "edited", "stored-secret", "Bearer edited", 0},
      {"removed", nullptr, "stored-secret", "", 0},
      {"empty", "", "stored-secret", "", 0},
  };
  for (const auto& c : cases) {
    settings.stored_token = c.stored;
    settings.asked = 0;
    Json config = config_json();
    if (c.page_token) config["apiToken"] = *c.page_token;
    // The application keeps its requests across the cases, so only those after this mark belong to
    // the current one.
    auto before = app.requests().size();
    commands.remove_background_for_image(image.string(), config);
    EXPECT_EQ(settings.asked, c.asked) << c.name;
    auto requests = app.requests();
    for (auto r = requests.begin() + static_cast<long>(before); r != requests.end(); ++r) {
      // The three requests that run the job carry the token; the download of the result must go
      // without it.
      bool carries = r->path == "/upload" || r->path == "/queue/join" || r->path == "/queue/data";
      EXPECT_EQ(r->header("authorization"), carries ? c.header : "") << c.name << " " << r->path;
    }
  }
  // The array form always names its token.
  settings.asked = 0;
  commands.remove_background_for_image(image.string(), Json::array({"owner/app", "gradio_space", kTemplate, nullptr}));
  EXPECT_EQ(settings.asked, 0);
}

TEST_F(Commands, FailsWhenTheStoredTokenCannotBeRead) {
  // The settings route answers this link with 401, and the status becomes part of the message.
  host.service = settings.link("wrong");
  EXPECT_EQ(remove_failure(image.string()), "读取抠图设置失败: 本地服务返回 401 Unauthorized");
  // Without a link there is nothing to ask, which has its own text.
  host.service.reset();
  EXPECT_EQ(remove_failure(image.string()), "读取抠图设置失败: 本地服务尚未就绪");
  host.service = qd::LocalServiceLink{"http://127.0.0.1:" + std::to_string(closed_port()), "launch-token"};
  // The rest of the text comes from the failed connection, so only the prefix is fixed.
  EXPECT_TRUE(remove_failure(image.string()).starts_with("读取抠图设置失败: "));
  // The token is read before the upload, so none of the three failures reaches the application.
  EXPECT_TRUE(app.requests().empty());
}

TEST_F(Commands, ChoosesTheMethodByTheTrimmedApiType) {
  // Trimming covers the tab and the ideographic space U+3000, not only ASCII blanks.
  EXPECT_TRUE(
      commands.remove_background_for_image(image.string(), config_json(" \tgradio_space\u3000")).starts_with("data:"));
  // The comparison is case-sensitive, and an empty type is refused too, with nothing after the
  // colon.
  for (const char* type : {"Gradio_space", "GRADIO_SPACE", "", "replicate"})
    EXPECT_EQ(remove_failure(image.string(), config_json(type)), std::string("不支持的抠图 API 类型: ") + type) << type;
  EXPECT_EQ(remove_failure(image.string(), config_json("  other  ")), "不支持的抠图 API 类型: other");
  // A bad id is refused before the service or the application is asked.
  int asked = settings.asked;
  EXPECT_EQ(remove_failure(image.string(), config_json("gradio_space", std::nullopt, "evil.com/x/y")),
            "无效的 Space ID: evil.com/x/y");
  // An unchanged count shows that the id is checked before the stored token is fetched.
  EXPECT_EQ(settings.asked, asked);
  // The one upload belongs to the successful call at the top of this test.
  EXPECT_EQ(app.requests_to("/upload").size(), 1u);
}

TEST_F(Commands, UploadsOnlyReadableImagesOfTheIconWorkbench) {
  // Inside the project but outside the workbench directory, so being under the project root is not
  // enough.
  const fs::path outside = project.write("elsewhere/secret.png", "private");
  const fs::path dir = project.path() / "output/icon_workbench/previews/s1";
  const fs::path link = project.path() / "output/icon_workbench/previews/link.png";
  // The link itself lies in the workbench while its target does not, so the check has to follow
  // links before it compares directories.
  fs::create_symlink(outside, link);
  const fs::path big = project.path() / "output/icon_workbench/previews/big.png";
  { std::ofstream(big).put('x'); }
  // Growing a one-byte file sets its size without writing 20 MiB. One byte over the limit must be
  // refused.
  fs::resize_file(big, qd::BackgroundRemovalCommands::kUploadLimit + 1);
  const fs::path limit = project.path() / "output/icon_workbench/previews/limit.png";
  { std::ofstream(limit).put('x'); }
  // Exactly the limit is still accepted: its case gets past the size check and fails only on the
  // API type.
  fs::resize_file(limit, qd::BackgroundRemovalCommands::kUploadLimit);

  // The cases walk through the checks in order: existence, location, reading, size, API type. The
  // path with four ".." climbs from s1 to the project root and then enters elsewhere, so comparing
  // the text of the path alone would let it through.
  struct Case {
    std::string path;
    Json config;
    std::string expected;
  } cases[] = {
      // Absence is told before the API type is looked at.
      {(dir / "none.png").string(), config_json("nope"), "原始图像不存在: " + (dir / "none.png").string()},
      {"", config_json(), "原始图像不存在: "},
      {outside.string(), config_json(), "原始图像不在图标工作台的目录中: " + outside.string()},
      {link.string(), config_json(), "原始图像不在图标工作台的目录中: " + link.string()},
      {(dir / "../../../../elsewhere/secret.png").string(), config_json(),
       "原始图像不在图标工作台的目录中: " + (dir / "../../../../elsewhere/secret.png").string()},
      {dir.string(), config_json(), "读取原始图像失败: Is a directory (os error 21)"},
      {big.string(), config_json(), "原始图像超过 20 MiB 上限: " + big.string()},
      // A wrong API type only after the image was read, before any request.
      {limit.string(), config_json("nope"), "不支持的抠图 API 类型: nope"},
  };
  // Messages repeat the path as it was passed in, not the resolved one.
  for (const auto& c : cases) EXPECT_EQ(remove_failure(c.path, c.config), c.expected) << c.path;
  EXPECT_TRUE(app.requests().empty());

  // With no root there is no workbench to lie in, so even an image that is otherwise accepted is
  // refused.
  host.root.reset();
  EXPECT_EQ(remove_failure(image.string()), "原始图像不在图标工作台的目录中: " + image.string());
}

TEST_F(Commands, ConnectionTestSendsTheTestImageAndAnswersOk) {
  Json answer = commands.test_bg_removal_connection(config_json());
  // Comparing the dumped text also fixes the member order, with status before message.
  EXPECT_EQ(answer.dump(), R"({"status":"ok","message":"抠图服务连接测试已通过 (10x10 测试图)。"})");
  auto uploads = app.requests_to("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  // Relies on make_test_png giving the same bytes on every call.
  EXPECT_EQ(uploads[0].file_content, decoder.make_test_png());
}

TEST_F(Commands, ConnectionTestFailsOnAnEmptyResultAndPassesFailuresOn) {
  // The data URL is well formed but holds no bytes, which counts as finding no image.
  app.on("GET", "/queue/data", stream_of({SegmentationAppServer::completion(R"(["data:image/png;base64,"])")}));
  EXPECT_EQ(failure([&] { commands.test_bg_removal_connection(config_json()); }), "任务已完成但未在响应中找到图像数据");
  // The same outcome by the other way: the stream names a file, and its download has an empty
  // body.
  app.on("GET", kResultRoute, png_reply(""));
  app.on("GET", "/queue/data", stream_of({SegmentationAppServer::completion(R"(["/tmp/gradio/out/result.png"])")}));
  EXPECT_EQ(failure([&] { commands.test_bg_removal_connection(config_json()); }), "任务已完成但未在响应中找到图像数据");
  // A failure of the removal itself comes out with its own text, without a prefix for the
  // connection test.
  EXPECT_EQ(failure([&] { commands.test_bg_removal_connection(config_json("x")); }), "不支持的抠图 API 类型: x");
}
