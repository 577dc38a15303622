#pragma once
// Registry of images handed to a vision model by URL: the image description
// registers an image (a file or bytes) under an unguessable token, and the
// service serves it at GET /_quorvane/vision-images/{token} until it expires.
// This is the read side the HTTP route needs; the image description
// provides the implementation.
// Thread-safe: implementations must allow calls from any thread.
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace quorvane
