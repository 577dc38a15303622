/*
 * One function reads the kernel's random source and the other two only format its bytes as hex, so
 * a failing source throws out of all three.
 */
#include "backend/shared/core/random_id.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace quorvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char c) {
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // The call may return fewer bytes than asked, or be interrupted by a signal before giving any;
    // the loop asks again for the rest.
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("random source unavailable");
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

std::string random_hex(std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (char c : random_bytes(n)) append_hex(out, static_cast<unsigned char>(c));
  return out;
}

std::string random_uuid_v4(bool dashes) {
  std::string b = random_bytes(16);
  // The high digit of byte 6 becomes the version: 0xab turns into 0x4b.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // The top two bits become 10, the variant: 0xff turns into 0xbf.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    append_hex(out, static_cast<unsigned char>(b[i]));
  }
  return out;
}

}  // namespace quorvane
