/*
 * Converts between bytes and standard base64 through OpenSSL's block functions, and also encodes
 * the URL form without padding. The decoder takes the standard alphabet only, so text with "-" or
 * "_" from the URL encoder is refused.
 */
#include "backend/shared/base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorvane {

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 8. The terminating NUL
  // that EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean.push_back(c);
  if (clean.size() % 4 != 0) throw std::invalid_argument("base64 text has a bad length");
  std::string out(3 * (clean.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) throw std::invalid_argument("base64 text is malformed");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  // "QQ==" decodes to n = 3 with pad = 2, which leaves the single byte "A".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64url_encode_unpadded(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

}  // namespace quorvane
