#pragma once
// Small documents, images, media and programs made by the tests themselves
// (nothing is shipped or downloaded): each writes one file and returns its
// path.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::analysis::fixtures {

namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// A ZIP archive with these entries (a name ending in "/" is a folder).
fs::path write_zip(const fs::path& p, const Entries& entries);
// A .docx whose body holds the paragraphs, then a table of `cells` rows.
fs::path write_docx(const fs::path& p, const std::vector<std::string>& paragraphs,
                    const std::vector<std::vector<std::string>>& table = {});
struct Slide {
  std::vector<std::string> text_boxes;
  std::vector<std::vector<std::string>> table;  // rows of cells
};
// A .pptx; `order` lists slide file numbers in presentation order (so the
// files slide2.xml, slide1.xml may be shown in that order).
fs::path write_pptx(const fs::path& p, const std::vector<Slide>& slides, const std::vector<int>& order = {});
// A one-sheet .xlsx of shared strings and numbers ("#n:3.5" is a number).
fs::path write_xlsx(const fs::path& p, const std::string& sheet_name,
                    const std::vector<std::vector<std::string>>& rows);
// A one-page PDF with a text layer (Helvetica, ASCII text).
fs::path write_pdf(const fs::path& p, const std::string& text);
// A 24x16 RGB JPEG with EXIF Make, Model, DateTime, Orientation in the main
// directory and DateTimeOriginal in the EXIF directory.
fs::path write_jpeg_with_exif(const fs::path& p);
// A 10x6 RGBA WebP (the image library adds an EXIF Orientation).
fs::path write_webp(const fs::path& p);
// A PNG of w x h grey pixels.
fs::path write_png(const fs::path& p, int w, int h);
// One second of 16-bit mono silence at 8 kHz with a title and an artist.
fs::path write_wav_with_tags(const fs::path& p, const std::string& title, const std::string& artist);
// An executable shell script.
fs::path write_script(const fs::path& p, const std::string& body);

// What `work` returns, computed where folder permissions hold: directly for
// an ordinary user, in a child process switched to "nobody" when the tests
// run as root (which reads every folder). `tree` is made world-readable.
std::string without_root(const fs::path& tree, const std::function<std::string()>& work);

// Bytes read by this process so far (/proc/self/io rchar).
unsigned long long bytes_read_by_process();

}  // namespace quorvane::analysis::fixtures
