#pragma once
// RecordCache keeps the session records the store last read or wrote, so
// that loading an unchanged session does not parse its file again (a
// 10,000-item session is a 30 MB file; parsing it is most of a GET).
//
// An entry is used only while its file keeps the identity it had when the
// entry was made: device, inode, size and modification time in ns. A
// replaced file (every save renames a new one over it), a hand edit or
// another writer changes one of them. Modification times only move with
// the kernel's clock tick (two seconds on some file systems), so an edit in
// place within one tick of the entry's check could keep all four: while the
// file's mtime lies within kRacyWindow of that check, the entry is used
// only when the file's text still hashes the same (see needs_text_check);
// a check made later, outside the window, settles the entry.
//
// Bounded: at most kMaxEntries sessions; the least recently used go first,
// and go while the stored files together exceed kMaxStoredBytes (the one
// just used always stays). An entry holds the record as a load of its file
// gives it: parsed, or, after a save, the saved record itself when it reads
// back unchanged (OrganizerSession::as_read_back).
// Thread-safe: one internal mutex; entries hand out shared immutable data.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/app/sessions/session_models.h"
#include "backend/shared/file_system.h"

namespace quorvane {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;

  static FileIdentity of(const FileStatus& status) {
    return {status.device, status.inode, status.size, status.mtime_ns};
  }
  bool operator==(const FileIdentity&) const = default;
};

// A source folder of a session as its inspection context was read from
// it: the folder text, what it resolved to and, for a folder whose contents
// were listed, the identity of that folder. Adding, removing or renaming an
// entry changes the folder's modification time.
struct FolderStamp {
  std::string path;
  std::string resolved;
  bool listed = false;
  FileIdentity identity;
  bool operator==(const FolderStamp&) const = default;
};

// What the load repairs found on a cached record: nothing to change, as
// long as every folder text they resolved still gives the key noted with it
// (text -> key), and the inspection context as stored while its source
// folders keep `inspected_folders` (none: the context is read again).
// Kept with the record, so any save or edit of the file drops it.
struct RepairNote {
  std::vector<std::pair<std::string, std::string>> folder_keys;
  std::optional<std::vector<FolderStamp>> inspected_folders;
};

// The hash the cache compares file texts by, taken whole or piece by piece
// (the same value however the text is cut).
class StoredTextHash {
 public:
  void update(std::string_view piece);
  std::uint64_t value() const;

 private:
  void mix(std::uint64_t word);
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
  std::uint64_t length_ = 0;
  unsigned char tail_[8] = {};
  std::size_t tail_size_ = 0;
};
std::uint64_t stored_text_hash(std::string_view text);

class RecordCache {
 public:
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::uintmax_t kMaxStoredBytes = 96ull << 20;
  static constexpr std::chrono::nanoseconds kRacyWindow = std::chrono::seconds(3);

  struct Entry {
    FileIdentity identity;
    std::uint64_t text_hash = 0;
    std::int64_t checked_at_ns = 0;  // when the file was last seen to hold this record
    std::shared_ptr<const OrganizerSession> record;
    std::shared_ptr<const RepairNote> repairs;  // set once a load found nothing to repair

    // True when an edit in place after the check could have kept the
    // file's identity: the file was modified within a tick of the check.
    bool needs_text_check() const {
      return checked_at_ns - identity.mtime_ns < std::chrono::nanoseconds(kRacyWindow).count();
    }
  };

  // The entry of `session_id` when its file still has `identity`; an entry
  // for another identity is dropped.
  std::optional<Entry> find(const std::string& session_id, const FileIdentity& identity);
  void put(const std::string& session_id, Entry entry);
  // After a load read the JSON an entry held, or checked its text again.
  void update(const std::string& session_id, const FileIdentity& identity,
              std::shared_ptr<const OrganizerSession> record, std::int64_t checked_at_ns);
  // Keeps `note` with the entry while its file has `identity` and it holds
  // the parsed record.
  void note_repairs(const std::string& session_id, const FileIdentity& identity,
                    std::shared_ptr<const RepairNote> note);
  void erase(const std::string& session_id);
  std::size_t size() const;

 private:
  using Slot = std::pair<std::string, Entry>;
  std::list<Slot>::iterator locate(const std::string& session_id);  // under mutex_
  void trim();                                                      // under mutex_

  mutable std::mutex mutex_;
  std::list<Slot> slots_;  // most recently used first
};

}  // namespace quorvane
