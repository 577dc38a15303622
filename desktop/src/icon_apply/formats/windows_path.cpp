/*
 * Takes Windows path text apart and answers questions about it without touching the disk. One
 * splitter finds the prefix, the root and the components, and the absolute test, the joining and
 * the containment check build on its result. Apart from that, a folder's path text is normalised
 * and hashed into a fixed-length key that can serve as a file name.
 */
#include "desktop/src/icon_apply/formats/windows_path.h"

#include <bit>
#include <cstdio>

#include "backend/shared/core/text.h"

namespace quorvane::desktop {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads one component starting at `i` (no separators); moves `i` past it.
std::string_view take_component(std::string_view text, size_t& i) {
  size_t start = i;
  while (i < text.size() && !is_sep(text[i])) ++i;
  return text.substr(start, i - start);
}

// A ".." with nothing left to remove is dropped, so a\..\..\b becomes b and the result cannot
// climb above the root.
std::vector<std::string> normalised(const std::vector<std::string>& components) {
  std::vector<std::string> out;
  for (const auto& c : components) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Drive letters match in either case. Other prefixes must match byte for byte, except that both
// separators are equal: \\srv\share matches //srv/share but not \\SRV\share.
bool same_prefix(const WindowsPathParts& a, const WindowsPathParts& b) {
  if (a.kind != b.kind || a.has_root != b.has_root) return false;
  if (a.kind == WindowsPrefix::Disk) return ascii_upper(a.prefix[0]) == ascii_upper(b.prefix[0]);
  if (a.prefix.size() != b.prefix.size()) return false;
  for (size_t i = 0; i < a.prefix.size(); ++i) {
    char x = a.prefix[i], y = b.prefix[i];
    if (is_sep(x) && is_sep(y)) continue;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Each branch leaves `i` just past the prefix, and the shared loop at the end collects the
// components from there. For C:\a\b that is the prefix "C:", a root, and the components a and b.
WindowsPathParts split_windows_path(std::string_view text) {
  WindowsPathParts parts;
  size_t i = 0;
  if (text.size() >= 2 && is_sep(text[0]) && is_sep(text[1])) {
    if (text.size() >= 4 && (text[2] == '?' || text[2] == '.') && is_sep(text[3])) {
      // \\?\C:\..., \\?\UNC\srv\share\..., \\.\COM1
      parts.kind = WindowsPrefix::Device;
      i = 4;
      std::string_view first = take_component(text, i);
      if (first == "UNC") {
        // Server and share belong to the prefix: \\?\UNC\srv\share\x has the single component x.
        // The bound on `i` lets a text that ends early, such as \\?\UNC\srv, keep what it has.
        for (int k = 0; k < 2 && i < text.size(); ++k) {
          ++i;
          take_component(text, i);
        }
      }
    } else {
      parts.kind = WindowsPrefix::Unc;
      i = 2;
      take_component(text, i);
      if (i < text.size()) {
        ++i;
        take_component(text, i);
      }
    }
    parts.prefix = std::string(text.substr(0, i));
    parts.has_root = true;
  } else if (text.size() >= 2 && text[1] == ':' && is_ascii_letter(text[0])) {
    parts.kind = WindowsPrefix::Disk;
    parts.prefix = std::string(text.substr(0, 2));
    i = 2;
    parts.has_root = i < text.size() && is_sep(text[i]);
  } else {
    parts.has_root = !text.empty() && is_sep(text[0]);
  }
  while (i < text.size()) {
    if (is_sep(text[i])) {
      ++i;
      continue;
    }
    parts.components.emplace_back(take_component(text, i));
  }
  return parts;
}

bool is_absolute_windows_path(std::string_view text) {
  WindowsPathParts p = split_windows_path(text);
  return p.kind == WindowsPrefix::Unc || p.kind == WindowsPrefix::Device ||
         (p.kind == WindowsPrefix::Disk && p.has_root);
}

std::string join_windows_path(std::string_view base, std::string_view value) {
  WindowsPathParts v = split_windows_path(value);
  if (v.kind != WindowsPrefix::None) return std::string(value);
  // Base C:\a with value \b gives C:\b.
  if (v.has_root) return split_windows_path(base).prefix + std::string(value);
  if (base.empty()) return std::string(value);
  WindowsPathParts b = split_windows_path(base);
  // "C:" joined with "x" must stay "C:x", relative to the drive's current directory; an added
  // separator would turn it into a path from the root.
  bool bare_drive = b.kind == WindowsPrefix::Disk && base.size() == 2;
  bool need_sep = !is_sep(base.back()) && !bare_drive;
  return std::string(base) + (need_sep ? "\\" : "") + std::string(value);
}

// With the folder c:\a, the path C:\a\..\a\x.ico normalises to a, x.ico and yields just x.ico. The
// folder itself yields nullopt, not an empty list.
std::optional<std::vector<std::string>> components_inside(std::string_view path, std::string_view folder) {
  WindowsPathParts p = split_windows_path(path);
  WindowsPathParts f = split_windows_path(folder);
  if (!same_prefix(p, f)) return std::nullopt;
  std::vector<std::string> pc = normalised(p.components);
  std::vector<std::string> fc = normalised(f.components);
  if (pc.size() <= fc.size()) return std::nullopt;
  for (size_t i = 0; i < fc.size(); ++i)
    if (pc[i] != fc[i]) return std::nullopt;
  return std::vector<std::string>(pc.begin() + static_cast<std::ptrdiff_t>(fc.size()), pc.end());
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  // Going through unsigned char prevents sign extension, which would set the upper bits of the
  // word for bytes from 0x80 up.
  auto byte = [&](size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[k])); };
  size_t n = bytes.size();
  size_t full = n - n % 8;
  for (size_t off = 0; off < full; off += 8) {
    std::uint64_t m = 0;
    for (size_t k = 0; k < 8; ++k) m |= byte(off + k) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word carries the length modulo 256 in its top byte and the up to seven leftover
  // bytes below it. For 10 bytes, bytes 8 and 9 fill the low 16 bits and the top byte is 10.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (size_t k = full; k < n; ++k) last |= byte(k) << (8 * (k - full));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string folder_key(std::string_view folder_path) {
  std::string text(folder_path);
  for (char& c : text) {
    if (c == '/')
      c = '\\';
    else
      c = ascii_lower(c);
  }
  text.push_back(static_cast<char>(0xFF));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(text)));
  return hex;
}

}  // namespace quorvane::desktop
