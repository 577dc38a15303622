#include "desktop/src/bg_removal/http_client.h"

#include <curl/curl.h>

#include <array>
#include <exception>
#include <mutex>

#include "backend/shared/core/text.h"

namespace quorvane::desktop {

// One share handle: the connection cache, DNS answers and TLS sessions of
// every request, each behind its own lock.
struct HttpClient::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

namespace {

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  curl_mime* mime = nullptr;
  ~Easy() {
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    if (handle) curl_easy_cleanup(handle);
  }
};

// What the callbacks share with exchange().
struct Transfer {
  CURL* handle = nullptr;
  const HttpClient::OnHead* on_head = nullptr;
  const HttpClient::OnChunk* on_chunk = nullptr;
  bool head_seen = false;
  bool stopped = false;
  bool location_seen = false;
  HttpHead head;
  std::string content_type;  // of the response being read
  std::exception_ptr error;
  const std::atomic<bool>* client_stopped = nullptr;
  // Streams: the silence allowed and the time of the last byte.
  std::optional<std::chrono::milliseconds> silence_limit;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool went_silent = false;

  // false stops the transfer.
  bool deliver_head() {
    head_seen = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    head.content_type = content_type;
    try {
      if (!(*on_head)(head)) stopped = true;
    } catch (...) {
      error = std::current_exception();
    }
    return !stopped && !error;
  }
};

bool header_named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(line[i]) != name[i]) return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->location_seen = false;
    t->content_type.clear();
  } else if (header_named(line, "location")) {
    t->location_seen = true;
  } else if (header_named(line, "content-type")) {
    t->content_type = trim_white_space(line.substr(13));
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    bool redirected = code >= 300 && code < 400 && t->location_seen;
    if (code >= 200 && !redirected && !t->head_seen && !t->deliver_head()) return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = std::chrono::steady_clock::now();
  if (!t->head_seen && !t->deliver_head()) return 0;
  try {
    if (!(*t->on_chunk)(std::string_view(data, size * count))) {
      t->stopped = true;
      return 0;
    }
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->client_stopped->load()) return 1;
  if (t->silence_limit && std::chrono::steady_clock::now() - t->last_byte > *t->silence_limit) {
    t->went_silent = true;
    return 1;
  }
  return 0;
}

bool fits_in_header(std::string_view text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  pool_->share = curl_share_init();
  if (!pool_->share) throw std::runtime_error("Failed to create global HTTP client");
  curl_share_setopt(pool_->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(pool_->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  curl_share_setopt(pool_->share, CURLSHOPT_USERDATA, pool_.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    curl_share_setopt(pool_->share, CURLSHOPT_SHARE, data);
}

HttpClient::~HttpClient() {
  curl_share_cleanup(pool_->share);
  curl_global_cleanup();
}

HttpHead HttpClient::exchange(const HttpRequest& request, const OnHead& on_head, const OnChunk& on_chunk) const {
  if (stopped_.load()) throw HttpFailure(HttpFailure::Stage::NoResponse, "the host is shutting down");
  Easy easy;
  if (!easy.handle) throw HttpFailure(HttpFailure::Stage::NoResponse, "failed to create an HTTP request");
  CURL* h = easy.handle;
  for (const auto& [name, value] : request.headers) {
    if (!fits_in_header(name) || !fits_in_header(value))
      throw HttpFailure(HttpFailure::Stage::NoResponse, "builder error: invalid HTTP header value for `" + name + "`");
    easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before large uploads.
  easy.headers = curl_slist_append(easy.headers, "Expect:");

  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_keep.count()));
  if (request.stream) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.total_limit.count()));
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_limit.count()));
  }
  for (const auto& entry : options_.connect_to) easy.connect_to = curl_slist_append(easy.connect_to, entry.c_str());
  if (easy.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, easy.connect_to);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());

  if (request.file) {
    easy.mime = curl_mime_init(h);
    curl_mimepart* part = curl_mime_addpart(easy.mime);
    curl_mime_name(part, request.file->field.c_str());
    curl_mime_filename(part, request.file->file_name.c_str());
    curl_mime_type(part, request.file->content_type.c_str());
    curl_mime_data(part, request.file->bytes.data(), request.file->bytes.size());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, easy.mime);
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  Transfer t;
  t.handle = h;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.client_stopped = &stopped_;
  if (request.stream) t.silence_limit = options_.stream_silence_limit;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode code = curl_easy_perform(h);
  if (t.error) std::rethrow_exception(t.error);
  if (t.stopped) return t.head;
  if (code != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : curl_easy_strerror(code);
    if (t.went_silent) text = "no data received for " + std::to_string(options_.stream_silence_limit.count()) + " ms";
    throw HttpFailure(t.head_seen ? HttpFailure::Stage::Body : HttpFailure::Stage::NoResponse, text);
  }
  if (!t.head_seen) {
    t.deliver_head();
    if (t.error) std::rethrow_exception(t.error);
  }
  return t.head;
}

void HttpClient::stop() { stopped_.store(true); }

HttpClient::Reply HttpClient::fetch(const HttpRequest& request, std::size_t limit) const {
  Reply reply;
  reply.head = exchange(
      request, [](const HttpHead&) { return true; },
      [&](std::string_view chunk) {
        if (limit && reply.body.size() + chunk.size() > limit)
          throw HttpFailure(HttpFailure::Stage::Body,
                            "response body exceeds the limit of " + std::to_string(limit) + " bytes");
        reply.body.append(chunk);
        return true;
      });
  return reply;
}

std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace quorvane::desktop
