#pragma once
// Answers the analysis model's tool calls with one reply text each; nothing
// here throws for anything the model chose (unknown ids, paths outside the
// folder, a folder that cannot be listed, a max_depth that is no number):
// each becomes a text the model reads and the run goes on.
//
//   read_local_files_batch {entry_ids: [...]} with an entry context: one
//     block per id in the order given (repeats kept), each entry previewed
//     once per call however often it is named; blocks joined by "\n\n":
//       "--- 条目 [id] ---\n错误：未找到对应条目。\n--- 结束 ---"
//       "--- 条目 [id] ---\n错误：条目路径超出授权范围。\n--- 结束 ---"
//       a folder's one-level description (_describe_directory_for_model)
//       a file's preview rewrapped (_sanitize_file_preview): the reader's
//       header with the absolute path replaced by "--- 条目 [id | name] 内容开始 ---"
//   read_local_files_batch {filenames: [...]} (no context or no usable id):
//     paths inside the folder previewed as they are; others refused; none
//     at all: "错误：未提供条目标识列表。"
//   read_local_file {filename}, list_local_files {directory, max_depth}:
//     older names, still answered; anything else: "Unknown tool".
// The submission tool never reaches this dispatch.
// Thread-safe: const; several batch workers may dispatch at once.
#include <filesystem>
#include <string>

#include "backend/analysis/catalogue/analysis_validation.h"
#include "backend/analysis/catalogue/entry_context.h"
#include "backend/shared/core/json.h"

namespace quorvane::analysis {

class FileReader;
class PreviewPool;

class AnalysisToolDispatcher {
 public:
  explicit AnalysisToolDispatcher(const FileReader& reader) : reader_(reader) {}

  // `context` may be null or empty. Batch reads use the threads of
  // `previews` when given (the run's, kept across its tool calls).
  std::string _dispatch_tool_call(const std::filesystem::path& folder, const std::string& tool_name,
                                  const Json& arguments, const EntryContext* context,
                                  PreviewPool* previews = nullptr) const;

 private:
  std::string read_by_ids(const std::filesystem::path& folder, const std::vector<std::string>& ids,
                          const EntryContext& context, PreviewPool* previews) const;
  std::string read_by_filenames(const std::filesystem::path& folder, const Json& filenames, PreviewPool* pool) const;
  std::string read_one(const std::filesystem::path& folder, const Json& arguments) const;
  std::string list_files(const std::filesystem::path& folder, const Json& arguments) const;

  const FileReader& reader_;
};

// "--- 条目 [id | name] 结构开始 ---", "name | dir | 包含 n 个条目", one line per
// visible child ("x | dir | 子目录" or "x | file | .ext"), the end line; a
// folder that cannot be listed gives the same frame around the failure.
std::string _describe_directory_for_model(const std::string& entry_id, const std::string& display_name,
                                          const std::filesystem::path& directory);
std::string _sanitize_file_preview(const std::string& preview, const std::string& entry_id,
                                   const std::string& display_name);
// Image recognition outcomes by entry id from a batch read's reply; a later
// block for an id replaces an earlier one; blocks without an image
// recognition block give no record.
ImageProbeStatuses _extract_image_probe_statuses(const std::string& reply);

}  // namespace quorvane::analysis
