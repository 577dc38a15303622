#pragma once
// Registry of images handed to a vision model by URL: the image description
// (and the vision connection test) registers an image (a file or bytes)
// under an unguessable token, and the service serves it at
// GET /_quorvane/vision-images/{token} until it expires.
// VisionImageRegistry is the read side the HTTP route needs;
// TimedVisionImageRegistry is the implementation: memory only, expired
// entries swept whenever it is touched, tokens of 24 random bytes from
// OpenSSL as URL-safe Base64 without padding (32 characters).
// Thread-safe: implementations must allow calls from any thread; the timed
// registry holds one mutex around its map, so each operation is atomic.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/shared/clock.h"
#include "backend/shared/file_system.h"

namespace quorvane {

struct RegisteredVisionImage {
  std::string media_type;                          // e.g. "image/png"
  std::optional<std::filesystem::path> file_path;  // served from the file when set
  std::string bytes;                               // served otherwise (may be empty)
};

class VisionImageRegistry {
 public:
  virtual ~VisionImageRegistry() = default;
  // The entry for a registered, unexpired token; nullopt otherwise.
  virtual std::optional<RegisteredVisionImage> resolve(const std::string& token) const = 0;
};

class TimedVisionImageRegistry final : public VisionImageRegistry {
 public:
  TimedVisionImageRegistry(const Clock& clock, const FileSystem& fs) : clock_(clock), fs_(fs) {}

  std::string register_bytes(std::string bytes, std::string media_type,
                             std::chrono::seconds lifetime = std::chrono::seconds(300));
  std::string register_file(std::filesystem::path path, std::string media_type,
                            std::chrono::seconds lifetime = std::chrono::seconds(300));
  // None when unknown or expired; a file entry whose file is gone is removed.
  std::optional<RegisteredVisionImage> resolve(const std::string& token) const override;

 private:
  struct Entry {
    RegisteredVisionImage image;
    TimePoint expires_at;
  };
  std::string add(RegisteredVisionImage image, std::chrono::seconds lifetime);
  void sweep_locked(TimePoint now) const;

  const Clock& clock_;
  const FileSystem& fs_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Entry> entries_;
};

}  // namespace quorvane
