#pragma once
// What the readers module (quorvane_readers.so) hands the program that
// opens it: one table of functions, returned by the module's only exported
// symbol. The module and the program are built together from this header;
// `version` and `size` catch a module left over from another build.
// Thread-safe: the table is constant; its functions are thread-safe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvane::analysis {

// Whether bytes are an image that decodes in full.
enum class ImageVerdict { Decodes, Empty, Undecodable, TooLarge, Unavailable };

// `whole`, when not null, is every byte of the file at the path, read by
// the caller: the reader then reads nothing itself.
struct ReaderModuleTable {
  int version;
  std::size_t size;
  std::string (*read_pdf)(const std::filesystem::path&, long long max_chars, const std::string* whole);
  std::string (*read_docx)(const std::filesystem::path&, long long max_chars, const std::string* whole);
  std::string (*read_pptx)(const std::filesystem::path&, long long max_chars, const std::string* whole);
  std::string (*read_excel)(const std::filesystem::path&, long long max_chars, const std::string* whole);
  std::string (*read_csv)(const std::filesystem::path&, long long max_chars, const std::string* whole);
  std::string (*read_image_metadata)(const std::filesystem::path&, const std::string* whole);
  std::string (*read_audio_metadata)(const std::filesystem::path&, const std::string& basic_block);
  std::string (*read_archive_index)(const std::filesystem::path&, long long max_names, const std::string* whole);
  ImageVerdict (*check_image_bytes)(const std::string& bytes, std::uint64_t max_pixels);
};

inline constexpr int READER_MODULE_VERSION = 2;
inline constexpr const char* READER_MODULE_FILE = "quorvane_readers.so";
inline constexpr const char* READER_MODULE_SYMBOL = "quorvane_reader_module";

}  // namespace quorvane::analysis
