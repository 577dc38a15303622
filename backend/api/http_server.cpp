#include "backend/api/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <httplib.h>

#include <stdexcept>

#include "backend/api/responses.h"
#include "backend/shared/core/text.h"

namespace quorvane::api {

namespace {

// The request without its body, which the body reader adds.
HttpRequest to_request(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.path = req.path;
  for (const auto& [k, v] : req.params) out.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) out.headers.emplace(to_lower_ascii(k), v);  // first one wins
  return out;
}

enum class BodyRead { whole, too_large, failed };

// Reads the body into `request` through the library's content reader, up to
// `limit` bytes: a body of undeclared length (chunked) stops there instead
// of growing without bound (a declared length above it is refused before).
// A multipart body is no body a route reads: counted against the limit,
// not kept, as the library's own read leaves the body empty for it.
BodyRead read_body(const httplib::Request& req, const httplib::ContentReader& read, std::size_t limit,
                   HttpRequest& request) {
  std::size_t taken = 0;
  bool too_large = false;
  const auto take = [&](const char* data, std::size_t size, bool keep) {
    if (size > limit - taken) {
      too_large = true;
      return false;
    }
    taken += size;
    if (keep) request.body.append(data, size);
    return true;
  };
  const bool whole = req.is_multipart_form_data()
                         ? read([](const httplib::MultipartFormData&) { return true; },
                                [&](const char* data, std::size_t size) { return take(data, size, false); })
                         : read([&](const char* data, std::size_t size) { return take(data, size, true); });
  if (too_large) return BodyRead::too_large;
  return whole ? BodyRead::whole : BodyRead::failed;
}

// What set_content does, with the body moved: a large snapshot is not copied.
void fill(httplib::Response& res, HttpResponse&& reply) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.body = std::move(reply.body);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", reply.content_type);
}

// A request with neither Content-Length nor Transfer-Encoding has no body
// (RFC 9112 6.3); the library would instead read until the client closes,
// so `curl -X POST` stalled and then got an empty 400.
bool declares_no_body(const httplib::Request& req) {
  const std::string& m = req.method;
  const bool body_method = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
  return body_method && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
}

std::string stream_head(const HttpResponse& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Status") + "\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  return head;
}

// Every accepted socket goes to the connection loop at once: the accept
// thread never waits for a client.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

class HttpServer::Listener final : public httplib::Server {
 public:
  ConnectionLoop* loop = nullptr;
  bool serve_one(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Without TCP_NODELAY a reply written in two parts (head, then body)
    // waits for the client's delayed ACK: about 40 ms per request on a kept
    // connection.
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    loop->adopt(sock);
    return true;
  }
};

HttpServer::HttpServer(const Application& app, std::size_t workers)
    : HttpServer(app, [workers] {
        ConnectionLimits limits;
        limits.workers = workers;
        return limits;
      }()) {}

HttpServer::HttpServer(const Application& app, const ConnectionLimits& limits, RequestHooks hooks)
    : app_(app), server_(std::make_unique<Listener>()), hooks_(std::move(hooks)) {
  Listener* listener = server_.get();
  loop_ = std::make_unique<ConnectionLoop>(limits, [this, listener](httplib::Stream& s, bool close, bool& closed) {
    if (hooks_.begin) hooks_.begin();
    const bool served = listener->serve_one(s, close, closed);
    // The reply and what was built for it are freed by now. Another
    // worker's large reply may still be in flight: it counts as this one's.
    const bool large = large_pending_.exchange(false);
    if (hooks_.end) hooks_.end(large);
    return served;
  });
  listener->loop = loop_.get();
  listener->new_task_queue = [] { return new InlineQueue(); };
  listener->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  listener->set_payload_max_length(app_.max_body_bytes());

  auto serve = [this](HttpRequest request, httplib::Response& res) {
    HttpResponse reply = app_.handle(std::move(request));
    if (reply.stream) {
      if (loop_->begin_stream(stream_head(reply), std::move(reply.stream))) {
        res.status = reply.status;  // dropped: the stream thread writes the reply
        return;
      }
      reply = detail_response(503, "TOO_MANY_STREAMS");
    }
    if (reply.body.size() >= hooks_.large_bytes) large_pending_.store(true);
    fill(res, std::move(reply));
  };

  // Runs once the head is in and before any body is read.
  listener->set_pre_routing_handler([this, serve](const httplib::Request& req, httplib::Response& res) {
    // Replies go over loopback, where compressing them only costs time: the
    // library picks Brotli at its highest quality whenever a browser offers
    // it, about 30 s for a 10,000-item snapshot. The request is the
    // library's own non-const object, handed to its handlers as const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (auto refusal = app_.refuse_before_body(to_request(req))) {
      fill(res, std::move(*refusal));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Nothing to read: served here, with an empty body.
    if (declares_no_body(req)) {
      serve(to_request(req), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const auto without_body = [serve](const httplib::Request& req, httplib::Response& res) {
    serve(to_request(req), res);
  };
  const auto with_body = [this, serve](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& read) {
    HttpRequest request = to_request(req);
    switch (read_body(req, read, app_.body_limit_for(request), request)) {
      case BodyRead::whole: serve(std::move(request), res); return;
      case BodyRead::too_large: fill(res, detail_response(413, "REQUEST_BODY_TOO_LARGE")); return;
      case BodyRead::failed: return;  // the library's own 400 for a body it could not read
    }
  };
  const std::string any = ".*";
  listener->Get(any, without_body);
  listener->Options(any, without_body);
  listener->Post(any, with_body);
  listener->Put(any, with_body);
  listener->Patch(any, with_body);
  listener->Delete(any, with_body);
}

HttpServer::~HttpServer() {
  stop();
  loop_->join();
}

bool HttpServer::bind(const std::string& host, int port) {
  if (port < 1 || port > 65535) return false;
  if (!server_->bind_to_port(host, port)) return false;
  port_ = port;
  return true;
}

int HttpServer::bind_first_available(const std::string& host, int preferred, int attempts) {
  for (int candidate = preferred; candidate < preferred + attempts; ++candidate)
    if (bind(host, candidate)) return candidate;
  throw std::runtime_error("no available port in range " + std::to_string(preferred) + "-" +
                           std::to_string(preferred + attempts - 1) + " on " + host);
}

bool HttpServer::serve() {
  loop_->start();
  bool ok = server_->listen_after_bind();
  loop_->stop();
  loop_->join();
  return ok;
}

void HttpServer::stop() {
  loop_->stop();
  server_->stop();
}

bool HttpServer::is_running() const { return server_->is_running(); }

}  // namespace quorvane::api
