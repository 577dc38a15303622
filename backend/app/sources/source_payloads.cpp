/*
 * Parses scan lines into entries, builds numbered planner items from them, and converts planner
 * items to and from source refs. A path is normalized on its way into each form, and that
 * normalized path is what ties an entry to its item and lets an item keep its id from one scan to
 * the next. Missing names and extensions are filled in from the path, and records without a path
 * are dropped. The functions share no state and leave their inputs unchanged.
 */
#include "backend/app/sources/source_payloads.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "backend/app/sessions/id_registry.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"

namespace quorvane {

namespace rf = record;

namespace {

// A model wrote this path: it must stay below the scanned folder.
bool is_clean_relative(std::string_view raw, const std::string& normalized) {
  if (is_absolute_path(raw)) return false;
  std::size_t start = 0;
  // The end position is included so that an empty part after a trailing slash is visited too; the
  // step past it then ends the loop.
  while (start <= normalized.size()) {
    auto end = normalized.find('/', start);
    if (end == std::string::npos) end = normalized.size();
    std::string_view part(normalized.data() + start, end - start);
    // Whole parts are compared, so "a/../b" is refused while "a..b/c" passes.
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string field_text(const Json& item, const char* key) {
  const Json* v = json_field(item, key);
  return v ? json_text(*v) : std::string();
}

std::optional<double> field_number(const Json& item, const char* key) {
  const Json* v = json_field(item, key);
  return v ? json_number(*v) : std::nullopt;
}

// An unknown confidence is written as null, which keeps it apart from a real 0.
Json confidence_json(const std::optional<double>& c) { return c ? Json(*c) : Json(); }

// Eight of the nine arguments are strings, so swapping two of them still compiles; check the order
// here when changing a call.
Json planner_item(const std::string& id, const std::string& path, const std::string& display,
                  const std::string& purpose, const std::string& summary, const std::optional<double>& confidence,
                  const std::string& entry_type, const std::string& ext, const std::string& parent_hint) {
  Json j = rf::object_for(9);
  j["planner_id"] = id;
  j["source_relpath"] = path;
  j["display_name"] = display;
  j["suggested_purpose"] = purpose;
  j["summary"] = summary;
  j["confidence"] = confidence_json(confidence);
  j["entry_type"] = entry_type;
  j["ext"] = ext;
  j["parent_hint"] = parent_hint;
  return j;
}

// Orders by the number in the id, since as text "F10" would come before "F2". Items with equal
// numbers keep their order. The elements are moved out and the array is rebuilt, so `items` must
// be an array.
void sort_by_planner_number(Json& items) {
  std::vector<Json> v(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) {
    return planner_id_number(field_text(a, "planner_id")) < planner_id_number(field_text(b, "planner_id"));
  });
  items = Json::array();
  for (auto& x : v) items.push_back(std::move(x));
}

// The views point into `text`, which must outlive them. "\r\n" is one break: "a\r\n\nb" gives "a",
// "" and "b". A break at the very end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

Json ScanEntry::to_dict() const {
  Json j = Json::object();
  j["item_id"] = item_id;
  j["display_name"] = display_name;
  j["source_relpath"] = source_relpath;
  j["suggested_purpose"] = suggested_purpose;
  j["summary"] = summary;
  j["confidence"] = confidence_json(confidence);
  j["entry_type"] = entry_type;
  j["ext"] = ext;
  return j;
}

// Takes the part after the last dot, lower-cased: "a.tar.GZ" gives "gz". A name with no dot, a
// leading dot only (".profile") or a final dot ("notes.") gives "item". Folders are not told
// apart, so "v1.2" gives "2".
std::string entry_extension(std::string_view entry_path) {
  std::string name = last_path_component(normalize_relpath(entry_path));
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "item";
  return rf::lower(name.substr(dot + 1));
}

std::int64_t planner_id_number(std::string_view planner_id) { return source_id_number(planner_id); }

// Accepts "path | type | purpose | summary", the same without the type, "path | purpose", and
// "label: path (note)". Lines that fit none of these, or whose path is absolute or has "." or ".."
// parts, are skipped without an error.
std::vector<ScanEntry> scan_entries_from_lines(std::string_view scan_lines) {
  std::vector<ScanEntry> out;
  for (std::string_view raw_line : split_lines(scan_lines)) {
    std::string line = rf::trim(std::string(raw_line));
    if (line.empty()) continue;
    std::string path, type, purpose, summary;
    if (line.find('|') != std::string::npos) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      // At most three bars split the line, so a fourth field keeps any further ones: "a | file | b
      // | c | d" has the summary "c | d".
      while (fields.size() < 3) {
        auto bar = line.find('|', start);
        if (bar == std::string::npos) break;
        fields.push_back(rf::trim(line.substr(start, bar - start)));
        start = bar + 1;
      }
      fields.push_back(rf::trim(line.substr(start)));
      path = fields[0];
      if (fields.size() == 4) {
        type = rf::lower(fields[1]);
        purpose = fields[2];
        summary = fields[3];
      } else {
        // At least two fields exist here, because the line holds a bar and the rest after it is
        // always added.
        purpose = fields[1];
        if (fields.size() == 3) summary = fields[2];
      }
    } else {
      auto colon = line.find(':');
      // Without a bar or a colon the line names no path, as with a heading or a remark.
      if (colon == std::string::npos) continue;
      std::string rest = line.substr(colon + 1);
      // Text from the first parenthesis after the colon is a note: "dir: docs (3 files)" gives the
      // path "docs". The label before the colon is not kept, so the entry type stays empty.
      auto paren = rest.find('(');
      path = rf::trim(paren == std::string::npos ? rest : rest.substr(0, paren));
    }
    if (path.empty()) continue;
    std::string relpath = normalize_relpath(path);
    if (!is_clean_relative(path, relpath)) continue;
    ScanEntry e;
    // The path serves as the entry's id; F numbers are given out only when planner items are
    // built.
    e.item_id = relpath;
    e.display_name = last_path_component(relpath);
    e.source_relpath = relpath;
    e.suggested_purpose = std::move(purpose);
    e.summary = std::move(summary);
    e.entry_type = std::move(type);
    e.ext = entry_extension(relpath);
    out.push_back(std::move(e));
  }
  return out;
}

// Makes one item per entry with a path. A known path keeps its id, but its purpose, summary and
// type come from the scan line, not from the existing item. Existing items that the scan no longer
// lists are left out.
Json build_planner_items_from_scan_lines(std::string_view scan_lines, const Json& existing_items) {
  const std::vector<ScanEntry> entries = scan_entries_from_lines(scan_lines);
  std::unordered_map<std::string, std::string> existing_ids;
  std::int64_t last = 0;
  if (existing_items.is_array()) {
    for (const auto& item : existing_items) {
      if (!item.is_object()) continue;
      std::string id = rf::trim(field_text(item, "planner_id"));
      // Takes in items whose path is empty or gone from the scan too, so their numbers are not
      // given out again in this build: with F3 and F7 present, the next new item is numbered 8.
      last = std::max(last, planner_id_number(id));
      std::string path = normalize_relpath(field_text(item, "source_relpath"));
      if (!path.empty()) existing_ids[path] = id;
    }
  }
  std::unordered_map<std::string, int> name_counts;
  // Counted before any item is made, so that the first of several equal names is numbered as well.
  for (const auto& e : entries) ++name_counts[rf::lower(rf::trim(e.display_name))];

  std::unordered_map<std::string, int> seen;
  Json items = Json::array();
  for (const auto& e : entries) {
    if (e.source_relpath.empty()) continue;
    std::string id;
    if (auto it = existing_ids.find(e.source_relpath); it != existing_ids.end()) id = it->second;
    // Also reached when the path is known but its stored id is blank.
    if (id.empty()) id = format_id('F', ++last);
    const std::string key = rf::lower(rf::trim(e.display_name));
    std::string display = e.display_name, hint;
    // Names shared regardless of case get a number in scan order and their parent as a hint:
    // "a/report.pdf" and "b/Report.pdf" show as "report.pdf (1)" and "Report.pdf (2)".
    if (name_counts[key] > 1) {
      hint = parent_path_text(e.source_relpath);
      display += " (" + std::to_string(++seen[key]) + ")";
    }
    items.push_back(planner_item(id, e.source_relpath, display, e.suggested_purpose, e.summary, e.confidence,
                                 e.entry_type, e.ext, hint));
  }
  sort_by_planner_number(items);
  return items;
}

// The reverse reading, from stored items instead of text. The planner id is not carried over:
// item_id is the path, as in entries parsed from lines.
std::vector<ScanEntry> scan_entries_from_planner_items(const Json& planner_items) {
  std::vector<ScanEntry> out;
  if (!planner_items.is_array()) return out;
  for (const auto& item : planner_items) {
    if (!item.is_object()) continue;
    std::string path = normalize_relpath(field_text(item, "source_relpath"));
    if (path.empty()) continue;
    ScanEntry e;
    e.item_id = path;
    e.source_relpath = path;
    e.display_name = field_text(item, "display_name");
    if (e.display_name.empty()) e.display_name = last_path_component(path);
    e.suggested_purpose = field_text(item, "suggested_purpose");
    e.summary = field_text(item, "summary");
    e.confidence = field_number(item, "confidence");
    e.entry_type = field_text(item, "entry_type");
    e.ext = field_text(item, "ext");
    if (e.ext.empty()) e.ext = entry_extension(path);
    out.push_back(std::move(e));
  }
  return out;
}

Json planner_items_from_source_refs(const std::vector<SourceRef>& refs) {
  Json items = Json::array();
  for (const auto& r : refs) {
    std::string path = normalize_relpath(r.relpath);
    if (path.empty()) continue;
    items.push_back(planner_item(r.ref_id.empty() ? path : r.ref_id, path,
                                 r.display_name.empty() ? last_path_component(path) : r.display_name,
                                 r.suggested_purpose, r.content_summary, r.confidence, r.entry_type,
                                 r.ext.empty() ? entry_extension(path) : r.ext, ""));
  }
  sort_by_planner_number(items);
  return items;
}

// Refs come out in item order, unsorted. Items record no origin, so `default_origin` goes on each
// ref, and the parent hint is lost on the way.
std::vector<SourceRef> source_refs_from_planner_items(const Json& planner_items, const std::string& default_origin) {
  std::vector<SourceRef> out;
  if (!planner_items.is_array()) return out;
  out.reserve(planner_items.size());
  for (const auto& item : planner_items) {
    if (!item.is_object()) continue;
    std::string path = normalize_relpath(field_text(item, "source_relpath"));
    if (path.empty()) continue;
    SourceRef r;
    r.ref_id = field_text(item, "planner_id");
    if (r.ref_id.empty()) r.ref_id = path;
    r.display_name = field_text(item, "display_name");
    if (r.display_name.empty()) r.display_name = last_path_component(path);
    r.entry_type = field_text(item, "entry_type");
    r.origin = default_origin;
    r.relpath = path;
    r.suggested_purpose = field_text(item, "suggested_purpose");
    r.content_summary = field_text(item, "summary");
    r.confidence = field_number(item, "confidence");
    r.ext = field_text(item, "ext");
    if (r.ext.empty()) r.ext = entry_extension(path);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorvane
