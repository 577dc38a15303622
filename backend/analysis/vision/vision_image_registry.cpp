/*
 * Keeps images in a map under random tokens until their lifetime ends. Both register calls go
 * through add, which sweeps expired entries before inserting; resolve sweeps before looking up, so
 * an expired entry is never returned.
 */
#include "backend/analysis/vision/vision_image_registry.h"

#include "backend/shared/core/base64.h"
#include "backend/shared/core/random_id.h"

namespace quorvane {
namespace {

std::string new_token() { return base64url_encode_unpadded(random_bytes(24)); }

}  // namespace

std::string TimedVisionImageRegistry::register_bytes(std::string bytes, std::string media_type,
                                                     std::chrono::seconds lifetime) {
  // No path is set, which marks the entry as served from its bytes, even when they are empty.
  return add(RegisteredVisionImage{std::move(media_type), std::nullopt, std::move(bytes)}, lifetime);
}

std::string TimedVisionImageRegistry::register_file(std::filesystem::path path, std::string media_type,
                                                    std::chrono::seconds lifetime) {
  return add(RegisteredVisionImage{std::move(media_type), std::move(path), {}}, lifetime);
}

std::string TimedVisionImageRegistry::add(RegisteredVisionImage image, std::chrono::seconds lifetime) {
  TimePoint now = clock_.now();
  std::string token = new_token();
  std::lock_guard lock(mutex_);
  sweep_locked(now);
  entries_[token] = Entry{std::move(image), now + lifetime};
  return token;
}

std::optional<RegisteredVisionImage> TimedVisionImageRegistry::resolve(const std::string& token) const {
  std::lock_guard lock(mutex_);
  sweep_locked(clock_.now());
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  // Files are not copied at registration, so one may have vanished since; its token is then
  // dropped for good.
  if (it->second.image.file_path && !fs_.exists(*it->second.image.file_path)) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.image;
}

void TimedVisionImageRegistry::sweep_locked(TimePoint now) const {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The bound is inclusive: an entry added at second 100 for 300 seconds is gone at exactly 400.
    if (it->second.expires_at <= now)
      it = entries_.erase(it);
    else
      ++it;
  }
}

}  // namespace quorvane
