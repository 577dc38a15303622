#pragma once
// Media types by file extension: the system's table (/etc/mime.types, the
// media-types package) over a small built-in table for the common kinds, so
// a machine without the file still names images, documents and text.
// Built once in main and handed to the readers; the file is read at the
// first lookup, so a start that previews nothing does not parse it.
// Thread-safe: lookups from any thread (the first one reads the file once).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvane::analysis {

inline constexpr const char* SYSTEM_MIME_TYPES_PATH = "/etc/mime.types";

class MediaTypeTable {
 public:
  // The built-in table only.
  MediaTypeTable();
  // The built-in table with the entries of a mime.types file laid over it; a
  // missing or unreadable file leaves the built-in table.
  explicit MediaTypeTable(std::filesystem::path mime_types_file);

  // By the lower-cased extension of the name, e.g. "image/jpeg" for "a.JPG".
  std::optional<std::string> guess(std::string_view name) const;
  std::optional<std::string> guess(const std::filesystem::path& name) const {
    return guess(std::string_view(name.native()));
  }
  // The same by the name's extension already lower-cased, with its dot (as
  // lower_extension gives it); the text lives as long as the table.
  std::optional<std::string_view> for_extension(std::string_view ext) const;

 private:
  // Looked up by a view of the extension, without a string made for it.
  struct ExtensionHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view ext) const { return std::hash<std::string_view>{}(ext); }
  };

  void read_file_once() const;

  std::filesystem::path mime_types_file_;
  mutable std::once_flag read_;
  mutable std::unordered_map<std::string, std::string, ExtensionHash, std::equal_to<>> by_extension_;
};

}  // namespace quorvane::analysis
