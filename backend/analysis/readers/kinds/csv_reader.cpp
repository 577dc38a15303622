// CSV summary: RFC 4180 records (quoted fields, doubled quotes, line breaks
// inside quotes) through libcsv, read in chunks so the row count of a large
// file needs no more memory than one chunk and the sample.
#include <csv.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "backend/analysis/readers/kinds/kinds.h"
#include "backend/analysis/readers/preview_text.h"

namespace quorvane::analysis::kinds {
namespace {

// Beyond this many data rows no field text is kept, so memory does not grow with the row count.
constexpr std::size_t kSampleRows = 10;
constexpr std::size_t kChunk = 256 * 1024;

struct CsvCollector {
  std::vector<std::string> header;
  bool have_header = false;
  std::vector<std::vector<std::string>> sample;
  std::vector<std::string> current;
  unsigned long long data_rows = 0;
  unsigned long long record = 0;  // records seen, header included
  std::string error;

  // libcsv calls this at the end of each field. A callback has no way to stop the parse, so an
  // error is parked in the collector and the remaining fields of the chunk are ignored until
  // read_csv looks at it.
  static void on_field(void* data, std::size_t len, void* self) {
    auto* c = static_cast<CsvCollector*>(self);
    if (!c->error.empty()) return;
    // Once the sample is full an empty string stands in for the field, because on_row still needs
    // current.size() to compare with the header.
    if (!c->have_header || c->sample.size() < kSampleRows)
      c->current.emplace_back(static_cast<const char*>(data), len);
    else
      c->current.emplace_back();  // only counted
  }
  // Runs at the end of a record. The first one becomes the header, and since it counts as record
  // 1, an error in the first data row names record 2.
  static void on_row(int, void* self) {
    auto* c = static_cast<CsvCollector*>(self);
    ++c->record;
    if (!c->error.empty()) return;
    if (!c->have_header) {
      c->header = std::move(c->current);
      c->have_header = true;
    } else {
      // Only a row longer than the header is an error: with three columns, four fields stop the
      // read while two are accepted and counted.
      if (c->current.size() > c->header.size())
        c->error = "record " + std::to_string(c->record) + " has " + std::to_string(c->current.size()) +
                   " fields, the header has " + std::to_string(c->header.size());
      ++c->data_rows;
      if (c->sample.size() < kSampleRows) c->sample.push_back(std::move(c->current));
    }
    // The vector may have been moved from, which leaves its contents unspecified; clearing makes
    // it surely empty for the next record.
    c->current.clear();
  }
};

// libcsv trims blanks around unquoted fields by default; answering that no byte is a space keeps
// them.
int no_space(unsigned char) { return 0; }

// Checks that the bytes read so far are UTF-8; `carry` keeps a sequence cut
// by the chunk boundary for the next chunk.
class Utf8Stream {
 public:
  // Takes the chunk's file offset and throws at the first bad sequence. A call with an empty chunk
  // and `last` set only tests whether a cut sequence is left over.
  void check(std::string_view chunk, unsigned long long offset, bool last) {
    std::string bytes = carry_ + std::string(chunk);
    // Moves the offset back to the first carried byte: two bytes carried into the chunk at 262144
    // make bytes[0] stand at 262142.
    offset -= carry_.size();
    carry_.clear();
    std::size_t i = 0;
    while (i < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[i]);
      // The lead byte gives the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could
      // only start overlong forms, and 0xF5 and up lie past U+10FFFF, so all of them give 0.
      std::size_t n = c < 0x80                   ? 1
                      : (c >= 0xC2 && c <= 0xDF) ? 2
                      : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4) ? 4
                                                 : 0;
      if (n == 0) fail(c, offset + i);
      // A sequence that runs past the buffer is an error only at the end of the file; otherwise
      // its one to three bytes wait for the next chunk.
      if (i + n > bytes.size()) {
        if (last) fail(c, offset + i);
        carry_ = bytes.substr(i);
        return;
      }
      for (std::size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(bytes[i + k]);
        bool ok = (b & 0xC0) == 0x80;
        // Four lead bytes narrow the second byte: 0xE0 and 0xF0 to shut out overlong forms, 0xED
        // surrogates, 0xF4 values above U+10FFFF.
        if (k == 1 && c == 0xE0) ok = ok && b >= 0xA0;
        if (k == 1 && c == 0xED) ok = ok && b <= 0x9F;
        if (k == 1 && c == 0xF0) ok = ok && b >= 0x90;
        if (k == 1 && c == 0xF4) ok = ok && b <= 0x8F;
        if (!ok) fail(c, offset + i);
      }
      i += n;
    }
  }

 private:
  [[noreturn]] static void fail(unsigned char byte, unsigned long long at) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", byte);
    throw std::runtime_error(std::string("the file is not UTF-8: invalid byte ") + hex + " at offset " +
                             std::to_string(at));
  }
  std::string carry_;
};

// Owns the libcsv state, which carries a field or record over from one feed to the next. Not
// copyable, since two copies would free the same buffer.
class Parser {
 public:
  Parser() {
    if (csv_init(&p_, 0) != 0) throw std::runtime_error("cannot start the CSV parser");
    csv_set_space_func(&p_, no_space);
  }
  ~Parser() { csv_free(&p_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  void feed(std::string_view bytes, CsvCollector& c) {
    // A return value below the size given means that libcsv stopped on an error.
    if (csv_parse(&p_, bytes.data(), bytes.size(), CsvCollector::on_field, CsvCollector::on_row, &c) != bytes.size())
      throw std::runtime_error(csv_strerror(csv_error(&p_)));
  }
  // Delivers a last record that has no line break after it, so it must follow the last feed.
  void finish(CsvCollector& c) { csv_fini(&p_, CsvCollector::on_field, CsvCollector::on_row, &c); }

 private:
  csv_parser p_{};
};

}  // namespace

std::string read_csv(const std::filesystem::path& p, long long max_chars, const std::string* whole) {
  try {
    CsvCollector rows;
    Parser parser;
    Utf8Stream utf8;
    unsigned long long offset = 0;
    // One chunk of the file; false once it was the last.
    auto take = [&](std::string_view chunk) {
      const std::size_t n = chunk.size();
      utf8.check(chunk, offset, n == 0);
      if (n == 0) return false;
      // The byte order mark would otherwise become part of the first column name. `n` was taken
      // before, so offsets still count its three bytes.
      if (offset == 0 && chunk.starts_with("\xEF\xBB\xBF")) chunk.remove_prefix(3);
      offset += n;
      parser.feed(chunk, rows);
      if (!rows.error.empty()) throw std::runtime_error(rows.error);
      // A chunk that ends short is the file's end: no read more to find nothing.
      if (n < kChunk) {
        // The check above ran with `last` unset, so a sequence cut at the very end is still in the
        // carry and is reported here.
        utf8.check({}, offset, true);
        return false;
      }
      return true;
    };
    if (whole) {
      // 300000 bytes give slices of 262144 and 37856, and the short one ends the loop; exactly
      // 262144 bytes give one full slice and then an empty one.
      for (std::size_t at = 0; take(std::string_view(*whole).substr(std::min(at, whole->size()), kChunk));
           at += kChunk) {}
    } else {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error(std::strerror(errno));
      // Left unset: zeroing it cost more than parsing a small file.
      const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
      try {
        while (true) {
          ssize_t n = ::read(fd, buf.get(), kChunk);
          if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::strerror(errno));
          }
          if (!take(std::string_view(buf.get(), static_cast<std::size_t>(n)))) break;
        }
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
    }
    parser.finish(rows);
    // The record that finish delivers may itself be too long, so the error is looked at once more.
    if (!rows.error.empty()) throw std::runtime_error(rows.error);
    if (!rows.have_header) throw std::runtime_error("no columns to parse (the file is empty)");
    std::vector<std::string> names;
    for (const auto& h : rows.header) names.push_back(h);
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    std::string content = "CSV 表格\n总行数: " + std::to_string(rows.data_rows) +
                          "\n总列数: " + std::to_string(names.size()) + "\n列名: " + (names.empty() ? "无" : joined) +
                          "\n前 10 行样例:\n" + render_sample_table(names, rows.sample);
    return truncate_head_tail(content, max_chars);
  } catch (const std::exception& e) {
    return std::string("读取 CSV 失败: ") + e.what();
  }
}

}  // namespace quorvane::analysis::kinds
