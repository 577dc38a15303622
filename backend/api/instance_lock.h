#pragma once
// One service per project root: an exclusive lock (flock) on
// output/runtime/backend.lock, taken before the runtime file is read and
// held for the life of the process; the kernel releases it however the
// process ends, so a killed service never blocks the next start and two
// services started at one moment cannot both pass. The descriptor is
// close-on-exec: a child process (ffprobe) must not keep the root locked
// after the service is gone. The holder writes its pid into the file for
// the refusal message (a start refused at the same moment waits up to 2 s
// for it); the file itself stays.
// Thread-safe: made and dropped by the starting thread only.
#include <filesystem>
#include <string>

namespace quorvane::api {

class InstanceLock {
 public:
  // Opens (creating) the file and tries the lock without waiting. Throws
  // std::system_error when the file cannot be opened or locked for another
  // reason than a holder.
  explicit InstanceLock(const std::filesystem::path& path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return held_; }
  // When another process holds the lock: "pid N" as it wrote it, or "".
  const std::string& holder() const { return holder_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string holder_;
};

}  // namespace quorvane::api
