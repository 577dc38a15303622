#pragma once
// Starting a program of the build (e.g. build/bin/quorvane_api) with an
// environment of its own, for tests and benchmarks that check a whole process.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace quorvane::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` and exactly `env`, plus the test's own home
  // and project root where `env` names none (with_own_home); stdout and
  // stderr go to `output`.
  ChildProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
               const std::filesystem::path& output, const std::vector<std::string>& args = {});
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Exit status once the child ended within `guard`; nullopt otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds guard = kHangGuard);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The build's output folder (bin/, tests/, bench/; the tree's build/ under make).
std::filesystem::path build_output_dir();
// bin/<name> and tests/<name> of the build.
std::filesystem::path built_program(const std::string& name);
std::filesystem::path built_test_program(const std::string& name);
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

}  // namespace quorvane::testing
