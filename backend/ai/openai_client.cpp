/*
 * Sends HTTP requests to an OpenAI-compatible endpoint through libcurl and turns the answers into
 * JSON, stream chunks or ModelRequestError. Each request is one Transfer: pump drives it until a
 * condition holds or it ends, while curl's callbacks fill in status, headers and body. Chat and
 * model-list calls check the status before they judge the body, and send_request and post_json
 * hand back whatever status came. A stream is pumped to the end of its headers, then its Transfer
 * moves into a ChatStream that cuts events from the growing body. Failures carry a nested cause,
 * which the failure functions read by walking the chain.
 */
#include "backend/ai/openai_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>

#include "backend/ai/curl_library.h"
#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"

namespace quorvane::ai {
namespace {

constexpr std::size_t kBodySnippet = 600;
// Added to each transfer's proxy exceptions, so an endpoint on the same machine is reached
// directly even when a proxy is set.
constexpr const char* kLoopbackHosts = "127.0.0.1,localhost,::1";

std::string lower(std::string_view s) { return to_lower_ascii(s); }

std::string host_of(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The dots are added only when something was cut off, which the comparison of lengths tells.
std::string snippet(const std::string& body) {
  std::string s = trim(body);
  std::string cut = utf8_prefix(s, kBodySnippet);
  return cut.size() < s.size() ? cut + "..." : cut;
}

// Throws `text` with the transport's own message kept as the nested cause.
[[noreturn]] void fail(FailureKind kind, const std::string& text, const std::string& cause, FailureSource source,
                       std::optional<int> status = std::nullopt, std::string body = {},
                       std::optional<int> retry_after = std::nullopt) {
  // throw_with_nested attaches the exception being handled at that moment, so the cause has to be
  // thrown and caught first.
  try {
    throw std::runtime_error(cause);
  } catch (...) {
    std::throw_with_nested(ModelRequestError(kind, text, status, std::move(body), retry_after, std::move(source)));
  }
}

// The endpoint's error object as a failure; `body` is the text it came in.
[[noreturn]] void fail_with_error_reply(const EndpointError& said, const std::string& body, const std::string& url) {
  const std::string message = snippet(said.message);
  std::string text = "model error from " + host_of(url) + ": " + message;
  // The text names the code if there is one and the status only otherwise; the status is stored in
  // the exception either way.
  if (!said.code.empty())
    text += " (code " + said.code + ")";
  else if (said.status)
    text += " (status " + std::to_string(*said.status) + ")";
  try {
    throw std::runtime_error("the endpoint answered an error object");
  } catch (...) {
    std::throw_with_nested(
        ModelRequestError(FailureKind::ErrorReply, text, said.status, body, std::nullopt, FailureSource{url}, message));
  }
}

// An HTTP status named in an error object: a number, or digits, of 100..599.
std::optional<int> status_in(const Json& value) {
  int n = 0;
  if (value.is_number_integer()) {
    n = value.get<int>();
  } else if (value.is_string()) {
    const std::string& t = value.get_ref<const std::string&>();
    // Exactly three digits are required, so stoi can neither throw nor overflow: "429" gives 429
    // and "rate_limit" gives nothing. The unsigned char parameter matters because isdigit is
    // undefined for negative values.
    if (t.size() != 3 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    n = std::stoi(t);
  } else {
    return std::nullopt;
  }
  return n >= 100 && n <= 599 ? std::optional<int>(n) : std::nullopt;
}

// Booleans, null, arrays and objects give "", which callers take as absent and go on to their next
// candidate. The number 429 becomes "429".
std::string scalar_text(const Json& value) {
  if (value.is_string()) return trim(value.get_ref<const std::string&>());
  if (value.is_number()) return value.dump();
  return {};
}

// Runs in Transfer's first member initialiser, so a library that did not load ends the request
// before any handle is made. The loader's message becomes the nested cause.
const CurlLibrary& curl_or_fail(const std::string& url) {
  std::string problem;
  const CurlLibrary* curl = curl_library(problem);
  if (!curl) fail(FailureKind::Connection, "connection error: cannot start a transfer", problem, FailureSource{url});
  return *curl;
}

// The start of the body is examined too, because a page may come with a missing or different
// content type.
bool looks_like_html(const std::string& content_type, const std::string& body) {
  if (lower(content_type).find("html") != std::string::npos) return true;
  const std::string head = trim(body).substr(0, 64);
  return starts_with_icase(head, "<!doctype") || starts_with_icase(head, "<html");
}

// One HTTP exchange driven through a multi handle, so that callers can read
// the body as it arrives (streams) or all at once.
class Transfer {
 public:
  // Only prepares the exchange: options are set and the easy handle joins the multi handle, but no
  // data moves until pump is called.
  Transfer(const ClientOptions& options, const std::string& method, const std::string& url, const std::string* body)
      : curl_(curl_or_fail(url)),
        cancel_(options.cancel),
        url_(url),
        read_timeout_(options.read_timeout),
        max_body_(options.max_body_bytes),
        allow_peer_(options.allow_peer) {
    easy_ = curl_.easy_init();
    multi_ = curl_.multi_init();
    if (!easy_ || !multi_)
      throw ModelRequestError(FailureKind::Connection, "connection error: cannot start a transfer", std::nullopt, {},
                              std::nullopt, FailureSource{url});
    errbuf_[0] = '\0';
    curl_.easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_.easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    // Keeps libcurl from using signals for its timeouts, which would not work in a process with
    // several threads.
    curl_.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_.easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_.easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_.easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    curl_.easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Rounded up to whole seconds and at least 1, because 0 would switch the low-speed check off:
    // 1500 ms gives 2, and 0 ms gives 1.
    long read_seconds = std::max<long>(1, static_cast<long>((options.read_timeout.count() + 999) / 1000));
    curl_.easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_.easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, read_seconds);
    if (options.total_timeout)
      curl_.easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    // The scheme of the request URL picks the proxy; anything but https uses the http one.
    const std::string& proxy = starts_with_icase(url, "https:") ? options.proxy.https : options.proxy.http;
    proxy_ = proxy;
    no_proxy_ = options.proxy.no_proxy.empty() ? kLoopbackHosts : options.proxy.no_proxy + "," + kLoopbackHosts;
    curl_.easy_setopt(easy_, CURLOPT_PROXY, proxy_.c_str());  // "" = no proxy, whatever the raw environment says
    curl_.easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy_.c_str());

    for (const auto& [name, value] : options.headers) add_header(name + ": " + value);
    if (!options.api_key.empty()) add_header("Authorization: Bearer " + options.api_key);
    if (body) {
      add_header("Content-Type: application/json");
      // A header name with nothing after the colon removes that header. Otherwise libcurl may
      // announce a larger body with "Expect: 100-continue" and wait for the server's consent.
      add_header("Expect:");
      // libcurl does not copy CURLOPT_POSTFIELDS, so the bytes live in a member until the transfer
      // is over.
      request_body_ = *body;
      curl_.easy_setopt(easy_, CURLOPT_POSTFIELDS, request_body_.c_str());
      curl_.easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    }
    // Setting the post fields already makes the request a POST, so only other verbs such as DELETE
    // are named here.
    if (method != "GET" && method != "POST") curl_.easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "GET") curl_.easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_.easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_.easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_.easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_.easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    // The progress callback runs only when progress reporting is switched on.
    curl_.easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_.easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_.easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    // The socket callback is installed only with a filter; without one libcurl opens its sockets
    // itself.
    if (allow_peer_) {
      curl_.easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
      curl_.easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    }
    curl_.multi_add_handle(multi_, easy_);
  }

  // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
  // the header list goes last because the easy handle refers to it without a copy.
  ~Transfer() {
    if (multi_ && easy_) curl_.multi_remove_handle(multi_, easy_);
    if (easy_) curl_.easy_cleanup(easy_);
    if (multi_) curl_.multi_cleanup(multi_);
    if (headers_) curl_.slist_free_all(headers_);
  }
  // curl holds this object's address and that of errbuf_, so a Transfer must stay where it was
  // built. A stream therefore owns its Transfer through a pointer.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the transfer until `enough` holds or it ends; throws on a transport failure.
  void pump(const std::function<bool()>& enough) {
    // The condition is tested before any I/O, so one that already holds returns at once. An empty
    // function means run to the end.
    while (!done_ && !(enough && enough())) {
      if (cancel_ && cancel_->cancelled())
        fail(FailureKind::Cancelled, "request cancelled", "cancelled by caller", FailureSource{url_});
      // libcurl's low-speed check averages over several seconds, so silence
      // is also timed here, exactly, between received bytes.
      if (std::chrono::steady_clock::now() - last_activity_ > read_timeout_)
        fail(FailureKind::Timeout,
             "request timeout: no data from " + host_of(url_) + " for " +
                 std::to_string(read_timeout_.count() / 1000.0).substr(0, 5) + " s",
             "read timed out", FailureSource{url_});
      int running = 0;
      curl_.multi_perform(multi_, &running);
      int queued = 0;
      // multi_perform does not give the outcome of the transfer itself; that comes only in this
      // queue, as a CURLMSG_DONE message.
      while (CURLMsg* msg = curl_.multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // Waits at most 50 ms, which bounds how long a cancel or a read timeout goes unnoticed on a
      // quiet connection. The condition is tested again so that data which has just arrived is not
      // held back by the wait.
      if (!done_ && !(enough && enough())) curl_.multi_poll(multi_, nullptr, 0, 50, nullptr);
    }
    // Stands outside the loop, so pumping a transfer that has already failed raises the failure
    // again instead of returning quietly.
    if (done_ && result_ != CURLE_OK) raise_transport_failure();
  }

  void finish() { pump({}); }
  bool done() const { return done_; }
  const std::string& url() const { return url_; }
  bool headers_complete() const { return headers_complete_; }
  long status() const { return status_; }
  const std::string& content_type() const { return content_type_; }
  const Headers& headers() const { return response_headers_; }
  std::string& body() { return body_; }

  // HTTP error statuses become failures naming the status (after the body arrived).
  void check_status() {
    // Redirects are not followed, since libcurl does so only on request, and a 3xx status
    // therefore ends as a failure too.
    if (status_ >= 200 && status_ < 300) return;
    // A stream comes here with only its headers read, so the rest is fetched for the message. For
    // a transfer that has already ended this returns at once.
    finish();
    std::optional<int> retry_after;
    for (const auto& [name, value] : response_headers_) {
      // A plain comparison is enough because on_header stores names in lower case.
      if (name != "retry-after") continue;
      try {
        // "120" gives 120. The date form of this header makes stoi throw, and the value then stays
        // unset.
        retry_after = std::stoi(value);
      } catch (...) {}
    }
    std::string text = "HTTP status " + std::to_string(status_) + " from " + host_of(url_);
    if (retry_after) text += " (retry after " + std::to_string(*retry_after) + " s)";
    std::string detail = snippet(body_);
    if (!detail.empty()) text += ": " + detail;
    // The message quotes a snippet, while the exception gets the whole body.
    fail(FailureKind::HttpStatus, text, "HTTP " + std::to_string(status_), FailureSource{url_},
         static_cast<int>(status_), body_, retry_after);
  }

 private:
  void add_header(const std::string& line) { headers_ = curl_.slist_append(headers_, line.c_str()); }

  [[noreturn]] void raise_transport_failure() {
    // The error buffer usually says more than the general text for the code, so that text is used
    // only when the buffer is empty.
    std::string cause = errbuf_[0] ? std::string(errbuf_) : std::string(curl_.easy_strerror(result_));
    std::string host = host_of(url_);
    long os_errno = 0;
    curl_.easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    const FailureSource source{url_, static_cast<int>(result_), static_cast<int>(os_errno)};
    // This and the size check come before the switch because curl reports both as general connect
    // or write errors, which would hide the actual reason.
    if (!refused_peer_.empty())
      fail(FailureKind::Connection, "connection error: address " + refused_peer_ + " of " + host + " is not allowed",
           cause, source);
    if (body_too_large_)
      fail(FailureKind::InvalidReply,
           "unexpected reply: body from " + host + " is larger than " + std::to_string(max_body_) + " bytes", cause,
           source);
    // fail does not return, so no case runs on into the next one.
    switch (result_) {
      case CURLE_ABORTED_BY_CALLBACK: fail(FailureKind::Cancelled, "request cancelled", cause, source);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        fail(FailureKind::Dns, "connection error: dns lookup failed for " + host, cause, source);
      case CURLE_COULDNT_CONNECT:
        fail(FailureKind::Connection, "connection error: could not connect to " + host, cause, source);
      // libcurl uses this code for the connect limit, the low-speed check and the total limit
      // alike; the nested cause tells them apart.
      case CURLE_OPERATION_TIMEDOUT:
        fail(FailureKind::Timeout, "request timeout: no complete reply from " + host + " in time", cause, source);
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL: fail(FailureKind::InvalidUrl, "invalid base url: '" + url_ + "'", cause, source);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        fail(FailureKind::Tls, "connection error: TLS handshake with " + host + " failed", cause, source);
      default: fail(FailureKind::Connection, "connection error: transfer with " + host + " failed", cause, source);
    }
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    // A limit of 0 means none. The test comes before the append, so body_ stays within the limit:
    // with 90 bytes held and a limit of 100, a block of 20 is refused whole. In a stream, events
    // that take_event has erased no longer count.
    if (self->max_body_ && self->body_.size() + size * count > self->max_body_) {
      self->body_too_large_ = true;
      return 0;  // libcurl ends the transfer with a write error
    }
    self->body_.append(data, size * count);
    self->last_activity_ = std::chrono::steady_clock::now();
    return size * count;
  }

  // libcurl calls this with the resolved address it is about to try, so the filter judges the
  // numeric address and not the host name.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Transfer*>(user);
    char text[INET6_ADDRSTRLEN] = {0};
    if (address->family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
    else if (address->family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
    // An address family other than IPv4 or IPv6 leaves text empty and is refused without asking
    // the filter.
    if (!text[0] || !self->allow_peer_(text)) {
      self->refused_peer_ = text[0] ? text : "(unknown)";
      return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    self->last_activity_ = std::chrono::steady_clock::now();
    std::string line(data, size * count);
    std::string t = trim(line);
    // A status line opens a new header block, so headers of an interim reply such as 100 Continue
    // are dropped. "HTTP/1.1 200 OK" gives status 200.
    if (t.starts_with("HTTP/")) {
      auto sp = t.find(' ');
      self->status_ = sp == std::string::npos ? 0 : std::atol(t.c_str() + sp + 1);
      self->response_headers_.clear();
    } else if (t.empty()) {
      // The blank line after an interim 1xx reply must not count, or a stream would be judged
      // before its real status is known.
      if (self->status_ >= 200) self->headers_complete_ = true;
    } else if (auto colon = t.find(':'); colon != std::string::npos) {
      // Cut at the first colon only, so a value that holds colons itself stays whole.
      std::string name = lower(trim(t.substr(0, colon)));
      std::string value = trim(t.substr(colon + 1));
      if (name == "content-type") self->content_type_ = value;
      self->response_headers_.emplace_back(name, value);
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
  }

  // A non-zero result makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which
  // raise_transport_failure reports as Cancelled, the same kind pump uses for its own check.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(user);
    return self->cancel_ && self->cancel_->cancelled() ? 1 : 0;
  }

  // Declared first so that it is initialised first; the constructor and destructor make all their
  // curl calls through it.
  const CurlLibrary& curl_;
  std::shared_ptr<const CancelToken> cancel_;
  std::string url_;
  std::chrono::milliseconds read_timeout_;
  std::size_t max_body_ = 0;
  PeerFilter allow_peer_;
  bool body_too_large_ = false;
  std::string refused_peer_;
  // Starts at construction, so connecting and waiting for the first byte also count against
  // read_timeout_.
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  std::string request_body_;
  std::string proxy_, no_proxy_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  bool done_ = false;
  bool headers_complete_ = false;
  CURLcode result_ = CURLE_OK;
  // Stays 0 until a status line has arrived.
  long status_ = 0;
  std::string content_type_;
  Headers response_headers_;
  std::string body_;
};

// Visits the outermost exception first, then each nested cause. The walk ends at an exception
// without a cause or at a cause that is not a std::exception.
void walk_chain(const std::exception& e, const std::function<void(const std::exception&)>& visit) {
  visit(e);
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    walk_chain(inner, visit);
  } catch (...) {}
}

}  // namespace

const Headers& spoof_headers() {
  static const Headers headers = {{"User-Agent", SPOOF_USER_AGENT}, {"Accept", SPOOF_ACCEPT}};
  return headers;
}

// A read timeout gives two entries: the request text, for example "request timeout: no data from h
// for 30.00 s", and then "read timed out".
std::vector<std::string> failure_chain(const std::exception& failure) {
  std::vector<std::string> out;
  walk_chain(failure, [&](const std::exception& e) { out.emplace_back(e.what()); });
  return out;
}

// A value that failed to parse is not an object and gives nullopt, so callers may ask this before
// they test for a failed parse.
std::optional<EndpointError> endpoint_error_of(const Json& reply) {
  // A reply with choices or data counts as an answer even if it also has an "error" key.
  if (!reply.is_object() || reply.contains("choices") || reply.contains("data")) return std::nullopt;
  const auto it = reply.find("error");
  if (it == reply.end() || it->is_null() || it->is_boolean()) return std::nullopt;
  const Json& error = *it;
  EndpointError said;
  if (error.is_object()) {
    // The first of the three keys that gives non-empty text wins; failing all of them, the whole
    // error object serves as the message.
    for (const char* key : {"message", "msg", "detail"})
      if (said.message.empty() && error.contains(key)) said.message = scalar_text(error[key]);
    if (said.message.empty()) said.message = compact_json(error);
    said.code = scalar_text(error.value("code", Json()));
    if (said.code.empty()) said.code = scalar_text(error.value("type", Json()));
    said.status = status_in(error.value("status", Json()));
    // {"message":"busy","code":429} has no status of its own, so its code gives both the code
    // "429" and the status 429.
    if (!said.status) said.status = status_in(error.value("code", Json()));
  } else {
    said.message = error.is_string() ? trim(error.get_ref<const std::string&>()) : compact_json(error);
  }
  // The last place looked at is beside the error object, as in {"error":"down","status":503}.
  if (!said.status) said.status = status_in(reply.value("status", Json()));
  if (said.message.empty()) said.message = "(no message)";
  return said;
}

// The outermost status wins; a ModelRequestError without one is passed over and the walk goes on
// to its cause.
std::optional<int> failure_status(const std::exception& failure) {
  std::optional<int> status;
  walk_chain(failure, [&](const std::exception& e) {
    if (status) return;
    if (auto* m = dynamic_cast<const ModelRequestError*>(&e)) status = m->status();
  });
  return status;
}

// Takes the first non-empty message from the outside in, and gives "" when no failure in the chain
// has one.
std::string failure_endpoint_message(const std::exception& failure) {
  std::string message;
  walk_chain(failure, [&](const std::exception& e) {
    if (!message.empty()) return;
    if (auto* m = dynamic_cast<const ModelRequestError*>(&e)) message = m->endpoint_message();
  });
  return message;
}

ProxySettings system_proxy(const Environment& env) {
  auto pick = [&](std::initializer_list<const char*> names) {
    // The lower-case name is asked first, and a variable holding only blanks counts as unset.
    for (const char* n : names)
      if (auto v = env.get(n); v && !trim(*v).empty()) return trim(*v);
    return std::string();
  };
  ProxySettings p;
  std::string all = pick({"all_proxy", "ALL_PROXY"});
  p.https = pick({"https_proxy", "HTTPS_PROXY"});
  p.http = pick({"http_proxy", "HTTP_PROXY"});
  // The general proxy only fills gaps: with all_proxy=p and https_proxy=q, https uses q and http
  // uses p.
  if (p.https.empty()) p.https = all;
  if (p.http.empty()) p.http = all;
  p.no_proxy = pick({"no_proxy", "NO_PROXY"});
  return p;
}

// What a ChatStream keeps between calls. The body of the transfer is the buffer, and consumed
// marks where the next event starts in it.
struct ChatStream::State {
  explicit State(std::unique_ptr<Transfer> t) : transfer(std::move(t)) {}
  std::unique_ptr<Transfer> transfer;
  std::size_t consumed = 0;  // bytes of the body already parsed
  std::size_t chunks = 0;
  bool finished = false;

  // One complete event ("...\n\n") from the unread body, if there is one.
  std::optional<std::string> take_event(bool at_end) {
    std::string& body = transfer->body();
    for (;;) {
      std::size_t lf = body.find("\n\n", consumed), crlf = body.find("\r\n\r\n", consumed);
      // npos is the largest value, so min picks the separator that exists, or the earlier of two.
      // For "data: a\r\n\r\n" end is 7, sep is 4 and consumed becomes 11.
      std::size_t end = std::min(lf, crlf);
      std::size_t sep = end == crlf && crlf != std::string::npos ? 4 : 2;
      if (end == std::string::npos) {
        // An unfinished tail is held back while data may still come; once the transfer is over it
        // is taken as the last event.
        if (!at_end || consumed >= body.size()) return std::nullopt;
        end = body.size();
        sep = 0;
      }
      std::string event = body.substr(consumed, end - consumed);
      consumed = end + sep;
      if (consumed > (1u << 20)) {  // drop what was parsed so a long stream keeps a small buffer
        body.erase(0, consumed);
        consumed = 0;
      }
      // Surplus blank lines give an empty piece, which is skipped in favour of the next event.
      if (!trim(event).empty()) return event;
    }
  }
};

ChatStream::ChatStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The destructor and moves are defined here because unique_ptr needs the complete State to destroy
// it.
ChatStream::~ChatStream() = default;
ChatStream::ChatStream(ChatStream&&) noexcept = default;
ChatStream& ChatStream::operator=(ChatStream&&) noexcept = default;

std::size_t ChatStream::chunks_read() const { return state_ ? state_->chunks : 0; }

bool ChatStream::is_event_stream() const {
  if (!state_ || !state_->transfer) return true;
  const std::string type = lower(state_->transfer->content_type());
  // A missing or unknown content type is read as events; only a type that names JSON and not
  // event-stream means a whole reply.
  return type.find("event-stream") != std::string::npos || type.find("json") == std::string::npos;
}

Json ChatStream::read_whole_reply() {
  if (!state_ || !state_->transfer) return Json(nullptr);
  Transfer& t = *state_->transfer;
  t.finish();
  // Ends the stream for next as well, so the body is not parsed a second time as events.
  state_->finished = true;
  const std::string& text = t.body();
  Json parsed = parse_json_or_discarded(text);
  if (auto said = endpoint_error_of(parsed)) fail_with_error_reply(*said, text, t.url());
  if (!parsed.is_discarded()) return parsed;
  // A body declared as JSON has to parse. Anything else is returned as a JSON string, which the
  // normaliser takes as plain content.
  if (lower(t.content_type()).find("json") != std::string::npos)
    fail(FailureKind::InvalidReply, "unexpected reply: malformed JSON from " + host_of(t.url()) + ": " + snippet(text),
         "body is not JSON", FailureSource{t.url()});
  return Json(text);
}

// Destroying the transfer frees its curl handles even in the middle of a reply. The state stays,
// so chunks_read still answers, and next returns false.
void ChatStream::close() {
  if (state_) state_->finished = true;
  if (state_) state_->transfer.reset();
}

bool ChatStream::next(Json& chunk) {
  if (!state_ || state_->finished || !state_->transfer) return false;
  State& s = *state_;
  for (;;) {
    auto event = s.take_event(s.transfer->done());
    if (!event) {
      if (s.transfer->done()) {
        s.finished = true;
        return false;
      }
      // The condition has to look for the same separators as take_event. If it held where
      // take_event finds nothing, this loop would spin without reading.
      s.transfer->pump([&] {
        const std::string& body = s.transfer->body();
        return body.find("\n\n", s.consumed) != std::string::npos ||
               body.find("\r\n\r\n", s.consumed) != std::string::npos;
      });
      continue;
    }
    std::string data;
    std::size_t pos = 0;
    while (pos <= event->size()) {
      std::size_t eol = event->find('\n', pos);
      std::string line = event->substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("data:")) {
        // One space after the colon belongs to the format and is removed; further spaces are data.
        // Several data lines in one event are joined by line feeds.
        std::string value = line.substr(5);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (!data.empty()) data += '\n';
        data += value;
      }
      if (eol == std::string::npos) break;
      pos = eol + 1;
    }
    if (data.empty()) continue;  // comments, event names, keep-alives
    // Ends the stream at the marker, without waiting for the server to close the connection.
    if (trim(data) == "[DONE]") {
      s.finished = true;
      return false;
    }
    chunk = parse_json_or_discarded(data);
    if (chunk.is_discarded())
      fail(FailureKind::InvalidReply, "unexpected reply: malformed stream event: " + snippet(data),
           "event data is not JSON", FailureSource{s.transfer->url()});
    // An error can still arrive after a 200 status and some good chunks. The stream is marked
    // finished before the throw, so a later next returns false.
    if (auto said = endpoint_error_of(chunk)) {
      s.finished = true;
      fail_with_error_reply(*said, data, s.transfer->url());
    }
    ++s.chunks;
    return true;
  }
}

OpenAIClient::OpenAIClient(ClientOptions options) : options_(std::move(options)) {}

// The checks run from the outside in: transport, status, HTML page, error object, then JSON. Each
// failure is thus reported by its most telling cause, and a web page is not called malformed JSON.
Json OpenAIClient::json_request(const std::string& method, const std::string& operation, const Json* body) const {
  const std::string url = join_operation_url(options_.base_url, operation);
  std::string payload = body ? compact_json(*body) : std::string();
  Transfer transfer(options_, method, url, body ? &payload : nullptr);
  transfer.finish();
  transfer.check_status();
  const std::string& text = transfer.body();
  if (looks_like_html(transfer.content_type(), text))
    fail(FailureKind::InvalidReply,
         "unexpected reply: " + host_of(url) + " answered an HTML page (HTTP " + std::to_string(transfer.status()) +
             ") instead of a chat-completions API reply",
         snippet(text), FailureSource{url});
  Json parsed = parse_json_or_discarded(text);
  if (auto said = endpoint_error_of(parsed)) fail_with_error_reply(*said, text, url);
  if (!parsed.is_discarded()) return parsed;
  // Only a chat reply may be plain text, and only if it is not declared as JSON; for the model
  // list such a body is a failure.
  if (operation == CHAT_COMPLETIONS_PATH && lower(transfer.content_type()).find("json") == std::string::npos)
    return Json(text);  // a plain-text body; the normaliser reads it as content
  fail(FailureKind::InvalidReply, "unexpected reply: malformed JSON from " + host_of(url) + ": " + snippet(text),
       "body is not JSON", FailureSource{url});
}

Json OpenAIClient::chat_completion(const Json& body) const {
  Json request = body;
  // The reply is read as one body, so a "stream" flag left in the request would bring events this
  // path does not parse.
  if (request.is_object()) request.erase("stream");
  return json_request("POST", CHAT_COMPLETIONS_PATH, &request);
}

ChatStream OpenAIClient::stream_chat_completion(Json body) const {
  body["stream"] = true;
  const std::string url = join_operation_url(options_.base_url, CHAT_COMPLETIONS_PATH);
  std::string payload = compact_json(body);
  auto transfer = std::make_unique<Transfer>(options_, "POST", url, &payload);
  Transfer& t = *transfer;
  // Stops at the end of the headers, so a bad status is thrown here and not from the first call of
  // next.
  t.pump([&] { return t.headers_complete(); });
  t.check_status();
  // The body may hold little or nothing yet, so the content type carries most of this test. The
  // page is then read to its end for the snippet.
  if (looks_like_html(t.content_type(), t.body())) {
    t.finish();
    fail(FailureKind::InvalidReply,
         "unexpected reply: " + host_of(url) + " answered an HTML page instead of an event stream", snippet(t.body()),
         FailureSource{url});
  }
  // Body bytes that came along with the headers are already in the transfer, and State starts at
  // 0, so they are parsed first.
  return ChatStream(std::make_unique<ChatStream::State>(std::move(transfer)));
}

Json OpenAIClient::list_models() const { return json_request("GET", "/models", nullptr); }

// Does not look at the status: a 404 is returned like a 200, and only transport failures throw.
RawReply send_request(const ClientOptions& options, const std::string& method, const std::string& url,
                      const std::string* body) {
  Transfer transfer(options, method, url, body);
  transfer.finish();
  return RawReply{static_cast<int>(transfer.status()), transfer.content_type(), transfer.body(), transfer.headers()};
}

// The url is used as given and not joined to base_url, though the client's headers, key, proxy and
// limits still apply. Judging the status is left to the caller.
RawReply OpenAIClient::post_json(const std::string& url, const Json& body) const {
  std::string payload = compact_json(body);
  Transfer transfer(options_, "POST", url, &payload);
  transfer.finish();
  return RawReply{static_cast<int>(transfer.status()), transfer.content_type(), transfer.body(), transfer.headers()};
}

}  // namespace quorvane::ai
