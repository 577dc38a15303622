#pragma once
// A ZIP archive opened read-only (libzip), for the archive index and the
// Office readers: entry names and the bytes of one entry, never extracted to
// disk. A small archive (SMALL_FILE_LIMIT) is read in one call and opened
// from memory: libzip reads a file in many small seeks and reads. Entry
// reads are capped so a small archive that inflates to gigabytes
// cannot exhaust memory.
// Thread-safe: one archive belongs to one thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace quorvane::analysis {

// Uncompressed bytes one XML part of a document may have.
inline constexpr std::size_t MAX_ZIP_PART_BYTES = 128u * 1024 * 1024;

class ZipArchive {
 public:
  // Throws std::runtime_error with libzip's text ("Not a zip archive", ...).
  // `whole`: the file's every byte when the caller has read them.
  explicit ZipArchive(const std::filesystem::path& p, const std::string* whole = nullptr);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Every entry's stored name, raw bytes as stored, in archive order.
  std::vector<std::string> raw_names() const;
  // The bytes of the entry `name`; nullopt when there is none. Throws when
  // it cannot be read or is larger than `max_bytes`.
  std::optional<std::string> read(const std::string& name, std::size_t max_bytes = MAX_ZIP_PART_BYTES) const;

 private:
  std::string bytes_;  // a small archive's bytes, read by libzip while it is open
  ::zip* archive_ = nullptr;
};

}  // namespace quorvane::analysis
