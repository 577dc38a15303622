/*
 * Holds images in memory under random tokens until their lifetime runs out. Both register
 * functions fill an entry and pass it to the shared add step, which stamps token and expiry. There
 * is no timer: expired entries leave the map when the next add or resolve sweeps it under the
 * mutex.
 */
#include "backend/analysis/vision_image_registry.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "backend/shared/base64.h"

namespace quorvane::analysis {
namespace {

std::string new_token() {
  // 24 random bytes encode to exactly 32 base64 characters, so nothing is lost by leaving out the
  // padding.
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("secure random source unavailable");
  return base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

std::string VisionImageRegistry::register_bytes(std::string bytes, std::string mime_type,
                                                std::chrono::seconds lifetime) {
  RegisteredVisionImage entry;
  entry.mime_type = std::move(mime_type);
  entry.data = std::move(bytes);
  return add(std::move(entry), lifetime);
}

std::string VisionImageRegistry::register_file(std::filesystem::path path, std::string mime_type,
                                               std::chrono::seconds lifetime) {
  RegisteredVisionImage entry;
  entry.mime_type = std::move(mime_type);
  entry.path = std::move(path);
  return add(std::move(entry), lifetime);
}

std::string VisionImageRegistry::add(RegisteredVisionImage entry, std::chrono::seconds lifetime) {
  TimePoint now = clock_.now();
  entry.token = new_token();
  entry.expires_at = now + lifetime;
  std::lock_guard lock(mutex_);
  sweep_locked(now);
  // Copied before the entry is moved into the map on the next line.
  std::string token = entry.token;
  entries_[token] = std::move(entry);
  return token;
}

std::optional<RegisteredVisionImage> VisionImageRegistry::resolve(const std::string& token) {
  std::lock_guard lock(mutex_);
  sweep_locked(clock_.now());
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  // A file deleted since registration makes its token unknown, and the entry goes at once instead
  // of waiting for expiry.
  if (it->second.path && !fs_.exists(*it->second.path)) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void VisionImageRegistry::sweep_locked(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry expires at its exact end time, so a lifetime of zero is gone at the next sweep.
    if (it->second.expires_at <= now)
      it = entries_.erase(it);
    else
      ++it;
  }
}

}  // namespace quorvane::analysis
