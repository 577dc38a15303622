#include "backend/api/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <httplib.h>

#include <cctype>
#include <stdexcept>

namespace quorvane::api {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

HttpRequest to_request(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.path = req.path;
  for (const auto& [k, v] : req.params) out.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) out.headers.emplace(lower(k), v);  // first one wins
  out.body = req.body;
  return out;
}

bool declares_no_body(const httplib::Request& req) {
  const std::string& m = req.method;
  const bool body_method = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
  return body_method && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
}

class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, const std::atomic<bool>& stopping)
      : sink_(sink), stopping_(stopping) {}
  bool write(const std::string& chunk) override {
    if (!client_connected()) return false;
    if (chunk.empty()) return true;
    return sink_.write(chunk.data(), chunk.size());
  }
  bool client_connected() const override {
    return !stopping_.load() && (!sink_.is_writable || sink_.is_writable());
  }

 private:
  httplib::DataSink& sink_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

HttpServer::HttpServer(const Application& app, std::size_t workers)
    : app_(app),
      workers_(workers),
      server_(std::make_unique<httplib::Server>()),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
  server_->new_task_queue = [n = workers_] { return new httplib::ThreadPool(n); };
  // Without TCP_NODELAY a reply written in two parts (head, then body)
  // waits for the client's delayed ACK: about 40 ms per request on a kept
  // connection. Accepted sockets inherit it from the listener.
  server_->set_tcp_nodelay(true);
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  server_->set_keep_alive_timeout(5);
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);

  auto serve = [this, stopping = stopping_](const httplib::Request& req, httplib::Response& res) {
    HttpResponse reply = app_.handle(to_request(req));
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stream) {
      auto producer = std::move(reply.stream);
      res.set_chunked_content_provider(
          reply.content_type, [producer, stopping](std::size_t, httplib::DataSink& sink) {
            SinkWriter writer(sink, *stopping);
            producer(writer);
            sink.done();
            return true;
          });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };
  // A request with neither Content-Length nor Transfer-Encoding has no
  // body (RFC 9112 6.3); the library would instead read until the client
  // closes, so `curl -X POST` stalled and then got an empty 400. Such a
  // request is served here, before the library reads, with an empty body.
  server_->set_pre_routing_handler([serve](const httplib::Request& req, httplib::Response& res) {
    if (!declares_no_body(req)) return httplib::Server::HandlerResponse::Unhandled;
    serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string any = ".*";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);
}

HttpServer::~HttpServer() { stop(); }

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

bool HttpServer::serve() { return server_->listen_after_bind(); }

void HttpServer::stop() {
  stopping_->store(true);
  if (server_) server_->stop();
}

bool HttpServer::is_running() const { return server_->is_running(); }

}  // namespace quorvane::api
