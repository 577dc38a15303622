/*
 * Starts the backend service as a child process in its own process group and owns it until it is
 * gone. launch_backend_process settles host, port and fresh ids with plan_backend_launch, turns
 * them into variables with backend_environment, then forks and learns over a pipe whether exec
 * worked. The resulting BackendProcess is move-only in effect: job_ says the group still has to be
 * killed, reaped_ that the child has been waited for. terminate allows a grace period, while
 * release, run by the destructor, kills at once.
 */
#include "desktop/src/backend/backend_process.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "backend/shared/core/address.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/core/text.h"
#include "desktop/src/common/env_text.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/common/loopback.h"

namespace quorvane::desktop {

BackendProcess::BackendProcess(pid_t pid, std::string instance_id, std::string api_token)
    : pid_(pid), job_(true), instance_id_(std::move(instance_id)), api_token_(std::move(api_token)) {}

// The source is left with pid -1 and marked reaped, so its destructor neither signals nor waits
// for the child that now belongs here.
BackendProcess::BackendProcess(BackendProcess&& o) noexcept
    : pid_(o.pid_),
      job_(o.job_),
      reaped_(o.reaped_),
      instance_id_(std::move(o.instance_id_)),
      api_token_(std::move(o.api_token_)) {
  o.pid_ = -1;
  o.job_ = false;
  o.reaped_ = true;
}

BackendProcess& BackendProcess::operator=(BackendProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is killed and reaped before its pid is overwritten; afterwards nothing
    // could reach it.
    release();
    pid_ = o.pid_;
    job_ = o.job_;
    reaped_ = o.reaped_;
    instance_id_ = std::move(o.instance_id_);
    api_token_ = std::move(o.api_token_);
    o.pid_ = -1;
    o.job_ = false;
    o.reaped_ = true;
  }
  return *this;
}

BackendProcess::~BackendProcess() { release(); }

void BackendProcess::release() noexcept {
  if (pid_ <= 0) return;
  // The negative pid signals the whole group, so helpers started by the service die with it. This
  // happens before the wait below, which would otherwise block on a running child.
  if (job_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    job_ = false;
  }
  if (!reaped_) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    reaped_ = true;
  }
}

void BackendProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (job_) {
    // Cleared first, so a later terminate or release does not signal this group again.
    job_ = false;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // Poll without reaping: the zombie keeps the group id reserved until the
    // group has been killed.
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
      siginfo_t info{};
      // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays 0,
      // which is why both are checked. WNOWAIT leaves the exit status for the waitpid below.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  if (reaped_) return;
  int status;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    // Marked reaped even though the wait failed, so the destructor does not wait for this pid
    // again.
    reaped_ = true;
    throw HostError("failed to wait for backend process " + std::to_string(pid_) + ": " + os_error_text(err));
  }
  reaped_ = true;
}

// Binds to port 0 so the kernel picks a free port, then reads the number back with getsockname.
// Each address the host resolves to is tried in turn, and the error of the last failed one is
// reported.
std::uint16_t reserve_backend_port(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found);
  if (rc != 0) throw HostError("failed to reserve backend port for " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      last_error = errno;
      ::close(fd);
      continue;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      throw HostError("failed to resolve reserved backend port for " + host + ": " + os_error_text(err));
    }
    ::close(fd);
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  throw HostError("failed to reserve backend port for " + host + ": " + os_error_text(last_error));
}

LaunchPlan plan_backend_launch(const Environment& env) {
  auto port_text = get_text_var(env, "QUORVANE_API_PORT");
  std::optional<std::uint16_t> configured_port;
  if (port_text) {
    configured_port = parse_port_number(*port_text);
    // Port 0 would let the service pick any port the host never probes.
    if (!configured_port || *configured_port == 0) throw HostError("invalid QUORVANE_API_PORT: " + *port_text);
  }
  std::string host = get_text_var(env, "QUORVANE_API_HOST").value_or("127.0.0.1");
  if (!is_loopback_host(host)) throw HostError("invalid QUORVANE_API_HOST: " + host);

  LaunchPlan plan;
  plan.instance_id = random_uuid_v4();
  plan.api_token = random_uuid_v4();
  plan.host = host;
  // A base URL from the environment counts only together with a configured port. With a port
  // picked here it could name a different one, so the URL is built from the plan instead.
  if (configured_port) {
    plan.port = *configured_port;
    plan.base_url = get_text_var(env, "QUORVANE_API_BASE_URL").value_or(base_url_for(host, plan.port));
  } else {
    plan.port = reserve_backend_port(host);
    plan.base_url = base_url_for(host, plan.port);
  }
  return plan;
}

bool names_utf8_locale(const std::map<std::string, std::string>& vars) {
  // The locale of character handling, as the C library picks it.
  std::string locale;
  // The first non-empty variable decides, even if a later one names UTF-8: LC_ALL=C with
  // LANG=en_US.UTF-8 gives false, while an empty LC_ALL with the same LANG gives true.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto it = vars.find(name);
    if (it != vars.end() && !it->second.empty()) {
      locale = it->second;
      break;
    }
  }
  std::string lower = to_lower_ascii(locale);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

std::map<std::string, std::string> backend_environment(const Environment& env, const LaunchPlan& plan,
                                                       const std::filesystem::path& project_root) {
  auto vars = env.all();
  // File names and texts are UTF-8 to the service whatever the desktop
  // session chose; a UTF-8 locale of the host's own is kept.
  if (!names_utf8_locale(vars)) vars["LC_ALL"] = "C.UTF-8";
  // These assignments replace inherited values, so the service sees the same host, port, token and
  // instance id as the plan.
  vars["QUORVANE_API_RELOAD"] = "false";
  vars["QUORVANE_API_HOST"] = plan.host;
  vars["QUORVANE_API_PORT"] = std::to_string(plan.port);
  vars["QUORVANE_API_BASE_URL"] = plan.base_url;
  vars["QUORVANE_PROJECT_ROOT"] = project_root.string();
  vars["QUORVANE_API_TOKEN"] = plan.api_token;
  vars["QUORVANE_INSTANCE_ID"] = plan.instance_id;
  return vars;
}

BackendProcess launch_backend_process(const Environment& env, const std::filesystem::path& project_root,
                                      const std::optional<std::filesystem::path>& program) {
  LaunchPlan plan = plan_backend_launch(env);
  if (!program) throw HostError("failed to launch backend: no service program was given");

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : backend_environment(env, plan, project_root)) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into env_strings, which must not change from here until the exec.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = program->string();
  std::string cwd = project_root.string();
  char* argv[] = {path.data(), nullptr};

  // The child writes errno here if it cannot start the program. Close-on-exec shuts its end when
  // execve succeeds, so the parent then reads end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw HostError("failed to launch backend: " + os_error_text(errno));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw HostError("failed to launch backend: " + os_error_text(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after prctl; a changed parent pid reveals
    // one that died before it.
    if (::getppid() != parent) ::_exit(127);
    // Blocked signals and an ignored SIGPIPE survive exec, so both are reset or the service would
    // inherit the host's settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // A relative program path is resolved against the project root, since chdir comes first.
    // Reaching the next line means one of the two calls failed.
    if (::chdir(cwd.c_str()) == 0) ::execve(path.c_str(), argv, envp.data());
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  // Also set from this side so the group exists whichever runs first.
  int pg_rc = ::setpgid(pid, pid);
  int pg_err = errno;
  int child_err = 0;
  ssize_t n;
  do {
    // Blocks until the child has executed the program or failed. End of file can only arrive
    // because the parent's own write end was closed above.
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // Owned from here on, so every throw below also cleans up the child.
  BackendProcess process(pid, plan.instance_id, plan.api_token);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    // With no grace period SIGKILL follows SIGTERM directly, and the child is reaped before the
    // error is thrown.
    process.terminate(std::chrono::milliseconds(0));
    throw HostError("failed to launch backend: " + os_error_text(child_err));
  }
  // EACCES means the child had already executed the program, and it calls setpgid for itself
  // before that. Other errors matter only if the child does not lead its own group, because
  // signals to -pid would then miss it.
  if (pg_rc != 0 && pg_err != EACCES && ::getpgid(pid) != pid) {
    process.terminate(std::chrono::milliseconds(0));
    throw HostError("failed to assign backend process " + std::to_string(pid) +
                    " to job object: " + std::to_string(pg_err));
  }
  return process;
}

}  // namespace quorvane::desktop
