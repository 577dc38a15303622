// The whole service under faults and load: a second service on one project
// root, many open event streams beside clients that never finish a head, a
// stop with streams open, and a crash between a session's file and the
// folder index.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>

#include "tests/backend/http/service_fixture.h"
#include "tests/support/raw_http.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json read_json(const fs::path& p) {
  std::ifstream in(p);
  return Json::parse(in);
}

TEST(ServiceRobustness, SecondServiceOnOneRootRefusesAndLeavesTheFirstsRuntimeFile) {
  TempDir root;
  RunningService first(root.path());
  const fs::path runtime = root / "output/runtime/backend.json";
  ASSERT_EQ(first.call("GET", "/api/health").status, 200);
  const std::string before = root.read("output/runtime/backend.json");

  const int port = free_loopback_port();
  ChildProcess second(built_program("quorvane_api"),
                      {{"QUORVANE_PROJECT_ROOT", root.path().string()},
                       {"QUORVANE_API_PORT", std::to_string(port)},
                       {"HOME", root.path().string()}},
                      root / "second.txt");
  auto status = second.wait_exit();
  ASSERT_TRUE(status) << "the second service kept running";
  EXPECT_NE(*status, 0);
  EXPECT_NE(root.read("second.txt").find("already served by an active backend instance"), std::string::npos)
      << root.read("second.txt");
  EXPECT_EQ(root.read("output/runtime/backend.json"), before);
  EXPECT_EQ(read_json(runtime)["pid"], first.process().pid());
  EXPECT_EQ(first.call("GET", "/api/health").status, 200);
}

// Started at the same moment, neither finds a runtime file to probe: the
// instance lock lets exactly one through.
TEST(ServiceRobustness, TwoServicesStartedTogetherOnOneRootOneRuns) {
  TempDir root;
  std::vector<std::unique_ptr<ChildProcess>> services;
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    ports.push_back(free_loopback_port());
    services.push_back(std::make_unique<ChildProcess>(
        built_program("quorvane_api"),
        std::map<std::string, std::string>{{"QUORVANE_PROJECT_ROOT", root.path().string()},
                                           {"QUORVANE_API_PORT", std::to_string(ports.back())},
                                           {"QUORVANE_INSTANCE_ID", "together-" + std::to_string(i)},
                                           {"QUORVANE_API_RELOAD", "false"},
                                           {"HOME", root.path().string()}},
        root / ("service-" + std::to_string(i) + ".txt")));
  }
  // Until one has ended.
  std::optional<int> ended[2];
  eventually([&] {
    for (int i = 0; i < 2; ++i) ended[i] = services[i]->wait_exit(10ms);
    return ended[0] || ended[1];
  });
  ASSERT_TRUE(ended[0] || ended[1]) << "both services still run";
  ASSERT_FALSE(ended[0] && ended[1]) << "neither runs";
  const int refused = ended[0] ? 0 : 1;
  const int runs = 1 - refused;
  EXPECT_NE(*ended[refused], 0);
  const std::string said = root.read("service-" + std::to_string(refused) + ".txt");
  EXPECT_NE(said.find("already served by an active backend instance (pid " + std::to_string(services[runs]->pid())),
            std::string::npos)
      << said;

  httplib::Client probe("127.0.0.1", ports[runs]);
  probe.set_read_timeout(kHangGuard);
  std::string health;
  eventually(
      [&] {
        if (auto r = probe.Get("/api/health"); r && r->status == 200) health = r->body;
        return !health.empty();
      },
      kHangGuard, 20ms);
  ASSERT_FALSE(health.empty()) << "the service that runs does not answer";
  EXPECT_EQ(Json::parse(health)["instance_id"], "together-" + std::to_string(runs));
  EXPECT_EQ(read_json(root / "output/runtime/backend.json")["pid"], services[runs]->pid());
  EXPECT_FALSE(services[runs]->wait_exit(0ms));
}

// Descriptors of files the service keeps open are closed in its child
// processes (ffprobe): none may keep runtime.log or the root's lock.
TEST(ServiceRobustness, OpenFilesAreClosedOnExec) {
  TempDir root;
  RunningService service(root.path());
  ASSERT_EQ(service.call("GET", "/api/health").status, 200);
  const fs::path fds = "/proc/" + std::to_string(service.process().pid()) + "/fd";
  std::vector<std::string> inherited;
  bool saw_log = false;
  bool saw_lock = false;
  for (const auto& entry : fs::directory_iterator(fds)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // Only what the service opened itself (it may inherit its parent's files).
    if (ec || !fs::is_regular_file(target, ec) || !target.string().starts_with(fs::canonical(root.path()).string()))
      continue;
    saw_log = saw_log || target.filename() == "runtime.log";
    saw_lock = saw_lock || target.filename() == "backend.lock";
    std::ifstream info("/proc/" + std::to_string(service.process().pid()) + "/fdinfo/" + std::to_string(fd));
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {}
    if (!(std::stoul(flags, nullptr, 8) & O_CLOEXEC)) inherited.push_back(target.string());
  }
  EXPECT_TRUE(saw_log);
  EXPECT_TRUE(saw_lock);
  EXPECT_TRUE(inherited.empty()) << inherited.front();
}

TEST(ServiceRobustness, StaleRuntimeFileAndTemporaryFilesDoNotStopAStart) {
  TempDir root;
  // Left by a killed service: its port answers nobody.
  root.write("output/runtime/backend.json",
             R"({"base_url": "http://127.0.0.1:1", "host": "127.0.0.1", "port": 1, "pid": 1, "instance_id": null})");
  root.write("output/sessions/latest_by_directory.json.0123456789abcdef.tmp", "{");
  root.write("output/sessions/locks/a.lock.tmp", "{");
  root.write("output/sessions/notes.tmp", "not ours");
  RunningService service(root.path());
  ASSERT_EQ(service.call("GET", "/api/health").status, 200);
  EXPECT_EQ(read_json(root / "output/runtime/backend.json")["pid"], service.process().pid());
  EXPECT_FALSE(fs::exists(root / "output/sessions/latest_by_directory.json.0123456789abcdef.tmp"));
  EXPECT_FALSE(fs::exists(root / "output/sessions/locks/a.lock.tmp"));
  EXPECT_TRUE(fs::exists(root / "output/sessions/notes.tmp"));
}

// 100 event streams and 100 tokenless connections that send one byte of a
// head and stall: health and a session GET are still answered, and SIGTERM
// ends the service promptly with the streams open.
TEST(ServiceRobustness, StreamsAndSlowClientsLeaveHealthAnsweringAndStopPrompt) {
  TempDir root;
  fs::create_directories(root / "work/a");
  std::ofstream(root / "work/a/note.txt") << "x";
  fs::create_directories(root / "project");
  RunningService service(root / "project");
  const Reply created = service.post("/api/sessions", Json{{"target_dir", (root / "work/a").string()}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.body["session_id"];

  std::vector<std::unique_ptr<RawConnection>> streams, slow;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(
        streams.back()->send("GET /api/sessions/" + id + "/events?access_token=tok HTTP/1.1\r\nHost: x\r\n\r\n"));
    slow.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(slow.back()->send("P"));
  }
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(streams[i]->read_reply(kHangGuard, "event: session.snapshot")) << "stream " << i;

  for (int round = 0; round < 3; ++round) {
    RawConnection health(service.port());
    ASSERT_TRUE(health.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto h = health.read_reply(kHangGuard, "}");
    ASSERT_TRUE(h) << "health not answered";
    EXPECT_EQ(h->status, 200);
    RawConnection get(service.port());
    ASSERT_TRUE(get.send("GET /api/sessions/" + id + " HTTP/1.1\r\nHost: x\r\nx-quorvane-token: tok\r\n\r\n"));
    auto g = get.read_reply(kHangGuard, "session_snapshot");
    ASSERT_TRUE(g) << "session GET not answered";
    EXPECT_EQ(g->status, 200);
  }

  service.process().signal(SIGTERM);
  auto status = service.process().wait_exit();
  ASSERT_TRUE(status) << "SIGTERM did not end the service";
  EXPECT_EQ(*status, 0);
}

// SIGKILL after the session file and before the folder index: the lock
// names a session no index entry names. After a restart a creation for that
// folder offers that session; asked not to resume, the 409 names it, it can
// be abandoned, and then a creation goes through.
TEST(ServiceRobustness, FolderLockedByASaveCutShortIsOfferedAfterRestart) {
  TempDir root;
  fs::create_directories(root / "work/a");
  std::ofstream(root / "work/a/note.txt") << "x";
  const fs::path project = root / "project";
  fs::create_directories(project);
  const Json request{{"target_dir", (root / "work/a").string()}};
  std::string id;
  {
    RunningService service(project);
    const Reply created = service.post("/api/sessions", request);
    ASSERT_EQ(created.status, 200) << created.text;
    id = created.body["session_id"];
    service.process().signal(SIGKILL);
    ASSERT_TRUE(service.process().wait_exit());
  }
  // What the kill between the two writes leaves: the index without it.
  std::ofstream(project / "output/sessions/latest_by_directory.json") << "{}";

  RunningService restarted(project);
  const Reply refused = restarted.post("/api/sessions", request);
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(refused.body, (Json{{"error_code", "SESSION_LOCKED"}, {"lock_owner_session_id", id}}));
  Json again = request;
  again["resume_if_exists"] = true;
  const Reply offer = restarted.post("/api/sessions", again);
  EXPECT_EQ(offer.body["mode"], "resume_available") << offer.text;
  EXPECT_EQ(offer.body["session_id"], id);
  EXPECT_EQ(restarted.post("/api/sessions/" + id + "/abandon", Json::object()).status, 200);
  const Reply created = restarted.post("/api/sessions", request);
  EXPECT_EQ(created.status, 200) << created.text;
  EXPECT_EQ(created.body["mode"], "created");
}

}  // namespace
}  // namespace quorvane::testing
