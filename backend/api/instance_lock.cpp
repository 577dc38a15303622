#include "backend/api/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "backend/shared/core/text.h"

namespace quorvane::api {

namespace {

constexpr auto kPidRetry = std::chrono::milliseconds(10);
constexpr int kPidTries = 200;

std::system_error failure(const std::string& what, const std::filesystem::path& path) {
  return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

std::string read_all(int fd) {
  std::string text;
  char chunk[64];
  for (off_t at = 0; text.size() < 256;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace

InstanceLock::InstanceLock(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) throw failure("cannot open the instance lock", path);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      const std::system_error error = failure("cannot lock", path);
      ::close(fd_);
      fd_ = -1;
      throw error;
    }
    // The holder writes its pid right after taking the lock; a start at the
    // same moment can read before that, so it gives the holder a little time.
    std::string pid = trim(read_all(fd_));
    for (int tries = 0; pid.empty() && tries < kPidTries; ++tries) {
      std::this_thread::sleep_for(kPidRetry);
      pid = trim(read_all(fd_));
    }
    if (!pid.empty()) holder_ = "pid " + pid;
    return;
  }
  held_ = true;
  // Only the holder writes, so a reader sees an older pid at worst.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvane::api
