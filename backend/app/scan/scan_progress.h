#pragma once
// The scan's progress record (`scanner_progress`, shown live by the page)
// and the rules by which each runtime event of the analysis changes it:
// the initial record of one folder or of a source collection, the per-event
// rules, the batch rules of the progress callback, the completion message
// and the placeholder count. Pure functions over JSON; the scan workflow
// holds the record and saves it.
// Thread-safe: pure functions (the kinds of entries are read through the
// given scope).
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backend/analysis/catalogue/entry_context.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/shared/core/json.h"

namespace quorvane::app {

class ScanScope;

inline constexpr const char* PLACEHOLDER_PURPOSE = "待判断";
inline constexpr const char* PLACEHOLDER_SUMMARY = "分析未覆盖，需手动确认";

Json initial_scan_progress(const ScanScope& scope, const std::filesystem::path& folder);
// The first ten records of the context; an empty context falls back to the
// folder's record.
Json initial_source_collection_scan_progress(const ScanScope& scope, const analysis::EntryContext& context,
                                             const std::filesystem::path& session_folder);

// The per-event rules; true when `progress` changed. `seen` counts the
// entries a tool call named. No rule lowers `processed_count`; with a
// `batch_count` a validation pass (each batch's own) leaves it to the
// batches' completions.
bool update_single_scan_progress(Json& progress, const ScanScope& scope, const std::filesystem::path& folder,
                                 std::set<std::string>& seen, const std::string& event_type, const Json& data);
// The rules of "batch_split" and "batch_progress" that only the progress
// callback applies; true when `progress` changed.
bool apply_batch_split(Json& progress, const Json& data);
bool apply_batch_processed_count(Json& progress, const Json& data);

std::size_t placeholder_scan_item_count(const std::vector<ScanEntry>& entries);
std::string scan_completion_message(const std::vector<ScanEntry>& entries, bool parallel, long long batch_count,
                                    bool failed_batches_made_good);
// The entries as progress items (the last `n`, in order).
Json last_scan_items(const std::vector<ScanEntry>& entries, std::size_t n = 5);

}  // namespace quorvane::app
