/*
 * Sends log lines through spdlog to a daily file and, if asked, to stderr. Logger::write repairs
 * the text's UTF-8 and removes secrets before spdlog sees it, so both outputs get the same cleaned
 * text. Named loggers share one fan-out sink, whose targets setup_backend_logging installs and
 * shutdown_backend_logging takes away. Loggers may therefore be made before set-up, but their
 * lines go nowhere until it has run. Levels, the secret source and the fan-out are process-wide
 * state.
 */
#include "backend/shared/logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "backend/shared/core/utf8.h"
#include "backend/shared/redaction.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Fixed-width year-month-day, so comparing two results as text also orders them by date. It serves
// both as the day check and as the file suffix.
std::string local_date(TimePoint t) {
  std::tm tm = local_calendar(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    default: return "CRITICAL";
  }
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warning: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Critical: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// A given clock replaces spdlog's own message time, so the printed times follow the same clock as
// the file's day change.
TimePoint now_of(const Clock* clock, const spdlog::details::log_msg& msg) {
  return clock ? clock->now() : std::chrono::time_point_cast<TimePoint::duration>(msg.time);
}

// "2025-03-01 08:15:30 [INFO] quorvane.api.main: message\n"
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(const Clock* clock) : clock_(clock) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::tm tm = local_calendar(now_of(clock_, msg));
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02} {:02}:{:02}:{:02} [{}] {}: ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(msg.level),
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    // The payload is copied as it is: a message with line breaks spans several lines and only the
    // first carries the prefix.
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // The copy shares the clock pointer, which is not owned; the clock must outlive the sinks that
  // use it.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(clock_); }

 private:
  const Clock* clock_;
};

// runtime.log, moved aside to runtime.log.<date it covers> at the first line
// written on a later local day (also for a file left from an earlier run).
class MidnightFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // A file with content is taken to cover the day of its last write. If that was 2025-03-01 and
  // the next line comes on 2025-03-02, the old lines move to runtime.log.2025-03-01. A missing or
  // empty file counts as today's.
  MidnightFileSink(fs::path file, int keep, const Clock* clock) : file_(std::move(file)), keep_(keep), clock_(clock) {
    std::error_code ec;
    auto size = fs::file_size(file_, ec);
    if (!ec && size > 0) {
      auto mtime = fs::last_write_time(file_, ec);
      if (!ec)
        covered_ =
            local_date(std::chrono::time_point_cast<TimePoint::duration>(std::chrono::file_clock::to_sys(mtime)));
    }
    if (covered_.empty()) covered_ = local_date(now());
    open();
  }
  ~MidnightFileSink() override {
    if (out_) std::fclose(out_);
  }

 protected:
  // Runs with the base sink's mutex held, so the file handle and the covered day need no lock of
  // their own. The day check comes before the write, so a new day's first line lands in the new
  // file.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string today = local_date(now());
    if (today != covered_) rotate(today);
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The handle is null after a rotation that could not reopen the file; the line is then skipped
    // here while other sinks still get it.
    if (out_) {
      std::fwrite(buf.data(), 1, buf.size(), out_);
      std::fflush(out_);
    }
  }
  void flush_() override {
    if (out_) std::fflush(out_);
  }

 private:
  TimePoint now() const { return clock_ ? clock_->now() : std::chrono::system_clock::now(); }

  // "e": close-on-exec, so child processes (ffprobe) do not inherit the log.
  void open() {
    // Append mode lets a restart on the same day continue the file.
    out_ = std::fopen(file_.c_str(), "abe");
    if (!out_)
      throw fs::filesystem_error("cannot open runtime log", file_, std::error_code(errno, std::generic_category()));
  }

  void rotate(const std::string& today) {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    fs::path dated = file_;
    dated += "." + covered_;
    std::error_code ec;
    if (fs::exists(dated, ec)) {
      // Never lose an older file of the same day: append to it.
      std::FILE* in = std::fopen(file_.c_str(), "rbe");
      std::FILE* to = std::fopen(dated.c_str(), "abe");
      if (in && to) {
        char chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) std::fwrite(chunk, 1, n, to);
      }
      if (in) std::fclose(in);
      if (to) std::fclose(to);
      fs::remove(file_, ec);
    } else {
      fs::rename(file_, dated, ec);
    }
    // Set even if the reopening below fails, so that a failure is not repeated for each line of
    // the day.
    covered_ = today;
    prune();
    try {
      open();
    } catch (const std::exception& e) {
      // Goes straight to stderr: a logger would lead back to this sink, whose mutex this thread
      // already holds.
      std::fprintf(stderr, "runtime log: %s\n", e.what());
    }
  }

  // Keeps the newest keep_ dated files; the current runtime.log is not counted. With nine dated
  // files and a keep_ of 7, the two oldest go.
  void prune() {
    const std::string prefix = file_.filename().string() + ".";
    std::vector<fs::path> dated;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file_.parent_path(), ec)) {
      std::string name = entry.path().filename().string();
      // The 10 is the length of a date such as 2025-03-01, so runtime.log itself never matches.
      if (name.size() == prefix.size() + 10 && name.starts_with(prefix)) dated.push_back(entry.path());
    }
    std::sort(dated.begin(), dated.end());
    while (static_cast<int>(dated.size()) > keep_) {
      fs::remove(dated.front(), ec);
      // Dropped from the list even if the removal failed, so the loop still ends.
      dated.erase(dated.begin());
    }
  }

  fs::path file_;
  int keep_;
  const Clock* clock_;
  std::string covered_;
  std::FILE* out_ = nullptr;
};

// One fan-out sink shared by every logger for the life of the process; a
// set-up swaps what it fans out to, so loggers made earlier follow along.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Lets everything through, leaving the filtering to each logger's own level.
    s->set_level(spdlog::level::trace);
    return s;
  }();
  return sink;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Read and changed under registry_mutex(), which callers must hold.
spdlog::level::level_enum& current_level() {
  static spdlog::level::level_enum level = spdlog::level::info;
  return level;
}

std::shared_ptr<spdlog::logger> logger_for(const std::string& name) {
  // Lookup and registration form one step: spdlog throws when a name is registered twice, which
  // two threads asking for the same new name could otherwise cause.
  std::lock_guard lock(registry_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, shared_sink());
  created->set_level(current_level());
  created->flush_on(spdlog::level::trace);
  spdlog::register_logger(created);
  return created;
}

// Part of the process-wide set-up: the secrets every line is cleaned of.
struct LineSecrets {
  // Writers of log lines share the lock; replacing the source takes it alone.
  std::shared_mutex mutex;
  const SecretSource* source = nullptr;
};

LineSecrets& line_secrets() {
  static LineSecrets secrets;
  return secrets;
}

std::string without_secrets(std::string text) {
  LineSecrets& secrets = line_secrets();
  // Held until the redaction is done, so the source cannot be swapped out while in use. The
  // source's secret_values() must not log through Logger or change the source, as that would take
  // this mutex again on the same thread.
  std::shared_lock lock(secrets.mutex);
  if (!secrets.source) return text;
  return redact_secrets(std::string_view(text), secrets.source->secret_values());
}

}  // namespace

// Waits for lines being cleaned to finish. After a call with null returns, the former source is no
// longer used here and may be destroyed.
void set_log_secret_source(const SecretSource* source) {
  LineSecrets& secrets = line_secrets();
  std::unique_lock lock(secrets.mutex);
  secrets.source = source;
}

fs::path setup_backend_logging(const LogSetup& setup) {
  fs::create_directories(setup.log_dir);
  fs::path file = setup.log_dir / "runtime.log";
  std::vector<spdlog::sink_ptr> sinks;
  // Opening the file can throw. It happens before levels or sinks change, so a failed set-up
  // leaves the previous logging in place.
  auto file_sink = std::make_shared<MidnightFileSink>(file, setup.keep_files, setup.clock);
  file_sink->set_formatter(std::make_unique<LineFormatter>(setup.clock));
  sinks.push_back(file_sink);
  if (setup.console) {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(std::make_unique<LineFormatter>(setup.clock));
    sinks.push_back(console);
  }
  {
    // One lock covers the new level and its spread: a logger made at the same moment is either
    // already registered and updated here, or is created with the new level.
    std::lock_guard lock(registry_mutex());
    current_level() = to_spdlog(setup.level);
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(current_level()); });
  }
  shared_sink()->set_sinks(sinks);
  return file;
}

// Existing loggers stay usable; their lines are dropped until another set-up installs sinks.
void shutdown_backend_logging() { shared_sink()->set_sinks({}); }

Logger::Logger(std::string name) : name_(std::move(name)), impl_(logger_for(name_)) {}

void Logger::write(LogLevel level, std::string_view message) const {
  // Checked first so that a line below the level costs no UTF-8 repair or redaction.
  if (!impl_->should_log(to_spdlog(level))) return;
  // The message is passed as an argument, not as the format, so braces in it are printed as they
  // stand.
  impl_->log(to_spdlog(level), "{}", without_secrets(to_valid_utf8(message)));
}

// Puts the failure on a second line as its type name, a colon and its text. Secrets are removed
// from the joined text, so those in the exception's message are covered too. The level check is
// left to log().
void Logger::write(LogLevel level, std::string_view message, const std::exception& failure) const {
  std::string text = to_valid_utf8(message);
  text += "\n";
  text += error_type_name(failure);
  text += ": ";
  text += sanitize_text(to_valid_utf8(failure.what()));
  impl_->log(to_spdlog(level), "{}", without_secrets(std::move(text)));
}

}  // namespace quorvane
