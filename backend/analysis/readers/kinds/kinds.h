#pragma once
// The readers that need the document and image libraries, built into the
// readers module (quorvane_readers.so) and reached only through its table
// (module_table.h); kind_readers.h describes what each one answers.
// Thread-safe: stateless; each call opens its own file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/analysis/readers/kinds/module_table.h"

namespace quorvane::analysis::kinds {

std::string read_pdf(const std::filesystem::path& p, long long max_chars, const std::string* whole);
std::string read_docx(const std::filesystem::path& p, long long max_chars, const std::string* whole);
std::string read_pptx(const std::filesystem::path& p, long long max_chars, const std::string* whole);
std::string read_excel(const std::filesystem::path& p, long long max_chars, const std::string* whole);
std::string read_csv(const std::filesystem::path& p, long long max_chars, const std::string* whole);
std::string read_image_metadata(const std::filesystem::path& p, const std::string* whole);
std::string read_audio_metadata(const std::filesystem::path& p, const std::string& basic_block);
std::string read_archive_index(const std::filesystem::path& p, long long max_names, const std::string* whole);
ImageVerdict check_image_bytes(const std::string& bytes, std::uint64_t max_pixels);

// Plain-text table of a header and rows, columns aligned with blanks.
std::string render_sample_table(const std::vector<std::string>& header,
                                const std::vector<std::vector<std::string>>& rows);

}  // namespace quorvane::analysis::kinds
