#pragma once
// AnalysisItem, the analysis result of one entry, and its text form, the
// scan line: "path | type | purpose | summary", one line per entry, nothing
// quoted. This format is the contract with the session layer, which parses
// scan lines back (split at the first three bars, so a summary may hold
// bars). Model-written fields are made single-line when rendered (line
// breaks become blanks, "|" becomes the full-width "｜"), so a model can
// neither forge extra scan lines nor shift fields; the entry path keeps its
// bars (it names a file on disk) and only loses line breaks.
// Thread-safe: plain values and pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane::analysis {

inline constexpr const char* UNDETERMINED_PURPOSE = "待判断";
inline constexpr const char* PLACEHOLDER_SUMMARY = "分析未覆盖，需手动确认";
inline constexpr const char* SCAN_LINE_SEPARATOR = " | ";

struct AnalysisItem {
  std::string entry_name;  // the path the scan line carries
  std::string suggested_purpose;
  std::string summary;
  std::string entry_id;      // "F001", ...
  std::string display_name;  // as the model saw it
  std::string entry_type;    // "file", "dir" or empty
  std::vector<std::string> evidence_sources;
  std::optional<double> confidence;

  // {entry_id, entry_name, display_name, entry_type, suggested_purpose,
  //  summary, evidence_sources, confidence} in this order.
  Json to_dict() const;
  // Absent keys take the defaults (an absent purpose is "待判断"; a present
  // empty one stays empty); other keys are ignored; never throws.
  static AnalysisItem from_dict(const Json& value);
  std::string to_scan_line() const;
};

// A field as one line: CR/LF runs become one blank, "|" "｜" unless kept.
std::string single_line_field(std::string_view text, bool replace_bars = true);
// Scan lines joined by "\n" (none at the end); "" for no items.
std::string render_analysis_items(const std::vector<AnalysisItem>& items);
// The items as an array of their to_dict() objects.
Json analysis_items_to_json(const std::vector<AnalysisItem>& items);
// A line split at its first three bars into at most four trimmed fields.
std::vector<std::string> split_scan_line(std::string_view line);

}  // namespace quorvane::analysis
