// Spreadsheet summaries: .xlsx/.xlsm from the stored cell values (cached
// results of formulas), .xls through FreeXL; and the sample table.
#include <freexl.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/analysis/readers/kinds/kinds.h"
#include "backend/analysis/readers/kinds/ooxml_parts.h"
#include "backend/analysis/readers/preview_text.h"
#include "backend/shared/core/text.h"
#include <map>

namespace quorvane::analysis::kinds {
namespace {

using ooxml::child;
using ooxml::local_name;

// Data rows shown per sheet, without the header: read_xlsx asks for one row more than this, and
// read_xls collects its rows from row 1.
constexpr long long kSampleRows = 10;

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Whole values print without a fraction, so 3.0 gives "3"; the 1e15 bound keeps the cast in range,
// and NaN and infinity never reach it. Other values get the shortest text that reads back to the
// same double, so 0.1 stays "0.1".
std::string format_number(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(value);
}

// Excel serial date (1900 system, or 1904) as "YYYY-MM-DD[ HH:MM:SS]",
// a pure time as "HH:MM:SS".
std::string format_serial_date(double serial, bool date1904, bool time_only) {
  // Rounding to whole seconds comes before the split, so a fraction just short of midnight carries
  // into the next day. In the 1900 system 45292.5 gives day 45292 and 43200 seconds, which is
  // "2024-01-01 12:00:00".
  long long seconds = std::llround(serial * 86400.0);
  long long days = seconds / 86400;
  long long in_day = seconds % 86400;
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", in_day / 3600, in_day / 60 % 60, in_day % 60);
  // The time-only form holds just below one day: 0.75 gives "18:00:00", while 1.5 still prints
  // with a date.
  if (time_only && days == 0) return clock;
  // Days from 1970-01-01: the 1900 system counts from 1899-12-30.
  std::time_t t = static_cast<std::time_t>((days - (date1904 ? 24107 : 25569)) * 86400);
  // The serial has no time zone, so it is converted as UTC; local time could shift the day.
  std::tm cal{};
  gmtime_r(&t, &cal);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &cal);
  return in_day == 0 ? std::string(date) : std::string(date) + " " + clock;
}

// Looks for a y, m, d, h or s that is a real format letter, skipping quoted text, escaped
// characters and bracketed parts. "yyyy-mm-dd" is a date, while 0.00 followed by a quoted "days"
// is not.
bool is_date_format_code(const std::string& code) {
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    // A backslash and an underscore both use up the next character, which is therefore no format
    // letter.
    if (c == '\\' || c == '_') {
      ++i;
      continue;
    }
    if (c == '[') {  // colours and locales, but [h] [m] [s] are elapsed time
      auto close = code.find(']', i);
      std::string inner = to_lower_ascii(code.substr(i + 1, close == std::string::npos ? 0 : close - i - 1));
      if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's')) return true;
      // An unclosed bracket leaves the inner text empty and ends the scan with no date found.
      if (close == std::string::npos) break;
      i = close;
      continue;
    }
    // Setting this bit turns an ASCII capital into its small letter.
    char l = static_cast<char>(c | 0x20);
    if (l == 'y' || l == 'd' || l == 'h' || l == 's' || l == 'm') return true;
  }
  return false;
}

// "C12" -> column 3 (1-based) and row 12; 0s when absent.
std::pair<long long, long long> cell_position(std::string_view ref) {
  // Letters count in base 26 with A as 1, so "AB12" gives column 1 * 26 + 2 = 28 and row 12.
  long long col = 0, row = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z')); ++i)
    col = col * 26 + ((ref[i] | 0x20) - 'a' + 1);
  for (; i < ref.size() && ref[i] >= '0' && ref[i] <= '9'; ++i) row = row * 10 + (ref[i] - '0');
  return {col, row};
}

// Both vectors have the same length, and a cell's `s` attribute is the index into them.
struct WorkbookStyles {
  std::vector<bool> date_style;  // by cellXfs index
  std::vector<bool> time_only;
};

// A missing or malformed styles part gives empty styles, and the cells then print as plain
// numbers. The workbook stays readable, unlike with malformed shared strings, which throw.
WorkbookStyles read_styles(const ZipArchive& zip, const std::string& part) {
  WorkbookStyles styles;
  std::optional<std::string> bytes = part.empty() ? std::nullopt : zip.read(part);
  if (!bytes) return styles;
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes->data(), bytes->size())) return styles;
  pugi::xml_node sheet = child(doc, "styleSheet");
  std::map<int, std::string> custom;
  for (pugi::xml_node f = child(sheet, "numFmts").first_child(); f; f = f.next_sibling())
    custom[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
  // One entry is pushed for each xf, date or not, because cells refer to them by position; leaving
  // one out would shift all later styles.
  for (pugi::xml_node xf = child(child(sheet, "cellXfs"), "xf"); xf; xf = xf.next_sibling()) {
    if (local_name(xf) != "xf") continue;
    int id = xf.attribute("numFmtId").as_int();
    bool date = false, time = false;
    // These are built-in formats, which need no formatCode in the file, so they are recognised by
    // id before the custom codes are looked up.
    if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) {
      date = true;
      time = (id >= 18 && id <= 21) || (id >= 45 && id <= 47);
    } else if (auto it = custom.find(id); it != custom.end()) {
      date = is_date_format_code(it->second);
      std::string lower = to_lower_ascii(it->second);
      // A date code with neither y nor d counts as a time: "h:mm:ss" does, "d/m/yy h:mm" does not.
      time = date && lower.find('y') == std::string::npos && lower.find('d') == std::string::npos;
    }
    styles.date_style.push_back(date);
    styles.time_only.push_back(time);
  }
  return styles;
}

// Returns the strings in file order, since cells refer to them by index. No part means an empty
// list, but a malformed one throws: without its texts the cells cannot be resolved.
std::vector<std::string> read_shared_strings(const ZipArchive& zip, const std::string& part) {
  std::vector<std::string> strings;
  std::optional<std::string> bytes = part.empty() ? std::nullopt : zip.read(part);
  if (!bytes) return strings;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(bytes->data(), bytes->size());
  if (!parsed) throw std::runtime_error(part + ": " + parsed.description());
  for (pugi::xml_node si = child(doc, "sst").first_child(); si; si = si.next_sibling()) {
    if (local_name(si) != "si") continue;
    std::string text;
    for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
      // Plain text sits directly in the item, rich text in runs that are joined: "Net" and "
      // price" give "Net price".
      if (local_name(c) == "t")
        text += c.text().get();
      else if (local_name(c) == "r")
        text += child(c, "t").text().get();
      // rPh (phonetic guides) are not the cell's text
    }
    // An item without text is still pushed, so that the later indexes stay right.
    strings.push_back(std::move(text));
  }
  return strings;
}

// max_row and max_col give the extent of the whole sheet, while rows holds just its start. A
// nullopt cell had no stored value, which differs from a cell with empty text.
struct SheetSample {
  long long max_row = 0;
  long long max_col = 0;
  std::vector<std::vector<std::optional<std::string>>> rows;  // rows 1..11, padded to max_col
};

// The constructor reads what all sheets share: the sheet list, the date system, shared strings and
// styles. A worksheet part is parsed only when sample() asks for it, and its document is dropped
// afterwards, so large sheets are not held together in memory.
class XlsxWorkbook {
 public:
  XlsxWorkbook(const std::filesystem::path& p, const std::string* whole) : zip_(p, whole) {
    ooxml::load_part(zip_, "xl/workbook.xml", workbook_, "workbook");
    auto rels = ooxml::relationships(zip_, "xl/workbook.xml");
    pugi::xml_node book = child(workbook_, "workbook");
    // Without this attribute the workbook uses the 1900 system.
    date1904_ = child(book, "workbookPr").attribute("date1904").as_bool();
    for (pugi::xml_node s = child(book, "sheets").first_child(); s; s = s.next_sibling()) {
      if (local_name(s) != "sheet") continue;
      auto rel = rels.find(s.attribute("r:id").value());
      // A sheet whose relationship is not found is kept with an empty part, and sample() throws
      // when it is asked for.
      sheets_.push_back({s.attribute("name").value(), rel == rels.end() ? std::string() : rel->second});
    }
    std::string strings_part, styles_part;
    for (const auto& [id, target] : rels) {
      (void)id;
      // The relationship map holds ids and targets but no types, so these two parts are recognised
      // by the end of their names.
      if (target.ends_with("sharedStrings.xml")) strings_part = target;
      if (target.ends_with("styles.xml")) styles_part = target;
    }
    shared_ = read_shared_strings(zip_, strings_part);
    styles_ = read_styles(zip_, styles_part);
  }

  struct SheetRef {
    std::string title;
    std::string part;
  };
  const std::vector<SheetRef>& sheets() const { return sheets_; }

  // Collects the first rows_wanted rows into a rectangular grid and finds the sheet's extent. The
  // extent comes from the dimension element if there is one, else from the rows and cells met,
  // which takes a walk through the whole sheet.
  SheetSample sample(const SheetRef& sheet, long long rows_wanted) const {
    SheetSample out;
    if (sheet.part.empty()) throw std::runtime_error("sheet " + sheet.title + " has no part");
    pugi::xml_document doc;
    ooxml::load_part(zip_, sheet.part, doc, "worksheet");
    pugi::xml_node ws = child(doc, "worksheet");
    std::string dimension = child(ws, "dimension").attribute("ref").value();
    bool sized = !dimension.empty();
    if (sized) {
      // The size is the range's last corner: "A1:D20" leaves "D20", so 4 columns and 20 rows. A
      // single reference without a colon is used whole.
      std::string last = dimension.substr(dimension.find(':') == std::string::npos ? 0 : dimension.find(':') + 1);
      auto [col, row] = cell_position(last);
      out.max_col = col;
      out.max_row = row;
    }
    long long next_row = 1;
    for (pugi::xml_node row = child(ws, "sheetData").first_child(); row; row = row.next_sibling()) {
      if (local_name(row) != "row") continue;
      // A row may leave out its number and then follows the one before it: after row 5 it is row
      // 6. Cells without a reference are placed in the same way below.
      long long r = row.attribute("r").as_llong(next_row);
      next_row = r + 1;
      if (!sized) out.max_row = std::max(out.max_row, r);
      long long next_col = 1;
      std::vector<std::pair<long long, std::optional<std::string>>> cells;
      for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (local_name(c) != "c") continue;
        long long col = cell_position(c.attribute("r").value()).first;
        if (col == 0) col = next_col;
        next_col = col + 1;
        if (!sized) out.max_col = std::max(out.max_col, col);
        // Cells past the sample are not converted, so a bad shared string index there does not
        // fail the sheet.
        if (r <= rows_wanted) cells.emplace_back(col, value_of(c));
      }
      if (r <= rows_wanted) {
        // Rows the file skips become empty ones: if it stores just rows 1 and 4, then 2 and 3 are
        // added, and every row keeps its place.
        if (static_cast<long long>(out.rows.size()) < r) out.rows.resize(static_cast<std::size_t>(r));
        auto& slot = out.rows[static_cast<std::size_t>(r - 1)];
        for (auto& [col, value] : cells) {
          if (static_cast<long long>(slot.size()) < col) slot.resize(static_cast<std::size_t>(col));
          slot[static_cast<std::size_t>(col - 1)] = std::move(value);
        }
      } else if (sized) {
        break;  // the dimension already gave the size
      }
    }
    // Trims and pads to the extent, so each row has exactly max_col cells. With max_row 3 and 11
    // rows wanted 3 rows remain, also if the file stored fewer; with max_row 0 none do.
    long long kept_rows = std::min(out.max_row, rows_wanted);
    out.rows.resize(static_cast<std::size_t>(std::max(0LL, kept_rows)));
    for (auto& row : out.rows) row.resize(static_cast<std::size_t>(out.max_col));
    return out;
  }

 private:
  // Turns a stored cell into display text according to its type attribute; nullopt means that it
  // has no value element. Inline strings are handled first because their text is in another
  // element.
  std::optional<std::string> value_of(const pugi::xml_node& c) const {
    std::string_view type = c.attribute("t").value();
    if (type == "inlineStr") {
      std::string text;
      for (pugi::xml_node n = child(c, "is").first_child(); n; n = n.next_sibling()) {
        if (local_name(n) == "t")
          text += n.text().get();
        else if (local_name(n) == "r")
          text += child(n, "t").text().get();
      }
      return text;
    }
    pugi::xml_node v = child(c, "v");
    if (!v) return std::nullopt;
    std::string raw = v.text().get();
    if (type == "s") {
      std::size_t index = static_cast<std::size_t>(v.text().as_ullong());
      // Throws instead of showing a blank, since an index past the table means that the workbook
      // contradicts itself.
      if (index >= shared_.size()) throw std::runtime_error("shared string " + raw + " does not exist");
      return shared_[index];
    }
    // A formula's text result and an error such as #DIV/0! are already the text to show.
    if (type == "str" || type == "e") return raw;
    if (type == "b") return std::string(raw == "1" ? "True" : "False");
    double number = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), number);
    // The whole text must parse as a number, otherwise it is returned as stored: parsing
    // "2024-01-01" stops after 2024, so the text stays as it is.
    if (ec != std::errc() || end != raw.data() + raw.size()) return raw;
    // A cell without a style attribute uses style 0. The bounds check lets a number with an
    // unknown style, or a workbook without styles, fall through to plain formatting.
    std::size_t style = static_cast<std::size_t>(c.attribute("s").as_ullong());
    if (style < styles_.date_style.size() && styles_.date_style[style])
      return format_serial_date(number, date1904_, styles_.time_only[style]);
    return format_number(number);
  }

  // Stays open as long as the workbook, because sample() reads the worksheet parts from it.
  ZipArchive zip_;
  pugi::xml_document workbook_;
  bool date1904_ = false;
  std::vector<SheetRef> sheets_;
  std::vector<std::string> shared_;
  WorkbookStyles styles_;
};

// Cells without a value become empty text here; the table does not tell the two apart.
std::vector<std::string> text_row(const std::vector<std::optional<std::string>>& row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const auto& v : row) out.push_back(v.value_or(""));
  return out;
}

// Writes one block per sheet: size, column names and sample table. Any exception from a sheet
// discards the blocks before it and reaches read_excel, which turns it into a message.
std::string read_xlsx(const std::filesystem::path& p, long long max_chars, const std::string* whole) {
  XlsxWorkbook book(p, whole);
  std::string out;
  for (const auto& sheet : book.sheets()) {
    SheetSample sample = book.sample(sheet, kSampleRows + 1);
    std::vector<std::string> header;
    // Blank header cells are dropped, not kept as empty names, so the header can be shorter than
    // the sheet is wide. "Name", blank, "Price" gives two names for three columns, which the check
    // below refuses once there are data rows.
    if (!sample.rows.empty())
      for (const auto& v : sample.rows.front())
        if (v && !strip_text(*v).empty()) header.push_back(strip_text(*v));
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 1; i < sample.rows.size(); ++i) rows.push_back(text_row(sample.rows[i]));
    // With no names at all the table's columns are numbered from 0, while the line of column names
    // still reports none.
    std::vector<std::string> columns = header;
    if (columns.empty() && !rows.empty())
      for (long long c = 0; c < sample.max_col; ++c) columns.push_back(std::to_string(c));
    if (!rows.empty() && columns.size() != static_cast<std::size_t>(sample.max_col))
      throw std::runtime_error("sheet " + sheet.title + ": " + std::to_string(columns.size()) +
                               " column names for rows of " + std::to_string(sample.max_col) +
                               " columns (an empty header cell, or values beyond the last header)");
    // The row total leaves out the header, so 21 rows are reported as 20, and an empty sheet as 0
    // instead of -1.
    out += "Sheet: " + sheet.title + "\n总行数: " + std::to_string(std::max(0LL, sample.max_row - 1)) +
           "\n总列数: " + std::to_string(sample.max_col) + "\n列名: " + (header.empty() ? "无" : join(header, ", ")) +
           "\n前 10 行样例:\n" + render_sample_table(columns, rows) + "\n";
    // Checked after a whole sheet, so the text can run past max_chars but never stops inside a
    // table.
    if (static_cast<long long>(char_count(out)) >= max_chars) break;
  }
  return out;
}

std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "file not found";
    case FREEXL_INSUFFICIENT_MEMORY: return "insufficient memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE: return "not an Excel 97-2003 workbook (no valid compound file header)";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "the file holds no workbook stream";
    case FREEXL_CRAFTED_FILE: return "severely corrupted file";
    default: return "cannot read the workbook (FreeXL error " + std::to_string(code) + ")";
  }
}

// Owns the FreeXL handle. It cannot be copied, because two owners would close the same handle
// twice.
class XlsHandle {
 public:
  explicit XlsHandle(const std::filesystem::path& p) {
    int rc = freexl_open(p.c_str(), &handle_);
    if (rc != FREEXL_OK) {
      // A failed open can leave a handle behind, and the destructor does not run for a constructor
      // that throws, so it is closed here.
      if (handle_) freexl_close(handle_);
      handle_ = nullptr;
      throw std::runtime_error(freexl_error_text(rc));
    }
  }
  ~XlsHandle() {
    if (handle_) freexl_close(handle_);
  }
  XlsHandle(const XlsHandle&) = delete;
  XlsHandle& operator=(const XlsHandle&) = delete;
  const void* get() const { return handle_; }

 private:
  const void* handle_ = nullptr;
};

// A cell that cannot be read gives empty text, like an empty one. FreeXL delivers dates and times
// as text, so they share the branch of the strings.
std::string xls_cell(const void* handle, unsigned row, unsigned short col) {
  FreeXL_CellValue cell;
  if (freexl_get_cell_value(handle, row, col, &cell) != FREEXL_OK) return {};
  switch (cell.type) {
    case FREEXL_CELL_INT: return std::to_string(cell.value.int_value);
    case FREEXL_CELL_DOUBLE: return format_number(cell.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME: return cell.value.text_value ? cell.value.text_value : "";
    default: return {};
  }
}

// Reads the header from row 0 and up to ten rows after it. A blank title gets a name from its
// index, "Unnamed: 2" for the third column, so names and columns always match in number, unlike in
// read_xlsx.
std::string read_xls(const std::filesystem::path& p, long long max_chars) {
  XlsHandle book(p);
  unsigned int sheets = 0;
  if (int rc = freexl_get_info(book.get(), FREEXL_BIFF_SHEET_COUNT, &sheets); rc != FREEXL_OK)
    throw std::runtime_error(freexl_error_text(rc));
  std::string out;
  for (unsigned short s = 0; s < sheets; ++s) {
    const char* name = nullptr;
    freexl_get_worksheet_name(book.get(), s, &name);
    // The dimensions and cell values below come from the active worksheet, so it has to be
    // selected first.
    if (int rc = freexl_select_active_worksheet(book.get(), s); rc != FREEXL_OK)
      throw std::runtime_error(freexl_error_text(rc));
    unsigned int row_count = 0;
    unsigned short col_count = 0;
    freexl_worksheet_dimensions(book.get(), &row_count, &col_count);
    std::vector<std::string> columns;
    for (unsigned short c = 0; row_count > 0 && c < col_count; ++c) {
      std::string title = strip_text(xls_cell(book.get(), 0, c));
      columns.push_back(title.empty() ? "Unnamed: " + std::to_string(c) : title);
    }
    std::vector<std::vector<std::string>> rows;
    for (unsigned r = 1; r < row_count && rows.size() < static_cast<std::size_t>(kSampleRows); ++r) {
      std::vector<std::string> row;
      for (unsigned short c = 0; c < col_count; ++c) row.push_back(xls_cell(book.get(), r, c));
      rows.push_back(std::move(row));
    }
    // Both counts describe the sample, not the sheet: 500 data rows are reported as 10.
    out += "Sheet: " + std::string(name ? name : "") + "\n样例行数: " + std::to_string(rows.size()) +
           "\n样例列数: " + std::to_string(columns.size()) +
           "\n列名: " + (columns.empty() ? "无" : join(columns, ", ")) + "\n前 10 行样例:\n" +
           render_sample_table(columns, rows) + "\n";
    if (static_cast<long long>(char_count(out)) >= max_chars) break;
  }
  return out;
}

// A cell's text on one line of the table.
std::string table_cell(const std::string& value) {
  // CR LF, a lone CR and a lone LF each become one visible \n, because a real line break would
  // split the table row.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') {
      out += "\\n";
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else if (value[i] == '\n') {
      out += "\\n";
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

// Works in two passes: the cells are made single-line and measured, then padded to their column's
// width. The widest row sets the number of columns, and shorter rows or a shorter header are
// filled with empty cells.
std::string render_sample_table(const std::vector<std::string>& header,
                                const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = header.size();
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<std::vector<std::string>> cells;
  cells.push_back({});
  for (std::size_t c = 0; c < columns; ++c) cells[0].push_back(table_cell(c < header.size() ? header[c] : ""));
  for (const auto& row : rows) {
    std::vector<std::string> line;
    for (std::size_t c = 0; c < columns; ++c) line.push_back(table_cell(c < row.size() ? row[c] : ""));
    cells.push_back(std::move(line));
  }
  std::vector<std::size_t> width(columns, 0);
  // Widths count characters, not bytes, so multi-byte text does not inflate its column. They are
  // the maximum over all lines, so the padding below cannot go negative.
  for (const auto& line : cells)
    for (std::size_t c = 0; c < columns; ++c) width[c] = std::max(width[c], char_count(line[c]));
  std::string out;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c) line += "  ";
      line += cells[r][c] + std::string(width[c] - char_count(cells[r][c]), ' ');
    }
    out += (r ? "\n" : "") + rstrip_text(line);
  }
  return out;
}

// Failures come back as text with a fixed prefix, not as exceptions. For .xls the bytes in `whole`
// are not used, so the file must exist at `p`.
std::string read_excel(const std::filesystem::path& p, long long max_chars, const std::string* whole) {
  try {
    // FreeXL reads only from a file.
    return lower_extension(p) == ".xls" ? read_xls(p, max_chars) : read_xlsx(p, max_chars, whole);
  } catch (const std::exception& e) {
    return std::string("读取 Excel 失败: ") + e.what();
  }
}

}  // namespace quorvane::analysis::kinds
