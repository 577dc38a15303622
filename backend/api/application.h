#pragma once
// The HTTP application, free of the server library: routes plus the request
// chain every request goes through, in this order:
//   1. token check (auth.h): refused -> 401 {"detail": "UNAUTHORIZED"},
//      with the cross-origin headers of step 5 (the page must be able to
//      read it);
//   2. cross-origin pre-flight (cors.h): answered here;
//   3. routing: first matching route in registration order; no route for
//      the path -> 404 {"detail": "Not Found"}, a route for another method
//      -> 405 {"detail": "Method Not Allowed"}; HEAD uses GET routes;
//   4. the handler through run_handler (responses.h), the one mapping of
//      what it throws, with the route's Refusals;
//   5. cross-origin headers for an allowed Origin.
// Thread-safe: routes are added once before serving; handle() is then
// called from many worker threads at once.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "backend/api/http.h"
#include "backend/api/refusals.h"
#include "backend/shared/logging.h"

namespace quorvane::api {

// Bodies above this size are refused with 413: before they are read when
// their length is declared, as soon as the limit is passed when it is not.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 4 * 1024 * 1024;

class Application final : public Router {
 public:
  // `api_token`: the trimmed configured token; empty disables the check.
  explicit Application(std::string api_token, std::string title = "Quorvane API",
                       std::size_t max_body_bytes = MAX_REQUEST_BODY_BYTES);

  using Router::add;
  void add(const std::string& method, const std::string& pattern, Handler handler, const Refusals& refusals) override;
  void allow_body_up_to(const std::string& method, const std::string& pattern, std::size_t max_bytes) override;
  HttpResponse handle(HttpRequest request) const;
  // The answer to a request whose head alone refuses it (a missing or wrong
  // token: 401; a declared body above the limit of the route it names: 413),
  // so that its body is never read; nullopt when the body may be read.
  std::optional<HttpResponse> refuse_before_body(const HttpRequest& head) const;
  // The largest body the route that the head names takes: a body of unknown
  // length (chunked) is read only up to it.
  std::size_t body_limit_for(const HttpRequest& head) const;
  // The largest body any route takes: the transport's own bound.
  std::size_t max_body_bytes() const;

  struct RouteEntry {
    std::string method;
    std::string pattern;
  };
  // Every route in registration order, as added.
  std::vector<RouteEntry> routes() const;

  const std::string& title() const { return title_; }

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
    Refusals refusals;
    std::size_t max_body_bytes = 0;  // 0: the application's default
  };
  static bool match(const Route& route, const std::vector<std::string>& parts,
                    std::map<std::string, std::string>& params);
  HttpResponse dispatch(HttpRequest& request) const;

  std::string api_token_;
  std::string title_;
  std::size_t max_body_bytes_;
  std::vector<Route> routes_;
  Logger log_{"quorvane.api.app"};
};

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string> split_path(const std::string& path);

}  // namespace quorvane::api
