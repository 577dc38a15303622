#pragma once
// Video metadata through the external `ffprobe` (Debian's ffmpeg package).
// The program is looked up on the service's PATH and started with an
// argument vector (never a shell), in a process group of its own, with
// standard input from /dev/null and its output captured (bounded); when it
// outlives the time limit the whole group is killed and reaped.
// Thread-safe: const members may run from several threads at once; each
// call starts and waits for its own process.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {
class Environment;
}

namespace quorvane::analysis {

inline constexpr std::chrono::milliseconds FFPROBE_TIME_LIMIT{5000};

struct ProgramOutput {
  int exit_status = 0;  // the exit code (128 + signal when killed by one)
  std::string out;
  std::string err;
};

// Runs `program` with `args` (argv[1..]) and the environment `env`; throws
// std::runtime_error when it cannot start or runs out of time (its process
// group is killed first).
ProgramOutput run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const Environment& env, std::chrono::milliseconds time_limit);

class VideoProbe {
 public:
  explicit VideoProbe(const Environment& env, std::chrono::milliseconds time_limit = FFPROBE_TIME_LIMIT)
      : env_(env), time_limit_(time_limit) {}

  // `ffprobe` on the search path, or nullopt.
  std::optional<std::filesystem::path> locate() const;
  // "视频元数据：..." lines after `basic_block` (the file's basic
  // information block); never throws.
  std::string read_video_metadata(const std::filesystem::path& video, const std::string& basic_block) const;

 private:
  const Environment& env_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace quorvane::analysis
