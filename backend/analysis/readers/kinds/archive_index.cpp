// Index of a ZIP archive: names only, nothing extracted.
#include <algorithm>
#include <string>
#include <vector>

#include "backend/analysis/readers/kinds/kinds.h"
#include "backend/analysis/readers/text_decoding.h"
#include "backend/analysis/readers/kinds/zip_archive.h"
#include "backend/shared/core/utf8.h"

namespace quorvane::analysis::kinds {
namespace {

// Absolute ("/x", "\x", "C:x") or with a ".." component.
bool climbs_out(const std::string& name) {
  // The name must not be empty, as front() needs a character; the caller skips empty names first.
  if (name.front() == '/' || name.front() == '\\') return true;
  // Any single character before a colon counts as a drive, so "a:b.txt" is refused too.
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find_first_of("/\\", start);
    std::string_view part =
        std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only a whole component counts: "a/../b" and "a\..\b" are refused, "a..b/c" passes.
    if (part == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::string read_archive_index(const std::filesystem::path& p, long long max_names, const std::string* whole) {
  std::vector<std::string> names;
  std::size_t refused = 0;
  try {
    ZipArchive zip(p, whole);
    for (const std::string& raw : zip.raw_names()) {
      std::string name = decode_stored_name(raw);
      // A trailing slash marks a folder entry in a ZIP; it is neither listed nor counted.
      if (name.empty() || name.back() == '/') continue;
      if (climbs_out(name)) {
        ++refused;
        continue;
      }
      names.push_back(std::move(name));
    }
  } catch (const std::exception& e) {
    return std::string("读取压缩包失败: ") + e.what();
  }
  // Sorted before the cut, so the names shown are the first in order, not the first stored.
  std::sort(names.begin(), names.end());
  // A negative max_names becomes 0 and not a huge unsigned count. With 25 names and a limit of 20,
  // 20 are shown and 5 reported as omitted.
  std::size_t shown = std::min<std::size_t>(names.size(), static_cast<std::size_t>(std::max(0LL, max_names)));
  std::string out =
      "压缩包: " + path_to_utf8(p.filename()) + "\n文件数: " + std::to_string(names.size()) + "\n索引预览:";
  for (std::size_t i = 0; i < shown; ++i) out += "\n" + names[i];
  if (names.size() > shown) out += "\n其余 " + std::to_string(names.size() - shown) + " 条已省略";
  if (refused) out += "\n另有 " + std::to_string(refused) + " 个条目的路径越出压缩包（绝对路径或 ..），未列出";
  return out;
}

}  // namespace quorvane::analysis::kinds
