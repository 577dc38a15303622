#pragma once
// Builds a folder icon file from the bytes of an image: six square layers
// (256, 128, 64, 48, 32, 16), each the source resampled with Lanczos-3 and
// stretched to the square, stored as PNG in the decoded pixel layout, behind
// the icon header and directory. The format is found from the bytes alone;
// decoding that would need more than 512 MiB is refused. All layers are
// made before the file is touched, and the file is replaced through a
// temporary file, so a failure leaves an existing icon as it was.
// Failures throw CommandFailure with "加载预览图失败: ", "编码 ICO 图层失败: ",
// "创建 ICO 文件失败: " or "写入 ICO 文件失败: " and the cause.
// Thread-safe: build() may run on several threads for different paths.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop {

inline constexpr std::uint32_t kIconLayerSizes[] = {256, 128, 64, 48, 32, 16};

struct IconLayer {
  std::uint32_t edge = 0;
  std::string png;
};

// Header, directory and the layers' PNG bytes, in layer order.
std::string assemble_icon_file(const std::vector<IconLayer>& layers);

class IcoBuilder {
 public:
  // In the image tools module (image_tools/image_tools.h), opened with the
  // first image, as the image library is (image_library.h); without it,
  // "加载预览图失败: " and why.
  std::vector<IconLayer> make_layers(std::string_view image_bytes) const;
  // Writes the icon file; returns the PNG of its largest layer.
  std::string build(std::string_view image_bytes, const std::filesystem::path& output) const;

  static constexpr std::uint64_t kDecodeLimit = 512ull * 1024 * 1024;
};

}  // namespace quorvane::desktop
