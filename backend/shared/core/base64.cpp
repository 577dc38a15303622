/*
 * Converts between bytes and Base64 text, with OpenSSL's block functions doing the conversion and
 * the code here fixing sizes and padding. Each function sizes a string for the whole result, lets
 * OpenSSL fill it, then cuts it to the true length. The URL form is the standard encoding
 * rewritten afterwards, while the strict decoder checks the text itself before OpenSSL sees it.
 */
#include "backend/shared/core/base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorvane {

namespace {

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four symbols per started group of three bytes: 4 bytes give 8 symbols. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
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
  // "QQ==" decodes to n = 3 with two pads, leaving the single byte "A".
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The symbol check must come before EVP_DecodeBlock, which itself skips white space at the ends.
// At most two "=" are taken as padding, so a third falls into the body and is refused. With two
// pads the last symbol has four unused bits: "QQ==" passes (Q is 16), "QR==" does not (R is 17).
std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  for (char c : body)
    if (symbol_value(c) < 0) return std::nullopt;
  // Bits below the last whole byte must be zero.
  if (pad > 0 && (symbol_value(body.back()) & (pad == 1 ? 0x3 : 0xF)) != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64url_encode_unpadded(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

}  // namespace quorvane
