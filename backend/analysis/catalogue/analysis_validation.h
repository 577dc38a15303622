#pragma once
// Checking a model's submission against the catalogue, and the message that
// asks for a new one. Nothing here throws or calls a model: a submission
// that does not fit makes the verdict invalid (missing, extra, duplicates,
// invalid lines, failed image probes) and the conversation decides.
//   by id   (validate_analysis_items_for_context): whenever an entry
//           context exists; an item without id may match a record's
//           entry_name; the catalogue's type is kept.
//   by name (validate_analysis_items): a folder without visible entries and
//           the final check of a merged single-directory run; the type
//           comes from the disk at that moment.
//   text    (validate_analysis): a reply without tool calls, read from its
//           "<output>" blocks as scan lines and checked by name.
// Lists are sorted in plain code-point order (F1000 before F101).
// Thread-safe: pure functions (by-name checks read the disk).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/analysis/catalogue/analysis_item.h"
#include "backend/analysis/catalogue/entry_context.h"
#include "backend/shared/core/json.h"

namespace quorvane::analysis {

inline constexpr const char* SCOPE_CURRENT_LEVEL = "当前层条目";
inline constexpr const char* SCOPE_LISTED_ENTRIES = "以上条目";

// One image's recognition outcome as a batch read reported it.
struct ImageProbeStatus {
  std::string status;  // "ok", "disabled", "failed" or ""
  std::string summary;
  std::string error_code;
  std::string error_message;
  bool failed() const { return !status.empty() && status != "ok"; }
};
using ImageProbeStatuses = std::map<std::string, ImageProbeStatus>;

struct ValidationVerdict {
  bool is_valid = true;
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::vector<std::string> duplicates;
  std::vector<std::string> invalid_lines;
  std::optional<std::vector<std::string>> image_probe_failures;  // only when the image rule failed
  std::optional<std::string> reason;                             // "missing_output"
  // {is_valid, missing, extra, duplicates, invalid_lines[, image_probe_failures][, reason]}
  Json to_dict() const;
};

// Items keyed by the catalogue (invalid ids go to `invalid_lines`).
std::vector<AnalysisItem> _normalize_analysis_items_for_context(const std::vector<AnalysisItem>& items,
                                                                const EntryContext& context,
                                                                std::vector<std::string>& invalid_lines);
ValidationVerdict validate_analysis_items_for_context(const std::vector<AnalysisItem>& items,
                                                      const EntryContext& context,
                                                      const std::optional<std::vector<std::string>>& expected_ids);
// The same verdict for items `_normalize_analysis_items_for_context` already
// gave, with the invalid lines it reported.
ValidationVerdict verdict_of_normalized_items(const std::vector<AnalysisItem>& kept,
                                              std::vector<std::string> invalid_lines, const EntryContext& context,
                                              const std::optional<std::vector<std::string>>& expected_ids);

std::vector<AnalysisItem> _normalize_analysis_items(const std::vector<AnalysisItem>& items,
                                                    const std::filesystem::path& folder,
                                                    std::vector<std::string>& invalid_lines);
ValidationVerdict validate_analysis_items(const std::vector<AnalysisItem>& items, const std::filesystem::path& folder,
                                          const std::optional<std::vector<std::string>>& expected_names);

// "dir" / "file" by what the folder holds under the name now; "" for nothing.
std::string _infer_entry_type(const std::filesystem::path& folder, const std::string& name);

// The "<output>" blocks' contents (any letter case, shortest match) joined
// by a blank line, else the whole reply; trimmed.
std::string extract_output_content(const std::string& reply);

struct ParsedAnalysisReply {
  std::vector<AnalysisItem> items;
  std::vector<std::string> invalid_lines;
};
ParsedAnalysisReply _parse_rendered_analysis_items(const std::string& text, const std::filesystem::path& folder);
ValidationVerdict validate_analysis(const std::string& reply, const std::filesystem::path& folder,
                                    const std::optional<std::vector<std::string>>& expected_names);

// Ids (or names) of items whose image probe failed and whose purpose and
// summary hold none of the hedge words ("待判断", "待确认", ...).
std::vector<std::string> _validate_failed_image_probe_items(const std::vector<AnalysisItem>& items,
                                                            const ImageProbeStatuses& statuses);

// "刚才的结果未通过校验。" with the missing, extra and duplicate lists and
// the request to submit again for `scope_text`; plus the image line when the
// image rule failed.
std::string _build_retry_message(const ValidationVerdict& verdict, const std::string& scope_text);

}  // namespace quorvane::analysis
