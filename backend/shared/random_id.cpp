/*
 * Draws 16 random bytes from OpenSSL, marks them as a version-4 UUID and writes them as hex.
 */
#include "backend/shared/random_id.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace quorvane {

std::string random_uuid_hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source unavailable");
  // Sets the version digit to 4; the next line makes the variant digit 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0f]);
  }
  return out;
}

}  // namespace quorvane
