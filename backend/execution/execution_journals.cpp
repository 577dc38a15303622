/*
 * Stores the journals of executions, tells a live run from one cut off midway, and keeps an index
 * from folder to latest execution. A journal marked "running" is incomplete on its own, so readers
 * replay the step log over it. Loading goes further: when the id is not among the active ones, the
 * run is taken as interrupted, each pending item is decided from what is on disk, and the result
 * is saved. The index is keyed by resolved folder path, and its entries are changed through
 * callbacks that return whether they altered it.
 */
#include "backend/execution/execution_journals.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/execution/execution_paths.h"
#include "backend/execution/step_log.h"

namespace quorvane {

namespace fs = std::filesystem;

void ActiveExecutions::add(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.insert(id);
}

void ActiveExecutions::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

// The answer can be out of date as soon as the lock is released, so a caller that acts on it has
// to read the journal again afterwards.
bool ActiveExecutions::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.count(id) > 0;
}

ExecutionJournals::ExecutionJournals(HistoryStore& store, ActiveExecutions& active)
    : store_(store), active_(active), mover_(store.file_system()) {}

std::string ExecutionJournals::folder_key(const fs::path& folder) const {
  return path_key(store_.file_system().resolve(folder));
}

// Gives a view of the run as it stands and writes nothing back, which makes it usable while the
// run is still going. The steps since the last fold exist in the log alone, hence the replay.
std::optional<ExecutionJournal> ExecutionJournals::read_execution_journal(const std::string& execution_id) const {
  auto journal = store_.read_journal(execution_id);
  if (!journal || journal->status != "running") return journal;
  FileSystem& fs = store_.file_system();
  auto log_path = store_.step_log_path(execution_id);
  if (log_path && fs.lstatus(*log_path).is_regular_file) replay_step_log(fs.read_file(*log_path), *journal);
  return journal;
}

// May change the disk: it drops a leftover step log or settles an interrupted run. A run in
// progress is merely read, as settling it would rewrite the journal under the engine.
std::optional<ExecutionJournal> ExecutionJournals::load_execution_journal(const std::string& execution_id) {
  auto journal = store_.read_journal(execution_id);
  if (!journal) return std::nullopt;
  FileSystem& fs = store_.file_system();
  const auto log_path = store_.step_log_path(execution_id);
  if (journal->status != "running") {
    // The run ended (or was settled) just before its step log went away.
    if (log_path && fs.lstatus(*log_path).exists) fs.remove_file(*log_path);
    return journal;
  }
  if (active_.contains(execution_id)) return read_execution_journal(execution_id);
  std::lock_guard lock(settle_mutex_);
  // The run itself may also have ended between the first read and the active check. The engine
  // saves the final status before it unmarks the id, so a read made after the check sees that
  // status and the finished run is not settled as interrupted.
  journal = store_.read_journal(execution_id);  // another thread may have settled it meanwhile
  if (!journal || journal->status != "running" || active_.contains(execution_id)) {
    return journal && journal->status == "running" ? read_execution_journal(execution_id) : journal;
  }
  return settle_interrupted(std::move(*journal));
}

// Called with settle_mutex_ held, so two loads cannot settle the same journal at once. Items
// already settled keep their status; those still "pending" after the replay are decided here.
ExecutionJournal ExecutionJournals::settle_interrupted(ExecutionJournal journal) {
  FileSystem& fs = store_.file_system();
  const auto log_path = store_.step_log_path(journal.execution_id);
  // Contexts and staged copies are looked up by item index. Without a log both stay empty, and a
  // pending MKDIR then ends as "skipped" because nothing shows that the run created the folder.
  StepReplay replay;
  if (log_path && fs.lstatus(*log_path).is_regular_file) replay = replay_step_log(fs.read_file(*log_path), journal);

  for (std::size_t i = 0; i < journal.items.size(); ++i) {
    ExecutionJournalItem& item = journal.items[i];
    if (item.status != "pending") continue;
    const Json* ctx = nullptr;
    if (auto it = replay.contexts.find(i); it != replay.contexts.end()) ctx = &it->second;
    if (item.action_type == ACTION_MOVE) {
      bool done = false;
      if (item.target_after) {
        const fs::path source = item.source_before.value_or("");
        const StagedCopy* staged = nullptr;
        if (auto it = replay.staged.find(i); it != replay.staged.end()) staged = &it->second;
        try {
          done = mover_.settle_interrupted_move(source, *item.target_after, ctx, staged);
        } catch (const std::exception& e) {
          log_.write(
              LogLevel::Warning,
              "execution.reconcile_move_failed execution_id=" + journal.execution_id + " target=" + *item.target_after,
              e);
          // When the mover throws, the two paths decide: target present and source gone counts as
          // done, while both present counts as not done. With no recorded source, the target's
          // presence is enough.
          done = fs.lstatus(*item.target_after).exists && (source.empty() || !fs.lstatus(source).exists);
        }
      }
      item.status = done ? "success" : "skipped";
      item.message = done ? TEXT_INTERRUPTED_MOVE_DONE : TEXT_INTERRUPTED_MOVE_NOT_DONE;
    } else {
      // A directory that did not exist before the step and exists now was
      // made by it, so rollback may remove it again once it is empty.
      const bool created =
          ctx && ctx->is_object() && ctx->value("existed", true) == false && ctx->contains("path") && [&] {
            // A missing "existed" reads as true, so a folder is credited to the run only on a
            // recorded false. A link now at that path does not count as the folder.
            const FileStatus st = fs.lstatus(ctx->value("path", std::string()));
            return st.is_directory && !st.is_symlink;
          }();
      if (created) {
        item.status = "success";
        item.message = TEXT_DIRECTORY_CREATED;
        item.created_path = ctx->value("path", std::string());
      } else {
        item.status = "skipped";
        item.message = TEXT_INTERRUPTED_UNCONFIRMED;
      }
    }
  }
  // Set even if every item turned out well, since the run never reached its own end.
  journal.status = "partial_failure";
  // Saved before the log is removed: a crash in between leaves a settled journal and a stray log,
  // which the next load deletes. The other order could lose the logged steps.
  store_.save_journal(journal);
  if (log_path && fs.lstatus(*log_path).exists) fs.remove_file(*log_path);
  restore_latest_pointer(journal);
  log_.warning("execution.journal_reconciled execution_id={} target_dir={}", journal.execution_id, journal.target_dir);
  return journal;
}

// Points the folder at this journal unless the entry names another existing journal that is as new
// or newer. Creation times are compared as strings, so their format must sort in time order.
void ExecutionJournals::restore_latest_pointer(const ExecutionJournal& journal) {
  const std::string key = folder_key(journal.target_dir);
  store_.update_latest_index([&](Json& index) {
    auto it = index.find(key);
    if (it != index.end() && it->is_string()) {
      const std::string other = it->get<std::string>();
      if (other == journal.execution_id) return false;
      if (auto other_path = store_.journal_path(other);
          other_path && store_.file_system().lstatus(*other_path).exists) {
        std::string other_created;
        try {
          // If this read fails, other_created stays empty and sorts before any non-empty time, so
          // an unreadable journal does not keep the entry.
          if (auto other_journal = store_.read_journal(other)) other_created = other_journal->created_at;
        } catch (const std::exception&) {}
        if (other_created >= journal.created_at) return false;
      }
    }
    index[key] = journal.execution_id;
    return true;
  });
}

void ExecutionJournals::save_execution_journal(const ExecutionJournal& journal) { store_.save_journal(journal); }

bool ExecutionJournals::delete_execution_journal(const std::string& execution_id) {
  // Read before the file goes, because target_dir is needed for the index key at the end.
  auto journal = store_.read_journal(execution_id);
  if (!journal) return false;
  if (!store_.remove_journal_file(execution_id)) return false;
  FileSystem& fs = store_.file_system();
  for (const auto& log_path : {store_.step_log_path(execution_id), store_.undo_log_path(execution_id)}) {
    if (log_path && fs.lstatus(*log_path).exists) fs.remove_file(*log_path);
  }
  remove_latest_execution_pointer(folder_key(journal->target_dir), execution_id);
  return true;
}

std::optional<std::string> ExecutionJournals::latest_execution_id(const std::string& folder) {
  const Json index = store_.read_latest_index();
  auto it = index.find(folder_key(folder));
  if (it == index.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<ExecutionJournal> ExecutionJournals::load_latest_execution_for_directory(const std::string& folder) {
  auto id = latest_execution_id(folder);
  if (!id) return std::nullopt;
  return load_execution_journal(*id);
}

// True means the journal file could be opened and read, false that it is not there or the id has
// no path, and nullopt that another error left the question open. Callers must not take nullopt
// for false.
std::optional<bool> ExecutionJournals::journal_written(const std::string& execution_id) const {
  const auto path = store_.journal_path(execution_id);
  if (!path) return false;
  try {
    store_.file_system().read_file_head(*path, 1);
    return true;
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return false;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The key is used as given, so it must already be in the form folder_key produces; the engine
// passes the journal's target_dir, built the same way.
void ExecutionJournals::update_latest_execution_pointer(const std::string& key, const std::string& execution_id) {
  store_.update_latest_index([&](Json& index) {
    auto it = index.find(key);
    if (it != index.end() && it->is_string() && it->get<std::string>() == execution_id) return false;
    index[key] = execution_id;
    return true;
  });
}

void ExecutionJournals::remove_latest_execution_pointer(const std::string& key, const std::string& execution_id) {
  store_.update_latest_index([&](Json& index) {
    auto it = index.find(key);
    // An entry that now names another execution is left alone, so deleting an old journal does not
    // unlink a newer one.
    if (it == index.end() || !it->is_string() || it->get<std::string>() != execution_id) return false;
    index.erase(it);
    return true;
  });
}

}  // namespace quorvane
