#pragma once
// What the analysis model is told and offered: the system prompt around the
// entry catalogue, and the two function tools (the batch read by entry id
// and the structured submission). Texts are Simplified Chinese; tool and
// field names are English.
// Thread-safe: pure functions.
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane::analysis {

inline constexpr const char* READ_BATCH_TOOL = "read_local_files_batch";
inline constexpr const char* SUBMIT_TOOL = "submit_analysis_result";
// Older names no tool definition offers, still answered by the dispatch.
inline constexpr const char* READ_FILE_TOOL = "read_local_file";
inline constexpr const char* LIST_FILES_TOOL = "list_local_files";

// Lines joined by "\n", ending with one; the catalogue stands between the
// "## 已有信息" and "## 任务要求" headings; one image bullet without vision,
// two with it.
std::string build_system_prompt(const std::string& entry_catalog, bool vision_enabled = false);

// [read_local_files_batch, submit_analysis_result] as chat-completion
// function tools ({"type": "function", "function": {name, description,
// parameters}}).
const Json& analysis_tools();

}  // namespace quorvane::analysis
