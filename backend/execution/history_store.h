#pragma once
// The files of the execution history under the project root: one journal per
// execution (output/history/executions/<id>.json, UTF-8 JSON indented by 2,
// no trailing newline), the step log beside a running journal
// (<id>.steps.jsonl, see step_log.h), the log of a rollback in progress
// (<id>.undo.jsonl) and the latest-execution index
// (output/history/latest_by_directory.json: resolved folder -> execution id).
// Every write is atomic ("<name>.<random>.tmp" then a replacing rename; a permission
// refusal is retried five times, waiting 0.05 s x attempt after each).
// An execution id names a journal only when it is a plain file name (ASCII
// letters, digits, "-" and "_"); any other id names nothing.
// An index that cannot be read, is not JSON or is not an object is set
// aside ("<name>.unreadable-<UTC time>", stored_files.h) and rebuilt from
// the journals: each folder's newest journal that is not rolled back.
// Thread-safe: one lock serialises every atomic write and every
// read-modify-write of the index (update_latest_index).
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/execution/execution_models.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

inline constexpr const char* JSON_EMPTY_OBJECT = "{}";

class HistoryStore {
 public:
  HistoryStore(FileSystem& fs, const Clock& clock, std::filesystem::path index_path, std::filesystem::path journal_dir);

  static bool is_plain_execution_id(std::string_view id);

  void atomic_write_json(const std::filesystem::path& path, const Json& payload);
  // Creates the index's folder and the journal folder, and an index holding
  // "{}" when there is none (a plain write).
  void ensure_history_dirs();
  // The index as an object; an empty file reads as {}. A damaged one is set
  // aside and rebuilt (see above).
  Json read_latest_index();
  // Reads the index, lets `change` edit it and writes it back when `change`
  // returns true, all under the store's lock.
  void update_latest_index(const std::function<bool(Json& index)>& change);

  // The journal's path; creates the folder. Throws std::invalid_argument for
  // an id that is not a plain name.
  std::filesystem::path build_journal_path(std::string_view execution_id);
  // The journal's path without creating anything; nullopt for an id that is
  // not a plain name.
  std::optional<std::filesystem::path> journal_path(std::string_view execution_id) const;
  std::optional<std::filesystem::path> step_log_path(std::string_view execution_id) const;
  // The log a rollback of this journal keeps of its moves (<id>.undo.jsonl).
  std::optional<std::filesystem::path> undo_log_path(std::string_view execution_id) const;

  // Writes the journal's JSON form atomically and gives its path.
  std::filesystem::path save_journal(const ExecutionJournal& journal);
  // The journal as stored, nullopt when there is no file; a file that cannot
  // be read, is not JSON or lacks a required key fails with the damaged-file
  // error STORED_FILE_UNREADABLE (detail: its path; the cause nested).
  std::optional<ExecutionJournal> read_journal(std::string_view execution_id) const;
  bool remove_journal_file(std::string_view execution_id);

  const std::filesystem::path& journal_dir() const { return journal_dir_; }
  const std::filesystem::path& index_path() const { return index_path_; }
  FileSystem& file_system() { return fs_; }

 private:
  Json read_index_unlocked();
  Json rebuild_index_unlocked();
  void write_unlocked(const std::filesystem::path& path, const Json& payload);

  FileSystem& fs_;
  const Clock& clock_;
  std::filesystem::path index_path_;
  std::filesystem::path journal_dir_;
  std::recursive_mutex mutex_;
};

}  // namespace quorvane
