#pragma once
// The readers module: the document and image libraries (poppler, libzip and
// pugixml, FreeXL, libcsv, TagLib, libvips and libexif) are used only inside
// one plugin, quorvane_readers.so, built beside the program and opened on
// the first read that needs one of them. A service that previews nothing and
// checks no image never loads them: they are most of a start's libraries,
// time and memory. kind_readers.h and check_image_bytes below call through
// the module's table (kinds/module_table.h).
// The module is looked for beside the running program, then where this
// build put it; a module of another build (other table version or size)
// counts as missing.
// Thread-safe: the module is opened once per process; a caller that arrives
// meanwhile waits for that first opening.
#include <cstdint>
#include <string>

#include "backend/analysis/readers/kinds/module_table.h"

namespace quorvane::analysis {

// Whether `bytes` are an image that decodes in full with at most
// `max_pixels` pixels (the image library starts on the first call);
// Unavailable when the module cannot be opened.
ImageVerdict check_image_bytes(const std::string& bytes, std::uint64_t max_pixels);

}  // namespace quorvane::analysis
