/*
 * Seals and opens short secrets with a key that is read from disk on demand and then kept in
 * memory. protect creates the key file if there is none, while unprotect only loads it, since a
 * new key could not open old text. Both take a copy of the key under the mutex and run the cipher
 * outside it. The stored layout and the associated data must agree between the two, because the
 * tag check covers the data as well as the text.
 */
#include "backend/shared/settings/secret_protector.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "backend/shared/core/base64.h"
#include "backend/shared/core/random_id.h"

namespace quorvane {
namespace {

// Serves as both the visible prefix and the authenticated data, so changing it makes values
// already stored unrecognisable.
constexpr std::string_view kMark = "qvs1:";
constexpr std::size_t kKeySize = 32;
// The nonce and tag sizes also fix where unprotect cuts the stored bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFileName = "secret.key";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("secret protector: cannot allocate cipher context");
  return ctx;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A stored value that does not decode is unreadable (nullopt), never an
// exception for the caller.
std::optional<std::string> decode_stored(std::string_view text) {
  try {
    return base64_decode(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string aad() { return std::string(kMark); }

// write may accept fewer bytes than asked or be interrupted by a signal, so the loop continues
// from `done` until the whole key is out.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "secret protector: write key");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

SecretProtector::SecretProtector(std::filesystem::path key_dir) : key_path_(std::move(key_dir) / kKeyFileName) {}

std::filesystem::path SecretProtector::default_key_dir(const Environment& env) {
  auto xdg = env.get("XDG_CONFIG_HOME");
  // An empty or relative value is passed over for the home folder; a relative one would make the
  // key's place depend on the working directory.
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg) / "quorvane";
  std::string home = env.get_or("HOME", "");
  if (home.empty()) {
    // HOME may be missing in a bare environment; the account's own home still is the user's.
    struct passwd entry {};
    // getpwuid_r returns 0 with `found` null when the account has no entry, so both are checked.
    // pw_dir points into `buf`, so it is copied into `home` while the buffer lives.
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) throw std::runtime_error("secret protector: the user's home folder is unknown");
  return std::filesystem::path(home) / ".config" / "quorvane";
}

bool SecretProtector::is_protected(std::string_view stored) { return stored.substr(0, kMark.size()) == kMark; }

// The caller must hold mutex_. A file of any size but 32 bytes counts as no key, and only a good
// key is cached, so a failed load is tried again on the next call.
std::optional<std::string> SecretProtector::load_key_locked() {
  if (key_) return key_;
  std::ifstream in(key_path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string key = buf.str();
  if (key.size() != kKeySize) return std::nullopt;
  key_ = key;
  return key_;
}

std::string SecretProtector::load_or_create_key_locked() {
  if (auto key = load_key_locked()) return *key;
  std::error_code ec;
  // A key file that exists but did not load stops here. Putting a new key in its place would make
  // everything sealed with the old one unreadable.
  if (std::filesystem::exists(key_path_, ec))
    throw std::runtime_error("secret protector: key file is unreadable or damaged: " + key_path_.string());
  auto dir = key_path_.parent_path();
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);

  // Written aside and linked into place, so a concurrent start never reads
  // a half-written key and the first key to land wins.
  auto temp = dir / (std::string(kKeyFileName) + "." + std::to_string(::getpid()) + ".tmp");
  ::unlink(temp.c_str());
  // O_EXCL refuses a file that appeared since the unlink, and the mode is set at creation so the
  // key is not readable by others even briefly.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "secret protector: create key");
  try {
    write_all(fd, random_bytes(kKeySize));
    // Flushed before the file gets its final name, so that name does not lead to a key still
    // missing from disk.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "secret protector: sync key");
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  // link fails with EEXIST when the name is taken, where rename would replace the other process's
  // key.
  int linked = ::link(temp.c_str(), key_path_.c_str());
  // Saved at once because the unlink below may change errno.
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST)
    throw std::system_error(link_errno, std::generic_category(), "secret protector: store key");
  // Reads the file back rather than using the bytes just generated: after EEXIST the key in force
  // is the other process's.
  if (auto key = load_key_locked()) return *key;
  throw std::runtime_error("secret protector: key file is unreadable: " + key_path_.string());
}

std::string SecretProtector::protect(const std::string& plain) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    key = load_or_create_key_locked();
  }
  // A fresh nonce for each call is essential, as GCM loses its protection when a nonce repeats
  // under one key. It also makes equal secrets look different when stored.
  std::string nonce = random_bytes(kNonceSize);
  auto ctx = new_ctx();
  std::string cipher(plain.size(), '\0');
  int len = 0;
  std::string extra = aad();
  std::string tag(kTagSize, '\0');
  // The order matters: cipher, nonce length, then key and nonce; associated data (null output)
  // before the text; the tag only after the final step. GCM adds no padding, so `cipher` needs
  // exactly the size of `plain`.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(extra), static_cast<int>(extra.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len, bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1)
    throw std::runtime_error("secret protector: encryption failed");
  return std::string(kMark) + base64_encode(nonce + cipher + tag);
}

std::optional<std::string> SecretProtector::unprotect(std::string_view stored) {
  if (!is_protected(stored)) return std::nullopt;
  auto raw = decode_stored(stored.substr(kMark.size()));
  // 28 bytes is the sealed form of an empty text. A 5-byte secret takes 12 + 5 + 16 = 33 bytes.
  if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
  std::optional<std::string> key;
  {
    std::lock_guard lock(mutex_);
    key = load_key_locked();
  }
  if (!key) return std::nullopt;

  std::string_view all(*raw);
  auto nonce = all.substr(0, kNonceSize);
  auto cipher = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  // Copied because the control call takes a pointer to non-const data.
  std::string tag(all.substr(all.size() - kTagSize));
  std::string plain(cipher.size(), '\0');
  std::string extra = aad();
  auto ctx = new_ctx();
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(extra), static_cast<int>(extra.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return std::nullopt;
  int final_len = 0;
  // The decrypted bytes are unverified until this step succeeds, so nothing is returned before it.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) != 1)
    return std::nullopt;  // tag mismatch: tampered or another key
  return plain;
}

}  // namespace quorvane
