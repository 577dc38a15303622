#pragma once
// SessionStore keeps organising sessions on disk under one root folder:
// "<session_id>.json" per session, latest_by_directory.json (folder key ->
// latest session id) and locks/<sha1 of folder key>.lock, the folder locks
// {target_dir, owner_session_id}. Every file is replaced whole through the
// atomic write. The records last loaded or saved are kept in memory (see
// record_cache.h) and used while their file is unchanged, so loading an
// unchanged session does not parse its file again; listing never adds to
// them.
//
// Session ids name files only when they are 1-128 ASCII letters, digits,
// "-" or "_" and not "latest_by_directory" (the index): any other id names
// no session (load gives nullopt, delete
// false) and save refuses it with INVALID_SESSION_ID, so no path outside the
// root is ever built from an id. A record read from "<id>.json" is session
// <id>, whatever id it carries inside.
//
// Folder locks are reclaimed when their owner can never release them: a
// lock file that is not valid JSON or names no owner, and a lock whose owner
// names no readable stored session, unless this store granted that owner
// the lock in this process and it was not released since (a rollback of a
// journal, or a session being created); and a lock whose owner is stored,
// not in a locked stage, and not its folder's latest session in the index:
// a save cut short between the session file and the index leaves that, and
// no later creation would otherwise offer the owner to resume or abandon.
// settle_after_restart() completes such saves at start; it reads only the
// head of an owner's file (its stage and folder come first) unless there is
// something to settle. warm_after_restart() then loads the newest of those
// owners, as many as the record cache keeps, so the first read of a large
// session after a start finds it parsed; a load of the session being
// parsed meanwhile waits for that parse instead of parsing it a second time.
//
// An unreadable index is set aside (see backend/shared/stored_files.h) and rebuilt from the
// stored sessions.
//
// Thread-safe: every write (save, abandon, delete, lock take/release) holds
// one re-entrant mutex; reads take none and see whole files only.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/app/sessions/record_cache.h"
#include "backend/app/sessions/session_models.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

inline constexpr const char* LOCK_ACQUIRED = "acquired";
inline constexpr const char* LOCK_RECLAIMED_INVALID = "reclaimed_invalid_lock";
inline constexpr const char* LOCK_RECLAIMED_STALE = "reclaimed_stale_lock";
inline constexpr const char* LOCK_ACTIVE = "active_lock";

struct LockResult {
  bool acquired = false;
  std::optional<std::string> lock_owner_session_id;
  std::string reason = LOCK_ACQUIRED;

  Json to_dict() const;
  bool operator==(const LockResult&) const = default;
};

class SessionStore {
 public:
  SessionStore(std::filesystem::path root_dir, FileSystem& fs, const Clock& clock);

  const std::filesystem::path& root_dir() const { return root_dir_; }
  static bool is_valid_session_id(std::string_view session_id);

  // A new session for the folder's canonical key; nothing is written.
  OrganizerSession create(const std::string& target_folder) const;
  // nullopt when there is no file (or the id names none). A file that
  // cannot be read or is no session record fails with the damaged-file
  // error STORED_FILE_UNREADABLE (detail: its path; the cause nested).
  std::optional<OrganizerSession> load(const std::string& session_id) const;
  // The same record, shared and not copied when the store keeps it (a
  // look that changes nothing); null where load gives nullopt.
  std::shared_ptr<const OrganizerSession> load_shared(const std::string& session_id) const;
  // A load that also tells which cached record it copied (its file's
  // identity; none when the record is not kept) and the note kept with it.
  struct NotedLoad {
    OrganizerSession session;
    std::optional<FileIdentity> cached;
    std::shared_ptr<const RepairNote> repairs;
  };
  std::optional<NotedLoad> load_noted(const std::string& session_id) const;
  // Keeps `note` with the cached record while its file keeps `identity`.
  void note_repairs(const std::string& session_id, const FileIdentity& identity,
                    std::shared_ptr<const RepairNote> note) const;
  // Stamps updated_at, writes the file, records it as its folder's latest
  // (the index is written only when it named another session or none).
  void save(OrganizerSession& session);
  // A save of a session as it was loaded, changed only in fields the load
  // repairs never read (stage, reports, precheck summary, journal id, last
  // error, flags): the note kept with the file it replaces stays with the
  // new one, so the next load finds the plan as checked.
  void save_keeping_repair_note(OrganizerSession& session);
  // The note kept with the stored record of `session_id` while its file is
  // the one that record was read from or saved as; null when there is none.
  std::shared_ptr<const RepairNote> repair_note(const std::string& session_id) const;
  // The session the index names for the folder; nullopt when none, when its
  // file is gone or cannot be read.
  std::optional<OrganizerSession> find_latest_by_directory(const std::string& folder);
  // Every readable stored session, in directory listing order.
  std::vector<OrganizerSession> list_sessions() const;
  // Stage "abandoned", written; its index entry and its lock are dropped.
  void mark_session_abandoned(OrganizerSession& session);
  // True when the file existed and was removed, a damaged one included;
  // its index entry and the lock it owns go with it.
  bool delete_session(const std::string& session_id);

  LockResult acquire_directory_lock(const std::string& folder, const std::string& owner_id);
  // At start, before any request: for every folder lock whose owner is a
  // stored session that is not finished, the index names that session when
  // it names none or an older one (the save the process did not finish);
  // a lock whose owner is finished (abandoned, completed, stale) is removed.
  // Returns the number of index entries set.
  int settle_after_restart();
  // After settle_after_restart(), on a thread of its own while requests are
  // served: loads the owners it found, newest file first. Returns at once
  // once `stop` is asked for.
  void warm_after_restart(std::stop_token stop = {});
  // Holds the write lock across several store calls (they take it again).
  [[nodiscard]] std::unique_lock<std::recursive_mutex> hold_writes() {
    return std::unique_lock<std::recursive_mutex>(write_mutex_);
  }
  void release_directory_lock(const std::string& folder, const std::string& owner_id);
  // The session the folder's lock names, or nullopt when there is none (an
  // unreadable lock file is removed, as acquiring would).
  std::optional<std::string> directory_lock_owner(const std::string& folder);

  void atomic_write_json(const std::filesystem::path& path, const Json& value);

  std::filesystem::path session_path(const std::string& session_id) const;
  std::filesystem::path lock_path(const std::string& folder) const;
  std::filesystem::path index_path() const { return index_path_; }
  // How many session files were parsed since the store was made.
  std::uint64_t parsed_files() const { return parsed_files_.load(); }

 private:
  // A record as a load finds it: the one the cache keeps, or one read now.
  struct StoredRead {
    std::shared_ptr<const OrganizerSession> kept;
    std::optional<OrganizerSession> own;
  };
  std::optional<OrganizerSession> load_file(const std::string& session_id, bool remember,
                                            NotedLoad* noted = nullptr) const;
  StoredRead read_record(const std::string& session_id, bool remember, NotedLoad* noted) const;
  // True when the head of the owner's file shows nothing to settle: a
  // session not finished that the index names for its folder.
  bool settled_by_head(const std::string& owner);
  // A load of the session a warming parse is reading waits for that parse
  // and then finds it parsed; any other is read beside it (on the service's
  // allocator, with a cache per thread, a parse beside another takes about
  // a tenth longer; on glibc's one heap it took four times as long).
  void wait_while_warming(const std::string& session_id) const;
  StoredRead read_session_file(const std::string& session_id, const std::filesystem::path& path, bool remember,
                               NotedLoad* noted) const;
  void write_session_file(const std::filesystem::path& path, const OrganizerSession& session,
                          std::shared_ptr<const RepairNote> note = nullptr);
  void save_with_note(OrganizerSession& session, bool keep_note);
  std::int64_t now_ns() const;
  enum class LockFile { Missing, Invalid, Present };
  LockFile read_lock(const std::filesystem::path& path, Json& content);
  Json read_index_for_update();
  bool index_names(const std::string& key, const std::string& session_id);
  Json rebuild_index() const;
  void drop_index_entry(const OrganizerSession& session);
  void drop_lock_of(const OrganizerSession& session);
  void write_lock(const std::filesystem::path& path, const std::string& key, const std::string& owner);

  std::filesystem::path root_dir_;
  std::filesystem::path locks_dir_;
  std::filesystem::path index_path_;
  FileSystem& fs_;
  const Clock& clock_;
  std::recursive_mutex write_mutex_;
  // Locks granted by this store in this process and not released: lock
  // path -> owner.
  std::map<std::filesystem::path, std::string> granted_;
  mutable RecordCache records_;
  // The lock owners settle_after_restart() found, for warm_after_restart().
  std::vector<std::string> lock_owners_;
  mutable std::mutex warming_mutex_;
  mutable std::condition_variable warmed_;
  std::string warming_;  // the session warm_after_restart() is loading, under warming_mutex_
  mutable std::atomic<std::uint64_t> parsed_files_{0};
};

}  // namespace quorvane
