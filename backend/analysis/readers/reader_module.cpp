#include "backend/analysis/readers/reader_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "backend/analysis/readers/kind_readers.h"

#ifndef QUORVANE_READER_MODULE_PATH
#define QUORVANE_READER_MODULE_PATH ""
#endif

namespace quorvane::analysis {
namespace {

namespace fs = std::filesystem;

struct OpenedModule {
  const ReaderModuleTable* table = nullptr;
  std::string problem;
};

std::vector<fs::path> candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(exe.parent_path() / READER_MODULE_FILE);
  const fs::path built = QUORVANE_READER_MODULE_PATH;
  if (!built.empty() && (out.empty() || built != out.front())) out.push_back(built);
  return out;
}

OpenedModule open_module() {
  OpenedModule opened;
  std::string tried;
  for (const fs::path& path : candidates()) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      tried += (tried.empty() ? "" : ", ") + path.string();
      continue;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      opened.problem = "the readers module " + path.string() + " could not be loaded: " + (why ? why : "unknown error");
      return opened;
    }
    using Entry = const ReaderModuleTable* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, READER_MODULE_SYMBOL));
    const ReaderModuleTable* table = entry ? entry() : nullptr;
    if (!table || table->version != READER_MODULE_VERSION || table->size != sizeof(ReaderModuleTable)) {
      opened.problem = "the readers module " + path.string() + " belongs to another build";
      return opened;
    }
    opened.table = table;
    return opened;
  }
  opened.problem =
      "the readers module " + std::string(READER_MODULE_FILE) + " was not found (looked for " + tried + ")";
  return opened;
}

const OpenedModule& module() {
  static std::once_flag once;
  static OpenedModule opened;
  std::call_once(once, [] { opened = open_module(); });
  return opened;
}

}  // namespace

std::string read_pdf(const fs::path& p, long long max_chars) {
  const auto& m = module();
  return m.table ? m.table->read_pdf(p, max_chars) : "读取 PDF 失败: " + m.problem;
}

std::string read_docx(const fs::path& p, long long max_chars) {
  const auto& m = module();
  return m.table ? m.table->read_docx(p, max_chars) : "读取 Word 失败: " + m.problem;
}

std::string read_pptx(const fs::path& p, long long max_chars) {
  const auto& m = module();
  return m.table ? m.table->read_pptx(p, max_chars) : "读取 PPT 失败: " + m.problem;
}

std::string read_excel(const fs::path& p, long long max_chars) {
  const auto& m = module();
  return m.table ? m.table->read_excel(p, max_chars) : "读取 Excel 失败: " + m.problem;
}

std::string read_csv(const fs::path& p, long long max_chars) {
  const auto& m = module();
  return m.table ? m.table->read_csv(p, max_chars) : "读取 CSV 失败: " + m.problem;
}

std::string read_image_metadata(const fs::path& p) {
  const auto& m = module();
  return m.table ? m.table->read_image_metadata(p) : "读取图片元数据失败: " + m.problem;
}

std::string read_audio_metadata(const fs::path& p, const std::string& basic_block) {
  const auto& m = module();
  // Without the tag library only the file's basic facts can be given.
  return m.table ? m.table->read_audio_metadata(p, basic_block)
                 : basic_block + "\n音频元数据：未安装音频标签库，当前仅返回基础文件属性。";
}

std::string read_archive_index(const fs::path& p, long long max_names) {
  const auto& m = module();
  return m.table ? m.table->read_archive_index(p, max_names) : "读取压缩包失败: " + m.problem;
}

ImageVerdict check_image_bytes(const std::string& bytes, std::uint64_t max_pixels) {
  if (bytes.empty()) return ImageVerdict::Empty;
  const auto& m = module();
  return m.table ? m.table->check_image_bytes(bytes, max_pixels) : ImageVerdict::Unavailable;
}

}  // namespace quorvane::analysis
