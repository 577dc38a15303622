#pragma once
// Our own stand-in for a hosted image-segmentation application, for the
// desktop host's background-removal tests: an HTTPS server on 127.0.0.1
// (ephemeral port) whose certificate, and the CA that signed it, are made
// when the server starts. Clients reach it under its host names through
// libcurl's connect-to ("HOST:443:127.0.0.1:PORT") and trust the CA file.
//
// It answers the queue protocol's routes by path (POST /upload, POST
// /queue/join, GET /queue/data, GET /file=...) and any other path set with
// on(); the defaults answer an upload with kUploadedPath, a join with an
// event id and the stream with a completion pointing at kResultPath on the
// file route, which the test sets; unknown paths get 404. A reply can stream chunks with pauses, hold
// the connection silent, or cut it before the body ends. Every request is
// recorded (names of headers lower-cased, the multipart file part apart).
//
//   SegmentationAppServer app({"owner-app.hf.space"});
//   app.on("GET", "/file=/tmp/gradio/out/result.png", {.body = png, .content_type = "image/png"});
//   options.connect_to = {app.connect_to("owner-app.hf.space")}; options.ca_file = app.ca_file();
//
// Thread-safe: every member may be called while serving.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

struct SegmentationReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::string> chunks;  // sent in order (chunked) instead of `body` when not empty
  int delay_ms = 0;                 // before the response's head
  int chunk_delay_ms = 0;           // before each chunk
  int hold_ms = 0;                  // silence after the last chunk, before the end
  bool cut = false;                 // end the connection instead of finishing the body
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SegmentationRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // "session_hash=..." ("" when none)
  std::map<std::string, std::string> headers;
  std::string body;
  // The multipart part named "files", when there is one.
  std::string file_name, file_type, file_content;
  bool has_file = false;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class SegmentationAppServer {
 public:
  static constexpr const char* kUploadedPath = "/tmp/gradio/up/image.png";
  static constexpr const char* kResultPath = "/tmp/gradio/out/result.png";

  explicit SegmentationAppServer(std::vector<std::string> host_names);
  ~SegmentationAppServer();

  void on(const std::string& method, const std::string& path, SegmentationReply reply);
  // A "data: " line of the event stream for `json` ("data: " + json + "\n\n").
  static std::string event(const std::string& json);
  // A completion message whose output "data" is `data_json`.
  static std::string completion(const std::string& data_json);

  std::vector<SegmentationRequest> requests() const;
  std::vector<SegmentationRequest> requests_to(const std::string& path) const;

  int port() const { return port_; }
  std::string connect_to(const std::string& host) const;
  const std::string& ca_file() const { return ca_file_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string ca_file_;
  std::thread thread_;
};

}  // namespace quorvane::testing
