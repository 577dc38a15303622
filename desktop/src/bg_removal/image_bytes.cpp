#include "desktop/src/bg_removal/image_bytes.h"

#include <vips/vips.h>

#include <memory>
#include <stdexcept>

namespace quorvane::desktop {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t symbols = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int s = 0;
      if (k < symbols) {
        s = symbol_value(text[i + k]);
        if (s < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    // Bits below the last whole byte must be zero.
    if (last && pad == 1 && (v & 0xFF) != 0) return std::nullopt;
    if (last && pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    out += static_cast<char>((v >> 16) & 0xFF);
    if (symbols > 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (symbols > 3) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

ImageDecoder::ImageDecoder() {
  if (VIPS_INIT("quorvane-desktop") != 0) throw std::runtime_error("image library could not be started");
  // With more than one worker the library can lose a truncated file's read
  // error and count a cut download as an image; one worker always reports it.
  vips_concurrency_set(1);
}

bool ImageDecoder::decodes_as_image(std::string_view bytes) const {
  if (bytes.empty()) return false;
  VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                              "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (!raw) {
    vips_error_clear();
    return false;
  }
  Image image(raw);
  std::uint64_t need = static_cast<std::uint64_t>(VIPS_IMAGE_SIZEOF_PEL(image.get())) *
                       static_cast<std::uint64_t>(image->Xsize) * static_cast<std::uint64_t>(image->Ysize);
  if (need > kDecodeLimit) return false;
  // The header alone proves little; every pixel is decoded once.
  double mean = 0;
  bool ok = vips_avg(image.get(), &mean, nullptr) == 0;
  if (!ok) vips_error_clear();
  return ok;
}

std::string ImageDecoder::make_test_png() const {
  std::string pixels(10 * 10 * 4, static_cast<char>(0xFF));
  VipsImage* raw = vips_image_new_from_memory(pixels.data(), pixels.size(), 10, 10, 4, VIPS_FORMAT_UCHAR);
  if (!raw) {
    vips_error_clear();
    return {};
  }
  Image image(raw);
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_pngsave_buffer(image.get(), &buffer, &length, nullptr)) {
    vips_error_clear();
    return {};
  }
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

}  // namespace quorvane::desktop
