#pragma once
// Loading, settling, saving and deleting execution journals, and the
// latest-execution index over them. A journal left "running" by a crash (its
// id not in the running set of this process) is settled on its first load:
// its step log is replayed, every pending step is judged from the disk
// (finishing or undoing a cross-volume copy that the crash cut off), the
// status becomes "partial_failure", the journal is saved, the step log
// removed and the folder's index entry repaired (left alone when it names a
// newer execution). A journal of an execution running now is given as its
// file plus its step log, unsettled.
// Index keys are the folder resolved, exactly as the journal's target_dir.
// Thread-safe: yes; settling is serialised, file writes go through the
// history store's lock.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "backend/execution/execution_models.h"
#include "backend/execution/history_store.h"
#include "backend/execution/item_mover.h"
#include "backend/shared/logging.h"

namespace quorvane {

// The ids of executions running in this process.
class ActiveExecutions {
 public:
  void add(const std::string& id);
  void remove(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

inline constexpr const char* TEXT_INTERRUPTED_MOVE_DONE = "进程中断后对账确认：移动已完成";
inline constexpr const char* TEXT_INTERRUPTED_MOVE_NOT_DONE = "进程中断，移动未执行，文件留在原地";
inline constexpr const char* TEXT_INTERRUPTED_UNCONFIRMED = "进程中断，未确认执行结果";
inline constexpr const char* TEXT_DIRECTORY_CREATED = "目录已创建";

class ExecutionJournals {
 public:
  ExecutionJournals(HistoryStore& store, ActiveExecutions& active);

  // nullopt when the id names no journal file (plain-name rule included).
  // Throws the parse error or JournalFormatError for a damaged file.
  std::optional<ExecutionJournal> load_execution_journal(const std::string& execution_id);
  // The journal with its step log folded in memory; writes nothing.
  std::optional<ExecutionJournal> read_execution_journal(const std::string& execution_id) const;
  void save_execution_journal(const ExecutionJournal& journal);
  // Deletes the journal (and any step log) and the folder's index entry when
  // it names this journal; false when there is no such file.
  bool delete_execution_journal(const std::string& execution_id);

  // The index key of a folder: resolved, as target_dir is written.
  std::string folder_key(const std::filesystem::path& folder) const;
  std::optional<std::string> latest_execution_id(const std::string& folder);
  // Whether the journal's file is there; nullopt when that cannot be told
  // (its folder cannot be read). An id that names no journal file: false.
  std::optional<bool> journal_written(const std::string& execution_id) const;
  // The journal the folder's entry names (loaded, so settled), or nullopt
  // when there is no entry or its file is gone.
  std::optional<ExecutionJournal> load_latest_execution_for_directory(const std::string& folder);
  // Sets the folder's entry; the index is written only when it changes.
  void update_latest_execution_pointer(const std::string& folder_key, const std::string& execution_id);
  // Removes the folder's entry when it names this execution.
  void remove_latest_execution_pointer(const std::string& folder_key, const std::string& execution_id);

  ActiveExecutions& active() { return active_; }
  HistoryStore& store() { return store_; }

 private:
  ExecutionJournal settle_interrupted(ExecutionJournal journal);
  void restore_latest_pointer(const ExecutionJournal& journal);

  HistoryStore& store_;
  ActiveExecutions& active_;
  ItemMover mover_;
  std::mutex settle_mutex_;
  Logger log_{"quorvane.execution"};
};

}  // namespace quorvane
