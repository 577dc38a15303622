// Image header facts through libvips (only the header is decoded) and the
// organising clues of its EXIF block through libexif; a plain PNG's facts
// straight from its chunks (png_header.h).
#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>
#include <vips/vips.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/analysis/readers/kinds/kinds.h"
#include "backend/analysis/readers/kinds/png_header.h"
#include "backend/analysis/readers/preview_text.h"
#include "backend/analysis/readers/small_file.h"
#include "backend/shared/core/image_library.h"
#include "backend/shared/core/text.h"

namespace quorvane::analysis::kinds {
namespace {

// Lets unique_ptr drop the reference on every way out, exceptions included.
struct ImageCloser {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
struct ExifCloser {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// Takes the pending libvips message, emptying the library's buffer as it does so. The copy belongs
// to the caller and is released with g_free; an empty message gets a general wording.
std::string vips_failure() {
  char* text = vips_error_buffer_copy();
  std::string out = text ? trim(text) : std::string();
  g_free(text);
  return out.empty() ? "cannot decode the image" : out;
}

// Derives the format from the loader that libvips recorded, not from the extension, so a JPEG
// named .png is still reported as JPEG. Prefixes are compared because loader names go on after the
// format, as in "jpegload".
std::string format_name(VipsImage* image, const std::filesystem::path& p) {
  const char* loader = nullptr;
  if (vips_image_get_string(image, "vips-loader", &loader) != 0 || !loader) return "unknown";
  std::string name = loader;
  for (auto [prefix, label] : {std::pair{"jpeg", "JPEG"},
                               {"png", "PNG"},
                               {"webp", "WEBP"},
                               {"gif", "GIF"},
                               {"tiff", "TIFF"},
                               {"heif", "HEIF"},
                               {"jp2k", "JPEG2000"},
                               {"jxl", "JXL"},
                               {"svg", "SVG"},
                               {"pdf", "PDF"}})
    if (name.starts_with(prefix)) return label;
  // This loader covers many formats and its name does not tell which, so the extension decides:
  // ".bmp" becomes "BMP". Without an extension the answer stays "unknown".
  if (name.starts_with("magick")) {
    std::string ext = to_upper_ascii(lower_extension(p));
    if (ext.size() > 1) return ext.substr(1);
  }
  return "unknown";
}

// Maps the libvips layout to short mode names. The order of the tests matters: palette, CMYK and
// LAB images would otherwise be named by their band count alone, CMYK for instance as "RGBA".
std::string colour_mode(VipsImage* image) {
  int bands = vips_image_get_bands(image);
  VipsInterpretation interpretation = vips_image_get_interpretation(image);
  VipsBandFormat format = vips_image_get_format(image);
  int bits = 0;
  // Stays 0 when the loader recorded no depth, and the one-band case then goes by the band format.
  if (vips_image_get_typeof(image, "bits-per-sample")) vips_image_get_int(image, "bits-per-sample", &bits);
  if (vips_image_get_typeof(image, "palette-bit-depth") || vips_image_get_typeof(image, "palette")) return "P";
  if (interpretation == VIPS_INTERPRETATION_CMYK) return "CMYK";
  if (interpretation == VIPS_INTERPRETATION_LAB) return "LAB";
  if (format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE) return bands == 1 ? "F" : "RGB";
  switch (bands) {
    case 1:
      // One-bit images are held with a full byte per pixel once loaded, so only the recorded depth
      // tells them from "L".
      if (bits == 1) return "1";
      return format == VIPS_FORMAT_USHORT ? "I;16" : "L";
    case 2: return "LA";
    case 3: return "RGB";
    case 4: return "RGBA";
    default: return std::to_string(bands) + " bands";
  }
}

// Two digits per byte, high half first, so 0x01 0xAF gives "01af". Stops after 80 bytes, which
// keeps a large binary value to 160 digits.
std::string hex_bytes(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size && i < 80; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

// Up to ten significant digits, with ".0" added to whole numbers so that a rational still reads as
// one: 28/10 gives "2.8" and 50/1 gives "50.0".
std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  std::string s = buf;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// One value as stored: text, numbers (a tuple when several), or hex bytes.
std::string entry_value(ExifEntry* e, ExifByteOrder order) {
  if (!e->data) return {};
  const std::size_t size = exif_format_get_size(e->format);
  std::vector<std::string> items;
  switch (e->format) {
    case EXIF_FORMAT_ASCII: {
      std::string text(reinterpret_cast<const char*>(e->data), e->size);
      // Stored text ends with a NUL and may be padded after it; without a NUL the whole value is
      // kept.
      text = text.substr(0, text.find('\0'));
      return strip_text(text);
    }
    case EXIF_FORMAT_SHORT:
    case EXIF_FORMAT_SSHORT:
    case EXIF_FORMAT_LONG:
    case EXIF_FORMAT_SLONG:
    case EXIF_FORMAT_RATIONAL:
    case EXIF_FORMAT_SRATIONAL:
      // Bounded by the declared count and by the bytes present, as the two may disagree: three
      // LONGs declared over 8 bytes give two items, since a third would end at byte 12.
      for (unsigned long i = 0; i < e->components && (i + 1) * size <= e->size; ++i) {
        const unsigned char* b = e->data + i * size;
        switch (e->format) {
          case EXIF_FORMAT_SHORT: items.push_back(std::to_string(exif_get_short(b, order))); break;
          case EXIF_FORMAT_SSHORT: items.push_back(std::to_string(exif_get_sshort(b, order))); break;
          case EXIF_FORMAT_LONG: items.push_back(std::to_string(exif_get_long(b, order))); break;
          case EXIF_FORMAT_SLONG: items.push_back(std::to_string(exif_get_slong(b, order))); break;
          case EXIF_FORMAT_RATIONAL: {
            ExifRational r = exif_get_rational(b, order);
            // A zero denominator would divide by zero, so it is written as "nan".
            items.push_back(r.denominator ? number_text(static_cast<double>(r.numerator) / r.denominator) : "nan");
            break;
          }
          // Only SRATIONAL gets here, since the outer case labels admit no other format.
          default: {
            ExifSRational r = exif_get_srational(b, order);
            items.push_back(r.denominator ? number_text(static_cast<double>(r.numerator) / r.denominator) : "nan");
          }
        }
      }
      // A single number stands bare, several become "(1, 2)", and none at all gives "()".
      if (items.size() == 1) return items.front();
      {
        std::string out = "(";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
        return out + ")";
      }
    default: return hex_bytes(e->data, e->size);
  }
}

// Serves as both label and filter: a null answer makes exif_lines skip the tag.
const char* clue_name(ExifTag tag) {
  switch (static_cast<int>(tag)) {
    case EXIF_TAG_MAKE: return "Make";
    case EXIF_TAG_MODEL: return "Model";
    case EXIF_TAG_GPS_INFO_IFD_POINTER: return "GPSInfo";
    case EXIF_TAG_DATE_TIME: return "DateTime";
    case EXIF_TAG_SOFTWARE: return "Software";
    case EXIF_TAG_LENS_MODEL: return "LensModel";
    case EXIF_TAG_ORIENTATION: return "Orientation";
    case EXIF_TAG_DATE_TIME_ORIGINAL: return "DateTimeOriginal";
    default: return nullptr;
  }
}

// The GPS directory as "Name=value; ..." (libexif's own wording of values).
std::string gps_text(ExifContent* gps) {
  std::string out;
  for (unsigned i = 0; i < gps->count; ++i) {
    ExifEntry* e = gps->entries[i];
    char value[256];
    // Writes at most the buffer's size, terminator included, so a longer value is cut.
    exif_entry_get_value(e, value, sizeof value);
    // GPS tag numbers overlap those of other directories, so the name has to be looked up within
    // the GPS one.
    const char* name = exif_tag_get_name_in_ifd(e->tag, EXIF_IFD_GPS);
    out += (out.empty() ? "" : "; ") + std::string(name ? name : "tag") + "=" + strip_text(value);
  }
  return out;
}

// The EXIF lines: "EXIF：无" without EXIF, else the clue tags of the main
// directory in stored order, then the capture date and lens of the EXIF
// directory (where cameras keep them) when the main one lacks them.
std::vector<std::string> exif_lines(VipsImage* image) {
  const void* blob = nullptr;
  std::size_t size = 0;
  if (!vips_image_get_typeof(image, "exif-data") || vips_image_get_blob(image, "exif-data", &blob, &size) != 0 ||
      size == 0)
    return {"EXIF：无"};
  // Copied because the blob belongs to the image and a prefix may have to be put in front.
  std::string bytes(static_cast<const char*>(blob), size);
  // libexif expects this marker before the data. The explicit length 6 keeps the two NULs, which a
  // plain C string would lose.
  if (!bytes.starts_with(std::string_view("Exif\0\0", 6))) bytes.insert(0, std::string("Exif\0\0", 6));
  std::unique_ptr<ExifData, ExifCloser> exif(exif_data_new());
  if (!exif) return {"EXIF：无"};
  // Read what is stored; never "repair" it with default entries.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  // The option has to be cleared before this call, because loading is when libexif would add the
  // missing entries.
  exif_data_load_data(exif.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<unsigned>(bytes.size()));
  // Numbers are stored in the byte order that the block itself declares; entry_value needs it to
  // read them.
  ExifByteOrder order = exif_data_get_byte_order(exif.get());
  ExifContent* main = exif->ifd[EXIF_IFD_0];
  ExifContent* gps = exif->ifd[EXIF_IFD_GPS];
  ExifContent* sub = exif->ifd[EXIF_IFD_EXIF];
  bool any = (main && main->count) || (gps && gps->count) || (sub && sub->count);
  if (!any) return {"EXIF：无"};

  // The tag stays beside its line so that placing the GPS line and testing for duplicates need not
  // parse text.
  std::vector<std::pair<int, std::string>> found;  // (tag, line)
  for (unsigned i = 0; main && i < main->count; ++i) {
    ExifEntry* e = main->entries[i];
    if (const char* name = clue_name(e->tag))
      found.emplace_back(e->tag, std::string("- ") + name + ": " + entry_value(e, order));
  }
  // libexif keeps the GPS directory apart, not as the main directory's
  // pointer entry; it stands at the pointer's place in tag order.
  if (gps && gps->count) {
    std::string line = "- GPSInfo: " + gps_text(gps);
    auto at = found.begin();
    while (at != found.end() && at->first < EXIF_TAG_GPS_INFO_IFD_POINTER) ++at;
    // Goes before the first tag that is not lower than 0x8825: after Make (0x010F) and Software
    // (0x0131), but ahead of DateTimeOriginal (0x9003).
    found.insert(at, {EXIF_TAG_GPS_INFO_IFD_POINTER, line});
  }
  for (ExifTag tag : {EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_TAG_LENS_MODEL}) {
    bool present = false;
    for (const auto& f : found) present = present || f.first == tag;
    // A value from the main directory wins; the EXIF directory only fills the gap.
    if (present || !sub) continue;
    if (ExifEntry* e = exif_content_get_entry(sub, tag))
      found.emplace_back(tag, std::string("- ") + clue_name(tag) + ": " + entry_value(e, order));
  }
  // Differs from the answer for no EXIF at all: entries exist, but none is among the named clues.
  if (found.empty()) return {"EXIF：未提取到常用整理线索"};
  std::vector<std::string> lines{"EXIF："};
  // The heading is followed by at most twelve clues.
  for (std::size_t i = 0; i < found.size() && i < 12; ++i) lines.push_back(found[i].second);
  return lines;
}

// The loader the extension names, so that the file is not tried by every
// loader in turn (two thirds of a small image's preview); a file whose
// extension lies, and any other kind, goes through the library's own
// detection.
VipsImage* open_image(const std::filesystem::path& p) {
  // For extensions not listed below, rc stays -1 and the file goes straight to detection. The
  // caller owns the image returned, and null means that detection failed too.
  const std::string ext = lower_extension(p);
  VipsImage* image = nullptr;
  int rc = -1;
  if (ext == ".png")
    rc = vips_pngload(p.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  else if (ext == ".jpg" || ext == ".jpeg")
    rc = vips_jpegload(p.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  else if (ext == ".webp")
    rc = vips_webpload(p.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (rc == 0 && image) return image;
  if (image) g_object_unref(image);
  // Drops the first attempt's message, so that vips_failure reports only why detection failed.
  vips_error_clear();
  return vips_image_new_from_file(p.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
}

// A plain PNG's facts from its first bytes: setting up a library load
// costs twenty times the read. Anything else is the library's.
std::optional<std::string> plain_png_text(const std::filesystem::path& p, const std::string* whole) {
  constexpr std::size_t kHeadBytes = 64 * 1024;
  std::optional<FileHead> head =
      whole ? FileHead{whole->substr(0, kHeadBytes), std::nullopt} : read_file_head(p, kHeadBytes, false);
  // An unreadable or empty file is no error here: the empty result sends the caller on to the
  // library, which reports the failure.
  if (!head || head->bytes.empty()) return std::nullopt;
  std::optional<PngFacts> facts = plain_png_facts(head->bytes);
  if (!facts) return std::nullopt;
  // Same layout as the library route in read_image_metadata, so a change to one wording must be
  // made in both.
  return "图片系统信息：\n- 格式：PNG\n- 尺寸：" + std::to_string(facts->width) + "x" + std::to_string(facts->height) +
         "\n- 色彩模式：" + facts->colour_mode + "\nEXIF：无";
}

}  // namespace

std::string read_image_metadata(const std::filesystem::path& p, const std::string* whole) {
  try {
    // Comes before the library is started, so a plain PNG never pays for that start.
    if (std::optional<std::string> text = plain_png_text(p, whole)) return *std::move(text);
    start_image_library();
    std::unique_ptr<VipsImage, ImageCloser> image(open_image(p));
    // The message is fetched at once, before another libvips call can add to it.
    if (!image) throw std::runtime_error(vips_failure());
    std::string text = "图片系统信息：\n- 格式：" + format_name(image.get(), p) + "\n- 尺寸：" +
                       std::to_string(vips_image_get_width(image.get())) + "x" +
                       std::to_string(vips_image_get_height(image.get())) + "\n- 色彩模式：" + colour_mode(image.get());
    for (const auto& line : exif_lines(image.get())) text += "\n" + line;
    return text;
  } catch (const std::exception& e) {
    return std::string("读取图片元数据失败: ") + e.what();
  }
}

}  // namespace quorvane::analysis::kinds
