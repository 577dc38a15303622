/*
 * Runs an external program under a time limit and turns the JSON that ffprobe prints about a video
 * into lines of text. read_video_metadata finds the program with locate, runs it through
 * run_program, parses its output and appends the fields it finds to the caller's block; a failure
 * on the way becomes a line of that text. run_program starts the child, drains both its pipes
 * until they close, then reaps it, with one deadline over both phases.
 */
#include "backend/analysis/readers/video_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "backend/analysis/readers/preview_text.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"

namespace quorvane::analysis {
namespace {

// Output past these limits is still read but thrown away, so a talkative program does not block on
// a full pipe.
constexpr std::size_t kMaxOut = 8 * 1024 * 1024;
constexpr std::size_t kMaxErr = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so a child keeps just the copies made for it by dup2. Closing sets
// the end to -1, which makes a second close, as in the destructor, harmless.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// An exit code is passed through, a signal is offset by 128: SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Works on the whole group because run_program makes the child its group's leader, so the group id
// equals `pid`. The wait afterwards keeps the killed child from staying a zombie.
void kill_group_and_reap(pid_t pid) {
  ::killpg(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Brings strings and numbers to one form: "12.5" and 1920 both come back as bare text. A missing
// key, a null value or an `object` that is not an object gives an empty string, so callers may
// pass a stream that was not found.
std::string json_field(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return {};
  const Json& v = object[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return v.dump();
  return v.dump();
}

// Formats the value only when all of it is a number. "N/A" makes stod throw and "12.5s" leaves a
// character unused; both come back unchanged.
std::string duration_text(const std::string& raw) {
  try {
    std::size_t used = 0;
    double seconds = std::stod(raw, &used);
    if (used == raw.size()) return format_rounded_seconds(seconds);
  } catch (const std::exception&) {}
  return raw;
}

}  // namespace

ProgramOutput run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const Environment& env, std::chrono::milliseconds time_limit) {
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
  // pipe's own ends do not.
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group (so a time-out kills what it started too), the
  // default signal mask and dispositions (the service blocks and ignores some).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across an exec, so these are set back to their defaults
  // explicitly.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete: a later insertion could move the strings
  // and leave them dangling. The same holds for env_text below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env.all()) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so the message uses `rc` and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program.filename().string() + ": " + std::strerror(rc));
  // The parent's copies of the write ends must go, or the pipes would never report their end and
  // the loop below would run to the deadline.
  out.close_write();
  err.close_write();

  ProgramOutput result;
  const auto deadline = Clock::now() + time_limit;
  bool out_open = true, err_open = true;
  char buf[64 * 1024];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill_group_and_reap(pid);
      char limit[32];
      // Shows milliseconds as seconds without trailing zeros: 5000 gives "5", 1500 gives "1.5".
      std::snprintf(limit, sizeof limit, "%g", static_cast<double>(time_limit.count()) / 1000.0);
      throw std::runtime_error(program.filename().string() + " did not finish within " + limit + " s");
    }
    // poll ignores an entry whose descriptor is -1, so a closed stream stays out while the other
    // is drained.
    pollfd fds[2] = {{out_open ? out.read_end() : -1, POLLIN, 0}, {err_open ? err.read_end() : -1, POLLIN, 0}};
    // `left` is positive here, so the wait is never endless, and the one-second cap makes the cast
    // to int fit.
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) {
      kill_group_and_reap(pid);
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      // A hang-up counts as readable: the read then gives what is left and finally 0, which closes
      // the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::string& sink = i == 0 ? result.out : result.err;
      std::size_t cap = i == 0 ? kMaxOut : kMaxErr;
      // Keeps only what still fits: with 60 KiB of errors held, a read of 10 KiB adds 4 KiB.
      if (sink.size() < cap) sink.append(buf, std::min(static_cast<std::size_t>(n), cap - sink.size()));
    }
  }
  // Both pipes closed: the program is ending; wait for it within the limit.
  while (true) {
    int status = 0;
    // Does not block, since a program can close its outputs and go on running; the deadline is
    // checked between tries, 2 ms apart.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_status = decode_status(status);
      return result;
    }
    if (done < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (Clock::now() >= deadline) {
      kill_group_and_reap(pid);
      throw std::runtime_error(program.filename().string() + " did not finish in time");
    }
    ::usleep(2000);
  }
}

std::optional<std::filesystem::path> VideoProbe::locate() const {
  std::string path = env_.get_or("PATH", "");
  std::size_t start = 0;
  // `<=` lets the empty entry after a trailing colon be seen: "/usr/bin:" gives /usr/bin and then
  // the current folder, which is what an empty entry stands for. An empty PATH gives the current
  // folder alone.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / "ffprobe";
    struct stat st {};
    // A folder can pass the execute check too, so the regular-file test is needed; stat follows
    // symbolic links.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string VideoProbe::read_video_metadata(const std::filesystem::path& video, const std::string& basic_block) const {
  std::optional<std::filesystem::path> program = locate();
  if (!program) return basic_block + "\n视频元数据：未找到 ffprobe，当前仅返回基础文件属性。";
  try {
    ProgramOutput run =
        run_program(*program, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", video.string()},
                    env_, time_limit_);
    if (run.exit_status != 0) {
      std::string why = trim(run.err);
      // Only the first line of the error output goes into the message.
      if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
      throw std::runtime_error("ffprobe exited with status " + std::to_string(run.exit_status) +
                               (why.empty() ? std::string() : ": " + why));
    }
    // Bytes that are not UTF-8 are repaired first, as the JSON parser would reject them. Empty
    // output becomes an empty object and fails at the missing "format" below.
    Json data = trim(run.out).empty() ? Json::object() : parse_json_or_discarded(to_valid_utf8(run.out));
    if (data.is_discarded()) throw std::runtime_error("ffprobe output is not JSON");
    if (!data.is_object() || !data.contains("format")) throw std::runtime_error("ffprobe output has no format");
    const Json& format = data["format"];
    // Both start as null, which marks "none yet": the first stream of each type is kept and later
    // ones are ignored.
    Json video_stream, audio_stream;
    if (data.contains("streams") && data["streams"].is_array())
      for (const Json& s : data["streams"]) {
        std::string type = json_field(s, "codec_type");
        if (type == "video" && video_stream.is_null()) video_stream = s;
        if (type == "audio" && audio_stream.is_null()) audio_stream = s;
      }
    std::vector<std::string> lines;
    auto add = [&](const std::string& label, const std::string& value, const std::string& unit = {}) {
      if (!value.empty()) lines.push_back("- " + label + ": " + value + unit);
    };
    std::string duration = json_field(format, "duration");
    // The container's value comes first, the video stream's stands in when it is absent; the bit
    // rate goes the same way.
    if (duration.empty()) duration = json_field(video_stream, "duration");
    if (!duration.empty()) add("时长", duration_text(duration), " 秒");
    std::string bit_rate = json_field(format, "bit_rate");
    if (bit_rate.empty()) bit_rate = json_field(video_stream, "bit_rate");
    add("比特率", bit_rate, " bps");
    if (!video_stream.is_null()) {
      add("视频编码", json_field(video_stream, "codec_name"));
      std::string w = json_field(video_stream, "width"), h = json_field(video_stream, "height");
      // Needs both sides, and a zero counts as unknown.
      if (!w.empty() && !h.empty() && w != "0" && h != "0") add("分辨率", w + "x" + h);
    }
    if (!audio_stream.is_null()) {
      add("音频编码", json_field(audio_stream, "codec_name"));
      add("音频声道数", json_field(audio_stream, "channels"));
      add("音频采样率", json_field(audio_stream, "sample_rate"), " Hz");
    }
    std::string text = basic_block + "\n视频元数据：";
    if (lines.empty()) lines.push_back("- 未读取到可用于整理的常见视频属性。");
    for (const auto& line : lines) text += "\n" + line;
    return text;
  } catch (const std::exception& e) {
    return basic_block + "\n视频元数据：读取失败: " + e.what();
  }
}

}  // namespace quorvane::analysis
