/*
 * Builds small sample files in four formats. The PDF and WAV bytes are put together by hand, with
 * sizes and offsets computed from the content, while libzip writes the archive and libvips renders
 * and encodes the picture. The archive goes to disk and the others are returned as byte strings.
 * Failures reported by either library become std::runtime_error.
 */
#include "tests/support/sample_files.h"

#include <vips/vips.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "backend/shared/core/image_library.h"

namespace quorvane::testing {

std::filesystem::path write_zip_file(const std::filesystem::path& p, const ZipEntries& entries) {
  std::filesystem::create_directories(p.parent_path());
  int error = 0;
  zip_t* archive = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed for " + p.string());
  for (const auto& [name, bytes] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads the bytes only in zip_close, so each entry gets its own copy, which the last
    // argument of zip_source_buffer (1) lets libzip free. The extra byte keeps malloc from being
    // asked for zero bytes for an empty entry.
    void* copy = std::malloc(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* source = zip_source_buffer(archive, copy, bytes.size(), 1);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0)
      throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
  }
  // The archive is written here, so errors of the disk show up now and not while entries are
  // added.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed for " + p.string());
  return p;
}

std::string pdf_with_text(const std::string& text) {
  // The text goes in unescaped: a backslash or an unbalanced parenthesis would change how the PDF
  // string is read.
  std::string stream = "BT /F1 18 Tf 20 100 Td (" + text + ") Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The cross-reference table needs the byte position of each object, taken just before the
    // object is appended.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so five objects give a table of six entries.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, including the space before the line feed, because
    // readers find entries by multiplication.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

std::string wav_silence(double seconds) {
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // 8000 samples of 2 bytes make 16000 bytes a second; clearing the lowest bit keeps whole
  // samples. 0.5 seconds give 8000 bytes.
  const auto data_size = static_cast<std::uint32_t>(seconds * 16000) & ~1u;
  // The RIFF size counts what follows it: 4 bytes "WAVE", 24 for the fmt chunk and 8 for the data
  // header make 36, plus the samples.
  return "RIFF" + u32(36 + data_size) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) + u16(2) +
         u16(16) + "data" + u32(data_size) + std::string(data_size, '\0');
}

std::string noise_png(int side) {
  start_image_library();
  VipsImage* noise = nullptr;
  VipsImage* grey = nullptr;
  VipsImage* rgb = nullptr;
  void* buffer = nullptr;
  size_t length = 0;
  bool ok = vips_gaussnoise(&noise, side, side, "mean", 128.0, "sigma", 60.0, nullptr) == 0 &&
            vips_cast_uchar(noise, &grey, nullptr) == 0;
  if (ok) {
    // One noise band is used three times, so the picture has three channels but is grey.
    VipsImage* bands[3] = {grey, grey, grey};
    ok = vips_bandjoin(bands, &rgb, 3, nullptr) == 0 && vips_pngsave_buffer(rgb, &buffer, &length, nullptr) == 0;
  }
  // Runs on success and failure alike; images that were never made are still null and are skipped.
  for (VipsImage* image : {noise, grey, rgb})
    if (image) g_object_unref(image);
  if (!ok) throw std::runtime_error(std::string("noise_png: ") + vips_error_buffer());
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

}  // namespace quorvane::testing
