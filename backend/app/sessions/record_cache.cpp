/*
 * Holds recently used session records in a list ordered by last use, and computes the hash that
 * file texts are compared by. A lookup must match both session id and file identity; a changed
 * identity drops the entry. The calls that amend an entry check the identity again, because the
 * mutex is not held between calls and another save may have replaced it.
 */
#include "backend/app/sessions/record_cache.h"

#include <cstring>

namespace quorvane {

// Eight bytes at a time, so a 60 MB file hashes in a few ms.
void StoredTextHash::mix(std::uint64_t word) {
  state_ ^= word;
  state_ *= 0xff51afd7ed558ccdull;
  state_ ^= state_ >> 32;
}

void StoredTextHash::update(std::string_view piece) {
  length_ += piece.size();
  std::size_t at = 0;
  // Bytes left from an earlier piece come first, so words are cut by position in the whole text:
  // "abc" then "defgh" mixes one word, just as "abcdefgh" does.
  if (tail_size_ > 0) {
    while (tail_size_ < 8 && at < piece.size()) tail_[tail_size_++] = static_cast<unsigned char>(piece[at++]);
    if (tail_size_ < 8) return;
    std::uint64_t word;
    std::memcpy(&word, tail_, 8);
    mix(word);
    tail_size_ = 0;
  }
  for (; at + 8 <= piece.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, piece.data() + at, 8);
    mix(word);
  }
  while (at < piece.size()) tail_[tail_size_++] = static_cast<unsigned char>(piece[at++]);
}

std::uint64_t StoredTextHash::value() const {
  // Finishing works on a copy, so more pieces can still follow.
  StoredTextHash end = *this;
  std::uint64_t word = 0;
  std::memcpy(&word, end.tail_, end.tail_size_);
  // The tail is padded with zeros, so its size and the total length are mixed in to tell "a" from
  // "a" followed by a zero byte.
  end.mix(word ^ (static_cast<std::uint64_t>(end.tail_size_) << 56));
  end.mix(length_);
  return end.state_;
}

std::uint64_t stored_text_hash(std::string_view text) {
  StoredTextHash hash;
  hash.update(text);
  return hash.value();
}

std::list<RecordCache::Slot>::iterator RecordCache::locate(const std::string& session_id) {
  for (auto it = slots_.begin(); it != slots_.end(); ++it)
    if (it->first == session_id) return it;
  return slots_.end();
}

std::optional<RecordCache::Entry> RecordCache::find(const std::string& session_id, const FileIdentity& identity) {
  std::lock_guard lock(mutex_);
  auto it = locate(session_id);
  if (it == slots_.end()) return std::nullopt;
  if (it->second.identity != identity) {
    slots_.erase(it);
    return std::nullopt;
  }
  // Splicing moves the node without copying the entry, and `it` stays valid for the return.
  slots_.splice(slots_.begin(), slots_, it);
  return it->second;
}

void RecordCache::put(const std::string& session_id, Entry entry) {
  std::lock_guard lock(mutex_);
  auto it = locate(session_id);
  if (it != slots_.end()) slots_.erase(it);
  slots_.emplace_front(session_id, std::move(entry));
  trim();
}

void RecordCache::update(const std::string& session_id, const FileIdentity& identity,
                         std::shared_ptr<const OrganizerSession> record, std::int64_t checked_at_ns) {
  std::lock_guard lock(mutex_);
  auto it = locate(session_id);
  // A save in between made another entry: it stays.
  if (it == slots_.end() || it->second.identity != identity) return;
  // The note belongs to the former record object, so a different one, even with equal contents,
  // drops it.
  if (it->second.record != record) it->second.repairs.reset();
  it->second.record = std::move(record);
  it->second.checked_at_ns = checked_at_ns;
}

void RecordCache::note_repairs(const std::string& session_id, const FileIdentity& identity,
                               std::shared_ptr<const RepairNote> note) {
  std::lock_guard lock(mutex_);
  auto it = locate(session_id);
  if (it == slots_.end() || it->second.identity != identity || !it->second.record) return;
  it->second.repairs = std::move(note);
}

void RecordCache::erase(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = locate(session_id);
  if (it != slots_.end()) slots_.erase(it);
}

std::size_t RecordCache::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void RecordCache::trim() {
  std::uintmax_t total = 0;
  for (const auto& slot : slots_) total += slot.second.identity.size;
  // Counts file sizes, not memory. Two 60 MiB files make 120, over the 96 allowed, so the older
  // goes; a single 120 MiB file stays, since the last entry is never removed.
  while (slots_.size() > 1 && (slots_.size() > kMaxEntries || total > kMaxStoredBytes)) {
    total -= slots_.back().second.identity.size;
    slots_.pop_back();
  }
}

}  // namespace quorvane
