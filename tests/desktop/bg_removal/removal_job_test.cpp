// One removal against our segmentation application: the three requests and
// their token, the event stream's lines, every failure text, and the
// stream's silence limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/shared/core/base64.h"
#include "desktop/src/bg_removal/removal_job.h"
#include "desktop/src/common/host_error.h"
#include "tests/desktop/bg_removal/removal_fixture.h"

namespace qd = quorvane::desktop;
using quorvane::Json;
using namespace qd::testing;

namespace {

// Not an image at all, which shows that the job uploads the bytes it is given without checking
// them.
const std::string kImage = "original image bytes \x01\x02";

// Runs jobs directly, below the bridge commands, so the config already holds the token and no
// settings service takes part.
class RemovalJobTest : public RemovalTest {
 protected:
  // Takes the job as a parameter because the failure table builds a new client and job for each
  // case. The shorter overload uses the fixture's own job.
  std::string failure(const qd::BackgroundRemovalConfig& config, const qd::RemovalJob& with) {
    try {
      with.run(config, kImage);
    } catch (const qd::CommandFailure& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::string failure(const qd::BackgroundRemovalConfig& config = config_for()) { return failure(config, job); }

  // Declared before job, which is built from it.
  qd::ResultImages images{http, decoder};
  qd::RemovalJob job{http, images, "hf.space"};
};

}  // namespace

TEST_F(RemovalJobTest, UploadsJoinsFollowsTheStreamAndAnswersTheResultBytes) {
  // The token has a leading and an inner blank, so any trimming would show in the header check
  // below.
  EXPECT_EQ(job.run(config_for("owner/app", kTemplate, " tok en"), kImage), png);

  auto uploads = app.requests_to("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_TRUE(uploads[0].has_file);
  EXPECT_EQ(uploads[0].file_name, "image.png");
  EXPECT_EQ(uploads[0].file_type, "image/png");
  EXPECT_EQ(uploads[0].file_content, kImage);

  auto joins = app.requests_to("/queue/join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].header("content-type"), "application/json");
  Json payload = Json::parse(joins[0].body);
  // The placeholder in the template was replaced by the path that the upload answered.
  EXPECT_EQ(payload["data"][0]["path"], SegmentationAppServer::kUploadedPath);
  // The job adds this member to the payload itself; the template has none. The same value must
  // come back in the stream's query, since it ties the queue entry to its event stream.
  std::string hash = payload["session_hash"].get<std::string>();
  // Compact, members sorted by name.
  EXPECT_TRUE(joins[0].body.starts_with(R"({"data":[{"meta":{"_type":"gradio.FileData"},"path":")")) << joins[0].body;

  auto streams = app.requests_to("/queue/data");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].query, "session_hash=" + hash);
  EXPECT_EQ(streams[0].header("accept"), "text/event-stream");
  EXPECT_EQ(streams[0].header("cache-control"), "no-cache");

  // The token, its leading blank kept, on the three requests and nowhere else.
  for (const auto& r : app.requests()) {
    bool carries = r.path == "/upload" || r.path == "/queue/join" || r.path == "/queue/data";
    EXPECT_EQ(r.header("authorization"), carries ? "Bearer  tok en" : "") << r.path;
  }
  // The result is fetched exactly once.
  EXPECT_EQ(app.requests_to(kResultRoute).size(), 1u);
}

TEST_F(RemovalJobTest, ATokenNeverGoesToAnotherHost) {
  app.on(
      "GET", "/queue/data",
      stream_of({SegmentationAppServer::completion(
          R"(["https://other.example/file=/tmp/gradio/out/result.png",{"url":"@other.example/x.png"},"/tmp/gradio/out/result.png"])")}));
  EXPECT_EQ(job.run(config_for("owner/app", kTemplate, "tok"), kImage), png);
  // The other host is served and reachable, so an empty list means that the client did not ask it,
  // with or without a token.
  EXPECT_TRUE(requests_for_host(kOtherHost).empty());
  for (const auto& r : app.requests()) {
    bool carries = r.path == "/upload" || r.path == "/queue/join" || r.path == "/queue/data";
    EXPECT_EQ(r.header("authorization"), carries ? "Bearer tok" : "") << r.path;
  }
}

TEST_F(RemovalJobTest, SendsNoTokenWhenNoneIsSet) {
  // An empty token counts as none, so no bare "Bearer" header goes out.
  EXPECT_EQ(job.run(config_for("owner/app", kTemplate, ""), kImage), png);
  // Upload, join, stream and download.
  EXPECT_EQ(app.requests().size(), 4u);
  for (const auto& r : app.requests()) EXPECT_EQ(r.header("authorization"), "") << r.path;
}

TEST_F(RemovalJobTest, TwoJobsUseDifferentSessionHashes) {
  job.run(config_for(), kImage);
  job.run(config_for(), kImage);
  auto streams = app.requests_to("/queue/data");
  ASSERT_EQ(streams.size(), 2u);
  // With a shared hash, two removals at once could not tell their event streams apart.
  EXPECT_NE(streams[0].query, streams[1].query);
}

TEST_F(RemovalJobTest, ReadsTheStreamLineByLine) {
  const std::string done = SegmentationAppServer::completion(R"(["/tmp/gradio/out/result.png"])");
  // Without the blank line, a case can choose its own line ending or leave it out.
  const std::string done_line = done.substr(0, done.size() - 2);  // without "\n\n"
  const std::string empty_done = SegmentationAppServer::completion("[]");
  // Lines end at a line feed, with a carriage return before it dropped, and chunk borders mean
  // nothing: one case splits a three-byte character after its first byte. A line counts only if it
  // starts with "data: ", blank included, and holds an object whose msg is exactly
  // process_completed. Outputs are tried in order until one yields an image.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;  // "" for the image
  } cases[] = {
      {"crlf and leading blanks", {"data: {\"msg\":\"heartbeat\"}\r\n\r\n", "   " + done_line + "\r\n"}, ""},
      {"completion split over chunks", {done.substr(0, 20), done.substr(20, 15), done.substr(35)}, ""},
      {"a character split over chunks", {"data: {\"msg\":\"log\",\"log\":\"\xe4", "\xbd\xa0\"}\n", done}, ""},
      {"ignored lines",
       {"event: message\n", ": a comment\n", "data:{\"msg\":\"process_completed\"}\n", "data: not json\n",
        "data: [1,2]\n", "data: {\"msg\":\"Process_Completed\"}\n", "id: 4\n", done},
       ""},
      {"lines after the completion are not read", {done_line + "\n" + empty_done + "garbage\n"}, ""},
      {"a completion without its line feed is not seen", {done_line}, "流已意外中断且未收到完成消息"},
      {"no completion", {"data: {\"msg\":\"heartbeat\"}\n"}, "流已意外中断且未收到完成消息"},
      {"empty data", {empty_done}, "任务已完成但未在响应中找到图像数据"},
      {"no output",
       {"data: {\"msg\":\"process_completed\",\"success\":false}\n"},
       "任务已完成但未在响应中找到图像数据"},
      {"data an object",
       {SegmentationAppServer::completion(R"({"path":"/tmp/gradio/out/result.png"})")},
       "任务已完成但未在响应中找到图像数据"},
      {"data a string",
       {SegmentationAppServer::completion(R"("/tmp/gradio/out/result.png")")},
       "任务已完成但未在响应中找到图像数据"},
      {"first element yields nothing",
       {SegmentationAppServer::completion(R"([null,"/missing",")" +
                                          ("data:image/png;base64," + quorvane::base64_encode(png)) + "\"]")},
       ""},
  };
  for (const auto& c : cases) {
    // Replaces the stream of the previous case; the other routes keep their replies.
    app.on("GET", "/queue/data", stream_of(c.chunks));
    if (c.expected.empty()) {
      std::string got;
      try {
        // Called directly because failure() drops the returned bytes, which are compared here.
        got = job.run(config_for(), kImage);
      } catch (const qd::CommandFailure& e) {
        ADD_FAILURE() << c.name << ": " << e.what();
      }
      EXPECT_EQ(got, png) << c.name;
    } else {
      EXPECT_EQ(failure(), c.expected) << c.name;
    }
  }
}

TEST_F(RemovalJobTest, AnswersEveryFailureWithItsText) {
  // The star marks an expected text whose end comes from the network or JSON library and is not
  // compared.
  auto starts = [](const std::string& prefix) { return prefix + "*"; };
  struct Case {
    const char* name;
    // Changes the replies of a server that would otherwise succeed; left empty where the config
    // alone causes the failure.
    std::function<void(SegmentationAppServer&)> script;
    qd::BackgroundRemovalConfig config;
    std::string expected;       // ending in "*": a prefix
    // Shows how far the job got: 1 is the upload, 2 the join, 3 the stream, 4 the download. The
    // template cases expect 1, since the template is only filled in once the upload has answered.
    size_t requests;            // made in all
    bool short_limits = false;  // 2 s per request, 1 s of stream silence
  } cases[] = {
      {"bad id", {}, config_for("owner"), "无效的 Space ID: owner", 0},
      {"upload unreachable", {}, config_for("owner/down"), starts("上传文件网络失败: "), 0},
      {"upload status",
       [](auto& a) { a.on("POST", "/upload", {.status = 404, .body = "missing", .content_type = "text/plain"}); },
       config_for(), "上传文件接口失败 404 Not Found: missing", 1},
      {"upload status, long html body",
       [](auto& a) {
         // The line feed in the body becomes one blank, so "<html> <body>" takes 13 characters.
         // With 287 of the z's that makes 300, where the snippet is cut and the ellipsis added.
         a.on("POST", "/upload",
              {.status = 503,
               .body = "<html>\n<body>" + std::string(2000, 'z') + "</body></html>",
               .content_type = "text/html"});
       },
       config_for(), "上传文件接口失败 503 Service Unavailable: <html> <body>" + std::string(287, 'z') + "…", 1},
      {"upload status, body cut",
       [](auto& a) { a.on("POST", "/upload", {.status = 500, .body = "partial", .cut = true}); }, config_for(),
       "上传文件接口失败 500 Internal Server Error: ", 1},
      {"upload answer an object", [](auto& a) { a.on("POST", "/upload", {.body = R"({"files":["/x"]})"}); },
       config_for(), starts("解析上传响应失败: "), 1},
      {"upload answer holds a number", [](auto& a) { a.on("POST", "/upload", {.body = R"(["/x",3])"}); }, config_for(),
       starts("解析上传响应失败: "), 1},
      {"upload answer cut", [](auto& a) { a.on("POST", "/upload", {.body = R"(["/x"])", .cut = true}); }, config_for(),
       starts("解析上传响应失败: "), 1},
      {"upload answer empty", [](auto& a) { a.on("POST", "/upload", {.body = " [ ] "}); }, config_for(), "上传响应为空",
       1},
      {"template not an object", {}, config_for("owner/app", "[]"), "payload_template 须为 JSON 对象", 1},
      {"template empty", {}, config_for("owner/app", "  "), "payload_template 不能为空", 1},
      {"join unanswered", [](auto& a) { a.on("POST", "/queue/join", {.body = "{}", .delay_ms = 2500}); }, config_for(),
       starts("加入队列失败: "), 2, true},
      {"join status", [](auto& a) { a.on("POST", "/queue/join", {.status = 422, .body = R"({"detail":"bad fn"})"}); },
       config_for(), R"(加入队列错误 422 Unprocessable Entity: {"detail":"bad fn"})", 2},
      {"join 2xx with any body", [](auto& a) { a.on("POST", "/queue/join", {.status = 202, .body = "<html>"}); },
       config_for(), "", 4},
      {"stream unanswered",
       [](auto& a) { a.on("GET", "/queue/data", {.content_type = "text/event-stream", .delay_ms = 2000}); },
       config_for(), "发起 SSE 请求失败: no data received for 1000 ms", 3, true},
      {"stream status",
       [](auto& a) { a.on("GET", "/queue/data", {.status = 403, .body = "no", .content_type = "text/plain"}); },
       config_for(), "获取队列状态失败 403 Forbidden: no", 3},
      {"stream cut",
       [](auto& a) {
         // The connection breaks off after a valid event. This must be told apart from a stream
         // that ends properly without a completion, which has its own text.
         a.on("GET", "/queue/data",
              {.content_type = "text/event-stream", .chunks = {"data: {\"msg\":\"heartbeat\"}\n"}, .cut = true});
       },
       config_for(), starts("读取流数据块失败: "), 3},
      {"stream ended", [](auto& a) { a.on("GET", "/queue/data", {.body = "", .content_type = "text/event-stream"}); },
       config_for(), "流已意外中断且未收到完成消息", 3},
      {"no image",
       [](auto& a) { a.on("GET", "/queue/data", {.chunks = {SegmentationAppServer::completion("[null]")}}); },
       config_for(), "任务已完成但未在响应中找到图像数据", 3},
  };
  for (const auto& c : cases) {
    // A new server for each case, so neither scripted replies nor the request count carry over.
    SegmentationAppServer fresh({kAppHost});
    fresh.on("GET", kResultRoute, png_reply(png));
    // Calling an empty std::function would throw.
    if (c.script) c.script(fresh);
    auto options = options_for(fresh);
    if (c.short_limits) {
      // The delayed cases are set against these limits: a join held for 2500 ms passes the 2000 ms
      // request limit, and a stream held for 2000 ms passes the 1000 ms silence limit.
      options.total_limit = std::chrono::milliseconds(2000);
      options.stream_silence_limit = std::chrono::milliseconds(1000);
    }
    qd::HttpClient client(options);
    qd::ResultImages fresh_images(client, decoder);
    qd::RemovalJob fresh_job(client, fresh_images, "hf.space");
    std::string got = failure(c.config, fresh_job);
    // An empty expectation means success. It has to be tested first, because back() on an empty
    // string is undefined.
    if (c.expected.empty()) {
      EXPECT_EQ(got, "(no failure)") << c.name;
    } else if (c.expected.back() == '*') {
      std::string prefix = c.expected.substr(0, c.expected.size() - 1);
      EXPECT_TRUE(got.starts_with(prefix)) << c.name << ": " << got;
      // Something must follow the prefix, or the message would not say what went wrong.
      EXPECT_GT(got.size(), prefix.size()) << c.name << ": the cause is named";
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    // Also shows that nothing is sent again after a failure.
    EXPECT_EQ(fresh.requests().size(), c.requests) << c.name;
  }
}

TEST_F(RemovalJobTest, ATokenThatCannotBeAHeaderFailsTheUploadUnsent) {
  // A line break inside the token would start a second header line, so the job must fail instead
  // of sending it.
  std::string got = failure(config_for("owner/app", kTemplate, "tok\r\nX-Injected: 1"));
  EXPECT_TRUE(got.starts_with("上传文件网络失败: ")) << got;
  // The message must not repeat the token's text.
  EXPECT_EQ(got.find("X-Injected"), std::string::npos) << got;
  // The refusal comes before anything reaches the server.
  EXPECT_TRUE(app.requests().empty());
}

// The stream is limited by silence, not by the request time limit.
class StreamLimits : public RemovalTest {
 protected:
  // Two seconds for a whole request and one second of silence: far enough apart for the tests to
  // tell which limit ended a transfer.
  static qd::HttpClientOptions short_limits(const SegmentationAppServer& a) {
    auto o = options_for(a);
    o.total_limit = std::chrono::milliseconds(2000);
    o.stream_silence_limit = std::chrono::milliseconds(1000);
    return o;
  }
  // Gives the image or the failure text through the same string, so one comparison covers both
  // outcomes.
  std::string run() {
    try {
      return job.run(config_for(), kImage);
    } catch (const qd::CommandFailure& e) {
      return e.what();
    }
  }
  // A second client beside the base fixture's http, on the same server but with the short limits.
  // images and job must be built from this one.
  qd::HttpClient limited{short_limits(app)};
  qd::ResultImages images{limited, decoder};
  qd::RemovalJob job{limited, images, "hf.space"};
};

TEST_F(StreamLimits, AQueueWaitLongerThanTheTimeLimitStillCompletes) {
  // Eight events and the completion, 350 ms apart, take longer than the 2000 ms request limit,
  // while no single pause comes near the 1000 ms of allowed silence.
  std::vector<std::string> chunks(8, SegmentationAppServer::event(R"({"msg":"estimation","rank":3})"));
  chunks.push_back(SegmentationAppServer::completion(R"(["/tmp/gradio/out/result.png"])"));
  auto reply = stream_of(chunks);
  reply.chunk_delay_ms = 350;  // about 3 s in all
  app.on("GET", "/queue/data", reply);
  EXPECT_EQ(run(), png);
}

TEST_F(StreamLimits, ASilentStreamFailsAfterTheSilenceLimit) {
  auto reply = stream_of({SegmentationAppServer::event(R"({"msg":"estimation"})")});
  // Keeps the connection open without data for twice the silence limit, so the job has to give up
  // by itself and not because the stream ended.
  reply.hold_ms = 2000;
  app.on("GET", "/queue/data", reply);
  EXPECT_EQ(run(), "读取流数据块失败: no data received for 1000 ms");
}

TEST_F(StreamLimits, ADownloadStillReadingAtTheTimeLimitFails) {
  // The first ten bytes go out on their own, so the response has already begun when time runs out,
  // and the failure is the one for reading the body.
  app.on("GET", "/slow.png",
         {.content_type = "image/png", .chunks = {png.substr(0, 10), png.substr(10)}, .chunk_delay_ms = 1200});
  std::string got;
  try {
    // Calls the download step alone, with no upload or queue before it.
    images.download_result_image(std::string(kAppBase) + "/slow.png", kAppBase);
  } catch (const qd::CommandFailure& e) {
    got = e.what();
  }
  EXPECT_TRUE(got.starts_with("读取图像字节失败: ")) << got;
}
