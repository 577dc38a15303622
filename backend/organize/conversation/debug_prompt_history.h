#pragma once
// The debug prompt history output/runtime/debug_prompt.json: a JSON array
// with one entry per model round of the organiser, {round, timestamp
// (local HH:MM:SS), request, request_meta, response}, where response is
// "processing..." until the round's answer is recorded. A request of at
// most two messages (a new conversation, or the repair call) starts the
// file afresh. Each record also goes to the debug-event log
// (organizer.request / organizer.response).
// The file is replaced atomically, so a reader never sees half of it.
// Failures to read or write are logged and never reach the caller.
// Thread-safe: yes; one lock serialises each read-change-write.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/logging.h"

namespace quorvane {
class DebugEventLog;
class FileSystem;
}  // namespace quorvane

namespace quorvane::organize {

struct DebugRecordScope {
  std::string session_id;
  std::string folder;
};

struct DebugResponseRecord {
  std::string raw_content;
  std::string display_content;
  Json tool_calls = Json::array();
  // Absent values keep what the entry already records.
  std::optional<Json> chunks;
  bool synthetic_content_used = false;
  std::optional<std::string> response_mode;  // "stream" or "non_stream"
  std::optional<Json> raw_response;
};

class DebugPromptHistory {
 public:
  // `events` may be null (no debug events written).
  DebugPromptHistory(FileSystem& fs, std::filesystem::path file, const Clock& clock, DebugEventLog* events);

  const std::filesystem::path& path() const { return file_; }

  // Appends the request (cleaned messages) and its meta {stream,
  // tool_choice, tool_count}.
  void record_request(const Json& messages, const Json& request_meta, const std::string& model,
                      const DebugRecordScope& scope);
  // Sets the last entry's response; nothing when the history is empty.
  void record_response(const DebugResponseRecord& response, const DebugRecordScope& scope);

 private:
  Json read_entries() const;
  void write_entries(const Json& entries);

  FileSystem& fs_;
  std::filesystem::path file_;
  const Clock& clock_;
  DebugEventLog* events_;
  std::mutex mutex_;
  Logger log_{"quorvane.organize.service"};
};

}  // namespace quorvane::organize
