/*
 * Performs one HTTP request with libcurl and passes the response to the host's callbacks while it
 * arrives. exchange() sets up an easy handle on the pool's shared caches; during curl_easy_perform
 * the header, body and progress callbacks work on one Transfer, which records the head, a
 * callback's exception and why the transfer ended. on_head runs at most once, before any on_chunk.
 * Exceptions are caught before they can unwind through libcurl and travel back in WebOutcome. The
 * pool must outlive the exchanges that use it. origin_of() stands apart and just splits a URL.
 */
#include "desktop/src/image_tools/module/web_exchange.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include "backend/shared/core/text.h"

namespace quorvane::desktop {

// One share handle: the connection cache, DNS answers and TLS sessions of
// every request, each behind its own lock.
struct WebPool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<WebPool*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<WebPool*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

namespace image_tools_module {
namespace {

// Owns what one request allocates, so each early return in exchange() frees it. libcurl does not
// copy the header and connect-to lists, so they have to live until the transfer is over.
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
    // Set before the call, so an on_head that throws or refuses is not called again.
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
  return line.size() > name.size() && line[name.size()] == ':' && starts_with_icase(line, name);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  // A status line opens a new response, after a redirect or an interim 100 for instance, so what
  // the previous one left is forgotten.
  if (line.starts_with("HTTP/")) {
    t->location_seen = false;
    t->content_type.clear();
  } else if (header_named(line, "location")) {
    t->location_seen = true;
  } else if (header_named(line, "content-type")) {
    // 13 is the length of content-type with its colon.
    t->content_type = trim_white_space(line.substr(13));
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // A 3xx counts as a redirect only with a Location: a 302 with one is passed over and the next
    // response awaited, a 304 without one goes to on_head. Codes below 200 are interim and
    // skipped.
    bool redirected = code >= 300 && code < 400 && t->location_seen;
    if (code >= 200 && !redirected && !t->head_seen && !t->deliver_head()) return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = std::chrono::steady_clock::now();
  // Covers a response whose head was held back at the blank line. Returning fewer bytes than
  // offered makes libcurl end the transfer.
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
  // libcurl calls this regularly even while no data moves, so a stop or a silence is noticed here,
  // and a nonzero answer aborts. Transfer's own stopped flag stays false, so exchange() reports a
  // failure and not a callback's refusal.
  if (t->client_stopped->load()) return 1;
  if (t->silence_limit && std::chrono::steady_clock::now() - t->last_byte > *t->silence_limit) {
    t->went_silent = true;
    return 1;
  }
  return 0;
}

// A line break would end the header and begin another; a NUL would cut the string handed over by
// c_str().
bool fits_in_header(std::string_view text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

WebOutcome failed(HttpFailure::Stage stage, std::string text) {
  WebOutcome outcome;
  outcome.failure_stage = stage;
  outcome.failure_text = std::move(text);
  return outcome;
}

}  // namespace

WebPool* open_web_pool() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto pool = std::make_unique<WebPool>();
  pool->share = curl_share_init();
  if (!pool->share) {
    curl_global_cleanup();
    return nullptr;
  }
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &WebPool::lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &WebPool::unlock);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, data);
  return pool.release();
}

void close_web_pool(WebPool* pool) {
  // Comes before the delete because cleaning up the share still takes the locks in the pool.
  curl_share_cleanup(pool->share);
  delete pool;
  curl_global_cleanup();
}

WebOutcome exchange(WebPool& pool, const HttpClientOptions& options, const HttpRequest& request,
                    const HttpClient::OnHead& on_head, const HttpClient::OnChunk& on_chunk,
                    const std::atomic<bool>& stopped) {
  Easy easy;
  if (!easy.handle) return failed(HttpFailure::Stage::NoResponse, "failed to create an HTTP request");
  CURL* h = easy.handle;
  for (const auto& [name, value] : request.headers) {
    if (!fits_in_header(name) || !fits_in_header(value))
      return failed(HttpFailure::Stage::NoResponse, "builder error: invalid HTTP header value for `" + name + "`");
    easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before large uploads.
  easy.headers = curl_slist_append(easy.headers, "Expect:");

  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first URL may be plain http, but redirects are followed only to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_keep.count()));
  // A stream may run for as long as data keeps coming: total_limit bounds just its connecting, and
  // on_progress() watches for silence. Other requests must finish within total_limit, redirects
  // included.
  if (request.stream) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.total_limit.count()));
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_limit.count()));
  }
  for (const auto& entry : options.connect_to) easy.connect_to = curl_slist_append(easy.connect_to, entry.c_str());
  if (easy.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, easy.connect_to);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());

  if (request.file) {
    easy.mime = curl_mime_init(h);
    curl_mimepart* part = curl_mime_addpart(easy.mime);
    curl_mime_name(part, request.file->field.c_str());
    curl_mime_filename(part, request.file->file_name.c_str());
    curl_mime_type(part, request.file->content_type.c_str());
    curl_mime_data(part, request.file->bytes.data(), request.file->bytes.size());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, easy.mime);
  } else if (request.body) {
    // The size is given because the body may hold NUL bytes. libcurl keeps only the pointer, which
    // stays valid since request outlives the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    // An empty string and not null: with no data set, libcurl would take the body from its read
    // callback, which is stdin by default.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  Transfer t;
  t.handle = h;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.client_stopped = &stopped;
  if (request.stream) t.silence_limit = options.stream_silence_limit;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode code = curl_easy_perform(h);
  WebOutcome outcome;
  // Looked at before the code: a callback's stop makes libcurl report a write error, yet here it
  // is no transport failure, so failure_text stays empty.
  if (t.error || t.stopped) {
    outcome.head = t.head;
    outcome.callback_error = t.error;
    return outcome;
  }
  if (code != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : curl_easy_strerror(code);
    if (t.went_silent) text = "no data received for " + std::to_string(options.stream_silence_limit.count()) + " ms";
    return failed(t.head_seen ? HttpFailure::Stage::Body : HttpFailure::Stage::NoResponse, text);
  }
  // A response without a body whose head was held back is still announced. Nothing is left to
  // stop, so the answer is ignored, and an exception is copied below.
  if (!t.head_seen) t.deliver_head();
  outcome.head = t.head;
  outcome.callback_error = t.error;
  return outcome;
}

std::optional<WebOrigin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<WebOrigin> out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  // A URL without a scheme is refused and gives nullopt. CURLU_DEFAULT_PORT fills in a port the
  // URL leaves out, 443 for https.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = WebOrigin{to_lower_ascii(scheme), to_lower_ascii(host), port};
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

}  // namespace image_tools_module
}  // namespace quorvane::desktop
