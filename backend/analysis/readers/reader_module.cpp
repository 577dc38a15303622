/*
 * Forwards each read to the function of the same name in the module's table, with the arguments
 * unchanged. Each function asks module() for the table first. When it is null, the readers other
 * than audio return a fixed prefix with the module's problem text, so a failed opening shows up as
 * the preview itself. The audio reader falls back to the basic block it was given, and the image
 * check answers with a verdict.
 */
#include "backend/analysis/readers/reader_module.h"

#include "backend/analysis/readers/kind_readers.h"
#include "backend/shared/core/program_module.h"

#ifndef QUORVANE_READER_MODULE_PATH
#define QUORVANE_READER_MODULE_PATH ""
#endif

namespace quorvane::analysis {
namespace {

// The one place that pairs the module's file and symbol with the table type and version expected,
// so the functions below all go through the same table.
const KeptProgramModule<ReaderModuleTable>& module() {
  return kept_program_module<ReaderModuleTable>(
      {"the readers module", READER_MODULE_FILE, QUORVANE_READER_MODULE_PATH, READER_MODULE_SYMBOL},
      READER_MODULE_VERSION);
}

}  // namespace

namespace fs = std::filesystem;

std::string read_pdf(const fs::path& p, long long max_chars, const std::string* whole) {
  const auto& m = module();
  return m.table ? m.table->read_pdf(p, max_chars, whole) : "读取 PDF 失败: " + m.problem;
}

std::string read_docx(const fs::path& p, long long max_chars, const std::string* whole) {
  const auto& m = module();
  return m.table ? m.table->read_docx(p, max_chars, whole) : "读取 Word 失败: " + m.problem;
}

std::string read_pptx(const fs::path& p, long long max_chars, const std::string* whole) {
  const auto& m = module();
  return m.table ? m.table->read_pptx(p, max_chars, whole) : "读取 PPT 失败: " + m.problem;
}

std::string read_excel(const fs::path& p, long long max_chars, const std::string* whole) {
  const auto& m = module();
  return m.table ? m.table->read_excel(p, max_chars, whole) : "读取 Excel 失败: " + m.problem;
}

std::string read_csv(const fs::path& p, long long max_chars, const std::string* whole) {
  const auto& m = module();
  return m.table ? m.table->read_csv(p, max_chars, whole) : "读取 CSV 失败: " + m.problem;
}

std::string read_image_metadata(const fs::path& p, const std::string* whole) {
  const auto& m = module();
  return m.table ? m.table->read_image_metadata(p, whole) : "读取图片元数据失败: " + m.problem;
}

std::string read_audio_metadata(const fs::path& p, const std::string& basic_block) {
  const auto& m = module();
  // Without the tag library only the file's basic facts can be given.
  return m.table ? m.table->read_audio_metadata(p, basic_block)
                 : basic_block + "\n音频元数据：未安装音频标签库，当前仅返回基础文件属性。";
}

std::string read_archive_index(const fs::path& p, long long max_names, const std::string* whole) {
  const auto& m = module();
  return m.table ? m.table->read_archive_index(p, max_names, whole) : "读取压缩包失败: " + m.problem;
}

ImageVerdict check_image_bytes(const std::string& bytes, std::uint64_t max_pixels) {
  // Answered before module() is asked, so empty input gets the same verdict whether or not the
  // module can be opened, and does not cause it to be loaded.
  if (bytes.empty()) return ImageVerdict::Empty;
  const auto& m = module();
  return m.table ? m.table->check_image_bytes(bytes, max_pixels) : ImageVerdict::Unavailable;
}

}  // namespace quorvane::analysis
