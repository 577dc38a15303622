#pragma once
// The runtime log. Every component logs through a Logger named by its dotted
// name below "quorvane" (e.g. "quorvane.api.main"); lines look like
//   2025-03-01 08:15:30 [WARNING] quorvane.api.main: backend.port_fallback ...
// (local time, level in upper case: DEBUG INFO WARNING ERROR CRITICAL).
// setup_backend_logging() points every logger at runtime.log (rotated at
// local midnight to runtime.log.YYYY-MM-DD, 7 kept) and standard error;
// calling it again replaces the earlier set-up. Lines logged before any
// set-up go nowhere. A failure logged with a line follows it on the next
// line as "<Type>: <message>", redacted.
// Thread-safe: all functions and Logger members.
#include <fmt/core.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backend/shared/clock.h"

namespace spdlog {
class logger;
}

namespace quorvane {

enum class LogLevel { Debug, Info, Warning, Error, Critical };

struct LogSetup {
  std::filesystem::path log_dir;  // logs/backend under the project root
  int keep_files = 7;
  LogLevel level = LogLevel::Info;
  bool console = true;           // also write to standard error
  const Clock* clock = nullptr;  // line times and rotation; null: system clock
};

// Creates the folder, installs the handlers and returns the path of
// runtime.log. Throws when the folder or the file cannot be opened.
std::filesystem::path setup_backend_logging(const LogSetup& setup);
// Removes the handlers again (tests); later lines go nowhere.
void shutdown_backend_logging();

class SecretSource;
// From now on every line has the source's secret values removed before it
// is written; null stops that. The source must outlive its use: clear it
// (LogSecretsScope) before the source goes away.
void set_log_secret_source(const SecretSource* source);

class LogSecretsScope {
 public:
  explicit LogSecretsScope(const SecretSource* source) { set_log_secret_source(source); }
  ~LogSecretsScope() { set_log_secret_source(nullptr); }
  LogSecretsScope(const LogSecretsScope&) = delete;
  LogSecretsScope& operator=(const LogSecretsScope&) = delete;
};

class Logger {
 public:
  explicit Logger(std::string name);

  void write(LogLevel level, std::string_view message) const;
  void write(LogLevel level, std::string_view message, const std::exception& failure) const;

  template <typename... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    write(LogLevel::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    write(LogLevel::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void warning(fmt::format_string<A...> f, A&&... a) const {
    write(LogLevel::Warning, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    write(LogLevel::Error, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void critical(fmt::format_string<A...> f, A&&... a) const {
    write(LogLevel::Critical, fmt::format(f, std::forward<A>(a)...));
  }
  // The message, then the failure on the next line (redacted).
  void exception(std::string_view message, const std::exception& failure) const {
    write(LogLevel::Error, message, failure);
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> impl_;
};

}  // namespace quorvane
