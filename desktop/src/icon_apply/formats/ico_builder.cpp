/*
 * Turns image bytes into a multi-size icon file with PNG layers. The image tools module makes the
 * layers, they are assembled into one string in memory, and only then is the output file replaced.
 * Any failure on the way is thrown as CommandFailure with the text of its step.
 */
#include "desktop/src/icon_apply/formats/ico_builder.h"

#include <sys/stat.h>

#include <cerrno>

#include "desktop/src/common/host_error.h"
#include "desktop/src/icon_apply/replace_file.h"
#include "desktop/src/image_tools/image_tools.h"

namespace quorvane::desktop {

namespace {

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string assemble_icon_file(const std::vector<IconLayer>& layers) {
  // Image data starts after the 6-byte header and one 16-byte entry for each layer: with six
  // layers the first PNG lies at 6 + 96 = 102.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * layers.size());
  size_t total = offset;
  for (const auto& l : layers) total += l.png.size();
  std::string out;
  out.reserve(total);
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<unsigned>(layers.size()));
  for (const auto& l : layers) {
    // Width and height have one byte each, and the format writes 256 as 0, which the remainder
    // yields; 128 stays 128.
    out += static_cast<char>(l.edge % 256);
    out += static_cast<char>(l.edge % 256);
    out += '\0';  // colour count
    out += '\0';  // reserved
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(l.png.size()));
    put32(out, offset);
    // The running offset holds only while the PNGs are appended below in the same order as their
    // entries.
    offset += static_cast<std::uint32_t>(l.png.size());
  }
  for (const auto& l : layers) out += l.png;
  return out;
}

std::vector<IconLayer> IcoBuilder::make_layers(std::string_view image_bytes) const {
  const ImageTools& tools = image_tools();
  if (!tools.table) throw CommandFailure("加载预览图失败: " + tools.problem);
  IconLayersOutcome made = tools.table->make_icon_layers(image_bytes, kDecodeLimit);
  if (!made.failure.empty()) throw CommandFailure(made.failure);
  return std::move(made.layers);
}

std::string IcoBuilder::build(std::string_view image_bytes, const std::filesystem::path& output) const {
  std::vector<IconLayer> layers = make_layers(image_bytes);
  std::string file = assemble_icon_file(layers);
  // A read-only icon file is refused, not replaced behind its back.
  struct stat st;
  // Replacing a file through a temporary one does not depend on the old file's own write bits, so
  // they are tested here. A missing file passes.
  if (::stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)
    throw CommandFailure("创建 ICO 文件失败: " + os_error_text(EACCES));
  ReplaceOutcome done = replace_file(output, file);
  // The front layer is the largest by the size order in the header. It can be moved out because
  // the file string has its own copy.
  if (done) return std::move(layers.front().png);
  throw CommandFailure(
      std::string(done.step == ReplaceOutcome::Step::Create ? "创建 ICO 文件失败: " : "写入 ICO 文件失败: ") +
      error_text(done.error));
}

}  // namespace quorvane::desktop
