#pragma once
// The facts of a PNG that its chunks before the image data give, read
// without the image library for the files where they are all the library
// would report (the preview reads its header from every image of a scan).
// Anything the library might read otherwise (EXIF, a damaged, unusual or
// out-of-order chunk, a size beyond its limits) gives nullopt, and the
// library reads the file as before.
// Thread-safe: a pure function.
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::analysis::kinds {

struct PngFacts {
  unsigned width = 0;
  unsigned height = 0;
  std::string colour_mode;  // the library's colour mode name: L, LA, I;16, RGB, RGBA or P
};

// `head`: the file's first bytes, at least through the first IDAT chunk's
// length and type.
std::optional<PngFacts> plain_png_facts(std::string_view head);

}  // namespace quorvane::analysis::kinds
