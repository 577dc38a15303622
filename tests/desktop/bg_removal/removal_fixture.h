/*
 * Runs a removal client against a local TLS server while the code under test keeps using
 * public-looking host names. The connect-to entries built by options_for send those names to the
 * server's port or to a closed one, and the server's CA file lets the certificate check pass.
 * RemovalTest owns the server, the decoder and the client, and serves a valid result image by
 * default. Derived tests script further replies with app.on() before they start a job, then
 * inspect the recorded requests.
 */
#pragma once
// Shared set-up of the background-removal tests: our segmentation
// application on 127.0.0.1 serving the hosts owner-app.hf.space and
// other.example over TLS, a host name whose port is closed, and a client
// that reaches them through connect-to with the test CA.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "desktop/src/bg_removal/http_client.h"
#include "desktop/src/bg_removal/image_bytes.h"
#include "desktop/src/bg_removal/removal_config.h"
#include "tests/support/segmentation_app_server.h"

namespace quorvane::desktop::testing {

using quorvane::testing::SegmentationAppServer;
using quorvane::testing::SegmentationReply;
using quorvane::testing::SegmentationRequest;

inline constexpr const char* kAppHost = "owner-app.hf.space";
inline constexpr const char* kAppBase = "https://owner-app.hf.space";
inline constexpr const char* kOtherHost = "other.example";
inline constexpr const char* kDownHost = "owner-down.hf.space";
// The download route of the file that the stream's completion names.
inline const std::string kResultRoute = std::string("/file=") + SegmentationAppServer::kResultPath;
// The job puts the path from the upload answer in place of {{uploaded_path}}.
inline constexpr const char* kTemplate =
    R"({"data":[{"path":"{{uploaded_path}}","meta":{"_type":"gradio.FileData"}}],"fn_index":0})";

// A port on 127.0.0.1 that nothing listens on.
inline int closed_port() {
  // The zeroed address asks for port 0, so the kernel picks a free port; getsockname reads it back
  // before the socket is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline HttpClientOptions options_for(const SegmentationAppServer& app) {
  HttpClientOptions o;
  // Each entry maps a host's port 443 to a local port. The down host gets a closed one, so
  // connecting to it fails at once.
  o.connect_to = {app.connect_to(kAppHost), app.connect_to(kOtherHost),
                  std::string(kDownHost) + ":443:127.0.0.1:" + std::to_string(closed_port())};
  o.ca_file = app.ca_file();
  return o;
}

inline BackgroundRemovalConfig config_for(std::string model_id = "owner/app", std::string payload = kTemplate,
                                          std::optional<std::string> token = std::nullopt) {
  return BackgroundRemovalConfig{std::move(model_id), "gradio_space", std::move(payload), std::move(token)};
}

class RemovalTest : public ::testing::Test {
 protected:
  // A default result; a test that needs another sets the same route again.
  RemovalTest() { app.on("GET", kResultRoute, png_reply(png)); }

  static SegmentationReply png_reply(const std::string& bytes, int status = 200) {
    SegmentationReply r;
    r.status = status;
    r.body = bytes;
    r.content_type = "image/png";
    return r;
  }
  static SegmentationReply stream_of(std::vector<std::string> chunks) {
    SegmentationReply r;
    r.content_type = "text/event-stream";
    r.chunks = std::move(chunks);
    return r;
  }
  // Requests that went to `host` (by their Host header).
  std::vector<SegmentationRequest> requests_for_host(const std::string& host) const {
    std::vector<SegmentationRequest> out;
    for (auto& r : app.requests())
      if (r.header("host") == host) out.push_back(r);
    return out;
  }

  // The order counts: http takes its ports and CA file from app, and png comes from decoder.
  SegmentationAppServer app{{kAppHost, kOtherHost}};
  ImageDecoder decoder;
  const std::string png = decoder.make_test_png();
  HttpClient http{options_for(app)};
};

}  // namespace quorvane::desktop::testing
