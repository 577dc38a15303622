#pragma once
// The analysis of one scan, as the scan workflow calls it: every entry gets
// one scan line ("path | type | purpose | summary"), in catalogue order.
//
//   run_analysis_cycle(folder, options)
//     A folder scanned by its visible entries (one level; names not
//     beginning with "."). Returns the scan lines; "" for a folder without
//     visible entries (the model is not asked); nullopt when the one run
//     failed all its attempts, or when the merged batch result still does
//     not match the folder after placeholders were filled in.
//   run_analysis_cycle_for_entry_context(folder, context, options)
//     A source collection whose context the session layer built. Returns
//     the scan lines; "" for an empty context or a failed single run.
//
// Up to BATCH_THRESHOLD (30) entries: one worker run with three attempts.
// More: near-equal batches of about QUORVANE_SCAN_BATCH_SIZE entries, run
// at once on a pool of min(batches, QUORVANE_SCAN_WORKERS) threads made for
// this call, each a worker run with two attempts; a batch whose run fails,
// throws or is cancelled counts as failed. When the failed share reaches
// QUORVANE_SCAN_FAILED_RETRY_ABORT_RATIO the call throws
// AnalysisError(TooManyFailedBatches), whose text ends with the first
// failure's cause (a wrong key reads "模型服务请求失败（HTTP 401）");
// otherwise the failed entries are tried once more as one retry batch on the
// calling thread, and entries no batch covered get placeholder lines
// ("待判断", "分析未覆盖，需手动确认"). Single-directory batches are merged
// by name against the folder as it is when they end; source collections by
// id, keeping the records' ids.
//
// Errors: AnalysisError(Cancelled) "scan_cancelled" (the token is checked
// at every level and aborts requests in flight and waits between tries);
// AnalysisError(TooManyFailedBatches); from an unbatched run, the model
// service's failure (ai::ModelRequestError, ModelResponseError) and a tool
// dispatch failure. A batched run never lets those through.
//
// Events (options.on_event), besides those of the worker runs:
// batch_split, batch_progress (in the order batches end; "failed" ones carry
// the cause as "error"; "failed_too_many", "retrying", and the retry
// batch's "completed" with batch_index == total_batches), validation_pass,
// validation_fail. Debug events "analysis.started", "analysis.completed",
// "analysis.empty_result", "analysis.validation_fail".
//
// Threads: the handler is called from the pool threads and the calling
// thread, one call at a time (the cycle serialises the calls). Every pool
// thread is joined before the call returns or throws, a cancelled call
// included: no thread outlives it.
// Thread-safe: const; calls for different scans may run at once.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/analysis/catalogue/analysis_item.h"
#include "backend/analysis/catalogue/entry_context.h"
#include "backend/analysis/loop/worker_conversation.h"
#include "backend/shared/events.h"

namespace quorvane::analysis {

inline constexpr const char* FOLDER_USER_MESSAGE = "请分析当前目录下的所有条目及其用途。";
inline constexpr const char* LISTED_USER_MESSAGE = "请分析以上条目及其用途。";
inline constexpr const char* SELECTED_WAIT_MESSAGE = "正在分析所选条目";

struct CycleOptions {
  EventHandler on_event;   // may be empty
  std::string model;       // "" = the analysis model of the settings
  std::string session_id;  // debug events only
  std::shared_ptr<const ai::CancelToken> cancel;
};

class AnalysisCycle {
 public:
  explicit AnalysisCycle(AnalysisLoopDeps deps) : deps_(deps), worker_(deps) {}

  std::optional<std::string> run_analysis_cycle(const std::filesystem::path& folder,
                                                const CycleOptions& options = {}) const;
  std::string run_analysis_cycle_for_entry_context(const std::filesystem::path& folder, const EntryContext& context,
                                                   const CycleOptions& options = {}) const;

 private:
  struct Call;
  class SerialHandler;
  Call make_call(const std::filesystem::path& folder, const CycleOptions& options, SerialHandler& serial) const;
  // The batches of rule "split, run, retry once"; the passed batches' item
  // lists in the order they ended, the retry batch last.
  std::vector<std::vector<AnalysisItem>> run_batches(const Call& call, const std::vector<std::string>& entries) const;

  AnalysisLoopDeps deps_;
  AnalysisWorker worker_;
};

// A placeholder for an entry no batch covered: the record's id, names and
// type (single-directory runs give only the name).
AnalysisItem _placeholder_analysis_item(const std::string& entry_name, const EntryRecord* record = nullptr);

}  // namespace quorvane::analysis
