#pragma once
// The one HTTP client of the background removal (libcurl, in the image
// tools module: opened with the first request, image_tools/image_tools.h),
// built once in the host's main and shared by every job: connections, DNS
// answers and TLS sessions are pooled across requests, idle connections
// kept 300 s. Without the module, or when libcurl makes no pool, every
// exchange fails with HttpFailure (NoResponse) saying why.
//
// A request has a total time limit (120 s by default, connecting and the
// whole body included), except a streamed one, which is limited by silence:
// it fails only when no byte arrives for `stream_silence_limit`, however
// long it lasts. Redirects are followed (at most 10, to https only),
// certificates are verified, no User-Agent is sent, `Accept: */*` unless the
// request names its own. Header values holding CR, LF or NUL are refused
// before anything is sent.
//
// stop() fails running and later exchanges with HttpFailure (NoResponse or
// Body, as far as they got).
// exchange() calls `on_head` once the final response's headers are in and
// `on_chunk` for every piece of its body; either returns false to stop the
// transfer early (not a failure) or throws to fail it (the exception is
// rethrown from exchange()). Transport failures throw HttpFailure, whose
// stage says whether a response had arrived.
// `connect_to` and `ca_file` exist for tests, which serve the application's
// https host from 127.0.0.1 with a certificate made at test start.
// Thread-safe: exchange() from any number of threads at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::desktop {

struct HttpClientOptions {
  std::chrono::milliseconds total_limit{120000};
  std::chrono::milliseconds stream_silence_limit{120000};
  std::chrono::seconds idle_keep{300};
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries (tests only).
  std::vector<std::string> connect_to;
  // Extra CA bundle (tests only); empty: the system's.
  std::string ca_file;
};

struct HttpFilePart {
  std::string field;
  std::string file_name;
  std::string content_type;
  std::string_view bytes;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;   // sent as is
  std::optional<HttpFilePart> file;  // a multipart/form-data body of one part
  bool stream = false;               // silence limit instead of the total limit
};

struct HttpHead {
  long status = 0;
  std::string content_type;  // "" when the response names none
};

class HttpFailure : public std::runtime_error {
 public:
  enum class Stage { NoResponse, Body };
  HttpFailure(Stage stage, const std::string& text) : std::runtime_error(text), stage_(stage) {}
  Stage stage() const { return stage_; }

 private:
  Stage stage_;
};

struct WebPool;

class HttpClient {
 public:
  using OnHead = std::function<bool(const HttpHead&)>;
  using OnChunk = std::function<bool(std::string_view)>;

  explicit HttpClient(HttpClientOptions options = {}) : options_(std::move(options)) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpHead exchange(const HttpRequest& request, const OnHead& on_head, const OnChunk& on_chunk) const;

  // The whole body; `limit` (0: none) fails a longer body with HttpFailure (Body).
  struct Reply {
    HttpHead head;
    std::string body;
  };
  Reply fetch(const HttpRequest& request, std::size_t limit = 0) const;

  // Ends every running transfer and refuses new ones (at host shutdown, so
  // a job following a long stream cannot hold the exit).
  void stop();

 private:
  HttpClientOptions options_;
  // The module's pool, made by the first exchange (null: pool_problem_ says why).
  mutable std::once_flag pool_once_;
  mutable WebPool* pool_ = nullptr;
  mutable std::string pool_problem_;
  std::atomic<bool> stopped_{false};
};

// "404 Not Found"; "<unknown status code>" stands for a phrase the code lacks.
std::string status_text(long status);

}  // namespace quorvane::desktop
