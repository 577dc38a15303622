#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

#include "backend/analysis/readers/kinds/kinds.h"
#include "backend/analysis/readers/preview_text.h"
#include "backend/analysis/readers/small_file.h"

namespace quorvane::analysis::kinds {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

// poppler sets up its global parameters (encodings, character maps, font
// tables: dozens of files read) when the first of its documents opens and
// tears them down when the last one closes, which for one PDF at a time was
// most of each PDF's preview. One empty page, opened once and never
// closed, keeps them set up.
constexpr char kEmptyPdf[] =
    "%PDF-1.4\n1 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n2 0 obj\n<</Type/Pages/Kids[3 0 R]/Count 1>>\n"
    "endobj\n3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox[0 0 1 1]>>\nendobj\nxref\n0 4\n0000000000 65535 f \n"
    "0000000009 00000 n \n0000000054 00000 n \n0000000105 00000 n \ntrailer\n<</Size 4/Root 1 0 R>>\nstartxref\n"
    "166\n%%EOF\n";

void set_up_poppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // poppler writes its complaints about damaged files to stderr otherwise.
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
    [[maybe_unused]] static const poppler::document* held =
        poppler::document::load_from_raw_data(kEmptyPdf, static_cast<int>(sizeof kEmptyPdf - 1));
  });
}

}  // namespace

std::string read_pdf(const std::filesystem::path& p, long long max_chars, const std::string* whole) {
  set_up_poppler();
  try {
    // poppler reads a file 256 bytes at a time, one system call each: a
    // small PDF is read whole in one and parsed from memory (the same parser
    // over the same bytes). The bytes outlive the document that reads them.
    const std::string read = whole ? std::string() : read_small_file(p).value_or(std::string());
    const std::string& bytes = whole ? *whole : read;
    std::unique_ptr<poppler::document> doc(
        bytes.empty() ? poppler::document::load_from_file(p.string())
                      : poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return "读取 PDF 失败: cannot open the file as a PDF document (damaged or not a PDF)";
    if (doc->is_locked()) return "读取 PDF 失败: the document is encrypted";
    std::string text;
    std::size_t collected = 0;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (page) {
        poppler::byte_array bytes = page->text().to_utf8();
        std::string page_text(bytes.begin(), bytes.end());
        collected += char_count(page_text) + 1;
        text += page_text;
      } else {
        collected += 1;
      }
      text += "\n";
      if (static_cast<long long>(collected) >= max_chars) break;
    }
    return strip_text(text);
  } catch (const std::exception& e) {
    return std::string("读取 PDF 失败: ") + e.what();
  }
}

}  // namespace quorvane::analysis::kinds
