/*
 * Fills one hash map in two layers: the constructor copies in the built-in pairs, and the first
 * lookup writes the entries of a mime.types file over them. Keys are extensions without their dot.
 * guess cuts the extension out of a name and hands it to for_extension, which makes sure the file
 * has been read before it searches. After that one read the map no longer changes, so lookups
 * share it without a lock.
 */
#include "backend/analysis/readers/media_types.h"

#include <fstream>
#include <sstream>

#include "backend/analysis/readers/preview_text.h"
#include "backend/shared/core/text.h"

namespace quorvane::analysis {
namespace {

constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"webm", "video/webm"},
    {"exe", "application/x-msdownload"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

}  // namespace

MediaTypeTable::MediaTypeTable() {
  for (const auto& [ext, type] : kBuiltIn) by_extension_[ext] = type;
}

MediaTypeTable::MediaTypeTable(std::filesystem::path mime_types_file) : MediaTypeTable() {
  mime_types_file_ = std::move(mime_types_file);
}

void MediaTypeTable::read_file_once() const {
  // A second thread waits here until the map is complete. A file that cannot be opened also counts
  // as read, so it is not tried again.
  std::call_once(read_, [this] {
    if (mime_types_file_.empty()) return;
    std::ifstream in(mime_types_file_);
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      // The first word is the type, the rest its extensions: "image/jpeg jpeg JPG" sets jpeg and
      // jpg. A blank or comment-only line has no first word and is skipped.
      if (!(words >> type)) continue;
      while (words >> ext) by_extension_[to_lower_ascii(ext)] = type;
    }
  });
}

std::optional<std::string_view> MediaTypeTable::for_extension(std::string_view ext) const {
  if (ext.size() < 2) return std::nullopt;  // none, or the dot alone
  read_file_once();
  auto it = by_extension_.find(ext.substr(1));
  if (it == by_extension_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MediaTypeTable::guess(std::string_view name) const {
  if (std::optional<std::string_view> type = for_extension(lower_extension(name))) return std::string(*type);
  return std::nullopt;
}

}  // namespace quorvane::analysis
