/*
 * Keeps each session as a JSON file named by its id, beside an index from folder to latest session
 * and a lock file for each locked folder. Loads go through a record cache tied to the identity of
 * the file on disk, so a file changed by somebody else is read again. Saves, deletions and lock
 * changes run under write_mutex_, and a save writes the session file before the index. After a
 * restart, settle_after_restart goes through the locks, mends the index and notes the lock owners;
 * warm_after_restart then reads those sessions into the cache, and a request for the one being
 * read waits for it.
 */
#include "backend/app/sessions/session_store.h"

#include <openssl/sha.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/session_constants.h"
#include "backend/shared/stored_files.h"
#include "backend/shared/atomic_write.h"
#include "backend/shared/core/json_head.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/json_stream.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_id.h"

namespace quorvane {

namespace {

// Must stay the stem of kIndexName: is_valid_session_id refuses it, so a session can never be
// saved over the index.
constexpr std::string_view kIndexStem = "latest_by_directory";
constexpr std::size_t kMaxSessionIdLength = 128;
constexpr const char* kIndexName = "latest_by_directory.json";
// A session file's stage and folder come before its sources' details and
// its large fields: well within this.
constexpr std::size_t kSettleHeadBytes = 64 << 10;

// Gives 40 lowercase hex characters for a text of any length, which lets a whole folder path serve
// as a file name. Each byte yields its high half first: 0x3c becomes "3", then "c".
std::string sha1_hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0f]);
  }
  return out;
}

// An empty result stands for nobody: the content is no object, the member is absent, or it is not
// a string. Callers compare the result with a session id or test it for empty, so malformed
// content never throws here.
std::string owner_of(const Json& lock) {
  if (!lock.is_object()) return {};
  auto it = lock.find("owner_session_id");
  if (it == lock.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A failure of the disk under a store operation names the file (or the
// folder) it could not read or write, for the reply and the log.
template <class Operation>
auto naming_the_file(const std::filesystem::path& root, Operation&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::filesystem::filesystem_error& e) {
    // Only filesystem_error is renamed; a refused id or a damaged file already named by a load
    // passes through unchanged. The original error stays nested, and the root folder stands in
    // when the error carries no path.
    std::throw_with_nested(damaged_file((e.path1().empty() ? root : e.path1()).string()));
  }
}

}  // namespace

Json LockResult::to_dict() const {
  Json j = Json::object();
  j["acquired"] = acquired;
  j["lock_owner_session_id"] = lock_owner_session_id ? Json(*lock_owner_session_id) : Json();
  j["reason"] = reason;
  return j;
}

// The locks folder and the index path are built from root_dir_, so root_dir_ has to be declared
// before them in the class: members are initialised in declaration order, not in the order written
// here.
SessionStore::SessionStore(std::filesystem::path root_dir, FileSystem& fs, const Clock& clock)
    : root_dir_(std::move(root_dir)),
      locks_dir_(root_dir_ / "locks"),
      index_path_(root_dir_ / kIndexName),
      fs_(fs),
      clock_(clock) {
  try {
    fs_.create_directories(root_dir_);
  } catch (const std::exception&) {
    // The service still starts: each operation names the folder it cannot use.
  }
}

bool SessionStore::is_valid_session_id(std::string_view id) {
  return id != kIndexStem && is_record_id(id, kMaxSessionIdLength);  // the index is no session
}

// Throws on a bad id, so a save fails loudly. Loads, repair_note and delete_session test the id
// first and answer with nothing instead.
std::filesystem::path SessionStore::session_path(const std::string& session_id) const {
  if (!is_valid_session_id(session_id)) throw invalid_input("INVALID_SESSION_ID");
  return root_dir_ / (session_id + ".json");
}

// The folder is made canonical before hashing, so spellings that canonicalise alike share one lock
// file. Changing either step would leave the locks already on disk under names nobody looks up.
std::filesystem::path SessionStore::lock_path(const std::string& folder) const {
  return locks_dir_ / (sha1_hex(canonical_target_dir(folder)) + ".lock");
}

void SessionStore::atomic_write_json(const std::filesystem::path& path, const Json& value) {
  // The locks folder does not exist until the first lock is written, and the constructor may have
  // failed to create the root, so the parent is made on each write.
  fs_.create_directories(path.parent_path());
  quorvane::atomic_write_json(fs_, path, value);
}

// Builds the session in memory only: no file, index entry or lock exists until the caller saves it
// and takes the lock. One clock reading serves both times, so a new session starts with them
// equal.
OrganizerSession SessionStore::create(const std::string& target_folder) const {
  const std::string now = utc_timestamp(clock_.now());
  OrganizerSession s;
  s.session_id = random_uuid_v4(false);
  s.target_dir = canonical_target_dir(target_folder);
  s.created_at = now;
  s.updated_at = now;
  return s;
}

std::int64_t SessionStore::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
}

std::optional<OrganizerSession> SessionStore::load(const std::string& session_id) const {
  return load_file(session_id, true);
}

// Hands out the cached record itself without copying it, which is why it is const: other readers
// may hold the same one. A record that could not be cached is wrapped on its own, and null means
// there is no such session.
std::shared_ptr<const OrganizerSession> SessionStore::load_shared(const std::string& session_id) const {
  StoredRead read = read_record(session_id, true, nullptr);
  if (read.own) return std::make_shared<const OrganizerSession>(std::move(*read.own));
  return read.kept;
}

std::optional<SessionStore::NotedLoad> SessionStore::load_noted(const std::string& session_id) const {
  NotedLoad noted;
  auto session = load_file(session_id, true, &noted);
  if (!session) return std::nullopt;
  noted.session = std::move(*session);
  return noted;
}

void SessionStore::note_repairs(const std::string& session_id, const FileIdentity& identity,
                                std::shared_ptr<const RepairNote> note) const {
  records_.note_repairs(session_id, identity, std::move(note));
}

// Copies a cached record, so the caller can change its session without touching what other readers
// see. A record that was not cached is moved out instead.
std::optional<OrganizerSession> SessionStore::load_file(const std::string& session_id, bool remember,
                                                        NotedLoad* noted) const {
  StoredRead read = read_record(session_id, remember, noted);
  if (read.own) return std::move(read.own);
  if (read.kept) return *read.kept;
  return std::nullopt;
}

SessionStore::StoredRead SessionStore::read_record(const std::string& session_id, bool remember,
                                                   NotedLoad* noted) const {
  if (!is_valid_session_id(session_id)) return {};
  const auto path = session_path(session_id);
  // Only loads that use the cache wait. The warming thread calls read_session_file directly,
  // because coming through here it would wait for itself without end.
  if (remember) wait_while_warming(session_id);
  try {
    return read_session_file(session_id, path, remember, noted);
  } catch (const std::exception&) {
    // Named for the caller and left as it is: the user may mend it.
    std::throw_with_nested(damaged_file(path.string()));
  }
}

// Returns the record in one of two forms: kept is shared with the cache, own belongs to the
// caller, and neither means the session does not exist. Errors other than a missing file are
// thrown for read_record to name.
SessionStore::StoredRead SessionStore::read_session_file(const std::string& session_id,
                                                         const std::filesystem::path& path, bool remember,
                                                         NotedLoad* noted) const {
  // Taken first so that a write landing during the read counts as later than this check, not as
  // covered by it.
  const std::int64_t checked_at = now_ns();  // before the file is looked at
  const FileStatus found = fs_.lstatus(path);
  if (!found.exists) {
    records_.erase(session_id);
    // A folder that may not be searched looks empty too; only an open tells.
    std::string appeared;
    try {
      appeared = fs_.read_file(path);
    } catch (const std::system_error& e) {
      // These two codes mean that there really is no file. Anything else, such as a refused
      // permission, is thrown, so an unreadable session is not reported as missing.
      if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) return {};
      throw;
    }
    parsed_files_.fetch_add(1);  // written meanwhile: read as it is, kept nowhere
    OrganizerSession s = OrganizerSession::from_dict(parse_json(appeared), utc_timestamp(clock_.now()));
    s.session_id = session_id;
    return {nullptr, std::move(s)};
  }
  // Only a regular file's identity tells its content; a link's does not.
  const bool cacheable = found.is_regular_file && !found.is_symlink;
  const FileIdentity identity = FileIdentity::of(found);
  // Asked again after the text is read: a file replaced between the status and the read would
  // otherwise have its new text cached under the old identity.
  const auto unchanged = [&] { return FileIdentity::of(fs_.lstatus(path)) == identity; };
  std::optional<std::string> text;
  // False means the file vanished between the status and the open, which counts as no session. A
  // failure while the file is still there is a real error and goes up.
  const auto read = [&]() -> bool {
    try {
      text = fs_.read_file(path);
      return true;
    } catch (const std::exception&) {
      if (!fs_.lstatus(path).exists) return false;
      throw;
    }
  };
  const auto with_id = [&](OrganizerSession s) {
    s.session_id = session_id;  // the file name is the identity
    return s;
  };

  // A cached record whose identity alone is not proof enough is compared by the hash of the file's
  // text. If the hash differs or the file moved on, the record is passed over and the text already
  // read is parsed below, without a second read.
  if (auto entry = cacheable ? records_.find(session_id, identity) : std::nullopt) {
    bool usable = true;
    if (entry->needs_text_check()) {
      if (!read()) return {};
      usable = stored_text_hash(*text) == entry->text_hash && unchanged();
    }
    if (usable) {
      // The text is set here only when the hash was just compared, so the entry gets the new check
      // time only after a real comparison.
      if (text) records_.update(session_id, identity, entry->record, checked_at);
      if (noted) {
        noted->cached = identity;
        noted->repairs = entry->repairs;
      }
      // The cached record is shared and cannot be altered, so an id that differs from the file
      // name is put right on a copy.
      if (entry->record->session_id == session_id) return {entry->record, std::nullopt};
      return {nullptr, with_id(*entry->record)};
    }
  }
  if (!text && !read()) return {};
  parsed_files_.fetch_add(1);
  // list_sessions loads with remember off, so walking through all the files does not push the
  // sessions in use out of the cache.
  const bool keep = remember && cacheable;
  // The hash must be taken before the parse, which consumes the text.
  const std::uint64_t text_hash = keep ? stored_text_hash(*text) : 0;
  // The text goes once it is read: text and tree at once were the most a
  // load of a large session held. The record takes the tree's large members.
  OrganizerSession s = [&] {
    Json tree = parse_json_consuming(std::move(*text));
    text.reset();
    // Its rest is freed here, before any wait ends: freed beside the work of
    // the load let go, it slowed that (the service runs on one malloc heap).
    return with_id(OrganizerSession::from_dict(std::move(tree), utc_timestamp(clock_.now())));
  }();
  // If the file changed while it was parsed, the caller still gets what was read, but the cache
  // does not keep it and the next load reads the file afresh.
  if (keep && unchanged()) {
    auto kept = std::make_shared<const OrganizerSession>(std::move(s));
    records_.put(session_id, RecordCache::Entry{identity, text_hash, checked_at, kept, nullptr});
    if (noted) noted->cached = identity;
    return {std::move(kept), std::nullopt};
  }
  return {nullptr, std::move(s)};
}

// Called with write_mutex_ held. The old record is dropped before the write, so a failed write
// leaves the next load to read the disk. The new record is cached only when it is known to equal
// what a load would give; otherwise that load parses the file.
void SessionStore::write_session_file(const std::filesystem::path& path, const OrganizerSession& session,
                                      std::shared_ptr<const RepairNote> note) {
  const std::int64_t checked_at = now_ns();
  fs_.create_directories(path.parent_path());
  records_.erase(session.session_id);
  // Written as it is laid out, no tree or whole text first. Text that is not
  // UTF-8 is stored replaced: the record in memory would then differ from
  // what a load reads, so none is kept.
  StoredTextHash hash;
  bool exact = true;
  const auto write_as = [&](JsonStream::Utf8 utf8) {
    // Started anew on each attempt: the strict one may have hashed some pieces before it met the
    // bad text, and they must not count towards the second.
    hash = StoredTextHash();
    atomic_write_streamed(fs_, path, [&](const TextWriter& write) {
      JsonStream stream(
          [&](std::string_view piece) {
            hash.update(piece);
            write(piece);
          },
          utf8);
      session.write_json(stream);
      stream.flush();
    });
  };
  try {
    write_as(JsonStream::Utf8::Strict);
  } catch (const Json::type_error&) {
    exact = false;
    write_as(JsonStream::Utf8::Replace);
  }
  const FileStatus written = fs_.lstatus(path);
  if (!exact || !written.is_regular_file || written.is_symlink) return;
  // No value here means that the record as a load would see it is not available, so nothing is
  // cached.
  std::optional<OrganizerSession> as_read = session.as_read_back();
  if (!as_read) return;
  RecordCache::Entry entry{FileIdentity::of(written), hash.value(), checked_at,
                           std::make_shared<const OrganizerSession>(std::move(*as_read)), std::move(note)};
  records_.put(session.session_id, std::move(entry));
}

// Answers from the cache alone and never parses the file. Null covers a bad id, a missing or
// changed file and a record without a note alike, and each of them means that the repairs have to
// be checked again.
std::shared_ptr<const RepairNote> SessionStore::repair_note(const std::string& session_id) const {
  if (!is_valid_session_id(session_id)) return nullptr;
  try {
    const FileStatus current = fs_.lstatus(session_path(session_id));
    if (!current.is_regular_file || current.is_symlink) return nullptr;
    if (auto entry = records_.find(session_id, FileIdentity::of(current))) return entry->repairs;
  } catch (const std::exception&) {
    // Not known to be as noted: the caller checks again.
  }
  return nullptr;
}

void SessionStore::save(OrganizerSession& session) { save_with_note(session, false); }

void SessionStore::save_keeping_repair_note(OrganizerSession& session) { save_with_note(session, true); }

// Changes the caller's session too: its update time is set before the write and stays set if the
// write fails.
void SessionStore::save_with_note(OrganizerSession& session, bool keep_note) {
  naming_the_file(root_dir_, [&] {
    std::lock_guard lock(write_mutex_);
    const auto path = session_path(session.session_id);  // refuses a bad id before anything is written
    session.touch(utc_timestamp(clock_.now()));
    // Only the note of the file as it stands: one written by anybody else
    // since the load has a new identity and no note.
    std::shared_ptr<const RepairNote> note;
    if (keep_note) {
      const FileStatus current = fs_.lstatus(path);
      if (auto entry = records_.find(session.session_id, FileIdentity::of(current))) note = entry->repairs;
    }
    // The session file goes first, so the index does not name a session that is not yet on disk. A
    // stop between the two leaves the index on the earlier session, which settle_after_restart
    // mends if this one holds its folder's lock.
    write_session_file(path, session, std::move(note));
    // Most saves are of a folder's latest session: the index already names it.
    Json index = read_index_for_update();
    auto it = index.find(session.target_dir);
    if (it != index.end() && it->is_string() && it->get<std::string>() == session.session_id) return;
    index[session.target_dir] = session.session_id;
    atomic_write_json(index_path_, index);
  });
}

// Needs write_mutex_, since it may write. A missing index is simply empty, while one that is
// unreadable or no object is set aside and rebuilt from the session files, so callers always get
// an object.
Json SessionStore::read_index_for_update() {
  Json index;
  const Json empty = Json::object();
  switch (read_stored_json(fs_, index_path_, index, &empty)) {
    case StoredFileState::Missing: return Json::object();
    case StoredFileState::Readable:
      if (index.is_object()) return index;
      [[fallthrough]];
    case StoredFileState::Unreadable: break;
  }
  set_aside_unreadable(fs_, index_path_, clock_);
  Json rebuilt = rebuild_index();
  atomic_write_json(index_path_, rebuilt);
  return rebuilt;
}

// The latest saved session of every folder, as the index would have it:
// abandoned sessions lose their entry, so they are left out.
Json SessionStore::rebuild_index() const {
  Json index = Json::object();
  std::map<std::string, std::string> newest;
  for (const auto& s : list_sessions()) {
    if (is_stage(s.stage, STAGE_ABANDONED)) continue;
    auto it = newest.find(s.target_dir);
    // The times are compared as text. Only a strictly newer entry stands, so of two sessions with
    // equal times the one listed later wins.
    if (it != newest.end() && it->second > s.updated_at) continue;
    newest[s.target_dir] = s.updated_at;
    index[s.target_dir] = s.session_id;
  }
  return index;
}

// Reads the index without the lock in the usual case. Only a damaged index takes write_mutex_, and
// it is then read again, because another thread may have repaired it in the meantime.
std::optional<OrganizerSession> SessionStore::find_latest_by_directory(const std::string& folder) {
  Json index;
  const Json empty = Json::object();
  auto state = read_stored_json(fs_, index_path_, index, &empty);
  if (state == StoredFileState::Missing) return std::nullopt;
  if (state == StoredFileState::Unreadable || !index.is_object()) {
    std::lock_guard lock(write_mutex_);
    index = read_index_for_update();
  }
  auto it = index.find(canonical_target_dir(folder));
  if (it == index.end() || !it->is_string()) return std::nullopt;
  try {
    return load(it->get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;  // a damaged latest session must not block its folder
  }
}

// Parses the files one by one in the order the folder lists them, so its cost grows with the
// number of stored sessions. A folder that cannot be listed gives an empty result.
std::vector<OrganizerSession> SessionStore::list_sessions() const {
  std::vector<OrganizerSession> out;
  std::vector<std::string> names;
  try {
    names = fs_.list_directory(root_dir_);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& name : names) {
    // The ending has five characters, so a name must be longer to leave an id: "a.json" gives "a",
    // while ".json" alone is skipped.
    if (name == kIndexName || name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (!is_valid_session_id(id)) continue;
    if (!fs_.lstatus(root_dir_ / name).is_regular_file) continue;
    try {
      if (auto s = load_file(id, false)) out.push_back(std::move(*s));
    } catch (const std::exception&) {
      // unreadable or incomplete files are left out of the listing
    }
  }
  return out;
}

// Removes the entry only while it names this session; a newer session of the same folder keeps its
// place. The caller holds write_mutex_.
void SessionStore::drop_index_entry(const OrganizerSession& session) {
  Json index = read_index_for_update();
  auto it = index.find(session.target_dir);
  if (it != index.end() && it->is_string() && it->get<std::string>() == session.session_id) {
    index.erase(it);
    atomic_write_json(index_path_, index);
  }
}

// A lock held by another session is left alone. The file and its granted_ entry go together, so
// memory does not claim a lock that the disk no longer has.
void SessionStore::drop_lock_of(const OrganizerSession& session) {
  const auto path = lock_path(session.target_dir);
  Json content;
  if (read_lock(path, content) != LockFile::Present) return;
  if (owner_of(content) == session.session_id) {
    fs_.remove_file(path);
    granted_.erase(path);
  }
}

void SessionStore::mark_session_abandoned(OrganizerSession& session) {
  naming_the_file(root_dir_, [&] {
    std::lock_guard lock(write_mutex_);
    const auto path = session_path(session.session_id);
    session.stage = STAGE_ABANDONED;
    session.touch(utc_timestamp(clock_.now()));
    // Written before the index entry and the lock are dropped: if this write throws, both stay as
    // they were and the folder remains held.
    write_session_file(path, session);
    drop_index_entry(session);
    drop_lock_of(session);
  });
}

bool SessionStore::delete_session(const std::string& session_id) {
  return naming_the_file(root_dir_, [&]() -> bool {
    std::lock_guard lock(write_mutex_);
    if (!is_valid_session_id(session_id)) return false;
    const auto path = session_path(session_id);
    if (!fs_.lstatus(path).exists) return false;
    std::optional<OrganizerSession> session;
    try {
      // Loaded before the file is removed, because only the record tells which folder's index
      // entry and lock belong to the session.
      session = load(session_id);
    } catch (const std::exception&) {
      // A damaged file can still be deleted: its index entries go by id, and
      // a lock it owned is reclaimed as naming no session.
    }
    fs_.remove_file(path);
    records_.erase(session_id);
    if (session) {
      drop_index_entry(*session);
      drop_lock_of(*session);
      return true;
    }
    // Without a record the folder is unknown, so the index is searched by value and each entry
    // naming the id is left out. Three entries with one match leave two; the sizes differ and the
    // index is written. With no match it is not touched.
    Json index = read_index_for_update();
    Json kept = Json::object();
    for (auto it = index.begin(); it != index.end(); ++it)
      if (!(it->is_string() && it->get<std::string>() == session_id)) append_member(kept, it.key(), *it);
    if (kept.size() != index.size()) atomic_write_json(index_path_, kept);
    return true;
  });
}

// Deletes an unreadable lock file and its granted_ entry, even when the caller only asks who owns
// the lock. Invalid tells the caller that a file was there, which acquire_directory_lock reports
// as a reclaimed lock.
SessionStore::LockFile SessionStore::read_lock(const std::filesystem::path& path, Json& content) {
  switch (read_stored_json(fs_, path, content)) {
    case StoredFileState::Missing: return LockFile::Missing;
    case StoredFileState::Readable: return LockFile::Present;
    case StoredFileState::Unreadable: break;
  }
  fs_.remove_file(path);
  granted_.erase(path);
  return LockFile::Invalid;
}

void SessionStore::write_lock(const std::filesystem::path& path, const std::string& key, const std::string& owner) {
  Json content = Json::object();
  content["target_dir"] = key;
  content["owner_session_id"] = owner;
  atomic_write_json(path, content);
  // Noted only after the file is written, so a failed write grants nothing. The map lives in
  // memory and starts empty after a restart, which is how a lock granted by this run is told from
  // one left by an earlier run.
  granted_[path] = owner;
}

// Takes a lock that is free, unreadable, ownerless or already the caller's own, and otherwise
// judges whether its owner still needs it. The reason tells these cases apart; a refusal carries
// the id of the present owner.
LockResult SessionStore::acquire_directory_lock(const std::string& folder, const std::string& owner_id) {
  return naming_the_file(root_dir_, [&]() -> LockResult {
    std::lock_guard lock(write_mutex_);
    const std::string key = canonical_target_dir(folder);
    const auto path = lock_path(folder);
    Json content;
    switch (read_lock(path, content)) {
      case LockFile::Missing: write_lock(path, key, owner_id); return {true, owner_id, LOCK_ACQUIRED};
      case LockFile::Invalid: write_lock(path, key, owner_id); return {true, owner_id, LOCK_RECLAIMED_INVALID};
      case LockFile::Present: break;
    }
    const std::string owner = owner_of(content);
    if (owner.empty()) {  // a list, or an object naming nobody: nobody can release it
      write_lock(path, key, owner_id);
      return {true, owner_id, LOCK_RECLAIMED_INVALID};
    }
    if (owner == owner_id) {
      // After a restart the file may already name this owner while the map is empty, so the grant
      // is noted again.
      granted_[path] = owner_id;
      return {true, owner_id, LOCK_ACQUIRED};
    }
    auto granted = granted_.find(path);
    const bool live_here = granted != granted_.end() && granted->second == owner;
    bool reclaim;
    try {
      auto s = load(owner);
      // A stored owner loses the lock in a reclaimable stage. In a locked stage it keeps it, and
      // in any other stage it keeps it only while the index names it as its folder's latest. An
      // owner with no session file keeps it only if this run granted it, which covers a lock taken
      // before the session is saved.
      reclaim =
          s ? is_reclaimable_lock_stage(s->stage) || (!is_locked_stage(s->stage) && !index_names(s->target_dir, owner))
            : !live_here;
    } catch (const std::exception&) {
      reclaim = !live_here;  // a damaged owner session can never release the lock
    }
    if (reclaim) {
      write_lock(path, key, owner_id);
      return {true, owner_id, LOCK_RECLAIMED_STALE};
    }
    return {false, owner, LOCK_ACTIVE};
  });
}

// The key is looked up as given, so it must already be in the canonical form that sessions store.
// Needs write_mutex_, because reading the index may repair it.
bool SessionStore::index_names(const std::string& key, const std::string& session_id) {
  const Json index = read_index_for_update();
  auto it = index.find(key);
  return it != index.end() && it->is_string() && it->get<std::string>() == session_id;
}

// Spares a large session the full parse at startup by reading only the first 65536 bytes. True
// means that the lock stands and the index already agrees; false only means that the full load has
// to decide.
bool SessionStore::settled_by_head(const std::string& owner) {
  if (!is_valid_session_id(owner)) return false;
  std::map<std::string, std::string> head;
  try {
    head = leading_text_members(fs_.read_file_head(session_path(owner), kSettleHeadBytes), {"target_dir", "stage"});
  } catch (const std::exception&) {
    return false;  // the full load tells
  }
  const auto stage = head.find("stage");
  const auto folder = head.find("target_dir");
  if (stage == head.end() || folder == head.end() || is_reclaimable_lock_stage(stage->second)) return false;
  return index_names(folder->second, owner);
}

// Returns how many index entries it set. Locks whose owner is in a reclaimable stage are removed,
// and the owners of locks that stand are collected in lock_owners_ for warm_after_restart.
int SessionStore::settle_after_restart() {
  std::lock_guard lock(write_mutex_);
  lock_owners_.clear();
  std::vector<std::string> names;
  try {
    names = fs_.list_directory(locks_dir_);
  } catch (const std::exception&) {
    return 0;  // no locks folder yet
  }
  int settled = 0;
  for (const std::string& name : names) {
    if (name.size() <= 5 || !name.ends_with(".lock")) continue;
    const auto path = locks_dir_ / name;
    Json content;
    if (read_lock(path, content) != LockFile::Present) continue;
    const std::string owner = owner_of(content);
    if (settled_by_head(owner)) {
      lock_owners_.push_back(owner);
      continue;
    }
    std::optional<OrganizerSession> session;
    try {
      session = load(owner);
    } catch (const std::exception&) {
      continue;  // damaged: taking the lock reclaims it
    }
    if (!session) continue;  // a journal's rollback, or a removed file: taking the lock decides
    if (is_reclaimable_lock_stage(session->stage)) {
      fs_.remove_file(path);
      continue;
    }
    lock_owners_.push_back(owner);
    Json index = read_index_for_update();
    auto it = index.find(session->target_dir);
    // The lock owner replaces an entry that is absent or no string, or whose session is missing,
    // damaged or older. If a save stopped before the index, the owner may read 10:05 and the named
    // session 10:00, so the owner is set; equal times leave the index alone.
    bool set = it == index.end() || !it->is_string();
    if (!set && it->get<std::string>() != session->session_id) {
      std::optional<OrganizerSession> named;
      try {
        named = load(it->get<std::string>());
      } catch (const std::exception&) {}
      set = !named || named->updated_at < session->updated_at;
    }
    if (!set) continue;
    index[session->target_dir] = session->session_id;
    atomic_write_json(index_path_, index);
    ++settled;
  }
  return settled;
}

// Waits only for this same id, so other sessions load meanwhile. An empty warming_ means that
// nothing is being read ahead.
void SessionStore::wait_while_warming(const std::string& session_id) const {
  std::unique_lock lock(warming_mutex_);
  warmed_.wait(lock, [&] { return warming_ != session_id; });
}

// Reads lock_owners_ without write_mutex_, so settle_after_restart must have returned first. A
// stop request is honoured between sessions; a read already begun runs to its end.
void SessionStore::warm_after_restart(std::stop_token stop) {
  struct Stored {
    std::string id;
    FileStatus status;
  };
  std::vector<Stored> stored;
  for (const std::string& id : lock_owners_) {
    // One session may own the locks of several folders and then appears more than once in the
    // list.
    if (std::any_of(stored.begin(), stored.end(), [&](const Stored& s) { return s.id == id; })) continue;
    try {
      const FileStatus status = fs_.lstatus(session_path(id));
      if (status.is_regular_file && !status.is_symlink) stored.push_back({id, status});
    } catch (const std::exception&) {
      // left to the first read of it
    }
  }
  // The newest first, as many as the cache keeps together.
  std::sort(stored.begin(), stored.end(),
            [](const Stored& a, const Stored& b) { return a.status.mtime_ns > b.status.mtime_ns; });
  std::uintmax_t total = 0;
  for (std::size_t i = 0; i < stored.size() && i < RecordCache::kMaxEntries; ++i) {
    total += stored[i].status.size;
    // The first session is read even if it alone exceeds the limit. With a limit of 100 and sizes
    // 120 and 10, the first is read and the second, at a total of 130, ends the loop.
    if (i > 0 && total > RecordCache::kMaxStoredBytes) break;
    if (stop.stop_requested()) return;
    const std::string& id = stored[i].id;
    {
      std::lock_guard lock(warming_mutex_);
      // The mutex is held only to set the id, not during the read, so loads of other sessions are
      // not held up.
      warming_ = id;
    }
    try {
      (void)read_session_file(id, session_path(id), true, nullptr);
    } catch (const std::exception&) {
      // a damaged file is named to the first request that reads it
    }
    {
      std::lock_guard lock(warming_mutex_);
      // Cleared after a failed read as well, and before the notification; otherwise requests
      // waiting for this id would never wake to go on.
      warming_.clear();
    }
    warmed_.notify_all();
  }
}

// Does nothing when the lock is missing, unreadable or owned by somebody else, so a late release
// cannot take the folder from the session that holds it now.
void SessionStore::release_directory_lock(const std::string& folder, const std::string& owner_id) {
  naming_the_file(root_dir_, [&] {
    std::lock_guard lock(write_mutex_);
    const auto path = lock_path(folder);
    Json content;
    if (read_lock(path, content) != LockFile::Present) return;
    if (owner_of(content) == owner_id) {
      fs_.remove_file(path);
      granted_.erase(path);
    }
  });
}

// No value means that nobody holds the folder: there is no lock file, it was unreadable and has
// been removed, or it names no owner. Whether the owner still exists is not checked;
// acquire_directory_lock does that.
std::optional<std::string> SessionStore::directory_lock_owner(const std::string& folder) {
  return naming_the_file(root_dir_, [&]() -> std::optional<std::string> {
    std::lock_guard lock(write_mutex_);
    Json content;
    if (read_lock(lock_path(folder), content) != LockFile::Present) return std::nullopt;
    std::string owner = owner_of(content);
    if (owner.empty()) return std::nullopt;
    return owner;
  });
}

}  // namespace quorvane
