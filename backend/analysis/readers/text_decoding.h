#pragma once
// Plain text of unknown encoding, decoded for a preview. The encoding is
// chosen by a byte-order mark (UTF-8, UTF-16 LE/BE), else UTF-8 when the
// bytes are well-formed, else a multi-byte encoding uchardet detects, else
// GB18030 (a GBK superset), else a single-byte code page uchardet detects;
// every candidate is decoded strictly by ICU, so bytes that fit
// none are reported as undecodable instead of becoming noise. Bytes with a
// NUL and no UTF-16 mark are binary. Line ends become LF.
// A large file is read only at its two ends: enough bytes for the
// head-and-tail cut of the preview, never the whole file.
// Thread-safe: pure functions (each call opens its own converters).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::analysis {

// Strict decoding of `bytes` in the ICU converter `encoding` to UTF-8;
// nullopt on any ill-formed or unmapped sequence. With `partial_end` an
// incomplete sequence at the very end is dropped instead of failing, and
// with `partial_start` leading bytes that cannot start a character are
// skipped (for a window cut out of a larger text).
std::optional<std::string> decode_strict(std::string_view bytes, const std::string& encoding,
                                         bool partial_start = false, bool partial_end = false);

// The whole of `bytes` decoded by the rule above; nullopt when undecodable.
std::optional<std::string> decode_text(std::string_view bytes);

// CR LF and CR to LF.
std::string normalize_line_ends(std::string text);

// A name stored in a foreign encoding (ZIP entry names): UTF-8 when it is
// well-formed, else GB18030 when that decodes, else code page 437.
std::string decode_stored_name(std::string_view raw);

struct TextPreview {
  std::string text;  // the content, or its head-and-tail cut when `cut`
  bool cut = false;
};
// The content of a plain-text file for a preview of `max_chars` code points:
// the whole decoded text when the file is small, else the head-and-tail cut
// taken from its two ends (only a bounded head and tail are read; a limit of
// 0 or less reads at most 16 MiB from the head). nullopt when undecodable.
// Throws std::runtime_error when the file cannot be read.
std::optional<TextPreview> read_text_preview(const std::filesystem::path& p, std::uintmax_t size, long long max_chars);
// The same from a file the caller opened (read with pread, the offset left
// as it is); `size` is the file's size.
std::optional<TextPreview> read_text_preview(int fd, std::uintmax_t size, long long max_chars);
// The same for a file of at most 128 KiB whose every byte is at hand.
std::optional<TextPreview> whole_text_preview(std::string_view bytes);

}  // namespace quorvane::analysis
