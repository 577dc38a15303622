// What a user meets over HTTP around sessions: protected sources, requests
// without a body, refusals the routes do not name, the hub's log lines and
// debug events, the stored incremental selection and the stale-planner
// limit from the configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "backend/shared/clock.h"
#include "tests/backend/http/service_fixture.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sends `head` as written (no body) on a fresh connection and reads one
// reply; gives up after five seconds, so a server waiting for a body shows
// as status 0 instead of a hung test.
struct RawReply {
  int status = 0;
  std::string body;
};

RawReply raw_request(int port, const std::string& head) {
  RawReply reply;
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return reply;
  timeval timeout{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(sock, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size())) {
    char buf[4096];
    while (true) {
      const std::size_t end = text.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch m;
        const std::string headers = text.substr(0, end);
        const std::size_t length =
            std::regex_search(headers, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")) ? std::stoul(m[1]) : 0;
        if (text.size() >= end + 4 + length) {
          reply.status = std::stoi(text.substr(9, 3));
          reply.body = text.substr(end + 4, length);
          break;
        }
      }
      const ssize_t n = ::recv(sock, buf, sizeof(buf), 0);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(sock);
  return reply;
}

// Sources are checked against this platform's protected folders before any
// destination is looked at, as creation orders its checks.
TEST(SessionLayerHttp, ProtectedSourcesAndDestinations) {
  Folders f;
  RunningService service(f.project);
  const std::string home = f.project.string();  // the service's HOME
  struct Case {
    Json sources;
    Json extra;
    std::string code;
  };
  auto source = [](const std::string& type, const std::string& path) {
    return Json::array({{{"source_type", type}, {"path", path}}});
  };
  const std::vector<Case> cases = {
      {source("directory", "/etc"), Json::object(), "SOURCE_PATH_SYSTEM_PROTECTED"},
      {source("file", "/etc/passwd"), Json::object(), "SOURCE_PATH_SYSTEM_PROTECTED"},
      {source("directory", "/usr/share"), Json::object(), "SOURCE_PATH_SYSTEM_PROTECTED"},
      {source("directory", "/opt"), Json::object(), "SOURCE_PATH_SYSTEM_PROTECTED"},
      {source("directory", "/opt/vendor/app"), Json::object(), "SOURCE_PATH_SYSTEM_PROTECTED"},
      {source("directory", "/"), Json::object(), "SOURCE_PATH_DRIVE_ROOT"},
      // A typo or a relative path never scans as an empty folder.
      {source("directory", f.dir("c") + "/missing"), Json::object(), "SOURCE_PATH_NOT_FOUND"},
      {source("file", f.dir("c") + "/gone.txt"), Json::object(), "SOURCE_PATH_NOT_FOUND"},
      // Nor does a file named as a folder.
      {source("directory", f.dir("c") + "/note.txt"), Json::object(), "SOURCE_PATH_NOT_A_DIRECTORY"},
      {Json::array(), Json{{"target_dir", f.dir("c") + "/note.txt"}}, "SOURCE_PATH_NOT_A_DIRECTORY"},
      {source("directory", "c"), Json::object(), "SOURCE_PATH_RELATIVE"},
      {source("directory", "./output"), Json::object(), "SOURCE_PATH_RELATIVE"},
      {source("directory", home), Json::object(), "SOURCE_PATH_PROJECT_ROOT"},
      {source("directory", home + "/output"), Json::object(), "SOURCE_PATH_SYSTEM_PROTECTED"},
      {source("directory", f.tmp.path().string()), Json::object(), "SOURCE_PATH_SYSTEM_PROTECTED"},
      // A bad source wins over a bad destination.
      {source("file", "/etc/passwd"), Json{{"output_dir", "/usr/local"}}, "SOURCE_PATH_SYSTEM_PROTECTED"},
      {source("directory", f.dir("c")), Json{{"output_dir", "/usr/local"}}, "TARGET_PATH_SYSTEM_PROTECTED"},
      {source("directory", f.dir("c")), Json{{"output_dir", "/opt/sorted"}}, "TARGET_PATH_SYSTEM_PROTECTED"},
      {source("directory", f.dir("c")), Json{{"output_dir", "/"}}, "TARGET_PATH_DRIVE_ROOT"},
      {source("directory", f.dir("c")), Json{{"output_dir", home + "/output/x"}}, "TARGET_PATH_PROJECT_ROOT"},
      {source("directory", f.dir("c")), Json{{"output_dir", "sorted"}}, "TARGET_PATH_RELATIVE"},
  };
  for (const auto& c : cases) {
    Json body = c.extra;
    body["sources"] = c.sources;
    const Reply r = service.post("/api/sessions", body);
    EXPECT_EQ(r.status, 400) << body.dump() << " " << r.text;
    EXPECT_EQ(r.body, (Json{{"error_code", c.code}})) << body.dump();
  }
  EXPECT_FALSE(fs::exists(f.project / "output/sessions/locks") && !fs::is_empty(f.project / "output/sessions/locks"));
  const Reply fine =
      service.post("/api/sessions", Json{{"sources", source("directory", f.dir("c"))}, {"output_dir", f.dir("t")}});
  EXPECT_EQ(fine.status, 200) << fine.text;
}

// A request that declares no body (neither Content-Length nor
// Transfer-Encoding, as `curl -X POST` sends it) is answered at once: routes
// without a body serve it, routes that need one refuse it with 422.
TEST(SessionLayerHttp, PostWithoutABody) {
  Folders f;
  RunningService service(f.project);
  const std::string id = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).body["session_id"];
  auto post = [&](const std::string& path) {
    return raw_request(service.port(),
                       "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quorvane-token: tok\r\n\r\n");
  };
  const RawReply resumed = post("/api/sessions/" + id + "/resume");
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(Json::parse(resumed.body, nullptr, false)["session_id"], id);
  const RawReply create = post("/api/sessions");
  EXPECT_EQ(create.status, 422) << create.body;
  const Json detail = Json::parse(create.body, nullptr, false)["detail"];
  ASSERT_TRUE(detail.is_array()) << create.body;
  EXPECT_FALSE(detail.empty());
  const RawReply abandoned = post("/api/sessions/" + id + "/abandon");
  EXPECT_EQ(abandoned.status, 200) << abandoned.body;
  EXPECT_EQ(Json::parse(abandoned.body, nullptr, false)["session_snapshot"]["stage"], "abandoned");
  // The token is still checked first.
  EXPECT_EQ(raw_request(service.port(), "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 401);
}

// A 401 carries the cross-origin headers of an allowed origin, so the page
// can tell a wrong token from a service that is down; a body with several
// problems lists each.
TEST(SessionLayerHttp, RefusalsThePageCanRead) {
  Folders f;
  RunningService service(f.project);
  httplib::Client client("127.0.0.1", service.port());
  client.set_read_timeout(kHangGuard);
  auto refused = client.Get("/api/sessions/x", httplib::Headers{{"origin", "http://localhost:3000"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  auto elsewhere = client.Get("/api/sessions/x", httplib::Headers{{"origin", "http://evil.example"}});
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 401);
  EXPECT_FALSE(elsewhere->has_header("Access-Control-Allow-Origin"));

  const Reply bad = service.post(
      "/api/sessions", Json{{"target_dir", 3}, {"resume_if_exists", "maybe"}, {"target_directories", {"ok", 7}}});
  ASSERT_EQ(bad.status, 422) << bad.text;
  Json locations = Json::array();
  for (const auto& problem : bad.body["detail"]) locations.push_back(problem["loc"]);
  EXPECT_EQ(locations.size(), 3u) << bad.text;
  for (const char* loc :
       {R"(["body","target_dir"])", R"(["body","resume_if_exists"])", R"(["body","target_directories",1])"}) {
    EXPECT_NE(std::find(locations.begin(), locations.end(), Json::parse(loc)), locations.end()) << loc << bad.text;
  }
}

// A session file that holds fields of the wrong kinds cannot be read: a
// failure of the service (500, naming the file), not a refusal that reads as
// a model-server fault; refusals the routes name keep their statuses.
TEST(SessionLayerHttp, DamagedSessionFileIsA500NamingIt) {
  Folders f;
  RunningService service(f.project);
  const std::string id = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).body["session_id"];
  Json record = read_json(f.record(id));
  record["stage"] = 42;
  record["messages"] = "not a list";
  write_json(f.record(id), record);
  for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", "/api/sessions/" + id},
                                     {"POST", "/api/sessions/" + id + "/resume"}}) {
    const Json empty = Json::object();
    const Reply r = service.call(method, path, &empty);
    EXPECT_EQ(r.status, 500) << path << " " << r.text;
    EXPECT_EQ(r.body, (Json{{"error_code", "STORED_FILE_UNREADABLE"}, {"detail", f.record(id).string()}})) << path;
  }
  EXPECT_EQ(service.call("GET", "/api/sessions/ffffffffffffffffffffffffffffffff").status, 404);
}

// Resume compares the scanned entries with the folder as it is now (one
// level, as a scan covers it): a change inside a subfolder is no change; a
// new or vanished entry makes the session stale.
TEST(SessionLayerHttp, ResumeSpotsAChangedFolder) {
  Folders f;
  std::filesystem::create_directories(f.work / "a" / "Docs");
  std::ofstream(f.work / "a" / "Docs" / "inner.txt") << "x";
  RunningService service(f.project);
  struct Case {
    const char* name;
    const char* scan_lines;
    std::function<void()> change;
    std::string stage;
  };
  const Case cases[] = {
      {"unchanged", "Docs | dir | p | s\nnote.txt | file | p | s", [] {}, "draft"},
      {"changed inside a subfolder", "Docs | dir | p | s\nnote.txt | file | p | s",
       [&f] { std::ofstream(f.work / "a" / "Docs" / "new.txt") << "y"; }, "draft"},
      {"a new entry", "Docs | dir | p | s\nnote.txt | file | p | s",
       [&f] { std::ofstream(f.work / "a" / "added.txt") << "z"; }, "stale"},
      {"a vanished entry", "b.txt | file | p | s", [] {}, "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply created = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}});
    const std::string id = created.body["session_id"];
    Json record = read_json(f.record(id));
    record["scan_lines"] = c.scan_lines;
    write_json(f.record(id), record);
    c.change();
    const Reply r = service.post("/api/sessions/" + id + "/resume", Json::object());
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["session_snapshot"]["stage"], c.stage);
    if (c.stage == "stale") {
      EXPECT_EQ(r.body["session_snapshot"]["stale_reason"], "directory_changed");
      EXPECT_EQ(r.body["session_snapshot"]["integrity_flags"]["is_stale"], true);
    }
    service.post("/api/sessions/" + id + "/abandon", Json::object());
  }
}

// The hub's lines go to runtime.log in its format under the hub's logger
// name; with debug mode on its events go to debug.jsonl.
TEST(SessionLayerHttp, LogLinesAndDebugEvents) {
  Folders f;
  std::string id;
  {
    RunningService service(f.project, {{"DEBUG_MODE", "true"}});
    id = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).body["session_id"];
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(service.post("/api/sessions/" + id + "/abandon", Json::object()).status, 200);
  }
  const std::string log = read_text(f.project / "logs/backend/runtime.log");
  for (const std::string event : {"session.created", "session.abandoned"}) {
    const std::regex line(
        "(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[INFO\\] quorvane\\.app\\.session_service: " +
        std::regex_replace(event, std::regex("\\."), "\\.") + " session_id=" + id +
        " target_dir=[^\n]* stage=[a-z_]+ summary=\\{[^\n]*\\}\n");
    EXPECT_TRUE(std::regex_search(log, line)) << event << "\n" << log;
  }
  std::ifstream debug(f.project / "logs/backend/debug.jsonl");
  std::vector<std::string> kinds;
  for (std::string text; std::getline(debug, text);) {
    const Json event = Json::parse(text, nullptr, false);
    if (event.value("session_id", Json()).is_string() && event["session_id"] == id) kinds.push_back(event["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"session.created", "session.abandoned"}));
}

// A planned session's first GET may store what its repairs mended; later
// GETs of the unchanged session write nothing, neither the session file nor
// the index, and the stored file keeps the record's fields, indented.
TEST(SessionLayerHttp, GetsOfAnUnchangedSessionWriteNothing) {
  Folders f;
  RunningService service(f.project);
  const std::string id = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).body["session_id"];
  Json record = read_json(f.record(id));
  const std::vector<std::string> fields = [&] {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
  }();
  ASSERT_EQ(fields.size(), 48u);
  plan_note_and_b(record);
  record.erase("task_state");
  write_json(f.record(id), record);

  const fs::path index = f.project / "output/sessions/latest_by_directory.json";
  struct Seen {
    ino_t inode;
    fs::file_time_type written;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return Seen{st.st_ino, fs::last_write_time(p)};
  };
  const Reply first = service.call("GET", "/api/sessions/" + id);
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["session_snapshot"]["plan_snapshot"]["stats"]["move_count"], 1);
  const Seen file_after_first = seen(f.record(id)), index_after_first = seen(index);
  for (int i = 0; i < 3; ++i) {
    const Reply again = service.call("GET", "/api/sessions/" + id);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
  }
  EXPECT_EQ(seen(f.record(id)), file_after_first);
  EXPECT_EQ(seen(index), index_after_first);

  const std::string text = read_text(f.record(id));
  EXPECT_TRUE(text.starts_with("{\n  \"session_id\": ")) << text.substr(0, 80);
  const Json stored = Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, fields);
}

// The service keeps the records it read, but a hand edit of the stored file
// is seen by the next GET, even one that keeps the file's size and times.
TEST(SessionLayerHttp, AHandEditOfTheStoredFileIsSeenByTheNextGet) {
  Folders f;
  RunningService service(f.project);
  const std::string id = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).body["session_id"];
  const auto constraints = [&] {
    const Reply r = service.call("GET", "/api/sessions/" + id);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["session_snapshot"]["user_constraints"];
  };
  EXPECT_EQ(constraints(), Json::array());
  EXPECT_EQ(constraints(), Json::array());

  Json record = read_json(f.record(id));
  record["user_constraints"] = {"只动图片"};
  write_json(f.record(id), record);
  EXPECT_EQ(constraints(), Json::array({"只动图片"}));

  struct stat before {};
  ASSERT_EQ(::stat(f.record(id).c_str(), &before), 0);
  std::string text = read_text(f.record(id));
  text.replace(text.find("只动图片"), std::string("只动图片").size(), "只动文档");
  std::ofstream(f.record(id), std::ios::binary | std::ios::trunc) << text;
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.record(id).c_str(), times, 0), 0);
  EXPECT_EQ(constraints(), Json::array({"只动文档"}));
}

// An incremental session with chosen target folders is stored ready.
TEST(SessionLayerHttp, IncrementalSelectionWithChosenFoldersIsReady) {
  Folders f;
  RunningService service(f.project);
  const Json sources = Json::array({{{"source_type", "directory"}, {"path", f.dir("c")}}});
  const Reply chosen = service.post("/api/sessions", Json{{"sources", sources},
                                                          {"organize_method", "assign_into_existing_categories"},
                                                          {"target_directories", {f.dir("t")}}});
  ASSERT_EQ(chosen.status, 200) << chosen.text;
  const Json stored = read_json(f.record(chosen.body["session_id"]))["incremental_selection"];
  EXPECT_EQ(stored["status"], "ready") << stored.dump();
  EXPECT_EQ(stored["target_directories"], Json::array({f.dir("t")}));
  EXPECT_EQ(chosen.body["session_snapshot"]["incremental_selection"]["status"], "ready");
  const Reply open = service.post("/api/sessions", Json{{"target_dir", f.dir("b")}});
  EXPECT_EQ(read_json(f.record(open.body["session_id"]))["incremental_selection"]["status"], "pending");
}

// A planner left running by an earlier run is interrupted at the next start,
// however recent its last activity: no run of this process holds it.
TEST(SessionLayerHttp, APlannerLeftRunningByAnEarlierRunIsInterruptedAtOnce) {
  Folders f;
  const auto ids = sessions_left_by_an_earlier_run(f, {"a", "b"});
  const std::string young = ids[0], old = ids[1];
  const auto now = std::chrono::system_clock::now();
  for (const auto& [id, age] : {std::pair{young, 0s}, std::pair{old, 200s}}) {
    Json record = read_json(f.record(id));
    record["stage"] = "planning";
    record["updated_at"] = utc_timestamp(now - age);
    record["planner_progress"] = {
        {"status", "running"}, {"phase", "streaming_reply"}, {"updated_at", utc_timestamp(now - age)}};
    write_json(f.record(id), record);
  }
  RunningService second(f.project);
  for (const std::string& id : {young, old}) {
    const Json snapshot = second.call("GET", "/api/sessions/" + id).body["session_snapshot"];
    EXPECT_EQ(snapshot["stage"], "interrupted") << id;
    EXPECT_EQ(snapshot["planner_progress"]["status"], "failed") << id;
    EXPECT_EQ(snapshot["last_error"], "planning_interrupted") << id;
  }
}

}  // namespace
}  // namespace quorvane::testing
