#pragma once
// One reader per kind of file, each turning a file into the content text of
// its preview. A reader never throws: a failure becomes its own Chinese
// prefix and the reading component's text ("读取 PDF 失败: ...", ...), which
// stays inside the preview's frame. Documents are read only until the
// collected text reaches `max_chars` code points.
// Only FileReader calls these (and the tests). They run in the readers
// module (reader_module.h), opened on the first call; without it each
// answers its failure prefix and why the module could not be opened.
// `whole`, when given, holds every byte of the file (the caller read it
// already); the reader then reads nothing itself and answers as it would
// have from the file.
// Thread-safe: stateless; each call opens its own file.
#include <filesystem>
#include <string>

namespace quorvane::analysis {

// PDF pages' text in order (poppler).
std::string read_pdf(const std::filesystem::path& p, long long max_chars, const std::string* whole = nullptr);
// Word paragraphs in document order, tables' cells included (.docx; an old
// binary .doc fails as not being a ZIP archive).
std::string read_docx(const std::filesystem::path& p, long long max_chars, const std::string* whole = nullptr);
// Slides in the presentation's order: text frames and table rows.
std::string read_pptx(const std::filesystem::path& p, long long max_chars, const std::string* whole = nullptr);
// Sheet summaries: .xlsx/.xlsm from their stored values, .xls through FreeXL.
std::string read_excel(const std::filesystem::path& p, long long max_chars, const std::string* whole = nullptr);
// CSV summary (RFC 4180 through libcsv, UTF-8 only), cut head-and-tail.
std::string read_csv(const std::filesystem::path& p, long long max_chars, const std::string* whole = nullptr);
// Format, size, colour mode and the organising clues of EXIF (libvips,
// libexif); the header is read, never the whole image.
std::string read_image_metadata(const std::filesystem::path& p, const std::string* whole = nullptr);
// Tags and stream properties (TagLib). `basic_block` is the file's basic
// information block, which the reply starts with.
std::string read_audio_metadata(const std::filesystem::path& p, const std::string& basic_block);
// Index of a ZIP archive: its file entries' names in plain text order, at
// most `max_names` of them. Names that climb out of the archive (absolute,
// "..") are left out and counted. Nothing is extracted.
std::string read_archive_index(const std::filesystem::path& p, long long max_names = 20,
                               const std::string* whole = nullptr);

}  // namespace quorvane::analysis
