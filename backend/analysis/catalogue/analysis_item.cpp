/*
 * Converts analysis items to and from JSON, and renders them as scan lines that split_scan_line()
 * takes apart again. Rendering flattens the line breaks in each field, and splitting cuts at the
 * first three bars only, so later bars stay in the summary.
 */
#include "backend/analysis/catalogue/analysis_item.h"

#include <nlohmann/json.hpp>

#include "backend/analysis/readers/preview_text.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/record_fields.h"

namespace quorvane::analysis {
namespace {

// Tests presence, not content: a key holding null goes through json_text() and does not get the
// fallback.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
  if (!object.contains(key)) return fallback;
  return json_text(object[key]);
}

}  // namespace

Json AnalysisItem::to_dict() const {
  // Appended, as the entry records are: every analysis event carries a
  // batch of these.
  Json j = record::object_for(8);
  record::put(j, "entry_id", entry_id);
  record::put(j, "entry_name", entry_name);
  record::put(j, "display_name", display_name);
  record::put(j, "entry_type", entry_type);
  record::put(j, "suggested_purpose", suggested_purpose);
  record::put(j, "summary", summary);
  Json sources = record::array_for(evidence_sources.size());
  for (const auto& s : evidence_sources) sources.push_back(s);
  record::put(j, "evidence_sources", std::move(sources));
  // An unknown confidence is written as null, so the key is there in each object.
  record::put(j, "confidence", confidence ? Json(*confidence) : Json(nullptr));
  return j;
}

AnalysisItem AnalysisItem::from_dict(const Json& value) {
  AnalysisItem item;
  // Input that is not an object gives the same item as an empty object would.
  if (!value.is_object()) {
    item.suggested_purpose = UNDETERMINED_PURPOSE;
    return item;
  }
  item.entry_name = text_or(value, "entry_name", "");
  item.suggested_purpose = text_or(value, "suggested_purpose", UNDETERMINED_PURPOSE);
  item.summary = text_or(value, "summary", "");
  item.entry_id = text_or(value, "entry_id", "");
  item.display_name = text_or(value, "display_name", "");
  item.entry_type = text_or(value, "entry_type", "");
  // Anything but an array leaves the list empty; array elements are turned into text one by one.
  if (value.contains("evidence_sources") && value["evidence_sources"].is_array())
    for (const Json& s : value["evidence_sources"]) item.evidence_sources.push_back(json_text(s));
  if (value.contains("confidence")) item.confidence = json_number(value["confidence"]);
  return item;
}

std::string single_line_field(std::string_view text, bool replace_bars) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      // Only the first character of a run adds a blank, so "a\r\n\nb" becomes "a b".
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    // Working byte by byte cannot split a character: in UTF-8 no byte of a multi-byte sequence
    // equals an ASCII one.
    if (c == '|' && replace_bars)
      out += "｜";
    else
      out += c;
  }
  return out;
}

std::string AnalysisItem::to_scan_line() const {
  return single_line_field(entry_name, false) + SCAN_LINE_SEPARATOR + single_line_field(entry_type) +
         SCAN_LINE_SEPARATOR + single_line_field(suggested_purpose) + SCAN_LINE_SEPARATOR + single_line_field(summary);
}

std::string render_analysis_items(const std::vector<AnalysisItem>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "\n" : "") + items[i].to_scan_line();
  return out;
}

Json analysis_items_to_json(const std::vector<AnalysisItem>& items) {
  Json out = record::array_for(items.size());
  for (const auto& item : items) out.push_back(item.to_dict());
  return out;
}

std::vector<std::string> split_scan_line(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // "a.txt | file | x | y | z" gives "a.txt", "file", "x" and "y | z". Fewer bars give fewer
  // fields, down to one, so callers must check the size before indexing.
  for (int bars = 0; bars < 3; ++bars) {
    std::size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) break;
    fields.push_back(strip_text(line.substr(start, bar - start)));
    start = bar + 1;
  }
  fields.push_back(strip_text(line.substr(start)));
  return fields;
}

}  // namespace quorvane::analysis
