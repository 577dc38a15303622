/*
 * Turns image bytes into the PNG layers of an icon, tests whether bytes decode as an image, and
 * makes a small test PNG, all with libvips. For an icon, decode() produces one in-memory copy
 * within the size limit, and each edge length then goes through resample() and encode_png(). These
 * helpers throw IconFailure, which make_icon_layers() turns into text. libvips evaluates lazily,
 * so an operation's error may only show when a later step pulls the pixels.
 */
#include "desktop/src/image_tools/module/images.h"

#include <vips/vips.h>

#include <memory>
#include <stdexcept>

#include "backend/shared/core/image_library.h"

namespace quorvane::desktop::image_tools_module {

namespace {

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Why an icon could not be made; its text is the CommandFailure's.
struct IconFailure {
  std::string text;
};

// The library starts with the first image: no cache and one worker, so a
// truncated file is never a blank layer nor a cut download an image
// (image_library.h). Empty when started, else the library's message.
std::string image_library_problem() {
  try {
    start_image_library();
    return {};
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

std::uint64_t decoded_size(VipsImage* image) {
  // Widened before multiplying: 40000 x 40000 pixels of 4 bytes are 6400000000 bytes, which 32
  // bits cannot hold.
  return static_cast<std::uint64_t>(VIPS_IMAGE_SIZEOF_PEL(image)) * static_cast<std::uint64_t>(image->Xsize) *
         static_cast<std::uint64_t>(image->Ysize);
}

// The library's pending error text, taken so the next failure starts clean.
std::string vips_failure() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The fallback keeps a message from ending at its prefix when the library left no text.
  return text.empty() ? "图片格式无法识别或数据已损坏" : text;
}

bool is_float_format(VipsBandFormat f) {
  return f == VIPS_FORMAT_FLOAT || f == VIPS_FORMAT_DOUBLE || f == VIPS_FORMAT_COMPLEX || f == VIPS_FORMAT_DPCOMPLEX;
}

Image decode(std::string_view bytes, std::uint64_t decode_limit) {
  auto fail = [](const std::string& why) { return IconFailure{"加载预览图失败: " + why}; };
  if (std::string problem = image_library_problem(); !problem.empty()) throw fail(problem);
  VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (!raw) throw fail(vips_failure());
  Image image(raw);
  // Packed codings are unpacked first, so that the size below counts the bytes of real pixels.
  if (image->Coding != VIPS_CODING_NONE) {
    VipsImage* decoded = nullptr;
    if (vips_image_decode(image.get(), &decoded)) throw fail(vips_failure());
    image.reset(decoded);
  }
  // Opening normally reads just the header, so the limit is checked before the pixels take memory:
  // 4000 x 3000 with four 8-bit bands needs 48000000 bytes.
  std::uint64_t need = decoded_size(image.get());
  if (need > decode_limit) throw fail("解码需要 " + std::to_string(need) + " 字节，超过 512 MiB 的上限");
  // Decoded once; every layer is resampled from this copy.
  VipsImage* memory = vips_image_copy_memory(image.get());
  if (!memory) throw fail(vips_failure());
  return Image(memory);
}

Image resample(VipsImage* source, std::uint32_t edge) {
  // Each axis has its own scale, so an image that is not square is stretched to fill: 512 x 256 at
  // edge 64 gives 0.125 and 0.25.
  double hscale = static_cast<double>(edge) / source->Xsize;
  double vscale = static_cast<double>(edge) / source->Ysize;
  VipsImage* out = nullptr;
  auto resize = [&](VipsImage* in) {
    return vips_resize(in, &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) == 0;
  };
  auto fail = [] { return IconFailure{"编码 ICO 图层失败: " + vips_failure()}; };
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
    // Premultiplying moved the pixels to float. vips_cast drops the fraction, so without rounding
    // 254.7 would become 254 and not 255; the cast also clips filter overshoot to the format's
    // range.
    if (vips_round(unpremultiplied.get(), &rounded, VIPS_OPERATION_ROUND_RINT, nullptr)) throw fail();
    Image r(rounded);
    if (vips_cast(r.get(), &cast, source->BandFmt, nullptr)) throw fail();
    layer.reset(cast);
  } else {
    if (!resize(source)) throw fail();
    layer.reset(out);
  }
  // Rounding inside the resize can miss the edge by a pixel. The layer is then padded with copied
  // border pixels or cropped, because it is stored under exactly this size.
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
  // Sixteen-bit sources keep their depth; the others are written with 8 bits a channel.
  int depth = layer->BandFmt == VIPS_FORMAT_USHORT ? 16 : 8;
  if (vips_pngsave_buffer(layer, &buffer, &length, "bitdepth", depth, "compression", 6, "filter",
                          VIPS_FOREIGN_PNG_FILTER_ALL, "strip", TRUE, nullptr))
    throw IconFailure{"编码 ICO 图层失败: " + vips_failure()};
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

}  // namespace

bool decodes_as_image(std::string_view bytes, std::uint64_t decode_limit) {
  if (bytes.empty() || !image_library_problem().empty()) return false;
  // Sequential access is enough because vips_avg reads the rows once, top to bottom.
  VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                              "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (!raw) {
    vips_error_clear();
    return false;
  }
  Image image(raw);
  if (decoded_size(image.get()) > decode_limit) return false;
  // The header alone proves little; every pixel is decoded once.
  double mean = 0;
  bool ok = vips_avg(image.get(), &mean, nullptr) == 0;
  if (!ok) vips_error_clear();
  return ok;
}

std::string make_test_png() {
  if (!image_library_problem().empty()) return {};
  // Ten by ten opaque white RGBA pixels, 400 bytes. vips_image_new_from_memory does not copy them,
  // so the string is declared before the image and outlives it.
  std::string pixels(10 * 10 * 4, static_cast<char>(0xFF));
  VipsImage* raw = vips_image_new_from_memory(pixels.data(), pixels.size(), 10, 10, 4, VIPS_FORMAT_UCHAR);
  if (!raw) {
    vips_error_clear();
    return {};
  }
  Image image(raw);
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_pngsave_buffer(image.get(), &buffer, &length, nullptr)) {
    vips_error_clear();
    return {};
  }
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

IconLayersOutcome make_icon_layers(std::string_view image_bytes, std::uint64_t decode_limit) {
  IconLayersOutcome outcome;
  try {
    Image source = decode(image_bytes, decode_limit);
    if (is_float_format(source->BandFmt)) throw IconFailure{"编码 ICO 图层失败: 浮点通道的图像不能保存为 PNG"};
    for (std::uint32_t edge : kIconLayerSizes) {
      Image layer = resample(source.get(), edge);
      outcome.layers.push_back({edge, encode_png(layer.get())});
    }
  } catch (const IconFailure& f) {
    // Layers made before the failure are dropped, so the caller gets the full set or a text, never
    // both.
    outcome.layers.clear();
    outcome.failure = f.text;
  }
  return outcome;
}

}  // namespace quorvane::desktop::image_tools_module
