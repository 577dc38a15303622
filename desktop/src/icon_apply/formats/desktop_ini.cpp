/*
 * Turns desktop.ini bytes into UTF-8 text and back, and moves an icon value in and out of that
 * text. Reading runs from the file through the strict decoder to the text that the line parser
 * searches for an icon value, which is then resolved against the folder's path text. Writing runs
 * the other way: an icon value becomes a fixed block of lines, the block becomes UTF-16LE bytes,
 * and the bytes replace the file whole. No state is kept between calls, and failures come back as
 * empty optionals, a read state or an error code.
 */
#include "desktop/src/icon_apply/formats/desktop_ini.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "desktop/src/icon_apply/formats/windows_path.h"
#include "desktop/src/icon_apply/replace_file.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes two bytes at a time into code units and joins surrogate pairs. The units D83D DE00 give
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is appended as four UTF-8 bytes. One unpaired
// surrogate rejects the whole text, so a caller never gets a partly decoded file.
std::optional<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  size_t units = bytes.size() / 2;  // an odd last byte is dropped
  auto unit = [&](size_t i) -> char32_t {
    auto lo = static_cast<unsigned char>(bytes[2 * i + (little_endian ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(bytes[2 * i + (little_endian ? 1 : 0)]);
    return static_cast<char32_t>(lo | (hi << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate in the last unit has no partner; the test also keeps unit(i + 1) from
      // reading past the end.
      if (i + 1 >= units) return std::nullopt;
      char32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      // The low half was used up with the high one; without this step the loop would meet it alone
      // and reject the text.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_desktop_ini(std::string_view bytes) {
  // A UTF-16 mark settles the encoding: when that decoding fails, UTF-8 is not tried as a second
  // guess.
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

DesktopIniRead inspect_desktop_ini(const fs::path& folder) {
  fs::path file = folder / kDesktopIniName;
  struct stat st;
  // lstat looks at the entry itself, so a dangling link does not count as missing. With an error
  // other than ENOENT the read below decides, so that a file which may exist is not reported as
  // absent.
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::string bytes;
  if (read_whole_file(file, bytes)) return {DesktopIniRead::State::Unusable, {}};
  auto text = decode_desktop_ini(bytes);
  if (!text) return {DesktopIniRead::State::Unusable, {}};
  // The bytes still carry the byte-order mark that the text has lost; the backup stores them to
  // give back the exact file.
  return {DesktopIniRead::State::Text, std::move(*text), std::move(bytes)};
}

std::optional<std::string> read_desktop_ini(const fs::path& folder) {
  DesktopIniRead read = inspect_desktop_ini(folder);
  if (read.state != DesktopIniRead::State::Text) return std::nullopt;
  return std::move(read.text);
}

// Splits at line feeds only and leaves a carriage return to the trimming. The line
// "IconResource=C:\a.ico,0" gives "C:\a.ico". Section headers are not looked at.
std::optional<std::string> parse_icon_resource(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    std::string line = trim_white_space(raw);
    if (line.empty() || !starts_with_icase(line, "iconresource=")) continue;
    std::string value = trim_white_space(std::string_view(line).substr(line.find('=') + 1));
    size_t comma = value.find(',');
    if (comma != std::string::npos) value = trim_white_space(std::string_view(value).substr(0, comma));
    // An empty value, as in "IconResource=,0", does not end the search; a later line may still
    // supply one.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::string resolve_icon_resource_path(std::string_view folder_text, std::string_view value) {
  if (is_absolute_windows_path(value)) return std::string(value);
  return join_windows_path(folder_text, value);
}

std::optional<std::string> desktop_ini_text(std::string_view icon_value) {
  // The cast matters where char is signed: bytes of non-ASCII UTF-8 would be negative there,
  // compare below 0x20 and be refused.
  for (char c : icon_value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  std::string value(icon_value);
  // The icon index follows the value after a comma, so a comma inside the value has to be quoted:
  // a,b.ico is written as "a,b.ico",0 with the index outside the quotes.
  bool needs_quotes = value.find(',') != std::string::npos || trim_white_space(value) != value;
  if (needs_quotes) {
    if (value.find('"') != std::string::npos) return std::nullopt;
    value = "\"" + value + "\"";
  }
  // IconApplier::apply compares a folder's whole text with this one to recognise its own icon.
  // After any change here, folders written earlier no longer match and their backups are replaced
  // at the next apply.
  return "[.ShellClassInfo]\r\nIconResource=" + value + ",0\r\n[ViewState]\r\nMode=\r\nVid=\r\nFolderType=Generic\r\n";
}

std::string encode_desktop_ini(std::string_view text) {
  std::string out = "\xFF\xFE";
  auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  // The loop below trusts lead bytes and reads continuation bytes without checking the length, so
  // it needs the input made valid first.
  std::string valid = to_valid_utf8(text);
  for (size_t i = 0; i < valid.size();) {
    auto c = static_cast<unsigned char>(valid[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction: 0x1F600 becomes 0xF600, giving D83D and
      // DE00, stored as the bytes 3D D8 00 DE.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::error_code write_desktop_ini_text(const fs::path& folder, std::string_view text) {
  ReplaceOutcome done = replace_file(folder / kDesktopIniName, encode_desktop_ini(text));
  return done.error;
}

// A missing file counts as success, so a repeated removal does no harm. For a symbolic link the
// link goes and its target stays.
std::error_code remove_desktop_ini(const fs::path& folder) {
  fs::path file = folder / kDesktopIniName;
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return {};
  std::error_code ec;
  fs::remove(file, ec);
  return ec;
}

}  // namespace quorvane::desktop
