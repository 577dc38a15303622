/*
 * Turns an event into one line of JSON and appends it to a file. The record is built, cleaned and
 * serialised before the lock is taken, so threads wait for each other only while writing.
 */
#include "backend/shared/debug_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/text.h"
#include "backend/shared/redaction.h"

namespace quorvane {

namespace fs = std::filesystem;

DebugEventLog::DebugEventLog(fs::path default_path, const Clock& clock, std::function<bool()> debug_mode,
                             const SecretSource* secrets)
    : default_path_(std::move(default_path)), clock_(clock), debug_mode_(std::move(debug_mode)), secrets_(secrets) {}

// An event without a payload is still written with the payload key, holding null.
std::optional<fs::path> DebugEventLog::append(const std::string& kind, const DebugEventFields& fields) {
  return append(kind, Json(nullptr), fields);
}

std::optional<fs::path> DebugEventLog::append(const std::string& kind, const Json& payload,
                                              const DebugEventFields& fields) {
  // When the event carries its own switch, debug_mode_ is not asked at all.
  bool on = fields.enabled ? *fields.enabled : enabled();
  if (!on) return std::nullopt;
  fs::path target = fields.path ? *fields.path : default_path_;
  // A bare file name has no parent, and then there is no folder to create.
  if (target.has_parent_path()) fs::create_directories(target.parent_path());

  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json record = Json::object();
  record["timestamp"] = utc_timestamp(clock_.now());
  record["level"] = to_upper_ascii(fields.level.empty() ? "INFO" : fields.level);
  record["kind"] = kind;
  record["session_id"] = text_or_null(fields.session_id);
  record["target_dir"] = text_or_null(fields.target_dir);
  record["stage"] = text_or_null(fields.stage);
  record["payload"] = payload;
  Json clean = sanitize_for_logging(record);
  // Works on the sanitised copy, never on the raw record; only clean is written below.
  if (secrets_) clean = redact_secrets(clean, secrets_->secret_values());
  std::string line = compact_json(clean) + "\n";

  // Held over the whole write loop: a line may take several writes, and another thread's line must
  // not land between them.
  std::lock_guard lock(write_mutex_);
  // O_APPEND puts each write at the file's current end, whatever was added since it was opened.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw fs::filesystem_error("append debug event", target, std::error_code(errno, std::generic_category()));
  const char* cur = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, cur, left);
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw fs::filesystem_error("append debug event", target, std::error_code(err, std::generic_category()));
    }
    cur += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return target;
}

}  // namespace quorvane
