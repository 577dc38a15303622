// The running service under hostile bodies: every route that takes a body
// is sent one nested far too deep, a path with a NUL in it, and a large body
// without a token; each is refused with its status and the service keeps
// answering.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "backend/api/application.h"
#include "backend/api/request_body.h"
#include "backend/icon_workbench/client/model_http.h"
#include "tests/backend/http/service_fixture.h"
#include "tests/support/raw_http.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

struct BodyRoute {
  const char* method;
  const char* path;
  const char* route;  // as the route table names it
  bool json = true;   // false: the body is raw bytes (an uploaded image)
};

// Every route that takes a body, with plausible path parameters.
const BodyRoute kBodyRoutes[] = {
    {"POST", "/api/sessions", "/api/sessions"},
    {"POST", "/api/sessions/s1/messages", "/api/sessions/{session_id}/messages"},
    {"POST", "/api/sessions/s1/update-item", "/api/sessions/{session_id}/update-item"},
    {"POST", "/api/sessions/s1/restore-ai-suggestion", "/api/sessions/{session_id}/restore-ai-suggestion"},
    {"POST", "/api/sessions/s1/execute", "/api/sessions/{session_id}/execute"},
    {"POST", "/api/sessions/s1/incremental-selection", "/api/sessions/{session_id}/incremental-selection"},
    {"POST", "/api/sessions/s1/confirm-targets", "/api/sessions/{session_id}/confirm-targets"},
    {"POST", "/api/sessions/s1/rollback", "/api/sessions/{session_id}/rollback"},
    {"POST", "/api/utils/open-dir", "/api/utils/open-dir"},
    {"POST", "/api/target-profiles", "/api/target-profiles"},
    {"PATCH", "/api/target-profiles/p1", "/api/target-profiles/{profile_id}"},
    {"POST", "/api/target-profiles/p1/rule-drafts", "/api/target-profiles/{profile_id}/rule-drafts"},
    {"PATCH", "/api/settings", "/api/settings"},
    {"POST", "/api/settings/presets/text", "/api/settings/presets/{family}"},
    {"POST", "/api/settings/test", "/api/settings/test"},
    {"POST", "/api/settings/models", "/api/settings/models"},
    {"POST", "/api/utils/test-llm", "/api/utils/test-llm"},
    {"POST", "/api/utils/config", "/api/utils/config"},
    {"POST", "/api/utils/config/secrets", "/api/utils/config/secrets"},
    {"POST", "/api/utils/config/presets/switch", "/api/utils/config/presets/switch"},
    {"POST", "/api/utils/config/presets", "/api/utils/config/presets"},
    {"POST", "/api/icon-workbench/sessions", "/api/icon-workbench/sessions"},
    {"POST", "/api/icon-workbench/sessions/s1/targets", "/api/icon-workbench/sessions/{session_id}/targets"},
    {"POST", "/api/icon-workbench/sessions/s1/analyze", "/api/icon-workbench/sessions/{session_id}/analyze"},
    {"POST", "/api/icon-workbench/sessions/s1/generate", "/api/icon-workbench/sessions/{session_id}/generate"},
    {"POST", "/api/icon-workbench/sessions/s1/folders/f1/prompt",
     "/api/icon-workbench/sessions/{session_id}/folders/{folder_id}/prompt"},
    {"POST", "/api/icon-workbench/sessions/s1/folders/f1/select-version",
     "/api/icon-workbench/sessions/{session_id}/folders/{folder_id}/select-version"},
    {"POST", "/api/icon-workbench/config", "/api/icon-workbench/config"},
    {"POST", "/api/icon-workbench/config/presets/switch", "/api/icon-workbench/config/presets/switch"},
    {"POST", "/api/icon-workbench/config/presets", "/api/icon-workbench/config/presets"},
    {"POST", "/api/icon-workbench/templates", "/api/icon-workbench/templates"},
    {"PATCH", "/api/icon-workbench/templates/t1", "/api/icon-workbench/templates/{template_id}"},
    {"POST", "/api/icon-workbench/sessions/s1/apply-template",
     "/api/icon-workbench/sessions/{session_id}/apply-template"},
    {"POST", "/api/icon-workbench/sessions/s1/apply-ready", "/api/icon-workbench/sessions/{session_id}/apply-ready"},
    {"POST", "/api/icon-workbench/sessions/s1/client-actions/report",
     "/api/icon-workbench/sessions/{session_id}/client-actions/report"},
    {"POST", "/api/icon-workbench/sessions/s1/folders/f1/versions/v1/add-processed",
     "/api/icon-workbench/sessions/{session_id}/folders/{folder_id}/versions/{version_id}/add-processed", false},
};

// Routes whose handlers ignore the body.
const std::set<std::string> kBodyless = {
    "POST /api/sessions/{session_id}/resume",
    "POST /api/sessions/{session_id}/scan",
    "POST /api/sessions/{session_id}/refresh",
    "POST /api/sessions/{session_id}/abandon",
    "POST /api/sessions/{session_id}/precheck",
    "POST /api/sessions/{session_id}/return-to-planning",
    "POST /api/sessions/{session_id}/apply-target-conflict-suggestions",
    "POST /api/sessions/{session_id}/cleanup-empty-dirs",
    "POST /api/utils/select-dir",
    "POST /api/sessions/{session_id}/rule-drafts",
    "POST /api/settings/presets/{family}/{preset_id}/activate",
    "POST /api/icon-workbench/sessions/{session_id}/scan",
};

std::string request(const std::string& method, const std::string& path, const std::string& body, bool token,
                    std::size_t declared_length = std::string::npos) {
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (token) head += "x-quorvane-token: tok\r\n";
  head += "Content-Length: " + std::to_string(declared_length == std::string::npos ? body.size() : declared_length) +
          "\r\n\r\n";
  return head + body;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `body` sent chunked, in pieces of 64 KiB.
std::string chunked_request(const std::string& method, const std::string& path, const std::string& body) {
  std::string text = method + " " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nx-quorvane-token: tok\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kPiece = 64 * 1024;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    text += size + body.substr(at, n) + "\r\n";
  }
  return text + "0\r\n\r\n";
}

// A JSON object of exactly `size` bytes: {} and spaces.
std::string json_of_size(std::size_t size) { return "{}" + std::string(size - 2, ' '); }

class BadInput : public ::testing::Test {
 protected:
  TempDir root;
  RunningService service{root.path()};

  void expect_alive() {
    Reply health = service.call("GET", "/api/health");
    ASSERT_EQ(health.status, 200) << "the service stopped answering";
  }
};

TEST_F(BadInput, TheTableNamesEveryRouteThatTakesABody) {
  ChildProcess lister(built_program("quorvane_api"), {{"QUORVANE_PROJECT_ROOT", root.path().string()}},
                      root / "routes.txt", {"--print-routes"});
  ASSERT_EQ(lister.wait_exit(), 0);
  std::set<std::string> listed;
  for (const BodyRoute& r : kBodyRoutes) listed.insert(std::string(r.method) + " " + r.route);
  for (const auto& route : Json::parse(root.read("routes.txt"))) {
    const std::string method = route["method"];
    if (method == "GET" || method == "DELETE") continue;
    const std::string name = method + " " + route["path"].get<std::string>();
    EXPECT_TRUE(listed.count(name) || kBodyless.count(name)) << name << " takes a body: add it to the table";
  }
}

// Bodies nested far too deep, and numbers past a double's range (which the
// JSON library reports apart from its parse errors), are bad JSON like any.
TEST_F(BadInput, BodyNestedTooDeepOrPastNumberRangeIsRefusedOnEveryRoute) {
  const std::string deep = nested(100000);
  const std::string object_deep = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  const std::string overflow = R"({"a":1e99999})";
  const std::string overflow_inside = R"({"target_dir":"/tmp","sources":[{"path":-1e400}]})";
  for (const BodyRoute& r : kBodyRoutes) {
    if (!r.json) continue;
    for (const std::string* body : {&deep, &object_deep, &overflow, &overflow_inside}) {
      RawConnection c(service.port());
      ASSERT_TRUE(c.send(request(r.method, r.path, *body, true)));
      auto reply = c.read_reply();
      ASSERT_TRUE(reply) << r.method << " " << r.path;
      EXPECT_EQ(reply->status, 422) << r.method << " " << r.path << "\n" << reply->body;
    }
    expect_alive();
  }
  // A body at the depth the bound allows still parses.
  Reply shallow =
      service.post("/api/utils/config/secrets", Json{{"keys", Json::array()}, {"x", Json::parse(nested(500))}});
  EXPECT_NE(shallow.status, 422) << shallow.text;
}

// Objects of many keys parse in linear time, and the routes walk them in
// linear time: every route answers a body of 100,000 keys (1.7 MB), and one
// key repeated 100,000 times; the routes that read objects inside a body
// answer them there too. (bench/json_body_bench.cpp times them.)
TEST_F(BadInput, BodiesOfManyKeysAreAnsweredOnEveryRoute) {
  const auto keys = [](bool repeated) {
    std::string text = "{";
    for (int i = 0; i < 100000; ++i)
      text += (i ? ",\"k" : "\"k") + std::to_string(repeated ? 0 : i) + "\":" + std::to_string(i);
    return text + "}";
  };
  const std::string flat = keys(false);
  const std::string repeated = keys(true);
  const auto send = [this](const std::string& method, const std::string& path, const std::string& body) {
    RawConnection c(service.port());
    ASSERT_TRUE(c.send(request(method, path, body, true)));
    auto reply = c.read_reply();  // answered in a fraction of a second; the default is a hang guard
    ASSERT_TRUE(reply) << method << " " << path;
    EXPECT_LT(reply->status, 500) << method << " " << path << "\n" << reply->body.substr(0, 300);
  };
  for (const BodyRoute& r : kBodyRoutes) {
    if (!r.json) continue;
    for (const std::string* body : {&flat, &repeated}) send(r.method, r.path, *body);
  }
  struct Inside {
    const char* method;
    const char* path;
    const char* before;  // the body up to the object of many keys
    const char* after;
  };
  const Inside inside[] = {
      {"POST", "/api/sessions", "{\"strategy\":", "}"},
      {"POST", "/api/sessions", "{\"sources\":[", "]}"},
      {"POST", "/api/sessions", "{\"target_directory_details\":[", "]}"},
      {"PATCH", "/api/settings", "{\"global_config\":", "}"},
      {"PATCH", "/api/settings", "{\"families\":", "}"},
      {"PATCH", "/api/settings", "{\"families\":{\"text\":{\"preset\":", "}}}"},
      {"POST", "/api/target-profiles", "{\"name\":\"x\",\"directories\":[", "]}"},
      {"POST", "/api/settings/test", "{\"family\":\"icon_image\",\"preset\":{\"image_model\":", "}}"},
  };
  for (const Inside& i : inside) send(i.method, i.path, i.before + flat + i.after);
  expect_alive();
}

// The head alone refuses these: the reply comes while most of the body is
// still unsent, and the connection closes instead of reading it as the next
// request.
TEST_F(BadInput, LargeBodiesAreRefusedBeforeTheyAreRead) {
  constexpr std::size_t kTenMb = 10 * 1024 * 1024;
  const std::string start(64 * 1024, '{');
  struct Case {
    bool token;
    int status;
  };
  for (const Case& k : {Case{false, 401}, Case{true, 413}}) {
    for (const BodyRoute& r : kBodyRoutes) {
      if (!r.json && k.token) continue;  // uploads have their own, larger limit
      RawConnection c(service.port());
      ASSERT_TRUE(c.send(request(r.method, r.path, start, k.token, kTenMb)));
      auto reply = c.read_reply();
      ASSERT_TRUE(reply) << r.method << " " << r.path;
      EXPECT_EQ(reply->status, k.status) << r.method << " " << r.path;
      EXPECT_TRUE(c.closed_by_peer()) << r.method << " " << r.path;
    }
  }
  // A whole 10 MB body without a token is answered the same way.
  RawConnection c(service.port());
  c.send(request("POST", "/api/sessions", std::string(kTenMb, ' '), false));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  expect_alive();
}

// A chunked body declares no length: it is read up to its route's limit and
// refused one byte past it, with the connection closed instead of reading
// the rest; up to the limit it is served as any body.
TEST_F(BadInput, ChunkedBodiesKeepTheirRoutesLimit) {
  const std::string over = json_of_size(api::MAX_REQUEST_BODY_BYTES + 1);
  for (const BodyRoute& r : kBodyRoutes) {
    if (!r.json) continue;
    RawConnection c(service.port());
    ASSERT_TRUE(c.send(chunked_request(r.method, r.path, over))) << r.method << " " << r.path;
    auto reply = c.read_reply();
    ASSERT_TRUE(reply) << r.method << " " << r.path;
    EXPECT_EQ(reply->status, 413) << r.method << " " << r.path << "\n" << reply->body;
    EXPECT_TRUE(c.closed_by_peer()) << r.method << " " << r.path;
  }
  const std::string upload = "/api/icon-workbench/sessions/s1/folders/f1/versions/v1/add-processed";
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {upload, std::string(icon::MAX_IMAGE_BYTES + 1, 'x'), 413},
      {upload, std::string(icon::MAX_IMAGE_BYTES, 'x'), 404},  // read whole: no such session
      {"/api/utils/config/secrets", json_of_size(api::MAX_REQUEST_BODY_BYTES), 410},
      {"/api/sessions", R"({"target_dir": 7})", 422},
  };
  for (const Case& k : cases) {
    RawConnection c(service.port());
    ASSERT_TRUE(c.send(chunked_request("POST", k.path, k.body))) << k.path;
    auto reply = c.read_reply();
    ASSERT_TRUE(reply) << k.path;
    EXPECT_EQ(reply->status, k.status) << k.path << " of " << k.body.size() << " bytes\n" << reply->body;
  }
  expect_alive();
}

// 1.5 million numbers in `sources` fit the body limit; the refusal names the
// first few, not each of them (bench/json_body_bench.cpp times it).
TEST_F(BadInput, AListOfManyBadEntriesIsRefusedWithTheFirstFew) {
  std::string numbers = R"({"target_dir":7,"sources":[)";
  for (int i = 0; i < 1500000; ++i) numbers += i ? ",1" : "1";
  numbers += "]}";
  ASSERT_LE(numbers.size(), api::MAX_REQUEST_BODY_BYTES);
  RawConnection c(service.port());
  ASSERT_TRUE(c.send(request("POST", "/api/sessions", numbers, true)));
  auto reply = c.read_reply(kHangGuard, "}]}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 422);
  const Json detail = Json::parse(reply->body)["detail"];
  ASSERT_EQ(detail.size(), api::MAX_LIST_PROBLEMS + 1) << reply->body.substr(0, 500);
  for (std::size_t i = 0; i < api::MAX_LIST_PROBLEMS; ++i) EXPECT_EQ(detail[i]["loc"], (Json{"body", "sources", i}));
  EXPECT_EQ(detail.back()["loc"], (Json{"body", "target_dir"})) << "the other fields are still checked";
  // Lists of texts, and the lists inside a list of records, the same way.
  Json many = Json::array();
  for (int i = 0; i < 1000; ++i) many.push_back(i);
  const std::pair<const char*, Json> lists[] = {
      {"/api/sessions", Json{{"target_dir", "/tmp"}, {"target_directories", many}}},
      {"/api/sessions/s1/confirm-targets", Json{{"selected_target_dirs", many}}},
      {"/api/target-profiles",
       Json{{"name", "p"}, {"directories", Json::array({{{"path", "/a"}, {"extensions", many}}})}}},
      {"/api/target-profiles", Json{{"name", "p"}, {"directories", many}}},
  };
  for (const auto& [path, body] : lists) {
    Reply r = service.post(path, body);
    EXPECT_EQ(r.status, 422) << path;
    EXPECT_EQ(r.body["detail"].size(), api::MAX_LIST_PROBLEMS) << path << " " << r.text.substr(0, 300);
  }
}

// An image upload may be larger than the JSON limit, up to the workbench's own
// image limit; above that the head alone refuses it.
TEST_F(BadInput, AnUploadHasItsOwnLimit) {
  const std::string path = "/api/icon-workbench/sessions/s1/folders/f1/versions/v1/add-processed";
  {
    RawConnection c(service.port());
    ASSERT_TRUE(c.send(request("POST", path, std::string(6 * 1024 * 1024, 'x'), true)));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404) << reply->body;  // read and answered: the session does not exist
  }
  RawConnection c(service.port());
  ASSERT_TRUE(c.send(request("POST", path, "x", true, 40 * 1024 * 1024)));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_TRUE(c.closed_by_peer());
  expect_alive();
}

TEST_F(BadInput, NulInAPathIsRefused) {
  const std::string nul("a\0b", 3);
  const Json cases[][2] = {
      {Json("/api/sessions"), Json{{"sources", {{{"source_type", "directory"}, {"path", "/tmp/" + nul}}}}}},
      {Json("/api/sessions"), Json{{"target_dir", "/tmp/" + nul}}},
      {Json("/api/sessions"), Json{{"target_dir", "/tmp"},
                                   {"organize_method", "assign_into_existing_categories"},
                                   {"target_directories", {"/tmp/" + nul}}}},
      {Json("/api/sessions"), Json{{"target_dir", "/tmp"}, {"output_dir", nul}}},
      {Json("/api/sessions"), Json{{"target_dir", "/tmp"}, {"review_root", nul}}},
      {Json("/api/sessions"), Json{{"target_dir", "/tmp"}, {"new_directory_root", nul}}},
      {Json("/api/target-profiles"), Json{{"name", "p"}, {"directories", {{{"path", nul}}}}}},
      {Json("/api/sessions/s1/update-item"), Json{{"item_id", "F001"}, {"target_dir", "a/" + nul}}},
      {Json("/api/utils/open-dir"), Json{{"path", "/tmp/" + nul}}},
  };
  for (const auto& [path, body] : cases) {
    Reply reply = service.post(path.get<std::string>(), body);
    EXPECT_EQ(reply.status, 422) << body.dump() << "\n" << reply.text;
  }
  EXPECT_EQ(service.call("GET", "/api/target-profiles").body["items"].size(), 0u);
  expect_alive();
}

TEST_F(BadInput, OverlongTextIsRefused) {
  Reply path = service.post("/api/sessions", Json{{"target_dir", "/" + std::string(5000, 'a')}});
  EXPECT_EQ(path.status, 422) << path.text;
  Reply name = service.post("/api/target-profiles", Json{{"name", std::string(70 * 1024, 'n')}});
  EXPECT_EQ(name.status, 422) << name.text;
}

}  // namespace
}  // namespace quorvane::testing
