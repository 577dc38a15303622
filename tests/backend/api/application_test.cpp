/*
 * Exercises the API application in process: hand-built requests go straight into
 * Application::handle, and the status, headers and body that come back are compared with tables of
 * expected values. The token, CORS and vision image tests build the application through create_app
 * from an environment and services, while the error and body tests use a bare Application with an
 * empty token and throwaway routes. Those routes throw errors or read fields on demand, so a reply
 * shows how the runner turns a handler's outcome into HTTP. Expected bodies are often compared as
 * text, which makes key order part of what is checked.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/analysis/vision/vision_image_registry.h"
#include "backend/api/app.h"
#include "backend/api/auth.h"
#include "backend/api/cors.h"
#include "backend/api/request_body.h"
#include "backend/api/responses.h"

namespace quorvane::api {
namespace {

using Headers = std::map<std::string, std::string>;

// Header names go into a case-sensitive map unchanged, so callers write them in lower case, the
// spelling the token and CORS cases rely on.
HttpRequest make(std::string method, std::string path, Headers headers = {},
                 std::multimap<std::string, std::string> query = {}, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

// Compares names exactly, so response headers must be asked for in their sent spelling, such as
// Access-Control-Allow-Origin. An absent header and an empty one both give "", which is how the
// tests below assert that a header was not sent.
std::string header_of(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// Both environment values are padded with spaces on purpose: the tests expect "secret" and "inst",
// so they also cover trimming of the configuration. GoogleTest builds a new fixture for each test,
// so a route added in one does not appear in another.
class TokenApp : public ::testing::Test {
 protected:
  TokenApp()
      : env_(std::map<std::string, std::string>{{"QUORVANE_API_TOKEN", " secret "},
                                                {"QUORVANE_INSTANCE_ID", " inst "}}) {
    services_.env = &env_;
    app_ = create_app(services_);
    // This stub needs no session services, so a 200 from it means just that the token check let
    // the request through.
    app_->add("GET", "/api/sessions", [](const HttpRequest&) { return json_response(Json{{"ok", true}}); });
  }
  // services_ keeps a pointer to env_, and app_ is built from services_. Members are destroyed in
  // reverse order, so with this declaration order the application goes first and the environment
  // last.
  ProcessEnvironment env_;
  AppServices services_;
  std::unique_ptr<Application> app_;
};

TEST_F(TokenApp, TokenFormsAndPaths) {
  struct Case {
    const char* name;
    HttpRequest request;
    int status;
  };
  // The rows fix the order of token sources: x-quorvane-token, then a bearer authorization, then
  // the access_token query. A source that is blank after trimming is skipped, but a wrong one ends
  // the search, so "nope" gives 401 despite the right bearer. The check also precedes route
  // lookup: /api/healthz has no route yet answers 401, and an unknown path gives 404 only with the
  // token or outside /api/. The OPTIONS row carries no origin, so it is no preflight and reaches a
  // path that has only GET, hence 405.
  const std::vector<Case> cases = {
      {"no token", make("GET", "/api/sessions"), 401},
      {"header", make("GET", "/api/sessions", {{"x-quorvane-token", "secret"}}), 200},
      {"header padded", make("GET", "/api/sessions", {{"x-quorvane-token", "  secret "}}), 200},
      {"bearer", make("GET", "/api/sessions", {{"authorization", "Bearer secret"}}), 200},
      {"bearer any case", make("GET", "/api/sessions", {{"authorization", "bEaReR  secret "}}), 200},
      {"query", make("GET", "/api/sessions", {}, {{"access_token", "secret"}}), 200},
      {"wrong header beats right bearer",
       make("GET", "/api/sessions", {{"x-quorvane-token", "nope"}, {"authorization", "Bearer secret"}}), 401},
      {"blank bearer falls to query",
       make("GET", "/api/sessions", {{"authorization", "Bearer    "}}, {{"access_token", "secret"}}), 200},
      {"blank header falls to bearer",
       make("GET", "/api/sessions", {{"x-quorvane-token", "  "}, {"authorization", "Bearer secret"}}), 200},
      {"not bearer scheme", make("GET", "/api/sessions", {{"authorization", "Basic secret"}}), 401},
      {"prefix of token", make("GET", "/api/sessions", {{"x-quorvane-token", "secre"}}), 401},
      {"longer token", make("GET", "/api/sessions", {{"x-quorvane-token", "secrets"}}), 401},
      {"health open", make("GET", "/api/health"), 200},
      {"health plus a char", make("GET", "/api/healthz"), 401},
      {"health trailing slash", make("GET", "/api/health/"), 401},
      {"unknown api route with token", make("GET", "/api/nothing", {{"x-quorvane-token", "secret"}}), 404},
      {"options never refused", make("OPTIONS", "/api/sessions"), 405},
      {"outside /api/", make("GET", "/_quorvane/vision-images/abc"), 404},
      {"root", make("GET", "/"), 404},
  };
  for (const auto& c : cases) {
    HttpResponse r = app_->handle(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Every refusal carries the same body, whether the token was missing, wrong or of the wrong
    // scheme.
    if (r.status == 401) {
      EXPECT_EQ(Json::parse(r.body), (Json{{"detail", "UNAUTHORIZED"}})) << c.name;
    }
  }
}

TEST_F(TokenApp, HealthAndUnknownVisionImage) {
  HttpResponse health = app_->handle(make("GET", "/api/health"));
  // Compared as text, so status must come before instance_id, and the padded " inst " must arrive
  // trimmed.
  EXPECT_EQ(health.body, R"({"status":"ok","instance_id":"inst"})");
  HttpResponse image = app_->handle(make("GET", "/_quorvane/vision-images/unknown"));
  EXPECT_EQ(image.status, 404);
  // The code in the body tells this 404 from that of a path without a route: the image route was
  // reached without a token and did not find the image.
  EXPECT_EQ(Json::parse(image.body), (Json{{"detail", "VISION_IMAGE_NOT_FOUND"}}));
}

TEST_F(TokenApp, RouteTableListsRoutesAsAddedInOrder) {
  app_->add("DELETE", "/api/things/{thing_id}", [](const HttpRequest&) { return json_response(Json::object()); });
  // Method and pattern are copied into pairs because pairs can be compared, and a vector of them
  // checks order and count at once.
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& route : app_->routes()) table.emplace_back(route.method, route.pattern);
  // The core family is mounted without services; added routes follow, patterns unsplit.
  EXPECT_EQ(table, (std::vector<std::pair<std::string, std::string>>{{"GET", "/api/health"},
                                                                     {"GET", "/_quorvane/vision-images/{token}"},
                                                                     {"GET", "/api/sessions"},
                                                                     {"DELETE", "/api/things/{thing_id}"}}));
}

TEST(TokenCheck, EmptyOrBlankTokenChecksNothing) {
  // A blank token has to act like an empty one. If "   " were trimmed to nothing but still
  // enforced, the request without a token would get 401 here instead of 200.
  for (const char* configured : {"", "   "}) {
    ProcessEnvironment env(std::map<std::string, std::string>{{"QUORVANE_API_TOKEN", configured}});
    AppServices services;
    services.env = &env;
    auto app = create_app(services);
    app->add("GET", "/api/sessions", [](const HttpRequest&) { return json_response(Json::object()); });
    EXPECT_EQ(app->handle(make("GET", "/api/sessions")).status, 200);
  }
  // With neither variable set, health still answers and instance_id is present as an empty string,
  // not left out or null.
  ProcessEnvironment unset(std::map<std::string, std::string>{});
  AppServices services;
  services.env = &unset;
  auto app = create_app(services);
  EXPECT_EQ(app->handle(make("GET", "/api/health")).body, R"({"status":"ok","instance_id":""})");
}

// Checks results only, not timing. The unequal pairs cover a difference in the last character and
// a length that is one short or one over.
TEST(ConstantTimeEquals, Cases) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("abd", "abc"));
  EXPECT_FALSE(constant_time_equals("ab", "abc"));
  EXPECT_FALSE(constant_time_equals("abcd", "abc"));
  // The explicit length 4 keeps the trailing NUL in the string. A comparison that stopped at the
  // first NUL would call the two equal.
  EXPECT_FALSE(constant_time_equals(std::string("abc\0", 4), "abc"));
  // Only the exact value "1" is shown to switch this on; "true" does not.
  EXPECT_TRUE(request_once(make("GET", "/x", {{"x-quorvane-once", "1"}})));
  EXPECT_FALSE(request_once(make("GET", "/x", {{"x-quorvane-once", "true"}})));
}

TEST(Cors, OriginsByTable) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // An origin must match as a whole: scheme, host and an optional port of digits. A bare colon, a
  // path, a trailing space or "12a" as the port each fail, and localhost.evil.com shows that a
  // matching host prefix is not enough. The quorvane scheme is accepted with localhost but not
  // with another host.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3000", true},      {"http://localhost:3000", true},
      {"quorvane://localhost", true},       {"http://quorvane.localhost", true},
      {"https://quorvane.localhost", true}, {"http://localhost", true},
      {"https://127.0.0.1:8765", true},     {"http://quorvane.localhost:5173", true},
      {"http://localhost:", false},         {"http://localhost:80/x", false},
      {"http://localhost.evil.com", false}, {"http://evil.com", false},
      {"ftp://localhost", false},           {"http://127.0.0.2", false},
      {"quorvane://evil", false},           {"null", false},
      {"http://localhost:3000 ", false},    {"http://localhost:12a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << c.origin;
}

TEST_F(TokenApp, CorsHeadersAndPreflight) {
  // An origin together with access-control-request-method makes this a preflight, answered before
  // the token check and the route table. It carries no token and asks for POST on a path that has
  // only GET, and still gets 200.
  HttpResponse pre = app_->handle(make("OPTIONS", "/api/sessions",
                                       {{"origin", "quorvane://localhost"},
                                        {"access-control-request-method", "POST"},
                                        {"access-control-request-headers", "content-type,x-quorvane-token"}}));
  EXPECT_EQ(pre.status, 200);
  // The caller's own origin is echoed, not a wildcard, and the requested header list comes back
  // unchanged.
  EXPECT_EQ(header_of(pre, "Access-Control-Allow-Origin"), "quorvane://localhost");
  EXPECT_EQ(header_of(pre, "Access-Control-Allow-Headers"), "content-type,x-quorvane-token");
  EXPECT_EQ(header_of(pre, "Access-Control-Allow-Credentials"), "");
  HttpResponse denied = app_->handle(
      make("OPTIONS", "/api/sessions", {{"origin", "http://evil.com"}, {"access-control-request-method", "GET"}}));
  // A preflight from an origin that is not allowed is refused with 400 and gets no allow-origin
  // header, so the browser will not send the real request.
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(header_of(denied, "Access-Control-Allow-Origin"), "");

  HttpResponse ok =
      app_->handle(make("GET", "/api/sessions", {{"origin", "http://localhost:3000"}, {"x-quorvane-token", "secret"}}));
  EXPECT_EQ(header_of(ok, "Access-Control-Allow-Origin"), "http://localhost:3000");
  // The page reads a 401 only with the cross-origin headers: without them a
  // wrong token looks like a service that is down.
  HttpResponse refused = app_->handle(make("GET", "/api/sessions", {{"origin", "http://localhost:3000"}}));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"detail":"UNAUTHORIZED"})");
  EXPECT_EQ(header_of(refused, "Access-Control-Allow-Origin"), "http://localhost:3000");
  HttpResponse refused_elsewhere = app_->handle(make("GET", "/api/sessions", {{"origin", "http://evil.com"}}));
  EXPECT_EQ(refused_elsewhere.status, 401);
  EXPECT_EQ(header_of(refused_elsewhere, "Access-Control-Allow-Origin"), "");
  // Health needs no token, so what is checked here is that a foreign origin gets no allow-origin
  // header on an open route either.
  HttpResponse other = app_->handle(make("GET", "/api/health", {{"origin", "http://evil.com"}}));
  EXPECT_EQ(header_of(other, "Access-Control-Allow-Origin"), "");
}

TEST(ErrorMapping, KindsBodiesAndCrashes) {
  Application app("");
  // One route plays every outcome: the path parameter picks the error to throw, and any other kind
  // falls through to reading the body.
  app.add(
      "POST", "/t/{kind}",
      [](const HttpRequest& req) -> HttpResponse {
        const std::string& kind = req.path_params.at("kind");
        if (kind == "invalid") throw invalid_input("SOURCES_REQUIRED");
        if (kind == "conflict") throw conflict("SESSION_LOCKED");
        if (kind == "missing") throw not_found("SESSION_NOT_FOUND");
        if (kind == "lookup") throw lookup_failure("MODEL_UNREACHABLE");
        // The message holds a bearer value so that the exact comparison with "Internal Server
        // Error" proves exception text does not reach the reply.
        if (kind == "crash") throw std::runtime_error("boom with Bearer abc.def");
        // An int is not a std::exception, so a handler for that type alone would let it escape; it
        // must end in the same 500.
        if (kind == "unknown") throw 42;
        BodyFields body(req);
        Json reply{{"content", body.required_string("content")},
                   {"confirm", body.boolean("confirm", false)},
                   {"items", body.string_list("items")}};
        // Called after the last field is read, so the problems of all three fields are collected
        // before the request is refused.
        body.check();
        return json_response(reply);
      },
      Refusals({{ErrorKind::InvalidInput}, {ErrorKind::Conflict}, {ErrorKind::NotFound}, {ErrorKind::LookupFailure}}));
  struct Case {
    std::string kind;
    std::string body;
    int status;
    std::string reply;
  };
  // The rules here name only a kind, so the status comes from the kind: 400, 409, 404 and 502. In
  // the last row "yes" is read as true and the unlisted key "extra" is ignored.
  const std::vector<Case> cases = {
      {"invalid", "", 400, R"({"detail":"SOURCES_REQUIRED"})"},
      {"conflict", "", 409, R"({"detail":"SESSION_LOCKED"})"},
      {"missing", "", 404, R"({"detail":"SESSION_NOT_FOUND"})"},
      {"lookup", "", 502, R"({"detail":"MODEL_UNREACHABLE"})"},
      {"crash", "", 500, "Internal Server Error"},
      {"unknown", "", 500, "Internal Server Error"},
      {"ok", R"({"content":"分类","confirm":"yes","items":["a"],"extra":1})", 200,
       R"({"content":"分类","confirm":true,"items":["a"]})"},
  };
  for (const auto& c : cases) {
    HttpResponse r = app.handle(make("POST", "/t/" + c.kind, {}, {}, c.body));
    EXPECT_EQ(r.status, c.status) << c.kind;
    EXPECT_EQ(r.body, c.reply) << c.kind;
  }
  // The pattern matches but the method does not, which gives 405 and not 404.
  EXPECT_EQ(app.handle(make("GET", "/t/ok")).status, 405);
}

// A route's Refusals choose status, code and body shape; its own rules come
// before its family's. An error no rule names is no refusal of that route:
// it is the generic 500, like a failure while reading a refusal's snapshot.
TEST(ErrorMapping, RouteRefusalsChooseStatusCodeAndShape) {
  Application app("");
  // A rule gives the kind, the codes it covers, the status, the body shape and a code to answer
  // with. An empty code list covers every code of that kind, so NO_SUCH_RECORD leaves as
  // SESSION_NOT_FOUND. The function passed second reads the snapshot that ErrorCodeSnapshot
  // replies include.
  const Refusals family({{ErrorKind::NotFound, {}, 404, RefusalBody::Detail, "SESSION_NOT_FOUND"}},
                        [](const HttpRequest& req) -> Json {
                          const std::string& id = req.path_params.at("session_id");
                          // A null snapshot is left out of the reply: /s/gone/locked answers with
                          // error_code alone.
                          if (id == "gone") return nullptr;
                          if (id == "unreadable") throw lookup_failure("RECORD_FIELD_INVALID");
                          if (id == "broken") throw std::runtime_error("disk gone");
                          return Json{{"session_id", id}};
                        });
  // The first matching rule wins, so specific codes stand before the catch-all of their kind.
  // SESSION_LOCKED keeps its code, while SCAN_RUNNING falls to the next rule and becomes
  // SESSION_STAGE_CONFLICT. ITEM_NOT_FOUND is matched before the family's rule could rename it. A
  // status of 0 takes the kind's own, here 404 or 400.
  app.add(
      "POST", "/s/{session_id}/{what}",
      [](const HttpRequest& req) -> HttpResponse {
        const std::string& what = req.path_params.at("what");
        if (what == "locked") throw conflict("SESSION_LOCKED");
        if (what == "busy") throw conflict("SCAN_RUNNING");
        if (what == "item") throw not_found("ITEM_NOT_FOUND");
        if (what == "missing") throw not_found("NO_SUCH_RECORD");
        if (what == "name") throw invalid_input("NAME_REQUIRED");
        // The second argument is the text that DetailText puts in detail; the error below has
        // none, so its code is used instead.
        if (what == "family") throw invalid_input("UNSUPPORTED_SETTINGS_FAMILY", "不支持的设置族");
        if (what == "bare") throw invalid_input("NO_TEXT");
        // No rule of this route or its family names LookupFailure, so the answer is 500, not the
        // 502 that a listed lookup failure gets.
        throw lookup_failure("UPSTREAM_DOWN");
      },
      family.with({{ErrorKind::Conflict, {"SESSION_LOCKED"}, 409, RefusalBody::ErrorCodeSnapshot},
                   {ErrorKind::Conflict, {}, 409, RefusalBody::ErrorCodeSnapshot, "SESSION_STAGE_CONFLICT"},
                   {ErrorKind::NotFound, {"ITEM_NOT_FOUND"}, 0, RefusalBody::Detail},
                   {ErrorKind::InvalidInput, {"NAME_REQUIRED"}, 400, RefusalBody::ErrorCode},
                   {ErrorKind::InvalidInput, {}, 0, RefusalBody::DetailText}}));
  struct Case {
    std::string path;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"/s/a1/locked", 409, R"({"error_code":"SESSION_LOCKED","session_snapshot":{"session_id":"a1"}})"},
      {"/s/gone/locked", 409, R"({"error_code":"SESSION_LOCKED"})"},
      {"/s/a1/busy", 409, R"({"error_code":"SESSION_STAGE_CONFLICT","session_snapshot":{"session_id":"a1"}})"},
      {"/s/a1/item", 404, R"({"detail":"ITEM_NOT_FOUND"})"},
      {"/s/a1/missing", 404, R"({"detail":"SESSION_NOT_FOUND"})"},
      {"/s/a1/name", 400, R"({"error_code":"NAME_REQUIRED"})"},
      {"/s/a1/family", 400, R"({"detail":"不支持的设置族"})"},
      {"/s/a1/bare", 400, R"({"detail":"NO_TEXT"})"},
      {"/s/a1/other", 500, "Internal Server Error"},
      // The snapshot could not be read: that failure is answered instead.
      {"/s/unreadable/locked", 500, "Internal Server Error"},
      {"/s/broken/locked", 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    HttpResponse r = app.handle(make("POST", c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.reply) << c.path;
  }

  // Routes added without refusals, and the family table itself, are not
  // changed by a route's additions.
  app.add("POST", "/plain", [](const HttpRequest&) -> HttpResponse { throw conflict("SESSION_LOCKED"); });
  app.add(
      "POST", "/family/{session_id}", [](const HttpRequest&) -> HttpResponse { throw conflict("SESSION_LOCKED"); },
      family);
  EXPECT_EQ(app.handle(make("POST", "/plain")).body, "Internal Server Error");
  EXPECT_EQ(app.handle(make("POST", "/family/a1")).body, "Internal Server Error");
  // The earlier route still answers with its own rules after the later ones were added.
  EXPECT_EQ(app.handle(make("POST", "/s/a1/locked")).status, 409);
}

TEST(BodyValidation, BadBodiesAre422WithDetail) {
  Application app("");
  app.add("POST", "/v", [](const HttpRequest& req) {
    BodyFields body(req);
    body.required_string("content");
    body.boolean("confirm", false);
    body.string_list("items");
    body.optional_int("limit");
    body.optional_object("strategy");
    body.check();
    return json_response(Json::object());
  });
  struct Case {
    std::string body;
    std::string type;
    Json loc;
  };
  // Each row has exactly one problem, and loc is the path to it: the 3 in ["a",3] sits at body,
  // items, 1. When the body as a whole is unusable, only that is reported, not the missing content
  // as well. The last row is JSON in shape but holds a byte that is not valid UTF-8, so it counts
  // as a parse error.
  const std::vector<Case> cases = {
      {"", "missing", Json::array({"body"})},
      {"{not json", "json_invalid", Json::array({"body", 0})},
      {"[1,2]", "model_attributes_type", Json::array({"body"})},
      {"{}", "missing", Json::array({"body", "content"})},
      {R"({"content":5})", "string_type", Json::array({"body", "content"})},
      {R"({"content":null})", "string_type", Json::array({"body", "content"})},
      {R"({"content":"x","confirm":"maybe"})", "bool_parsing", Json::array({"body", "confirm"})},
      {R"({"content":"x","items":"a"})", "list_type", Json::array({"body", "items"})},
      {R"({"content":"x","items":["a",3]})", "string_type", Json::array({"body", "items", 1})},
      {R"({"content":"x","limit":1.5})", "int_type", Json::array({"body", "limit"})},
      {R"({"content":"x","strategy":[]})", "dict_type", Json::array({"body", "strategy"})},
      {"{\"content\":\"\xff\"}", "json_invalid", Json::array({"body", 0})},
  };
  for (const auto& c : cases) {
    HttpResponse r = app.handle(make("POST", "/v", {}, {}, c.body));
    ASSERT_EQ(r.status, 422) << c.body;
    Json detail = Json::parse(r.body).at("detail");
    ASSERT_EQ(detail.size(), 1u) << c.body;
    EXPECT_EQ(detail[0]["type"], c.type) << c.body;
    EXPECT_EQ(detail[0]["loc"], c.loc) << c.body;
    EXPECT_TRUE(detail[0].contains("msg") && detail[0].contains("input")) << c.body;
  }
  // A float with no fractional part is accepted as an integer: 3.0 passes where 1.5 above gave
  // int_type.
  EXPECT_EQ(app.handle(make("POST", "/v", {}, {}, R"({"content":"x","limit":3.0})")).status, 200);

  // One entry per problem, in reading order: a page marks every bad field.
  HttpResponse all =
      app.handle(make("POST", "/v", {}, {}, R"({"confirm":"maybe","items":["a",3,true],"limit":1.5,"strategy":7})"));
  ASSERT_EQ(all.status, 422);
  const Json detail = Json::parse(all.body).at("detail");
  // The order is that in which the handler reads the fields, not that of the keys in the body: the
  // missing content comes first, and items adds one entry each for 3 and true.
  Json locations = Json::array();
  for (const auto& problem : detail) locations.push_back(problem["loc"]);
  EXPECT_EQ(locations, Json::parse(R"([["body","content"],["body","confirm"],["body","items",1],
                                       ["body","items",2],["body","limit"],["body","strategy"]])"));
}

// A handler that never calls check() still answers 422 with every problem,
// also when it failed on a fallback value, before anything it returned.
TEST(BodyValidation, ProblemsLeftUncheckedAreRefusedByTheRunner) {
  Application app("");
  app.add(
      "POST", "/{then}",
      [](const HttpRequest& req) -> HttpResponse {
        BodyFields body(req);
        const std::string name = body.required_string("name");
        body.string_list("tags");
        // A missing name is read as "", so this throws although the real fault is in the body. The
        // recorded problems must win over the refusal, giving 422. When the body really holds "",
        // nothing is recorded and NAME_REQUIRED is answered.
        if (req.path_params.at("then") == "fail" && name.empty()) throw invalid_input("NAME_REQUIRED");
        if (req.path_params.at("then") == "crash") throw std::runtime_error("used a fallback");
        return json_response(Json{{"name", name}});
      },
      Refusals({{ErrorKind::InvalidInput}}));
  // The same bad body goes through a normal return, a listed refusal and a crash; all three must
  // give the same two problems.
  for (const char* then : {"return", "fail", "crash"}) {
    HttpResponse r = app.handle(make("POST", std::string("/") + then, {}, {}, R"({"tags":"x"})"));
    ASSERT_EQ(r.status, 422) << then;
    const Json detail = Json::parse(r.body).at("detail");
    Json locations = Json::array();
    for (const auto& problem : detail) locations.push_back(problem["loc"]);
    EXPECT_EQ(locations, Json::parse(R"([["body","name"],["body","tags"]])")) << then;
  }
  EXPECT_EQ(app.handle(make("POST", "/return", {}, {}, R"({"name":"a"})")).body, R"({"name":"a"})");
  EXPECT_EQ(app.handle(make("POST", "/fail", {}, {}, R"({"name":""})")).body, R"({"detail":"NAME_REQUIRED"})");
}

class FixedImages : public VisionImageRegistry {
 public:
  std::optional<RegisteredVisionImage> resolve(const std::string& token) const override {
    if (token == "bytes") return RegisteredVisionImage{"image/png", std::nullopt, "PNGDATA"};
    if (token == "empty") return RegisteredVisionImage{"image/jpeg", std::nullopt, ""};
    return std::nullopt;
  }
};

TEST(VisionImages, RegisteredBytesServedWithoutToken) {
  ProcessEnvironment env(std::map<std::string, std::string>{{"QUORVANE_API_TOKEN", "t"}});
  // Declared before the application because services holds only a pointer to it, so it has to
  // outlive app.
  FixedImages images;
  AppServices services;
  services.env = &env;
  services.vision_images = &images;
  auto app = create_app(services);
  // A token is configured but not sent: image paths lie outside /api/, so the check does not apply
  // to them.
  HttpResponse r = app->handle(make("GET", "/_quorvane/vision-images/bytes"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/png");
  EXPECT_EQ(r.body, "PNGDATA");
  // An image with no bytes is still a registered one, so it gives 200 with an empty body; the
  // route must not take empty content for a missing image.
  HttpResponse e = app->handle(make("GET", "/_quorvane/vision-images/empty"));
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "");
  EXPECT_EQ(app->handle(make("GET", "/_quorvane/vision-images/other")).status, 404);
}

}  // namespace
}  // namespace quorvane::api
