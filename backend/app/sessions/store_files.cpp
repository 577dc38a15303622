/*
 * Reads a JSON file with three outcomes, absent, unreadable or parsed, and renames a file that
 * cannot be used to a time-stamped name beside it, so its bytes stay on disk.
 */
#include "backend/app/sessions/store_files.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "backend/shared/core/json_parse.h"

namespace quorvane {

StoredFileState read_stored_json(const FileSystem& fs, const std::filesystem::path& path, Json& out,
                                 const Json* empty_as) {
  if (!fs.lstatus(path).exists) return StoredFileState::Missing;
  std::string text;
  try {
    text = fs.read_file(path);
  } catch (const std::exception&) {
    if (!fs.lstatus(path).exists) return StoredFileState::Missing;  // replaced in between
    return StoredFileState::Unreadable;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (!empty_as) return StoredFileState::Unreadable;
    out = *empty_as;
    return StoredFileState::Readable;
  }
  Json parsed = parse_json_or_discarded(text);
  // `out` is assigned only on the paths that return Readable, so the caller's value survives the
  // other two outcomes.
  if (parsed.is_discarded()) return StoredFileState::Unreadable;
  out = std::move(parsed);
  return StoredFileState::Readable;
}

std::filesystem::path set_aside_unreadable(FileSystem& fs, const std::filesystem::path& path, const Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path.filename().string() + ".unreadable-" + stamp;
  std::filesystem::path aside = path.parent_path() / base;
  // The stamp counts whole seconds, so a second file set aside within one gets "-2" and the next
  // "-3" instead of landing on the first.
  for (int n = 2; fs.lstatus(aside).exists; ++n) aside = path.parent_path() / (base + "-" + std::to_string(n));
  fs.rename(path, aside);
  return aside;
}

}  // namespace quorvane
