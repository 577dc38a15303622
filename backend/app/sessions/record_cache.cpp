#include "backend/app/sessions/record_cache.h"

#include <functional>

namespace quorvane {

std::uint64_t stored_text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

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
  if (it->second.record != record) it->second.repairs.reset();
  it->second.record = std::move(record);
  it->second.stored.reset();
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
  while (slots_.size() > 1 && (slots_.size() > kMaxEntries || total > kMaxStoredBytes)) {
    total -= slots_.back().second.identity.size;
    slots_.pop_back();
  }
}

}  // namespace quorvane
