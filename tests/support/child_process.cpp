/*
 * Runs a program as a child process with its output in a file, and gives tests the paths of built
 * programs and a loopback port. The constructor stores the child's pid, which the other members
 * signal and wait on. Once `wait_exit` has collected the child, `reaped_` keeps the destructor
 * from killing and waiting for that pid again.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "backend/shared/core/environment.h"
#include "tests/support/test_home.h"

namespace quorvane::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& output, const std::vector<std::string>& args) {
  // Owns the text that `envp` points into, so it is filled completely first: growing it later
  // could move the strings and leave dangling pointers.
  std::vector<std::string> entries;
  for (const auto& [k, v] : with_own_home(env)) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  std::vector<std::string> words = args;
  std::vector<char*> argv{path.data()};
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to follow the open, so that stderr joins the file and not the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + path);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds guard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives
      // 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Tested after the poll, so even a zero guard looks once. On timeout the child keeps running
    // and can be waited for again.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::filesystem::path build_output_dir() { return QUORVANE_OUTPUT_DIR; }

std::filesystem::path built_program(const std::string& name) { return build_output_dir() / "bin" / name; }

std::filesystem::path built_test_program(const std::string& name) { return build_output_dir() / "tests" / name; }

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quorvane::testing
