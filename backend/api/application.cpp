/*
 * Takes a parsed request through token check, pre-flight and routing to a handler, and gives the
 * transport early answers about a request's body. Routes sit in one vector that is filled before
 * serving and only read afterwards, which is why the const methods take no lock. The same path
 * matching serves both the body limit and the dispatch. A transport would ask for a refusal on the
 * head first, then read the body, then call handle, which checks the token again.
 */
#include "backend/api/application.h"

#include <algorithm>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "backend/api/auth.h"
#include "backend/api/cors.h"
#include "backend/api/responses.h"

namespace quorvane::api {

namespace {

void add_cors_headers(HttpResponse& response, const std::string& origin) {
  response.headers.emplace_back("Access-Control-Allow-Origin", origin);
  // The allowed origin echoes the request's own, so a cache must keep one answer per origin.
  response.headers.emplace_back("Vary", "Origin");
}

HttpResponse preflight(const HttpRequest& request, const std::string& origin) {
  // This refusal carries no cross-origin headers, so the browser does not go on to the real
  // request.
  if (!is_allowed_origin(origin)) return text_response(400, "Disallowed CORS origin");
  HttpResponse r = text_response(200, "OK");
  add_cors_headers(r, origin);
  r.headers.emplace_back("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  if (auto requested = request.header("access-control-request-headers"))
    r.headers.emplace_back("Access-Control-Allow-Headers", *requested);
  r.headers.emplace_back("Access-Control-Max-Age", "600");
  return r;
}

}  // namespace

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  // One leading slash is dropped, so "/a/b" and "a/b" both give {"a", "b"}. An empty path gives
  // one empty part.
  std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  for (;;) {
    std::size_t pos = path.find('/', start);
    parts.push_back(path.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

Application::Application(std::string api_token, std::string title, std::size_t max_body_bytes)
    : api_token_(std::move(api_token)), title_(std::move(title)), max_body_bytes_(max_body_bytes) {}

std::optional<HttpResponse> Application::refuse_before_body(const HttpRequest& head) const {
  if (!token_check_passes(head, api_token_)) {
    // With the cross-origin headers: without them the page cannot read the
    // 401 and takes a wrong token for a service that is down.
    HttpResponse refused = detail_response(401, "UNAUTHORIZED");
    if (auto origin = head.header("origin"); origin && is_allowed_origin(*origin)) add_cors_headers(refused, *origin);
    return refused;
  }
  if (auto length = head.header("content-length")) {
    const std::string& text = *length;
    // At most 19 digits: the largest such number, 9999999999999999999, still fits in 64 bits, so
    // stoull below cannot throw for overflow.
    bool digits = !text.empty() && text.size() <= 19 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return detail_response(400, "INVALID_CONTENT_LENGTH");
    // A body of exactly the limit is let through.
    if (std::stoull(text) > body_limit_for(head)) return detail_response(413, "REQUEST_BODY_TOO_LARGE");
  }
  return std::nullopt;
}

// Takes the first route that fits both method and path, as dispatch does. The method is compared
// as sent, so HEAD is not mapped to GET here. A head that names no route gets the application's
// default.
std::size_t Application::body_limit_for(const HttpRequest& head) const {
  const std::vector<std::string> parts = split_path(head.path);
  std::map<std::string, std::string> params;
  for (const Route& r : routes_)
    if (r.method == head.method && match(r, parts, params))
      return r.max_body_bytes ? r.max_body_bytes : max_body_bytes_;
  return max_body_bytes_;
}

std::size_t Application::max_body_bytes() const {
  std::size_t most = max_body_bytes_;
  for (const Route& r : routes_) most = std::max(most, r.max_body_bytes);
  return most;
}

// The route must have been added already, with the pattern spelled the same way. A miss throws, so
// a mistyped pattern shows up at once instead of silently keeping the default limit.
void Application::allow_body_up_to(const std::string& method, const std::string& pattern, std::size_t max_bytes) {
  for (Route& r : routes_)
    if (r.method == method && r.pattern == pattern) {
      r.max_body_bytes = max_bytes;
      return;
    }
  throw std::logic_error("no route " + method + " " + pattern + " to allow a larger body");
}

void Application::add(const std::string& method, const std::string& pattern, Handler handler,
                      const Refusals& refusals) {
  // The pattern is split once here by the function that splits request paths, so both sides treat
  // slashes alike.
  routes_.push_back(Route{method, pattern, split_path(pattern), std::move(handler), refusals});
}

std::vector<Application::RouteEntry> Application::routes() const {
  std::vector<RouteEntry> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back({r.method, r.pattern});
  return out;
}

// Compares part by part: "/items/{id}" against "/items/7" gives {"id": "7"}. A parameter never
// matches an empty part, so "/items/" does not fit. Captures are collected in a local map and
// handed out only on a full match.
bool Application::match(const Route& route, const std::vector<std::string>& parts,
                        std::map<std::string, std::string>& params) {
  if (route.segments.size() != parts.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      if (parts[i].empty()) return false;
      found[seg.substr(1, seg.size() - 2)] = parts[i];
    } else if (seg != parts[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

HttpResponse Application::dispatch(HttpRequest& request) const {
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  const auto parts = split_path(request.path);
  // Remembers that some route fits the path under another method, which makes the final answer 405
  // instead of 404.
  bool path_known = false;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match(route, parts, params)) continue;
    path_known = true;
    if (route.method != method) continue;
    request.path_params = std::move(params);
    return run_handler(route.handler, route.refusals, request, log_);
  }
  return path_known ? detail_response(405, "Method Not Allowed") : detail_response(404, "Not Found");
}

HttpResponse Application::handle(HttpRequest request) const {
  auto origin = request.header("origin");
  HttpResponse response;
  if (!token_check_passes(request, api_token_)) {
    // Still with the cross-origin headers: without them the page cannot
    // read the 401 and takes a wrong token for a service that is down.
    response = detail_response(401, "UNAUTHORIZED");
  } else if (request.method == "OPTIONS" && origin && request.header("access-control-request-method")) {
    // Returns directly because the pre-flight adds its own cross-origin headers; going on to the
    // end would add them twice.
    return preflight(request, *origin);
  } else {
    response = dispatch(request);
  }
  if (origin && is_allowed_origin(*origin)) add_cors_headers(response, *origin);
  return response;
}

}  // namespace quorvane::api
