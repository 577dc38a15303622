/*
 * Extracts a PDF's text through poppler page by page, and stops once enough characters are
 * gathered instead of reading the whole document. A document that cannot be opened, is locked or
 * raises a std::exception gives a message in place of the text.
 */
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

#include "backend/analysis/readers/kind_readers.h"
#include "backend/analysis/readers/preview_text.h"

namespace quorvane::analysis {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

}  // namespace

std::string read_pdf(const std::filesystem::path& p, long long max_chars) {
  // poppler writes its complaints about damaged files to stderr otherwise.
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(p.string()));
    if (!doc) return "读取 PDF 失败: cannot open the file as a PDF document (damaged or not a PDF)";
    if (doc->is_locked()) return "读取 PDF 失败: the document is encrypted";
    std::string text;
    // A running count, so the text is not recounted after each page; the 1 added is the page's
    // newline. With max_chars 300 and pages of 200 characters it goes 201, 402 and stops after the
    // second page, so the result can be longer than the limit.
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

}  // namespace quorvane::analysis
