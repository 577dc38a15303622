#include "desktop/src/icon_apply/formats/ico_builder.h"

#include <sys/stat.h>
#include <vips/vips.h>

#include <cerrno>
#include <memory>

#include "backend/shared/core/image_library.h"
#include "desktop/src/icon_apply/replace_file.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

namespace {

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// The library's pending error text, taken so the next failure starts clean.
std::string vips_failure() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "图片格式无法识别或数据已损坏" : text;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool is_float_format(VipsBandFormat f) {
  return f == VIPS_FORMAT_FLOAT || f == VIPS_FORMAT_DOUBLE || f == VIPS_FORMAT_COMPLEX || f == VIPS_FORMAT_DPCOMPLEX;
}

Image decode(std::string_view bytes) {
  auto fail = [](const std::string& why) { return CommandFailure("加载预览图失败: " + why); };
  // Started with the first icon, not with the host: the library loads its
  // own modules when it starts. No cache and one worker, so a truncated
  // file is never a blank layer (image_library.h).
  try {
    start_image_library();
  } catch (const std::runtime_error& e) {
    throw fail(e.what());
  }
  VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (!raw) throw fail(vips_failure());
  Image image(raw);
  if (image->Coding != VIPS_CODING_NONE) {
    VipsImage* decoded = nullptr;
    if (vips_image_decode(image.get(), &decoded)) throw fail(vips_failure());
    image.reset(decoded);
  }
  std::uint64_t need = static_cast<std::uint64_t>(VIPS_IMAGE_SIZEOF_PEL(image.get())) *
                       static_cast<std::uint64_t>(image->Xsize) * static_cast<std::uint64_t>(image->Ysize);
  if (need > IcoBuilder::kDecodeLimit) throw fail("解码需要 " + std::to_string(need) + " 字节，超过 512 MiB 的上限");
  // Decoded once; every layer is resampled from this copy.
  VipsImage* memory = vips_image_copy_memory(image.get());
  if (!memory) throw fail(vips_failure());
  return Image(memory);
}

Image resample(VipsImage* source, std::uint32_t edge) {
  double hscale = static_cast<double>(edge) / source->Xsize;
  double vscale = static_cast<double>(edge) / source->Ysize;
  VipsImage* out = nullptr;
  auto resize = [&](VipsImage* in) {
    return vips_resize(in, &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) == 0;
  };
  auto fail = [] { return CommandFailure("编码 ICO 图层失败: " + vips_failure()); };
  Image layer;
  if (vips_image_hasalpha(source)) {
    // Filtered premultiplied, so transparent pixels lend no colour to edges.
    double max_alpha = source->BandFmt == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    VipsImage* pre = nullptr;
    if (vips_premultiply(source, &pre, "max_alpha", max_alpha, nullptr)) throw fail();
    Image premultiplied(pre);
    if (!resize(premultiplied.get())) throw fail();
    Image resized(out);
    VipsImage *un = nullptr, *rounded = nullptr, *cast = nullptr;
    if (vips_unpremultiply(resized.get(), &un, "max_alpha", max_alpha, nullptr)) throw fail();
    Image unpremultiplied(un);
    if (vips_round(unpremultiplied.get(), &rounded, VIPS_OPERATION_ROUND_RINT, nullptr)) throw fail();
    Image r(rounded);
    if (vips_cast(r.get(), &cast, source->BandFmt, nullptr)) throw fail();
    layer.reset(cast);
  } else {
    if (!resize(source)) throw fail();
    layer.reset(out);
  }
  if (static_cast<std::uint32_t>(layer->Xsize) != edge || static_cast<std::uint32_t>(layer->Ysize) != edge) {
    VipsImage* exact = nullptr;
    if (vips_gravity(layer.get(), &exact, VIPS_COMPASS_DIRECTION_CENTRE, static_cast<int>(edge), static_cast<int>(edge),
                     "extend", VIPS_EXTEND_COPY, nullptr))
      throw fail();
    layer.reset(exact);
  }
  return layer;
}

std::string encode_png(VipsImage* layer) {
  void* buffer = nullptr;
  size_t length = 0;
  int depth = layer->BandFmt == VIPS_FORMAT_USHORT ? 16 : 8;
  if (vips_pngsave_buffer(layer, &buffer, &length, "bitdepth", depth, "compression", 6, "filter",
                          VIPS_FOREIGN_PNG_FILTER_ALL, "strip", TRUE, nullptr))
    throw CommandFailure("编码 ICO 图层失败: " + vips_failure());
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

}  // namespace

std::string assemble_icon_file(const std::vector<IconLayer>& layers) {
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * layers.size());
  size_t total = offset;
  for (const auto& l : layers) total += l.png.size();
  std::string out;
  out.reserve(total);
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<unsigned>(layers.size()));
  for (const auto& l : layers) {
    out += static_cast<char>(l.edge % 256);
    out += static_cast<char>(l.edge % 256);
    out += '\0';  // colour count
    out += '\0';  // reserved
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(l.png.size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(l.png.size());
  }
  for (const auto& l : layers) out += l.png;
  return out;
}

std::vector<IconLayer> IcoBuilder::make_layers(std::string_view image_bytes) const {
  Image source = decode(image_bytes);
  if (is_float_format(source->BandFmt)) throw CommandFailure("编码 ICO 图层失败: 浮点通道的图像不能保存为 PNG");
  std::vector<IconLayer> layers;
  for (std::uint32_t edge : kIconLayerSizes) {
    Image layer = resample(source.get(), edge);
    layers.push_back({edge, encode_png(layer.get())});
  }
  return layers;
}

std::string IcoBuilder::build(std::string_view image_bytes, const std::filesystem::path& output) const {
  std::vector<IconLayer> layers = make_layers(image_bytes);
  std::string file = assemble_icon_file(layers);
  // A read-only icon file is refused, not replaced behind its back.
  struct stat st;
  if (::stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)
    throw CommandFailure("创建 ICO 文件失败: " + os_error_text(EACCES));
  ReplaceOutcome done = replace_file(output, file);
  if (done) return std::move(layers.front().png);
  throw CommandFailure(
      std::string(done.step == ReplaceOutcome::Step::Create ? "创建 ICO 文件失败: " : "写入 ICO 文件失败: ") +
      error_text(done.error));
}

}  // namespace quorvane::desktop
