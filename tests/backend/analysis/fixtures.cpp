/*
 * Builds small sample documents, images and audio files on disk at paths the caller gives, and
 * supplies two process helpers for running work without root rights and counting bytes read. The
 * Office builders assemble XML as strings, escape text on the way in, and pass named entries to a
 * shared zip writer. The image builders start from a blank in-memory picture and let libvips
 * encode it. Failures detected here surface as std::runtime_error, while the writers hand back the
 * path they were given so that calls can be nested.
 */
#include "tests/backend/analysis/fixtures.h"

#include "tests/support/sample_files.h"

#include "backend/shared/core/image_library.h"
#include "backend/shared/core/text.h"

#include <libexif/exif-data.h>
#include <taglib/wavfile.h>
#include <vips/vips.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace quorvane::analysis::fixtures {
namespace {

// A failed open leaves the stream in a failed state, so the single check after the write also
// covers a path that could not be opened.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void start_vips() { start_image_library(); }

// The caller owns the returned reference and must unref it. The cast image keeps its own reference
// to its source, which is why the local one on the black image can be dropped before returning.
VipsImage* blank_image(int w, int h, int bands) {
  start_vips();
  VipsImage* black = nullptr;
  if (vips_black(&black, w, h, "bands", bands, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
  VipsImage* cast = nullptr;
  if (vips_cast_uchar(black, &cast, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
  g_object_unref(black);
  return cast;
}

const char* const kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
const char* const kP = "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
const char* const kA = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
const char* const kR = "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
// Declares the default namespace, so elements under it carry no prefix, unlike those using the
// four declarations above.
const char* const kRel = "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"";

// The preserve attribute keeps leading and trailing spaces significant to an XML reader.
std::string word_paragraph(const std::string& text) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + escape_markup(text) + "</w:t></w:r></w:p>";
}

// Each newline starts a new paragraph, so "a\nb" gives two. Empty text gives a body with no
// paragraph, and a final newline adds none.
std::string drawing_text(const std::string& text) {
  std::string out = "<p:txBody><a:bodyPr/>";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out += "<a:p><a:r><a:t>" + escape_markup(line) + "</a:t></a:r></a:p>";
  return out + "</p:txBody>";
}

// Turns a zero-based index into spreadsheet letters, which have no zero digit, hence the n - 1 in
// each step. Index 26 starts with n = 27: 26 % 26 gives 'A', n becomes 1, that gives another 'A',
// and n reaches 0, so the result is "AA". Index 25 gives "Z".
std::string column_name(std::size_t index) {
  std::string name;
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26)
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

}  // namespace

fs::path write_zip(const fs::path& p, const Entries& entries) { return quorvane::testing::write_zip_file(p, entries); }

// The table follows all the paragraphs, and an empty one leaves out the table element altogether.
fs::path write_docx(const fs::path& p, const std::vector<std::string>& paragraphs,
                    const std::vector<std::vector<std::string>>& table) {
  std::string body;
  for (const auto& text : paragraphs) body += word_paragraph(text);
  if (!table.empty()) {
    body += "<w:tbl>";
    for (const auto& row : table) {
      body += "<w:tr>";
      for (const auto& cell : row) body += "<w:tc>" + word_paragraph(cell) + "</w:tc>";
      body += "</w:tr>";
    }
    body += "</w:tbl>";
  }
  std::string document = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") + kW + "><w:body>" +
                         body + "<w:sectPr/></w:body></w:document>";
  return write_zip(p, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document}});
}

// The order holds 1-based slide numbers, and an empty one means the order of the vector. A slide
// missing from a non-empty order still gets its own part in the zip but is not referenced by the
// presentation.
fs::path write_pptx(const fs::path& p, const std::vector<Slide>& slides, const std::vector<int>& order) {
  std::vector<int> shown = order;
  if (shown.empty())
    for (std::size_t i = 0; i < slides.size(); ++i) shown.push_back(static_cast<int>(i + 1));
  std::string ids, rels;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // The relationship id follows the slide number while the slide id follows the position shown.
    // With order {2, 1}, id 256 points to rId12 and slide2.xml, then id 257 to rId11 and
    // slide1.xml, so display order differs from file numbering.
    std::string rid = "rId" + std::to_string(shown[i] + 10);
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + rid + "\"/>";
    rels +=
        "<Relationship Id=\"" + rid + "\" Type=\"slide\" Target=\"slides/slide" + std::to_string(shown[i]) + ".xml\"/>";
  }
  Entries entries{
      {"[Content_Types].xml", "<Types/>"},
      {"ppt/presentation.xml", std::string("<?xml version=\"1.0\"?><p:presentation ") + kP + " " + kR +
                                   "><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels",
       std::string("<?xml version=\"1.0\"?><Relationships ") + kRel + ">" + rels + "</Relationships>"},
  };
  for (std::size_t i = 0; i < slides.size(); ++i) {
    std::string tree;
    for (const auto& text : slides[i].text_boxes) tree += "<p:sp><p:nvSpPr/>" + drawing_text(text) + "</p:sp>";
    if (!slides[i].table.empty()) {
      tree += "<p:graphicFrame><a:graphic><a:graphicData><a:tbl>";
      for (const auto& row : slides[i].table) {
        tree += "<a:tr>";
        for (const auto& cell : row)
          tree += "<a:tc><a:txBody><a:p><a:r><a:t>" + escape_markup(cell) + "</a:t></a:r></a:p></a:txBody></a:tc>";
        tree += "</a:tr>";
      }
      tree += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
    }
    entries.emplace_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml",
                         std::string("<?xml version=\"1.0\"?><p:sld ") + kP + " " + kA + "><p:cSld><p:spTree>" + tree +
                             "</p:spTree></p:cSld></p:sld>");
  }
  return write_zip(p, entries);
}

fs::path write_xlsx(const fs::path& p, const std::string& sheet_name,
                    const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> strings;
  std::string data;
  std::size_t width = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    data += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& value = rows[r][c];
      // Skipped cells still advance the column, so {"a", "", "b"} yields A1 and C1 with a gap
      // between them.
      if (value.empty()) continue;
      std::string ref = column_name(c) + std::to_string(r + 1);
      width = std::max(width, c + 1);
      // The "#n:" prefix marks a number: "#n:42" is stored inline as 42. Other values become
      // shared strings.
      if (value.starts_with("#n:")) {
        data += "<c r=\"" + ref + "\"><v>" + value.substr(3) + "</v></c>";
      } else {
        // The index is taken before the push, so it equals the slot the string is about to fill.
        // Repeated strings each get a new slot.
        data += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(strings.size()) + "</v></c>";
        strings.push_back(value);
      }
    }
    data += "</row>";
  }
  std::string sst = "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (const auto& s : strings) sst += "<si><t>" + escape_markup(s) + "</t></si>";
  sst += "</sst>";
  // Width is the furthest non-empty column over all rows. Three rows reaching column B give
  // "A1:B3", and a sheet without cells or rows falls back to "A1:A1".
  std::string dimension =
      "A1:" + column_name(width ? width - 1 : 0) + std::to_string(std::max<std::size_t>(rows.size(), 1));
  return write_zip(
      p, {{"[Content_Types].xml", "<Types/>"},
          {"xl/workbook.xml", std::string("<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/"
                                          "spreadsheetml/2006/main\" ") +
                                  kR + "><sheets><sheet name=\"" + escape_markup(sheet_name) +
                                  "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
          {"xl/_rels/workbook.xml.rels",
           std::string("<?xml version=\"1.0\"?><Relationships ") + kRel +
               "><Relationship Id=\"rId1\" Type=\"worksheet\" Target=\"worksheets/sheet1.xml\"/>"
               "<Relationship Id=\"rId2\" Type=\"sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
          {"xl/sharedStrings.xml", sst},
          {"xl/worksheets/sheet1.xml",
           "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<dimension ref=\"" +
               dimension + "\"/><sheetData>" + data + "</sheetData></worksheet>"}});
}

fs::path write_pdf(const fs::path& p, const std::string& text) {
  write_bytes(p, quorvane::testing::pdf_with_text(text));
  return p;
}

fs::path write_jpeg_with_exif(const fs::path& p) {
  ExifData* exif = exif_data_new();
  exif_data_set_byte_order(exif, EXIF_BYTE_ORDER_INTEL);
  auto ascii = [&](ExifIfd ifd, ExifTag tag, const std::string& value) {
    ExifEntry* e = exif_entry_new();
    // The directory takes its own reference to the entry, so the unref at the end of the lambda
    // releases just the local one.
    exif_content_add_entry(exif->ifd[ifd], e);
    e->tag = tag;
    e->format = EXIF_FORMAT_ASCII;
    // The count includes the terminating NUL, which calloc supplies: "Q-1" has 4 components.
    e->components = value.size() + 1;
    e->size = static_cast<unsigned>(value.size() + 1);
    e->data = static_cast<unsigned char*>(std::calloc(1, e->size));
    std::memcpy(e->data, value.c_str(), value.size());
    exif_entry_unref(e);
  };
  ascii(EXIF_IFD_0, EXIF_TAG_MAKE, "QuorvaneCam");
  ascii(EXIF_IFD_0, EXIF_TAG_MODEL, "Q-1");
  ascii(EXIF_IFD_0, EXIF_TAG_DATE_TIME, "2024:05:01 13:45:10");
  ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "2024:05:01 13:45:09");
  unsigned char* blob = nullptr;
  unsigned int size = 0;
  exif_data_save_data(exif, &blob, &size);
  exif_data_unref(exif);
  VipsImage* image = blank_image(24, 16, 3);
  // The image receives a copy, so the saved EXIF block can be freed before the JPEG is encoded.
  vips_image_set_blob_copy(image, "exif-data", blob, size);
  vips_image_set_int(image, "orientation", 1);
  std::free(blob);
  fs::create_directories(p.parent_path());
  // The result is held until the image is released, so a failed save does not leak it.
  int rc = vips_jpegsave(image, p.c_str(), nullptr);
  g_object_unref(image);
  if (rc != 0) throw std::runtime_error(vips_error_buffer());
  return p;
}

fs::path write_webp(const fs::path& p) {
  VipsImage* image = blank_image(10, 6, 4);
  fs::create_directories(p.parent_path());
  int rc = vips_webpsave(image, p.c_str(), "lossless", TRUE, nullptr);
  g_object_unref(image);
  if (rc != 0) throw std::runtime_error(vips_error_buffer());
  return p;
}

fs::path write_png(const fs::path& p, int w, int h) {
  VipsImage* image = blank_image(w, h, 1);
  fs::create_directories(p.parent_path());
  int rc = vips_pngsave(image, p.c_str(), "strip", TRUE, nullptr);
  g_object_unref(image);
  if (rc != 0) throw std::runtime_error(vips_error_buffer());
  return p;
}

fs::path write_wav_with_tags(const fs::path& p, const std::string& title, const std::string& artist) {
  std::string wav = quorvane::testing::wav_silence(1.0);
  // The file must be on disk first, because TagLib opens it by path and edits it in place.
  write_bytes(p, wav);
  TagLib::RIFF::WAV::File file(p.c_str());
  file.tag()->setTitle(TagLib::String(title, TagLib::String::UTF8));
  file.tag()->setArtist(TagLib::String(artist, TagLib::String::UTF8));
  if (!file.save()) throw std::runtime_error("cannot tag " + p.string());
  return p;
}

fs::path write_script(const fs::path& p, const std::string& body) {
  write_bytes(p, body);
  // This replaces the mode outright: the owner gets full access, the group may read and run, and
  // others get nothing.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p;
}

// Runs the work directly unless the process is root. Otherwise a forked child does it under an
// unprivileged id and sends the string back through a pipe, so changes the work makes to variables
// in memory are not seen by the caller.
std::string without_root(const fs::path& tree, const std::function<std::string()>& work) {
  if (::geteuid() != 0) return work();
  // Reaching the tree needs search permission on every directory above it. For /tmp/a/b this opens
  // b, a and tmp, stopping before the root. Errors are ignored, and the added bits stay set
  // afterwards.
  for (fs::path p = tree; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
  }
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group must change first, since the process loses the right to do so once it gives up the
    // root user id.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string out = work();
    // Leaving through _exit skips the exit handlers and stream buffers inherited from the parent.
    // Status 0 is reported just when the whole string was written.
    ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading ends when no write end is open, hence the parent closes its own beforehand. Draining
  // must come before waitpid: output larger than the pipe's buffer would block the child while the
  // parent waited for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The message carries the raw wait status, so a child that exits with 3 shows up as 768.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the unprivileged child failed with status " + std::to_string(status));
  return out;
}

// The rchar counter is a running total for the process, covering bytes returned by read calls even
// when they came from cache. Compare two readings to measure a piece of work; reading this file
// adds to the count as well.
unsigned long long bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  unsigned long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  throw std::runtime_error("no rchar in /proc/self/io");
}

}  // namespace quorvane::analysis::fixtures
