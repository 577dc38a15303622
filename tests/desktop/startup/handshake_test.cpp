// The service's launch and handshake with a stand-in service program:
// the environment it gets, the stale runtime file cases, a late file, the
// refusals made before anything starts, and ending the whole group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "backend/shared/core/environment.h"
#include "desktop/src/backend/backend_process.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/startup/startup.h"
#include "desktop/src/runtime/health_probe.h"
#include "tests/desktop/support/fake_platform.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::eventually;
using quorvane::testing::kHangGuard;
using quorvane::testing::read_whole_file;

namespace {

fs::path fake_service() { return quorvane::testing::built_test_program("quorvane_fake_api"); }

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Processes of the group that are not zombies (a zombie whose parent died
// waits for init, which is not ours to hurry).
int living_group_members(pid_t group) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = read_whole_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") ++count;
  }
  return count;
}

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qd-handshake-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "data");
    env.set("XDG_DATA_HOME", (root / "data").string());
    for (const char* v : {"QUORVANE_API_PORT", "QUORVANE_API_HOST", "QUORVANE_API_BASE_URL", "QUORVANE_FAKE_MODE"})
      env.unset(v);
  }
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<qd::DesktopState> state_with(const fs::path& program) {
    return std::make_unique<qd::DesktopState>(root / "data", program);
  }

  fs::path root;
  quorvane::ProcessEnvironment env;
  qd::testing::FakePlatform platform;
  // A start that succeeds ends the wait at once: its limit is only a guard.
  qd::WaitTiming quick{kHangGuard, std::chrono::milliseconds(50), std::chrono::milliseconds(250)};
};

}  // namespace

TEST_F(Handshake, StartsTheServiceAndDeliversTheRuntimeObject) {
  auto state = state_with(fake_service());
  qd::start_backend(*state, env, platform, quick);
  ASSERT_TRUE(state->has_backend());
  auto runtime = state->injected_runtime();
  ASSERT_TRUE(runtime);
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(runtime->api_token, uuid));
  EXPECT_TRUE(std::regex_match(*runtime->record.instance_id, uuid));
  EXPECT_NE(runtime->api_token, *runtime->record.instance_id);
  EXPECT_EQ(runtime->record.base_url, "http://127.0.0.1:" + std::to_string(runtime->record.port));
  auto file = read_whole_file(qd::runtime_file_path(root / "data"));
  EXPECT_NE(file.find(*runtime->record.instance_id), std::string::npos);
  EXPECT_EQ(file.find(runtime->api_token), std::string::npos);
  ASSERT_EQ(platform.evaluated.size(), 1u);
  EXPECT_EQ(platform.evaluated[0], *state->runtime_script());
  ASSERT_EQ(platform.start_scripts.size(), 1u);
  EXPECT_NE(platform.start_scripts[0].find("quorvane://localhost"), std::string::npos);

  pid_t pid = static_cast<pid_t>(runtime->record.pid);
  state->stop_backend();
  state->stop_backend();  // the exit event after the exit request finds nothing
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(qd::runtime_file_path(root / "data")));  // a clean stop clears it
}

TEST_F(Handshake, StaleRuntimeFilesAreClearedAndALiveOwnerRefuses) {
  fs::path file = qd::runtime_file_path(root / "data");
  fs::create_directories(file.parent_path());
  // Not JSON, no instance id, a service that no longer answers: removed.
  for (const char* text :
       {"garbage", R"({"base_url":"u","host":"127.0.0.1","port":1,"pid":2,"started_at":"t"})",
        R"({"base_url":"u","host":"127.0.0.1","port":1,"pid":2,"started_at":"t","instance_id":"x"})"}) {
    std::ofstream(file) << text;
    auto state = state_with(fake_service());
    qd::start_backend(*state, env, platform, quick);
    state->stop_backend();
  }
  // A live service of that file's instance owns it: refused, no child.
  auto first = state_with(fake_service());
  qd::start_backend(*first, env, platform, quick);
  auto second = state_with(root / "does-not-exist");
  try {
    qd::start_backend(*second, env, platform, quick);
    FAIL() << "expected a refusal";
  } catch (const qd::HostError& e) {
    EXPECT_EQ(std::string(e.what()),
              "runtime file " + file.string() + " is already owned by an active backend instance");
  }
  EXPECT_FALSE(second->has_backend());
  // The same live service, but the file names another instance: stale.
  std::string text = read_whole_file(file);
  auto id = *first->injected_runtime()->record.instance_id;
  text.replace(text.find(id), id.size(), "someone-else");
  std::ofstream(file) << text;
  auto third = state_with(fake_service());
  qd::start_backend(*third, env, platform, quick);
  EXPECT_TRUE(third->has_backend());
  third->stop_backend();
  first->stop_backend();
}

TEST_F(Handshake, AServiceAnnouncingAnotherInstanceIsNotAccepted) {
  env.set("QUORVANE_FAKE_MODE", "wrong_instance");
  // The refusal comes only once the wait is over, so this limit is the test's
  // length: long enough for the impostor to have written its file on a loaded machine.
  qd::WaitTiming whole_wait{std::chrono::milliseconds(10000), std::chrono::milliseconds(50),
                            std::chrono::milliseconds(250)};
  auto impostor = state_with(fake_service());
  try {
    qd::start_backend(*impostor, env, platform, whole_wait);
    FAIL() << "expected the wrong instance to be refused";
  } catch (const qd::HostError& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to unexpected instance"), std::string::npos) << e.what();
  }
}

// The wait the host runs from its main loop (here the fake platform's
// queue): a service is accepted as by start_backend, with attempts a poll
// period apart; one announcing another instance is refused with the last
// attempt's text and ended; a wait given up (the window closed first) ends
// its service too.
TEST_F(Handshake, TheMainLoopsWaitAcceptsRefusesAndEndsItsService) {
  // The loop: what was posted runs, until the wait has an outcome.
  auto run_loop = [this](const qd::BackendHandshake& handshake) {
    EXPECT_TRUE(quorvane::testing::eventually([&] {
      platform.drain();
      return handshake.finished();
    }));
  };
  {
    auto state = state_with(fake_service());
    std::optional<std::string> failure;
    qd::BackendHandshake handshake(*state, platform, qd::launch_backend(*state, env, quick), quick,
                                   [&](const std::string& e) { failure = e; });
    EXPECT_FALSE(state->has_backend());
    handshake.start();
    run_loop(handshake);
    EXPECT_FALSE(failure) << *failure;
    ASSERT_TRUE(state->has_backend());
    ASSERT_FALSE(platform.evaluated.empty());
    EXPECT_EQ(platform.evaluated.back(), *state->runtime_script());
    for (auto delay : platform.delays) EXPECT_EQ(delay, quick.poll_period);
    state->stop_backend();
  }
  {
    env.set("QUORVANE_FAKE_MODE", "wrong_instance");
    // The refusal comes once the wait is over: long enough for the impostor's file on a loaded machine.
    qd::WaitTiming whole_wait{10000ms, 50ms, 250ms};
    auto state = state_with(fake_service());
    auto launched = qd::launch_backend(*state, env, whole_wait);
    const pid_t pid = launched.process.pid();
    std::optional<std::string> failure;
    qd::BackendHandshake handshake(*state, platform, std::move(launched), whole_wait,
                                   [&](const std::string& e) { failure = e; });
    handshake.start();
    run_loop(handshake);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("belongs to unexpected instance"), std::string::npos) << *failure;
    EXPECT_FALSE(state->has_backend());
    EXPECT_FALSE(alive(pid));
  }
  {
    env.set("QUORVANE_FAKE_MODE", "silent");
    auto state = state_with(fake_service());
    auto launched = qd::launch_backend(*state, env, quick);
    const pid_t pid = launched.process.pid();
    auto handshake =
        std::make_unique<qd::BackendHandshake>(*state, platform, std::move(launched), quick, [](const std::string&) {});
    handshake->start();
    platform.drain();
    handshake.reset();
    platform.drain();  // what it left queued does nothing
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(state->has_backend());
  }
}

TEST_F(Handshake, ALateRuntimeFileIsAccepted) {
  env.set("QUORVANE_FAKE_MODE", "late:1200");
  auto state = state_with(fake_service());
  auto start = std::chrono::steady_clock::now();
  qd::start_backend(*state, env, platform, quick);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_TRUE(state->has_backend());
  state->stop_backend();
}

TEST_F(Handshake, TheServiceGetsItsEnvironment) {
  fs::path script = root / "service.sh";
  std::ofstream(script) << "#!/bin/sh\nenv > \"$PWD/env.txt\"\nexec sleep 30\n";
  fs::permissions(script, fs::perms::owner_all);
  env.set("QUORVANE_API_PORT", "+9000");
  env.set("QUORVANE_API_BASE_URL", "http://proxy.example/any");
  env.set("QUORVANE_PROJECT_ROOT", (root / "data").string());
  auto first = qd::launch_backend_process(env, root / "data", script);
  auto second = qd::launch_backend_process(env, root / "data", script);
  std::set<std::string> ids = {first.instance_id(), first.api_token(), second.instance_id(), second.api_token()};
  EXPECT_EQ(ids.size(), 4u);
  std::string vars;
  eventually([&] {
    return (vars = read_whole_file(root / "data" / "env.txt")).find("QUORVANE_INSTANCE_ID") != std::string::npos;
  });
  for (const std::string& expected :
       std::vector<std::string>{"QUORVANE_API_PORT=9000\n", "QUORVANE_API_HOST=127.0.0.1\n",
                                "QUORVANE_API_BASE_URL=http://proxy.example/any\n", "QUORVANE_API_RELOAD=false\n",
                                "QUORVANE_PROJECT_ROOT=" + (root / "data").string() + "\n"})
    EXPECT_NE(vars.find(expected), std::string::npos) << expected;
  EXPECT_TRUE(vars.find("QUORVANE_INSTANCE_ID=" + first.instance_id()) != std::string::npos ||
              vars.find("QUORVANE_INSTANCE_ID=" + second.instance_id()) != std::string::npos);
  pid_t pid = first.pid();
  first.terminate(std::chrono::milliseconds(0));
  EXPECT_FALSE(alive(pid));
}

TEST_F(Handshake, TheServiceAlwaysRunsWithAUtf8Locale) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> lc_all;
  } cases[] = {
      {{}, "C.UTF-8"},
      {{{"LANG", "C"}}, "C.UTF-8"},
      {{{"LANG", "zh_CN.GB18030"}}, "C.UTF-8"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "en_US.UTF-8"}}, "C.UTF-8"},
      {{{"LANG", "zh_CN.UTF-8"}}, std::nullopt},
      {{{"LC_CTYPE", "de_DE.utf8"}, {"LANG", "C"}}, std::nullopt},
      {{{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, ""},
      {{{"LC_ALL", "C.UTF-8"}}, "C.UTF-8"},
  };
  for (const auto& c : cases) {
    quorvane::ProcessEnvironment host(c.vars);
    auto vars = qd::backend_environment(host, qd::plan_backend_launch(host), root);
    auto it = vars.find("LC_ALL");
    EXPECT_EQ(it == vars.end() ? std::nullopt : std::optional<std::string>(it->second), c.lc_all)
        << (c.vars.empty() ? "none" : c.vars.begin()->second);
    if (c.vars.count("LANG")) {
      EXPECT_EQ(vars["LANG"], c.vars.at("LANG"));  // kept as it was
    }
  }
}

TEST_F(Handshake, BadAddressesAreRefusedBeforeAnythingStarts) {
  struct Case {
    const char* var;
    const char* value;
    const char* text;
  } cases[] = {{"QUORVANE_API_PORT", "8000 ", "invalid QUORVANE_API_PORT: 8000 "},
               {"QUORVANE_API_PORT", "", "invalid QUORVANE_API_PORT: "},
               {"QUORVANE_API_PORT", "65536", "invalid QUORVANE_API_PORT: 65536"},
               {"QUORVANE_API_PORT", "0", "invalid QUORVANE_API_PORT: 0"},
               {"QUORVANE_API_HOST", "0.0.0.0", "invalid QUORVANE_API_HOST: 0.0.0.0"},
               {"QUORVANE_API_HOST", "192.168.1.5", "invalid QUORVANE_API_HOST: 192.168.1.5"}};
  for (const auto& c : cases) {
    quorvane::ProcessEnvironment e(std::map<std::string, std::string>{{c.var, c.value}});
    try {
      qd::launch_backend_process(e, root / "data", root / "never-run");
      ADD_FAILURE() << c.value;
    } catch (const qd::HostError& err) {
      EXPECT_EQ(std::string(err.what()), c.text);
    }
  }
  // Reserved port: fresh, never QUORVANE_API_BASE_URL.
  quorvane::ProcessEnvironment e(std::map<std::string, std::string>{{"QUORVANE_API_BASE_URL", "http://elsewhere"}});
  auto plan = qd::plan_backend_launch(e);
  EXPECT_NE(plan.port, 0);
  EXPECT_EQ(plan.base_url, "http://127.0.0.1:" + std::to_string(plan.port));
  try {
    qd::launch_backend_process(env, root / "data", root / "missing-program");
    ADD_FAILURE();
  } catch (const qd::HostError& err) {
    EXPECT_EQ(std::string(err.what()), "failed to launch backend: No such file or directory (os error 2)");
  }
}

TEST_F(Handshake, ResolvesTheServiceProgramBesideTheHost) {
  fs::path res = root / "res";
  fs::create_directories(res / "backend" / "quorvane_api");  // a directory does not count
  std::ofstream(res / "quorvane_api") << "";
  auto state = qd::resolve_backend_executable(env, res);
  EXPECT_EQ(*state->backend_executable(), res / "quorvane_api");
  EXPECT_EQ(state->app_data_dir(), root / "data" / "com.quorvane.desktop");
  EXPECT_TRUE(fs::is_directory(state->app_data_dir()));
  fs::remove_all(res / "backend");
  fs::create_directories(res / "backend");
  std::ofstream(res / "backend" / "quorvane_api") << "";
  EXPECT_EQ(*qd::resolve_backend_executable(env, res)->backend_executable(), res / "backend" / "quorvane_api");
  fs::remove_all(res);
  fs::create_directories(res);
  try {
    qd::resolve_backend_executable(env, res);
    ADD_FAILURE();
  } catch (const qd::HostError& err) {
    EXPECT_EQ(std::string(err.what()), "bundled backend executable was not found under " + res.string());
  }
}

// The one slow test: a service that never writes its file fails the
// handshake after the full 20 s with the last error, and its whole process
// group (a grandchild included) is gone.
TEST_F(Handshake, AServiceThatNeverAnnouncesItselfTimesOutAndIsEnded) {
  env.set("QUORVANE_FAKE_MODE", "silent");
  auto state = state_with(fake_service());
  auto start = std::chrono::steady_clock::now();
  try {
    qd::start_backend(*state, env, platform);
    FAIL() << "expected a time-out";
  } catch (const qd::HostError& e) {
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 20s);
    EXPECT_LT(waited, 20s + 30s);  // ends after the limit and the stop's grace, not much later
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to read runtime config " +
                                                  qd::runtime_file_path(root / "data").string() + ": "))
        << e.what();
  }
  EXPECT_FALSE(state->has_backend());
  // The fake wrote its pid (= its group id); the group, grandchild
  // included, is gone.
  pid_t group = std::stoi(read_whole_file(root / "data" / "silent.pid"));
  EXPECT_TRUE(eventually([&] { return living_group_members(group) == 0; }, kHangGuard, 20ms))
      << living_group_members(group) << " of the group still live";
}
