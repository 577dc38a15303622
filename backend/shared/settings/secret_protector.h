#pragma once
// Per-user protection of stored secrets. A random 256-bit key lives in the
// user's own configuration folder ($XDG_CONFIG_HOME/quorvane, else
// ~/.config/quorvane), file mode 0600, created on the first protect; it is
// never part of config.json and never built in. Values are sealed with
// AES-256-GCM and written as "qvs1:" + base64(nonce | ciphertext | tag), so
// a protected value can be told from a plain one by its mark.
// Thread-safe: all members (the key is loaded once under a mutex).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/shared/core/environment.h"

namespace quorvane {

class SecretProtector {
 public:
  // `key_dir` holds the key file; tests pass a temporary folder.
  explicit SecretProtector(std::filesystem::path key_dir);

  // The per-user folder for the key: $XDG_CONFIG_HOME/quorvane, else
  // <home>/.config/quorvane (HOME, else the account's home folder).
  static std::filesystem::path default_key_dir(const Environment& env);

  // True when `stored` carries the protection mark.
  static bool is_protected(std::string_view stored);

  // Seals `plain`; creates the key on first use. Throws std::runtime_error
  // when the key cannot be read or created.
  std::string protect(const std::string& plain);

  // The plain value of a protected text; nullopt when it cannot be opened
  // (no key, another user's key, damaged or tampered text). Never creates a key.
  std::optional<std::string> unprotect(std::string_view stored);

  const std::filesystem::path& key_path() const { return key_path_; }

 private:
  std::optional<std::string> load_key_locked();
  std::string load_or_create_key_locked();

  std::filesystem::path key_path_;
  std::mutex mutex_;
  std::optional<std::string> key_;
};

}  // namespace quorvane
