#pragma once
// What the session layer needs of execution, rollback and history. The hub
// builds these over itself; they refuse with ServiceError codes
// ("SESSION_STAGE_CONFLICT", "SESSION_LOCKED", not found, the invalid-input
// "confirmation_required") and return the session mutation result as JSON
// {session_snapshot, assistant_message, changed, warnings, rollback_precheck}.
// Thread-safe: implementations are shared by every request thread; an
// execution of one session is exclusive through the hub's execution guard.
#include <optional>
#include <string>

#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"

namespace quorvane {

// A refusal code for a folder that must never be a source ("SOURCE_PATH_EMPTY",
// "SOURCE_PATH_RELATIVE", "SOURCE_PATH_DRIVE_ROOT", "SOURCE_PATH_PROJECT_ROOT",
// "SOURCE_PATH_SYSTEM_PROTECTED", "SOURCE_PATH_NOT_FOUND",
// "SOURCE_PATH_NOT_A_DIRECTORY"), or nullopt when it may be used.
class SourcePathGuard {
 public:
  virtual ~SourcePathGuard() = default;
  virtual std::optional<std::string> unsafe_source_path_reason(const std::string& path,
                                                               const std::string& source_type = "directory") = 0;
};

class ExecutionService {
 public:
  virtual ~ExecutionService() = default;
  virtual Json run_precheck(const std::string& session_id) = 0;
  virtual Json return_to_planning(const std::string& session_id) = 0;
  virtual Json execute(const std::string& session_id, bool confirm) = 0;
  // With confirm false: the rollback precheck, nothing changed. A session id
  // that names only an execution journal rolls that journal back.
  virtual Json rollback(const std::string& session_id, bool confirm) = 0;
  virtual Json cleanup_empty_dirs(const std::string& session_id) = 0;
};

class HistoryService {
 public:
  virtual ~HistoryService() = default;
  // Unfinished sessions (after orphan recovery) next to the execution journals.
  virtual Json list_history() = 0;
  // {status "deleted", entry_id, entry_type}; not found for an unknown or
  // unsafe id; "SESSION_LOCKED" while busy.
  virtual Json delete_history_entry(const std::string& entry_id) = 0;
  // `limit` clamped to 1..200.
  virtual Json search_file_history(const std::string& query, int limit = 50) = 0;
  virtual Json get_journal_summary(const std::string& session_or_execution_id) = 0;
};

}  // namespace quorvane
