#pragma once
// Short-lived registrations of images under random tokens, served by the
// service's own image route so that a local vision server that refuses
// inline images can fetch them by URL. Memory only; expired entries are
// swept whenever the registry is touched. A token is 24 random bytes from
// OpenSSL, URL-safe Base64 without padding (32 characters).
// Thread-safe: one mutex around the map; every operation is atomic.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/shared/clock.h"
#include "backend/shared/file_system.h"

namespace quorvane::analysis {

struct RegisteredVisionImage {
  std::string token;
  std::string mime_type;
  TimePoint expires_at;
  std::optional<std::filesystem::path> path;  // an entry made from a file
  std::optional<std::string> data;            // an entry made from bytes
};

class VisionImageRegistry {
 public:
  VisionImageRegistry(const Clock& clock, const FileSystem& fs) : clock_(clock), fs_(fs) {}

  std::string register_bytes(std::string bytes, std::string mime_type,
                             std::chrono::seconds lifetime = std::chrono::seconds(300));
  std::string register_file(std::filesystem::path path, std::string mime_type,
                            std::chrono::seconds lifetime = std::chrono::seconds(300));
  // The entry, or none when unknown, expired, or its file is gone.
  std::optional<RegisteredVisionImage> resolve(const std::string& token);

 private:
  std::string add(RegisteredVisionImage entry, std::chrono::seconds lifetime);
  void sweep_locked(TimePoint now);

  const Clock& clock_;
  const FileSystem& fs_;
  std::mutex mutex_;
  std::map<std::string, RegisteredVisionImage> entries_;
};

}  // namespace quorvane::analysis
