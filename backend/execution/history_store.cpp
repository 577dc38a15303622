/*
 * Keeps one JSON journal per execution in a folder, plus an index from each target folder to the
 * id of its latest execution. Index reads and updates go through read_index_unlocked, which
 * creates what is missing and, when the index is damaged, rebuilds it from the journals. Saving a
 * journal does not touch the index; that takes a separate call to update_latest_index. The mutex
 * is recursive because locked methods call others that lock again, while read_journal takes no
 * lock and relies on files being replaced whole.
 */
#include "backend/execution/history_store.h"

#include <algorithm>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "backend/shared/atomic_write.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/record_id.h"
#include "backend/shared/stored_files.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

}  // namespace

// Both references are kept, so the file system and the clock must outlive the store.
HistoryStore::HistoryStore(FileSystem& fs, const Clock& clock, fs::path index_path, fs::path journal_dir)
    : fs_(fs), clock_(clock), index_path_(std::move(index_path)), journal_dir_(std::move(journal_dir)) {}

bool HistoryStore::is_plain_execution_id(std::string_view id) { return is_record_id(id, UNCAPPED_ID_LENGTH); }

// Takes no lock itself: the caller must already hold mutex_.
void HistoryStore::write_unlocked(const fs::path& path, const Json& payload) {
  fs::path parent = path.parent_path();
  // A bare file name has an empty parent, and there is then no folder to create.
  if (!parent.empty() && !fs_.is_directory(parent)) fs_.create_directories(parent);
  atomic_write_text_with_temp(fs_, path, path, dump_json_pretty(payload), kFileMode, RefusalWait::AfterEachAttempt);
}

void HistoryStore::atomic_write_json(const fs::path& path, const Json& payload) {
  std::lock_guard lock(mutex_);
  write_unlocked(path, payload);
}

void HistoryStore::ensure_history_dirs() {
  std::lock_guard lock(mutex_);
  fs::path parent = index_path_.parent_path();
  if (!parent.empty() && !fs_.is_directory(parent)) fs_.create_directories(parent);
  if (!fs_.is_directory(journal_dir_)) fs_.create_directories(journal_dir_);
  // lstatus does not follow links, so a dangling link also counts as an existing index and is not
  // written over.
  if (!fs_.lstatus(index_path_).exists) fs_.write_file(index_path_, JSON_EMPTY_OBJECT, kFileMode);
}

Json HistoryStore::read_index_unlocked() {
  ensure_history_dirs();
  Json index;
  const Json empty = Json::object();
  // Valid JSON of another kind, such as [] or 3, is treated as damage too, since callers index the
  // result by folder.
  if (read_stored_json(fs_, index_path_, index, &empty) == StoredFileState::Readable && index.is_object()) return index;
  // Half-written or damaged: rollback and recovery must still find each
  // folder's latest execution, and the file is kept for a look.
  if (fs_.lstatus(index_path_).exists) set_aside_unreadable(fs_, index_path_, clock_);
  index = rebuild_index_unlocked();
  // Stored at once, so the next read finds a good index instead of scanning the journals again.
  write_unlocked(index_path_, index);
  return index;
}

Json HistoryStore::rebuild_index_unlocked() {
  Json index = Json::object();
  std::map<std::string, std::pair<std::string, std::int64_t>> newest;  // folder -> (created_at, file mtime)
  std::vector<std::string> names;
  try {
    names = fs_.list_directory(journal_dir_);
  } catch (const std::exception&) {
    return index;  // no journals to rebuild from
  }
  // Sorted so that ties do not depend on listing order: of two journals with equal stamps, the
  // later name wins.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // ".json" alone has 5 characters and would give an empty id; "a.json" has 6 and gives "a".
    // Step and undo logs end in ".jsonl" and drop out here.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    std::optional<ExecutionJournal> journal;
    try {
      journal = read_journal(id);
    } catch (const std::exception&) {
      continue;  // a damaged journal names no latest execution
    }
    // A fully rolled-back journal has lost its entry.
    if (!journal || journal->status == "rolled_back" || journal->target_dir.empty()) continue;
    // Pairs compare created_at first, as text, and the file time only when those are equal.
    const std::pair<std::string, std::int64_t> stamp{journal->created_at, fs_.lstatus(journal_dir_ / name).mtime_ns};
    auto it = newest.find(journal->target_dir);
    // With equal created_at, a held time of 200 beats a new 100, while a new 200 replaces a held
    // 200.
    if (it != newest.end() && it->second > stamp) continue;
    newest[journal->target_dir] = stamp;
    index[journal->target_dir] = id;
  }
  return index;
}

Json HistoryStore::read_latest_index() {
  std::lock_guard lock(mutex_);
  return read_index_unlocked();
}

// The callback runs with the lock held, so other threads wait for it. If it returns false or
// throws, its edits are dropped and the file stays as it was read.
void HistoryStore::update_latest_index(const std::function<bool(Json& index)>& change) {
  std::lock_guard lock(mutex_);
  Json index = read_index_unlocked();
  if (change(index)) write_unlocked(index_path_, index);
}

fs::path HistoryStore::build_journal_path(std::string_view execution_id) {
  // Checked before the folder is created, so a refused id leaves nothing on disk.
  auto path = journal_path(execution_id);
  if (!path) throw std::invalid_argument("execution id is not a plain name: " + std::string(execution_id));
  std::lock_guard lock(mutex_);
  if (!fs_.is_directory(journal_dir_)) fs_.create_directories(journal_dir_);
  return *path;
}

std::optional<fs::path> HistoryStore::journal_path(std::string_view execution_id) const {
  if (!is_plain_execution_id(execution_id)) return std::nullopt;
  return journal_dir_ / (std::string(execution_id) + ".json");
}

std::optional<fs::path> HistoryStore::step_log_path(std::string_view execution_id) const {
  if (!is_plain_execution_id(execution_id)) return std::nullopt;
  return journal_dir_ / (std::string(execution_id) + ".steps.jsonl");
}

std::optional<fs::path> HistoryStore::undo_log_path(std::string_view execution_id) const {
  if (!is_plain_execution_id(execution_id)) return std::nullopt;
  return journal_dir_ / (std::string(execution_id) + ".undo.jsonl");
}

fs::path HistoryStore::save_journal(const ExecutionJournal& journal) {
  // The lock is released between this call and the write; write_unlocked creates the folder again
  // if it went away meanwhile.
  fs::path path = build_journal_path(journal.execution_id);
  atomic_write_json(path, journal.to_dict());
  return path;
}

std::optional<ExecutionJournal> HistoryStore::read_journal(std::string_view execution_id) const {
  auto path = journal_path(execution_id);
  // A folder or a link at the journal's path counts as no journal, not as a damaged one.
  if (!path || !fs_.lstatus(*path).is_regular_file) return std::nullopt;
  try {
    return ExecutionJournal::from_dict(parse_json(fs_.read_file(*path)));
  } catch (const std::exception&) {
    // Named for the caller and left as it is: it is the record of a run.
    std::throw_with_nested(damaged_file(path->string()));
  }
}

// False means either a refused id or no such file. Only the journal goes: its logs and any index
// entry naming it stay.
bool HistoryStore::remove_journal_file(std::string_view execution_id) {
  auto path = journal_path(execution_id);
  if (!path) return false;
  std::lock_guard lock(mutex_);
  if (!fs_.lstatus(*path).exists) return false;
  fs_.remove_file(*path);
  return true;
}

}  // namespace quorvane
