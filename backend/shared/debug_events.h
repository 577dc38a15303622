#pragma once
// Debug events: while debug mode is on, components append one JSON line per
// event to logs/backend/debug.jsonl:
//   {timestamp, level, kind, session_id, target_dir, stage, payload}
// The whole record passes through sanitize_for_logging first, then loses
// the exact secret values of the SecretSource, when one is given. The file only
// grows. One DebugEventLog is wired in main; its lock (held only while the
// file is open) serialises the appends of the whole process.
// Thread-safe: yes.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"
#include "backend/shared/redaction.h"

namespace quorvane {

struct DebugEventFields {
  std::string level = "INFO";
  std::optional<std::string> session_id;
  std::optional<std::string> target_dir;
  std::optional<std::string> stage;
  std::optional<bool> enabled;                // overrides the debug-mode switch
  std::optional<std::filesystem::path> path;  // overrides the default file
};

class DebugEventLog {
 public:
  // `debug_mode` is asked at every append (e.g. Configuration::debug_mode_enabled).
  DebugEventLog(std::filesystem::path default_path, const Clock& clock, std::function<bool()> debug_mode,
                const SecretSource* secrets = nullptr);

  // The path written, or nullopt when debug mode is off (nothing touched).
  // Failures to create the folder or append are thrown to the caller.
  std::optional<std::filesystem::path> append(const std::string& kind, const Json& payload,
                                              const DebugEventFields& fields = {});
  std::optional<std::filesystem::path> append(const std::string& kind, const DebugEventFields& fields = {});
  bool enabled() const { return debug_mode_ && debug_mode_(); }

 private:
  std::filesystem::path default_path_;
  const Clock& clock_;
  std::function<bool()> debug_mode_;
  const SecretSource* secrets_;
  std::mutex write_mutex_;
};

}  // namespace quorvane
