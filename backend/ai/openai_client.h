#pragma once
// The one OpenAI-compatible HTTP client of the service (libcurl): chat
// completions with function tools, whole or streamed as server-sent events,
// the models list and image generation. Every request carries the default
// headers (`spoof_headers`) and the bearer key; the key is never logged and
// never part of an error text.
//
// Failures are ModelRequestError with a kind and a text that names the cause
// ("connection error: dns ...", "connection error: could not connect ...",
// "request timeout ...", "HTTP status 401 ...", "model error from ...");
// an endpoint's own error object ({"error": {...}} without "choices", sent
// with a 2xx status as the whole body or as an event of a stream) is a
// failed request (ErrorReply) carrying its message, code and status. The
// transport's own message is kept as the nested cause
// (std::throw_with_nested), so failure_chain() walks failure and cause alike. The error also carries where it came from
// (FailureSource: the URL, libcurl's result code and the socket's errno), so
// callers classify it without reading its text.
//
// Time limits: connect; read (no byte received for that long, libcurl's
// low-speed limit, since it has no read time-out); an optional total limit.
// A CancelToken set from any thread ends the request within ~50 ms.
// Proxy: taken from the service's Environment (https_proxy, http_proxy,
// all_proxy and no_proxy, either case) by `system_proxy`, never from the raw
// process environment; loopback hosts never go through a proxy.
// TLS peer and host verification stay on.
//
// Thread-safe: a client may be shared; each call uses its own transfer.
// A ChatStream belongs to one thread at a time.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/ai/endpoint_urls.h"
#include "backend/ai/model_response.h"
#include "backend/shared/core/json.h"

namespace quorvane {
class Environment;
}

namespace quorvane::ai {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Browser-like default headers sent with every model request.
const Headers& spoof_headers();

// Set once, from any thread. A token made under a parent (a scan's token
// under the service's stop) is cancelled as soon as the parent is.
class CancelToken {
 public:
  CancelToken() = default;
  explicit CancelToken(std::shared_ptr<const CancelToken> parent) : parent_(std::move(parent)) {}
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load() || (parent_ && parent_->cancelled()); }

 private:
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<const CancelToken> parent_;
};

// ErrorReply: the endpoint answered with its own error object.
enum class FailureKind { InvalidUrl, Dns, Connection, Tls, Timeout, Cancelled, HttpStatus, InvalidReply, ErrorReply };

struct FailureSource {
  std::string url;    // the request's URL
  int curl_code = 0;  // libcurl's CURLcode when the transfer failed, else 0
  int os_errno = 0;   // errno of the failed socket call (CURLINFO_OS_ERRNO), else 0
};

// What an endpoint said in its own error object: its message, and its code
// and the HTTP status it names when given (error.status, else a numeric
// error.code).
struct EndpointError {
  std::string message;
  std::string code;  // "insufficient_quota", "429", ...; "" when none
  std::optional<int> status;
};
// The error object of a reply: an object with a non-null "error" and no
// "choices" (nor a models list's "data"); none for anything else.
std::optional<EndpointError> endpoint_error_of(const Json& reply);

class ModelRequestError : public std::runtime_error {
 public:
  ModelRequestError(FailureKind kind, const std::string& text, std::optional<int> status = std::nullopt,
                    std::string body = {}, std::optional<int> retry_after_seconds = std::nullopt,
                    FailureSource source = {}, std::string endpoint_message = {})
      : std::runtime_error(text),
        kind_(kind),
        status_(status),
        body_(std::move(body)),
        retry_after_(retry_after_seconds),
        source_(std::move(source)),
        endpoint_message_(std::move(endpoint_message)) {}
  FailureKind kind() const { return kind_; }
  std::optional<int> status() const { return status_; }  // HTTP status, when one came (or an error object named)
  const std::string& body() const { return body_; }      // reply body of an HTTP failure or the error object
  std::optional<int> retry_after_seconds() const { return retry_after_; }
  const FailureSource& source() const { return source_; }
  // ErrorReply: the endpoint's own message ("You exceeded your current quota."), else "".
  const std::string& endpoint_message() const { return endpoint_message_; }

 private:
  FailureKind kind_;
  std::optional<int> status_;
  std::string body_;
  std::optional<int> retry_after_;
  FailureSource source_;
  std::string endpoint_message_;
};

// The texts of a failure and of every nested cause, outermost first.
std::vector<std::string> failure_chain(const std::exception& failure);
// The HTTP status carried by the failure or any nested cause.
std::optional<int> failure_status(const std::exception& failure);
// The endpoint's own error message in the failure or any nested cause, else "".
std::string failure_endpoint_message(const std::exception& failure);

struct ProxySettings {
  std::string https;
  std::string http;
  std::string no_proxy;
};
ProxySettings system_proxy(const Environment& env);

// Whether a transfer may connect to a peer, given its numeric address
// ("127.0.0.1", "::1"); asked before every connect, so neither a DNS answer
// nor a redirect can slip past it (redirects are never followed anyway).
using PeerFilter = std::function<bool(const std::string& address)>;

struct ClientOptions {
  std::string base_url;
  std::string api_key;
  Headers headers = spoof_headers();
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{600000};
  std::optional<std::chrono::milliseconds> total_timeout;
  std::shared_ptr<const CancelToken> cancel;
  ProxySettings proxy;
  // 0: no limit; otherwise a longer reply body fails as InvalidReply.
  std::size_t max_body_bytes = 0;
  // Empty: every peer. A refused peer fails as Connection.
  PeerFilter allow_peer;
};

// A raw HTTP reply, for callers that judge the status themselves.
struct RawReply {
  int status = 0;
  std::string content_type;
  std::string body;
  Headers headers;  // names lower-cased
};

// One exchange with an exact URL: the options' headers, the bearer key when
// set, "Content-Type: application/json" when `body` is given. Throws only
// for transport failures (and the limits above); the caller judges the status.
RawReply send_request(const ClientOptions& options, const std::string& method, const std::string& url,
                      const std::string* body);

// A streamed chat completion, read chunk by chunk as the events arrive. The
// request is sent, and its status checked, when the stream is opened.
class ChatStream final : public ChunkSource {
 public:
  ~ChatStream() override;
  ChatStream(ChatStream&&) noexcept;
  ChatStream& operator=(ChatStream&&) noexcept;
  // The next chunk; false after "[DONE]" or the end of the body. An error
  // event throws ErrorReply and ends the stream.
  bool next(Json& chunk) override;
  std::size_t chunks_read() const;
  // Some services answer a streaming request with one whole JSON reply:
  // false then, and read_whole_reply() gives that reply (a body that is not
  // JSON as a JSON string; throws InvalidReply for a truncated JSON body and
  // ErrorReply for an error object).
  bool is_event_stream() const;
  Json read_whole_reply();
  void close();

 private:
  friend class OpenAIClient;
  struct State;
  explicit ChatStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class OpenAIClient {
 public:
  explicit OpenAIClient(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // POST .../chat/completions; a 2xx JSON body (a plain-text body comes back
  // as a JSON string). HTML pages, error objects, other statuses and
  // transport failures throw.
  Json chat_completion(const Json& body) const;
  // The same with "stream": true, read as server-sent events.
  ChatStream stream_chat_completion(Json body) const;
  // GET .../models.
  Json list_models() const;
  // A POST of a JSON body to an exact URL; throws only for transport failures.
  RawReply post_json(const std::string& url, const Json& body) const;

 private:
  Json json_request(const std::string& method, const std::string& operation, const Json* body) const;
  ClientOptions options_;
};

}  // namespace quorvane::ai
