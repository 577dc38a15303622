// Finding the result image in a completion's output: data URLs, absolute
// and relative addresses, objects and nested arrays, against our
// segmentation application over TLS; downloads only from its own host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/shared/core/base64.h"
#include "desktop/src/bg_removal/result_images.h"
#include "desktop/src/common/host_error.h"
#include "tests/desktop/bg_removal/removal_fixture.h"

namespace qd = quorvane::desktop;
using quorvane::Json;
using namespace qd::testing;

namespace {

// Runs ResultImages against a test server that plays the application's host and records the
// requests it gets. extract hands a completion's output to extract_result_image with the
// application's base address and gives the image bytes or nothing, while download_failure calls
// download_result_image directly to get at the error text that extraction does not report.
// paths_asked lists the recorded requests as host plus path, so the tests can check what was
// fetched as well as what was returned.
class ResultImagesTest : public RemovalTest {
 protected:
  std::optional<std::string> extract(const std::string& json) {
    return images.extract_result_image(Json::parse(json), kAppBase);
  }
  std::string download_failure(const std::string& url, const std::string& base = kAppBase) {
    try {
      images.download_result_image(url, base);
    } catch (const qd::CommandFailure& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::vector<std::string> paths_asked() {
    std::vector<std::string> out;
    for (const auto& r : app.requests()) out.push_back(r.header("host") + r.path);
    return out;
  }
  // http and decoder belong to the base class and so exist before this member. The plain test
  // image has to stay within the 4096 bytes.
  qd::ResultImages images{http, decoder, 4096};
};

}  // namespace

TEST_F(ResultImagesTest, ResolvesEachFormOfAResult) {
  const std::string data_url = "data:image/png;base64," + quorvane::base64_encode(png);
  const std::string file = std::string(kAppHost) + kResultRoute;
  // An object's url is tried before its path, and the path is used when url is no string or its
  // download fails, as with /missing. Arrays are searched depth first and end at the first image,
  // so /never is not requested. In a data URL the text after the first comma is decoded as strict
  // base64, even without the base64 marker.
  struct Case {
    std::string value;
    bool found;
    std::vector<std::string> asked;
  } cases[] = {
      {Json(data_url).dump(), true, {}},
      {Json("data:image/webp," + quorvane::base64_encode(png)).dump(), true, {}},
      {R"("/tmp/gradio/out/result.png")", true, {file}},
      {R"("https://owner-app.hf.space/file=/tmp/gradio/out/result.png")", true, {file}},
      {R"({"url":"/file=/tmp/gradio/out/result.png"})", true, {file}},
      {R"({"url":"/file=/tmp/gradio/out/result.png","path":"/other"})", true, {file}},
      {R"({"url":5,"path":"/tmp/gradio/out/result.png"})", true, {file}},
      {R"({"url":"/missing","path":"/tmp/gradio/out/result.png"})", true, {std::string(kAppHost) + "/missing", file}},
      {R"({"url":"https://owner-app.hf.space/file=/tmp/gradio/out/result.png"})", true, {file}},
      {R"({"path":"https://owner-app.hf.space/file=/tmp/gradio/out/result.png"})", true, {file}},
      {R"([null,[false,["/tmp/gradio/out/result.png"]],"/never"])", true, {file}},
      // Nothing found.
      {R"("tmp/gradio/out/result.png")", false, {}},
      {R"("")", false, {}},
      {R"("data:image")", false, {}},
      {Json("DATA:image/png;base64," + quorvane::base64_encode(png)).dump(), false, {}},
      {Json("data:text/plain;base64," + quorvane::base64_encode(png)).dump(), false, {}},
      {Json("data:image/png;base64," + quorvane::base64_encode(png).substr(0, 10) + "\n" +
            quorvane::base64_encode(png).substr(10))
           .dump(),
       false,
       {}},
      {R"("data:image/png;base64,Zg")", false, {}},
      {R"("data:image/png;base64,-_4=")", false, {}},
      {R"("data:image/png;base64,Zg==,Zg==")", false, {}},
      {R"("data:image/png;base64,")", false, {}},  // no bytes are no image
      {R"({"url":"","path":5})", false, {std::string(kAppHost) + "/"}},
      {R"({"url":"data:image/png;base64,Zm9v"})", false, {}},  // base + url names another host
      {R"({"inner":{"path":"/tmp/gradio/out/result.png"}})", false, {}},
      {R"([])", false, {}},
      {R"(null)", false, {}},
      {R"(3)", false, {}},
  };
  for (const auto& c : cases) {
    // The server's record grows over the whole loop, so its length beforehand marks where this
    // case's requests begin.
    auto before = app.requests().size();
    auto bytes = extract(c.value);
    EXPECT_EQ(bytes.has_value(), c.found) << c.value;
    if (bytes) {
      EXPECT_EQ(*bytes, png) << c.value;
    }
    auto asked = paths_asked();
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
    // An empty url fetches the bare base address ("/").
    EXPECT_EQ(asked, c.asked) << c.value;
  }
}

TEST_F(ResultImagesTest, FetchesOnlyFromTheApplicationsOwnHostOverHttps) {
  // The image is served on this path, so a request that got through would yield a valid picture
  // and fail the test.
  app.on("GET", "/stolen.png", png_reply(png));
  // A relative url is appended to the base address, so its first characters can change the host:
  // @other.example/stolen.png would turn the application's host into user information and leave
  // other.example as the host, and :8443 would change the port.
  for (const char* value : {R"("https://other.example/stolen.png")", R"({"url":"@other.example/stolen.png"})",
                            R"({"url":".other.example/stolen.png"})", R"({"url":":8443/stolen.png"})",
                            R"({"path":"https://other.example/stolen.png"})",
                            R"("http://owner-app.hf.space/stolen.png")", R"("HTTPS://other.example/stolen.png")"})
    EXPECT_FALSE(extract(value).has_value()) << value;
  EXPECT_TRUE(requests_for_host(kOtherHost).empty());
  EXPECT_TRUE(app.requests_to("/stolen.png").empty());
  EXPECT_EQ(download_failure("https://other.example/stolen.png"),
            "下载图像网络失败: 结果地址不在抠图服务的主机上: https://other.example/stolen.png");
}

TEST_F(ResultImagesTest, CountsOnlyWholeImagesWithinTheSizeCap) {
  app.on("GET", "/page.html", {.body = "<html>an error page</html>", .content_type = "text/html"});
  // The 5000 added bytes alone exceed the 4096 cap, so this fails whatever the size of png.
  app.on("GET", "/big.png", png_reply(png + std::string(5000, '\0')));
  EXPECT_FALSE(extract(R"("/page.html")").has_value());
  EXPECT_FALSE(extract(R"({"url":"/big.png"})").has_value());
  EXPECT_TRUE(download_failure(std::string(kAppBase) + "/big.png").starts_with("读取图像字节失败: "));
  // The page itself downloads; only its bytes are refused as an image.
  EXPECT_EQ(images.download_result_image(std::string(kAppBase) + "/page.html", kAppBase), "<html>an error page</html>");
}

TEST_F(ResultImagesTest, TakesStatusesAfterRedirectsAndNamesFailures) {
  app.on("GET", "/ok299", png_reply(png, 299));
  // A 302 is followed and the final status counts; a 300 fails even though its body is an image,
  // and 299 still passes as success.
  app.on("GET", "/moved", {.status = 302, .headers = {{"Location", kResultRoute}}});
  app.on("GET", "/s300", png_reply(png, 300));
  EXPECT_EQ(extract(R"({"url":"/ok299"})"), png);
  EXPECT_EQ(extract(R"({"url":"/moved"})"), png);
  EXPECT_EQ(download_failure(std::string(kAppBase) + "/missing"), "下载结果图像失败: 404 Not Found");
  EXPECT_EQ(download_failure(std::string(kAppBase) + "/s300"), "下载结果图像失败: 300 Multiple Choices");
  // The base names the same host here, so the host check passes and the failure has to come from
  // the connection; the absence of 结果地址 in the text confirms that.
  std::string down = download_failure("https://owner-down.hf.space/x", "https://owner-down.hf.space");
  EXPECT_TRUE(down.starts_with("下载图像网络失败: ")) << down;
  EXPECT_EQ(down.find("结果地址"), std::string::npos) << down;
  EXPECT_FALSE(extract(R"("/s300")").has_value());
}

TEST_F(ResultImagesTest, DownloadsNeverCarryAToken) {
  EXPECT_TRUE(extract(R"("/tmp/gradio/out/result.png")").has_value());
  auto got = app.requests_to(kResultRoute);
  // Stops the test when nothing was fetched, since the lines below read the first request.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "");
  EXPECT_EQ(got[0].header("accept"), "*/*");
  EXPECT_EQ(got[0].header("user-agent"), "");
}
