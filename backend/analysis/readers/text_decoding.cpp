/*
 * Turns bytes of unknown encoding into UTF-8 by offering candidate encodings in order and keeping
 * the first that decodes without an error. offer_candidates sets the order from a sample; the
 * lambda its caller passes tries each candidate on the real bytes through decode_strict, which
 * checks UTF-8 directly and sends the rest through ICU. A limited preview reads a small file whole
 * and a larger one as a window at each end, and both windows must decode in the same encoding.
 * Line ends are normalised after decoding, so UTF-16 needs no case of its own.
 */
#include "backend/analysis/readers/text_decoding.h"

#include <fcntl.h>
#include <unistd.h>
#include <uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "backend/analysis/readers/preview_text.h"
#include "backend/shared/core/utf8.h"

namespace quorvane::analysis {
namespace {

// Both the sample size for choosing an encoding and the smallest window at either end, so a file
// of up to 128 KiB is always read whole.
constexpr std::size_t kMinWindow = 64 * 1024;
constexpr std::size_t kUnlimitedHead = 16 * 1024 * 1024;

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

bool is_utf16(const std::string& encoding) { return encoding.starts_with("UTF-16"); }

// Where a window cut out of a larger text can start decoding.
std::size_t sync_offset(std::string_view bytes, const std::string& encoding) {
  if (encoding == "UTF-8") {
    // A UTF-8 character has at most three continuation bytes, so no more are skipped. A window
    // starting inside E4 B8 AD, at B8, skips two bytes.
    std::size_t i = 0;
    while (i < bytes.size() && i < 3 && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
    return i;
  }
  if (is_utf16(encoding)) {
    if (bytes.size() < 2) return 0;
    bool le = encoding == "UTF-16LE";
    auto unit = static_cast<unsigned>(static_cast<unsigned char>(bytes[le ? 1 : 0]));
    return (unit >= 0xDC && unit <= 0xDF) ? 2 : 0;  // a low surrogate: skip its half pair
  }
  // Multi-byte legacy encodings: a byte below 0x30 is never part of a
  // multi-byte character, so decoding can start right after one.
  for (std::size_t i = 0; i < bytes.size() && i < 256; ++i)
    if (static_cast<unsigned char>(bytes[i]) < 0x30) return i + 1;
  // No such byte among the first 256: decoding starts at the window's first byte, and the strict
  // decoder decides whether that works.
  return 0;
}

// Decodes in two steps, to UTF-16 and then to UTF-8. With `flush` false an incomplete sequence at
// the end stays in the converter and is lost with it; with `flush` true it is an error.
std::optional<std::string> convert(std::string_view bytes, const std::string& encoding, bool flush) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(encoding.c_str(), &err));
  if (U_FAILURE(err)) return std::nullopt;
  // ICU substitutes a replacement character by default; stopping instead makes ill-formed input a
  // failure, which the choice between candidates depends on.
  ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // One unit per byte and some spare; if that were too little, ICU would report an overflow and
  // the result would be nullopt, not a cut text.
  std::u16string units(bytes.size() + 16, u'\0');
  UChar* target = reinterpret_cast<UChar*>(units.data());
  UChar* target_end = target + units.size();
  const char* source = bytes.data();
  ucnv_toUnicode(cnv.get(), &target, target_end, &source, bytes.data() + bytes.size(), nullptr, flush, &err);
  if (U_FAILURE(err)) return std::nullopt;
  int32_t count = static_cast<int32_t>(target - reinterpret_cast<UChar*>(units.data()));
  // A UTF-16 unit takes at most 3 bytes in UTF-8 (a surrogate pair takes 4 for its two units), so
  // 10 units get 34 bytes.
  std::string out(static_cast<std::size_t>(count) * 3 + 4, '\0');
  int32_t length = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(units.data()),
              count, &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Matches by prefix, so a name with a suffix such as UTF-16LE counts too.
bool is_multibyte_charset(const std::string& name) {
  for (const char* multi : {"GB18030", "BIG5", "EUC-TW", "EUC-JP", "EUC-KR", "SHIFT_JIS", "UHC", "ISO-2022-CN",
                            "ISO-2022-JP", "ISO-2022-KR", "UTF-16", "UTF-32"})
    if (name.starts_with(multi)) return true;
  return false;
}

// Empty when the detector cannot be made, fails or has no answer. The name is copied before the
// detector that owns it is deleted.
std::string detected_charset(std::string_view sample) {
  uchardet_t detector = uchardet_new();
  if (!detector) return {};
  std::string name;
  if (uchardet_handle_data(detector, sample.data(), sample.size()) == 0) {
    uchardet_data_end(detector);
    if (const char* charset = uchardet_get_charset(detector)) name = charset;
  }
  uchardet_delete(detector);
  return name;
}

// Loops because pread may return less than asked. The result is shorter than `length` when the
// file ends early, so callers must use its size.
std::string read_range(int fd, std::uintmax_t offset, std::size_t length) {
  std::string buf(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, buf.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  buf.resize(done);
  return buf;
}

// The constructor throws when the open fails, so the destructor runs only for a valid descriptor.
class Fd {
 public:
  explicit Fd(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error(std::strerror(errno));
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> decode_strict(std::string_view bytes, const std::string& encoding, bool partial_start,
                                         bool partial_end) {
  if (partial_start) bytes.remove_prefix(sync_offset(bytes, encoding));
  if (encoding == "UTF-8") {
    // The common case without a converter.
    std::string_view body = bytes;
    if (partial_end && !body.empty()) {
      auto byte = [&](std::size_t k) { return static_cast<unsigned char>(body[k]); };
      // Steps back over at most three continuation bytes to the last lead byte and compares the
      // length it announces with what is there. An end of E4 B8 has 2 of 3 bytes, so both go; a
      // complete character stays.
      std::size_t i = body.size();
      while (i > 0 && body.size() - i < 3 && (byte(i - 1) & 0xC0) == 0x80) --i;
      if (i > 0) {
        unsigned char lead = byte(i - 1);
        std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (n > 1 && body.size() - (i - 1) < n) body = body.substr(0, i - 1);  // cut short by the window
      }
    }
    if (!is_valid_utf8(body)) return std::nullopt;
    return std::string(body);
  }
  return convert(bytes, encoding, !partial_end);
}

namespace {

// Offers the candidate encodings to `accept` in order until it takes one.
// The detector (most of a small file's preview) runs only once UTF-8, first
// whenever the sample is valid UTF-8, was refused.
template <class Accept>
bool offer_candidates(std::string_view sample, std::size_t& bom_length, Accept&& accept) {
  // Set before `accept` is called, because the callers' lambdas use it to drop the mark from the
  // bytes they decode.
  bom_length = 0;
  auto starts = [&](std::string_view mark) { return sample.substr(0, mark.size()) == mark; };
  // A mark settles the matter: its encoding is the only one offered, and a refusal ends the
  // search.
  if (starts("\xEF\xBB\xBF")) {
    bom_length = 3;
    return accept(std::string("UTF-8"));
  }
  if (starts("\xFF\xFE")) {
    bom_length = 2;
    return accept(std::string("UTF-16LE"));
  }
  if (starts("\xFE\xFF")) {
    bom_length = 2;
    return accept(std::string("UTF-16BE"));
  }
  // Must follow the UTF-16 marks, since UTF-16 text is full of NULs: "A" is 41 00 in little-endian
  // order.
  if (sample.find('\0') != std::string_view::npos) return false;
  // The sample may end inside a character, hence the partial end. Passing here only earns UTF-8
  // the first try; `accept` may still refuse it for bytes beyond the sample.
  const bool utf8 = decode_strict(sample, "UTF-8", false, true).has_value();
  if (utf8 && accept(std::string("UTF-8"))) return true;
  std::string detected = detected_charset(sample);
  if (detected == "GB2312" || detected == "GBK" || detected == "HZ-GB-2312") detected = "GB18030";
  // UTF-8 has had its turn by now and covers ASCII, so neither is offered again.
  if (detected == "ASCII" || detected == "UTF-8") detected.clear();
  // On a short sample the detector often takes GBK for a single-byte code
  // page (Windows-1252, KOI8-R, ...); GB18030 goes before those, since a
  // strict GB18030 decoding rarely fits Western text by accident.
  const bool multibyte = !detected.empty() && is_multibyte_charset(detected);
  if (multibyte && accept(detected)) return true;
  if (detected != "GB18030" && accept(std::string("GB18030"))) return true;
  // Reached by a single-byte guess alone: WINDOWS-1252 gives GB18030, then WINDOWS-1252, while
  // BIG5 gives BIG5, then GB18030, and stops.
  return !detected.empty() && !multibyte && accept(detected);
}

}  // namespace

std::string normalize_line_ends(std::string text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair so it yields one line end: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> decode_text(std::string_view bytes) {
  std::size_t bom = 0;
  std::optional<std::string> text;
  // The sample orders the candidates, but all the bytes must decode: an error past the first 64
  // KiB moves on to the next one.
  offer_candidates(bytes.substr(0, kMinWindow), bom, [&](const std::string& encoding) {
    text = decode_strict(bytes.substr(bom), encoding);
    return text.has_value();
  });
  if (text) return normalize_line_ends(std::move(*text));
  return std::nullopt;
}

std::string decode_stored_name(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  // Flushing makes a name that ends in half a character fail here and go on to the next encoding.
  if (auto gb = convert(raw, "GB18030", true)) return *gb;
  if (auto dos = convert(raw, "ibm-437", true)) return *dos;
  return to_valid_utf8(raw);
}

std::optional<TextPreview> read_text_preview(const std::filesystem::path& p, std::uintmax_t size, long long max_chars) {
  Fd fd(p);
  return read_text_preview(fd.get(), size, max_chars);
}

std::optional<TextPreview> whole_text_preview(std::string_view bytes) {
  if (auto text = decode_text(bytes)) return TextPreview{std::move(*text), false};
  return std::nullopt;
}

std::optional<TextPreview> read_text_preview(int fd, std::uintmax_t size, long long max_chars) {
  if (max_chars <= 0) {
    bool partial = size > kUnlimitedHead;
    std::string bytes = read_range(fd, 0, static_cast<std::size_t>(std::min<std::uintmax_t>(size, kUnlimitedHead)));
    std::size_t bom = 0;
    std::optional<std::string> text;
    offer_candidates(std::string_view(bytes).substr(0, kMinWindow), bom, [&](const std::string& encoding) {
      // When the 16 MiB limit cuts the file, its last character may be split and is dropped; a
      // file read to its end gets no such leniency.
      text = decode_strict(std::string_view(bytes).substr(bom), encoding, false, partial);
      return text.has_value();
    });
    if (text) return TextPreview{normalize_line_ends(std::move(*text)), false};
    return std::nullopt;
  }
  // Every encoding here takes at most 4 bytes per code point (a CR LF in
  // UTF-16 included), so a window of 4 bytes per kept code point suffices.
  auto [head_n, tail_n] = head_tail_budget(max_chars);
  // With 30000 code points at the larger end this is 120064 bytes; with 10000 the 64 KiB minimum
  // wins.
  std::size_t window = std::max<std::size_t>(kMinWindow, 4 * std::max(head_n, tail_n) + 64);
  // Up to this size the two windows would meet or overlap. The test also keeps `size - window`
  // below from wrapping round.
  if (size <= 2 * static_cast<std::uintmax_t>(window))
    return whole_text_preview(read_range(fd, 0, static_cast<std::size_t>(size)));
  std::string head = read_range(fd, 0, window);
  std::uintmax_t tail_offset = size - window;
  std::size_t bom = 0;
  std::optional<TextPreview> preview;
  offer_candidates(head, bom, [&](const std::string& encoding) {
    std::uintmax_t offset = tail_offset;
    if (is_utf16(encoding) && offset % 2 != 0) ++offset;  // code units start at even offsets
    // Read anew for each candidate, as the starting offset depends on the encoding.
    std::string tail = read_range(fd, offset, static_cast<std::size_t>(size - offset));
    auto head_text = decode_strict(std::string_view(head).substr(bom), encoding, false, true);
    if (!head_text) return false;
    auto tail_text = decode_strict(tail, encoding, true, false);
    if (!tail_text) return false;
    preview = TextPreview{truncate_head_tail_parts(normalize_line_ends(std::move(*head_text)),
                                                   normalize_line_ends(std::move(*tail_text)), max_chars),
                          true};
    return true;
  });
  return preview;
}

}  // namespace quorvane::analysis
