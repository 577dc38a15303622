/*
 * Opens a zip archive for reading through libzip, from memory when the bytes are at hand and from
 * the file otherwise, then lists its entries or inflates one into a string. Failures to open or
 * read throw std::runtime_error with libzip's text.
 */
#include "backend/analysis/readers/kinds/zip_archive.h"

#include <zip.h>

#include <stdexcept>

#include "backend/analysis/readers/small_file.h"

namespace quorvane::analysis {
namespace {

// The text belongs to the error object, so it is copied before the object is released.
[[noreturn]] void throw_zip_error(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  throw std::runtime_error(text);
}

}  // namespace

ZipArchive::ZipArchive(const std::filesystem::path& p, const std::string* whole) {
  zip_error_t error;
  // An empty file stays with the file reader, which refuses it as no
  // archive; from memory it would open as an archive without entries.
  if (std::optional<std::string> bytes = whole ? std::optional<std::string>(*whole) : read_small_file(p);
      bytes && !bytes->empty()) {
    // The source refers to these bytes without copying them, so they are moved into the member
    // first and must stay unchanged while the archive is open.
    bytes_ = std::move(*bytes);
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (!source) throw_zip_error(&error);
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive_) {
      // The archive takes over the source only when opening succeeds; after a failure it is still
      // ours to free.
      zip_source_free(source);
      throw_zip_error(&error);
    }
    zip_error_fini(&error);
    return;
  }
  int code = 0;
  archive_ = zip_open(p.c_str(), ZIP_RDONLY, &code);
  if (!archive_) {
    zip_error_init_with_code(&error, code);
    throw_zip_error(&error);
  }
}

ZipArchive::~ZipArchive() {
  // Closes without writing anything back.
  if (archive_) zip_discard(archive_);
}

std::vector<std::string> ZipArchive::raw_names() const {
  std::vector<std::string> names;
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  names.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i)
    if (const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW))
      names.emplace_back(name);
  return names;
}

// nullopt means that there is no such entry; one that is too large or damaged throws. Names are
// compared as raw bytes, as raw_names() returns them.
std::optional<std::string> ZipArchive::read(const std::string& name, std::size_t max_bytes) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive_, name.c_str(), ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
  if ((st.valid & ZIP_STAT_SIZE) && st.size > max_bytes)
    throw std::runtime_error("entry " + name + " is too large (" + std::to_string(st.size) + " bytes)");
  zip_file_t* file = zip_fopen(archive_, name.c_str(), ZIP_FL_ENC_RAW);
  if (!file) throw std::runtime_error(std::string(zip_strerror(archive_)));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      throw std::runtime_error(text);
    }
    if (n == 0) break;
    // The stored size can lie; the cap holds for what actually inflates.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      zip_fclose(file);
      throw std::runtime_error("entry " + name + " is too large");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  return out;
}

}  // namespace quorvane::analysis
