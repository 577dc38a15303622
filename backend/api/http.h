#pragma once
// The HTTP layer as route handlers see it, free of the server library.
// Handlers take an HttpRequest and return an HttpResponse; a ServiceError
// thrown from a handler is answered by the route's Refusals (refusals.h) in
// the one error mapping of the application (responses.h), anything else
// becomes a logged 500.
// A streamed response runs its producer on the worker thread that serves the
// request until the producer returns or the client goes away.
// Thread-safe: a Router is filled once at start, then only read.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::api {

struct BodyProblemList;  // request_body.h

struct HttpRequest {
  std::string method;                              // upper case
  std::string path;                                // decoded path, no query
  std::map<std::string, std::string> path_params;  // from "{name}" segments
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // Problems the handler's BodyFields recorded; the handler runner refuses
  // with them when the handler did not, so no route acts on a bad body.
  mutable std::shared_ptr<BodyProblemList> body_problems;

  std::optional<std::string> header(const std::string& lower_name) const;
  std::optional<std::string> query_param(const std::string& name) const;
};

// Sink of a streamed response. write() returns false once the client is gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool write(const std::string& chunk) = 0;
  virtual bool client_connected() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is produced by this function instead (chunked).
  std::function<void(StreamWriter&)> stream;
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

class Refusals;

class Router {
 public:
  virtual ~Router() = default;
  // pattern: "/api/sessions/{session_id}/events"; a "{name}" matches one
  // non-empty path segment. Routes are matched in registration order.
  // `refusals`: how the route answers the ServiceErrors its handler throws.
  virtual void add(const std::string& method, const std::string& pattern, Handler handler,
                   const Refusals& refusals) = 0;
  // A route whose refusals are answered by their kind alone.
  void add(const std::string& method, const std::string& pattern, Handler handler);
  // Lets the route added with this method and pattern take a body of up to
  // `max_bytes` (uploads), above the default limit every other route keeps.
  virtual void allow_body_up_to(const std::string& method, const std::string& pattern, std::size_t max_bytes) = 0;
};

}  // namespace quorvane::api
