/*
 * Runs the analysis of one scan and merges what the workers return into one scan line per entry.
 * Both public methods bundle the folder, endpoint, model, token and serialised handler into a
 * Call, then either make one worker run or pass the entries to run_batches. That method spreads
 * batches over a BatchPool, collects the outcomes on the calling thread and retries the failed
 * entries once. The callers merge the item lists, by name for a folder and by id for a ready
 * context, and fill the gaps with placeholders. Cancellation is checked between these steps
 * because a batch reports it only as an ordinary failure.
 */
#include "backend/analysis/loop/analysis_cycle.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "backend/ai/model_response.h"
#include "backend/ai/openai_client.h"
#include "backend/analysis/catalogue/analysis_validation.h"
#include "backend/analysis/loop/analysis_errors.h"
#include "backend/analysis/loop/batch_plan.h"
#include "backend/analysis/loop/request_retry.h"
#include "backend/shared/config.h"

namespace quorvane::analysis {

namespace fs = std::filesystem;

namespace {

// The cause given when a worker run ends without items and without throwing.
constexpr const char* kBatchNotValidated = "模型未能提交通过校验的分析结果";

// Falls back a step at a time instead of throwing: the canonical path, else the absolute one, else
// the folder as given.
fs::path resolved(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return folder;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : canonical;
}

// Counts newlines plus one, so "a\nb" gives 2 and empty text gives 0. It serves the result_count
// of the single folder run, where only the rendered text is kept.
std::size_t line_count(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

// Why a batch failed, in words the user can act on.
std::string failure_cause(const std::exception_ptr& failure) {
  // Rethrowing lets the handlers sort the failure by type. The specific types must stand before
  // std::exception, or their own wording would not be reached.
  try {
    std::rethrow_exception(failure);
  } catch (const ai::ModelRequestError& e) {
    return _summarize_api_error(e);
  } catch (const ModelResponseError& e) {
    return std::string("模型响应无法解析：") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

// What one batch leaves behind: items when it passed, a cause when it failed. The index leads back
// to its entries, since outcomes arrive in the order batches end.
struct BatchOutcome {
  std::size_t index = 0;
  bool passed = false;
  std::vector<AnalysisItem> items;
  std::string cause;
};

// The threads of one batched call. Jobs are handed out in order; a closing
// pool starts no further job and joins every thread, so leaving the scope
// (also by a throw) waits for the batches still running.
class BatchPool {
 public:
  // The job runs on several threads at once and must not throw, because an exception leaving a
  // thread's function ends the process. Whatever the job refers to has to outlive the pool.
  BatchPool(std::size_t threads, std::size_t jobs, std::function<BatchOutcome(std::size_t)> job)
      : jobs_(jobs), job_(std::move(job)) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  // Jobs not yet handed out are dropped, while a running one is waited for, so this can block for
  // as long as a worker run takes to notice the token. The flag is set in its own scope because
  // the threads need the mutex to finish.
  ~BatchPool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    for (auto& t : threads_) t.join();
  }
  BatchPool(const BatchPool&) = delete;
  BatchPool& operator=(const BatchPool&) = delete;

  // The next batch to end, waiting for it.
  BatchOutcome next_finished() {
    // Call this at most once per job: a further call would wait forever, as nothing more arrives
    // in done_.
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return !done_.empty(); });
    BatchOutcome outcome = std::move(done_.front());
    done_.pop_front();
    return outcome;
  }

 private:
  void work() {
    while (true) {
      std::size_t index;
      {
        // The lock covers only the handing out of an index. The job itself runs unlocked, or the
        // batches would run one after another.
        std::lock_guard lock(mutex_);
        if (closing_ || next_ >= jobs_) return;
        index = next_++;
      }
      BatchOutcome outcome = job_(index);
      {
        std::lock_guard lock(mutex_);
        done_.push_back(std::move(outcome));
      }
      // One wake-up is enough because only the calling thread waits on ended_.
      ended_.notify_one();
    }
  }

  const std::size_t jobs_;
  std::function<BatchOutcome(std::size_t)> job_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::deque<BatchOutcome> done_;
  std::size_t next_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// Calls the caller's handler one at a time, from whichever thread.
class AnalysisCycle::SerialHandler {
 public:
  // Keeps a reference to the caller's handler, and the function made by handler() points back to
  // this object. Both must therefore outlive every Call and worker run that uses them.
  explicit SerialHandler(const EventHandler& handler) : handler_(handler) {}
  EventHandler handler() {
    // An empty handler stays empty. Wrapped, it would look callable and then throw
    // std::bad_function_call on the first event.
    if (!handler_) return {};
    return [this](const std::string& type, const Json& data) {
      std::lock_guard lock(mutex_);
      handler_(type, data);
    };
  }

 private:
  const EventHandler& handler_;
  std::mutex mutex_;
};

// With a record, its entry_name takes the place of the argument. Without one, the id, display name
// and type keep the defaults of AnalysisItem.
AnalysisItem _placeholder_analysis_item(const std::string& entry_name, const EntryRecord* record) {
  AnalysisItem item;
  item.entry_name = record ? record->entry_name : entry_name;
  item.suggested_purpose = UNDETERMINED_PURPOSE;
  item.summary = PLACEHOLDER_SUMMARY;
  if (record) {
    item.entry_id = record->entry_id;
    item.display_name = record->display_name;
    item.entry_type = record->entry_type;
  }
  return item;
}

// The settings shared by all runs of one call. run_batches takes it as const and the pool threads
// read it together, so batch_context must be set before the batches start and must bear concurrent
// calls.
struct AnalysisCycle::Call {
  fs::path folder;
  ai::ModelEndpoint endpoint;
  std::string model;
  std::string session_id;
  EventHandler on_event;  // serialised
  std::shared_ptr<const ai::CancelToken> cancel;
  // The entry context of one batch's entries (names or ids).
  std::function<EntryContext(const std::vector<std::string>&)> batch_context;

  // Folder and session, for the cycle's own debug events.
  WorkerRun scope() const {
    WorkerRun r;
    r.folder = folder;
    r.session_id = session_id;
    return r;
  }

  // Fills in what all runs have in common; the caller adds the message, scope text and retry count
  // where they differ from the defaults. The run keeps a pointer to the context, so the context
  // must live until the run ends.
  WorkerRun run(const EntryContext& context) const {
    WorkerRun r;
    r.folder = folder;
    r.entry_catalog = _render_entry_catalog(context);
    r.expected_ids = context.ids();
    r.model = model;
    r.endpoint = endpoint;
    r.session_id = session_id;
    r.on_event = on_event;
    r.context = &context;
    r.cancel = cancel;
    return r;
  }
};

AnalysisCycle::Call AnalysisCycle::make_call(const fs::path& folder, const CycleOptions& options,
                                             SerialHandler& serial) const {
  Call call;
  call.folder = resolved(folder);
  // The endpoint is read once per call, so all batches and the retry use the same one. Its model
  // applies only when the options name none.
  call.endpoint = deps_.clients->text_endpoint();
  call.model = options.model.empty() ? call.endpoint.model : options.model;
  call.session_id = options.session_id;
  call.on_event = serial.handler();
  call.cancel = options.cancel;
  return call;
}

std::vector<std::vector<AnalysisItem>> AnalysisCycle::run_batches(const Call& call,
                                                                  const std::vector<std::string>& entries) const {
  const std::size_t batch_count = _compute_batch_count(entries.size(), deps_.config->scan_batch_target_size());
  const std::vector<std::vector<std::string>> batches = _split_batches(entries, batch_count);
  const std::size_t workers = _scan_worker_count(batch_count, deps_.config->scan_worker_count());
  emit(call.on_event, "batch_split",
       {{"total_entries", entries.size()}, {"batch_count", batch_count}, {"worker_count", workers}});

  // Runs one batch and turns every ending into an outcome, thrown errors included, which is what
  // BatchPool asks of its job. index identifies the batch in events, while number and of appear
  // only in the waiting message.
  auto analyze = [&](std::size_t index, const std::vector<std::string>& batch, std::size_t number, std::size_t of) {
    BatchOutcome outcome;
    outcome.index = index;
    try {
      // After a cancellation, a batch that is just starting fails here, before a context is built
      // or a model is asked.
      _raise_if_scan_cancelled(call.cancel);
      const EntryContext context = call.batch_context(batch);
      WorkerRun run = call.run(context);
      run.user_message = LISTED_USER_MESSAGE;
      run.max_retries = BATCH_ANALYSIS_RETRIES;
      run.scope_text = SCOPE_LISTED_ENTRIES;
      run.wait_message = "正在分析批次 " + std::to_string(number) + "/" + std::to_string(of);
      if (auto items = worker_._run_analysis_worker(run)) {
        outcome.passed = true;
        outcome.items = std::move(*items);
      } else {
        outcome.cause = kBatchNotValidated;
      }
    } catch (...) {
      outcome.cause = failure_cause(std::current_exception());
    }
    return outcome;
  };

  // Only the calling thread touches these variables, so they need no lock; the pool threads hand
  // over their results through next_finished().
  std::vector<std::vector<AnalysisItem>> results;
  std::vector<std::string> failed_entries;
  std::string first_cause;
  std::size_t completed = 0, finished = 0;
  {
    // The inner scope ends the pool before the retry begins. A throw inside the loop leaves
    // through the same scope, and so joins the threads first.
    BatchPool pool(workers, batch_count, [&](std::size_t i) { return analyze(i, batches[i], i + 1, batch_count); });
    for (std::size_t k = 0; k < batch_count; ++k) {
      BatchOutcome outcome = pool.next_finished();
      // analyze() has turned a cancellation into a failed outcome, so the token is asked again
      // here. Without this check a cancelled scan would go on to count failures and retry.
      _raise_if_scan_cancelled(call.cancel);
      const std::vector<std::string>& batch = batches[outcome.index];
      Json data = {{"batch_index", outcome.index},
                   {"total_batches", batch_count},
                   {"batch_size", batch.size()},
                   {"status", outcome.passed ? "completed" : "failed"}};
      if (outcome.passed) {
        ++completed;
        data["items"] = analysis_items_to_json(outcome.items);
        results.push_back(std::move(outcome.items));
      } else {
        failed_entries.insert(failed_entries.end(), batch.begin(), batch.end());
        // This is the first failure to end, which need not be the batch with the lowest index.
        if (first_cause.empty()) first_cause = outcome.cause;
        data["items"] = Json::array();
        data["error"] = outcome.cause;
      }
      ++finished;
      data["completed_batches"] = completed;
      data["finished_batches"] = finished;
      emit(call.on_event, "batch_progress", data);
    }
  }
  if (failed_entries.empty()) return results;

  _raise_if_scan_cancelled(call.cancel);
  // The ratio compares entries, not batches. The event goes out before the throw, so a listener
  // learns the failed share even though no result follows.
  if (_should_abort_failed_retry(failed_entries.size(), entries.size(),
                                 deps_.config->scan_failed_retry_abort_ratio())) {
    emit(call.on_event, "batch_progress",
         {{"total_batches", batch_count},
          {"batch_size", failed_entries.size()},
          {"status", "failed_too_many"},
          {"completed_batches", completed},
          {"finished_batches", finished},
          {"failed_ratio", rounded_failed_ratio(failed_entries.size(), entries.size())},
          {"items", Json::array()}});
    throw AnalysisError(AnalysisError::Kind::TooManyFailedBatches,
                        too_many_failures_message(failed_entries.size(), entries.size(), first_cause));
  }
  emit(call.on_event, "batch_progress",
       {{"total_batches", batch_count},
        {"batch_size", failed_entries.size()},
        {"status", "retrying"},
        {"completed_batches", completed},
        {"finished_batches", finished},
        {"items", Json::array()}});
  // Runs on the calling thread with all failed entries in one batch. Its index is one past the
  // last real batch: with 3 batches it has index 3 and its message reads 4/4.
  BatchOutcome retry = analyze(batch_count, failed_entries, batch_count + 1, batch_count + 1);
  // A retry batch cut short by the token must not pass for a finished scan.
  _raise_if_scan_cancelled(call.cancel);
  // With 3 batches of which one failed, the counters stand at 2 completed and 3 finished, and a
  // passed retry makes them 3 and 4, so finished_batches can exceed total_batches. A failed retry
  // sends no event and throws nothing; its entries are missing from the results, and the callers
  // give them placeholders.
  if (retry.passed) {
    ++completed;
    ++finished;
    emit(call.on_event, "batch_progress",
         {{"batch_index", batch_count},
          {"total_batches", batch_count},
          {"batch_size", failed_entries.size()},
          {"status", "completed"},
          {"completed_batches", completed},
          {"finished_batches", finished},
          {"items", analysis_items_to_json(retry.items)}});
    results.push_back(std::move(retry.items));
  }
  return results;
}

std::optional<std::string> AnalysisCycle::run_analysis_cycle(const fs::path& folder_in,
                                                             const CycleOptions& options) const {
  // Declared before the call, because the call's event function points into it.
  SerialHandler serial(options.on_event);
  Call call = make_call(folder_in, options, serial);
  const fs::path& folder = call.folder;

  const std::vector<std::string> names = _list_current_entries(folder);
  _raise_if_scan_cancelled(call.cancel);
  // Nothing to analyse: asking the model about an empty catalogue only costs a round.
  if (names.empty()) return std::string();
  const bool batched = names.size() > BATCH_THRESHOLD;
  const WorkerRun debug_scope = call.scope();
  worker_.debug(debug_scope, "analysis.started", "INFO",
                {{"model", call.model}, {"entry_count", names.size()}, {"mode", batched ? "batch" : "single"}});

  if (!batched) {
    _raise_if_scan_cancelled(call.cancel);
    const EntryContext context = _build_entry_context(folder, names);
    WorkerRun run = call.run(context);
    run.user_message = FOLDER_USER_MESSAGE;
    std::optional<std::string> result;
    // result stays nullopt when the worker returns nothing. Empty text is logged as an error in
    // the same way but is returned as text, so the caller can tell the two apart.
    if (auto items = worker_._run_analysis_worker(run)) result = render_analysis_items(*items);
    const bool empty = !result || result->empty();
    worker_.debug(debug_scope, empty ? "analysis.empty_result" : "analysis.completed", empty ? "ERROR" : "INFO",
                  {{"model", call.model},
                   {"entry_count", names.size()},
                   {"result_count", result ? line_count(*result) : 0},
                   {"mode", "single"}});
    return result;
  }

  // Each batch numbers its own entries from F001, so ids repeat across batches. That is why the
  // results below are merged by name and not by id.
  call.batch_context = [&folder](const std::vector<std::string>& batch) { return _build_entry_context(folder, batch); };
  const std::vector<std::vector<AnalysisItem>> results = run_batches(call, names);

  // Merged by name against the folder as it is now: the first item of a
  // visible entry wins, the retry batch's last.
  const std::vector<std::string> visible = _list_current_entries(folder);
  const std::set<std::string> visible_set(visible.begin(), visible.end());
  std::unordered_map<std::string, AnalysisItem> by_name;
  for (const auto& list : results) {
    std::vector<std::string> ignored;
    // emplace leaves a name that is already present alone, so the order of the lists decides which
    // item is kept.
    for (AnalysisItem& item : _normalize_analysis_items(list, folder, ignored))
      if (visible_set.count(item.entry_name)) by_name.emplace(item.entry_name, std::move(item));
  }
  // Items are copied out of the map, not moved, because this may run a second time with another
  // list of names. A name without an item gets a placeholder, so the result always has one item
  // per name, in the order of the list.
  auto merged_over = [&](const std::vector<std::string>& entry_names) {
    std::vector<AnalysisItem> merged;
    for (const auto& name : entry_names) {
      auto it = by_name.find(name);
      merged.push_back(it != by_name.end() ? it->second : _placeholder_analysis_item(name));
    }
    return merged;
  };
  std::vector<AnalysisItem> merged = merged_over(visible);
  ValidationVerdict verdict = validate_analysis_items(merged, folder, std::nullopt);
  // The folder may change during the run, so the names from the start are the second choice. If it
  // began with a and b and ended with a and c, the first merge holds a and a placeholder for c.
  // The second holds a and a placeholder for b, whose item was left out as no longer visible.
  if (!verdict.is_valid) {
    merged = merged_over(names);
    verdict = validate_analysis_items(merged, folder, std::nullopt);
    if (!verdict.is_valid) {
      const Json details = verdict.to_dict();
      emit(call.on_event, "validation_fail", {{"attempt", 1}, {"details", details}});
      worker_.debug(debug_scope, "analysis.validation_fail", "WARNING",
                    {{"attempt", 1}, {"model", call.model}, {"details", details}, {"mode", "batch_merge"}});
      return std::nullopt;
    }
  }
  emit(call.on_event, "validation_pass", {{"attempt", 1}});
  worker_.debug(
      debug_scope, "analysis.completed", "INFO",
      {{"model", call.model}, {"entry_count", names.size()}, {"result_count", merged.size()}, {"mode", "batch"}});
  return render_analysis_items(merged);
}

std::string AnalysisCycle::run_analysis_cycle_for_entry_context(const fs::path& folder_in, const EntryContext& context,
                                                                const CycleOptions& options) const {
  // An empty context returns before the settings are read or any event is sent.
  if (context.empty()) return std::string();
  SerialHandler serial(options.on_event);
  Call call = make_call(folder_in, options, serial);

  _raise_if_scan_cancelled(call.cancel);
  const bool batched = context.size() > BATCH_THRESHOLD;
  const WorkerRun debug_scope = call.scope();
  worker_.debug(debug_scope, "analysis.started", "INFO",
                {{"model", call.model},
                 {"entry_count", context.size()},
                 {"mode", batched ? "entry_context_batch" : "entry_context"}});

  if (!batched) {
    WorkerRun run = call.run(context);
    run.user_message = LISTED_USER_MESSAGE;
    run.scope_text = SCOPE_LISTED_ENTRIES;
    run.wait_message = SELECTED_WAIT_MESSAGE;
    std::optional<std::vector<AnalysisItem>> items = worker_._run_analysis_worker(run);
    // A failed run and one whose items render to nothing both give empty text here, so the caller
    // sees no difference.
    const std::string result = items ? render_analysis_items(*items) : std::string();
    worker_.debug(debug_scope, result.empty() ? "analysis.empty_result" : "analysis.completed",
                  result.empty() ? "ERROR" : "INFO",
                  {{"model", call.model},
                   {"entry_count", context.size()},
                   {"result_count", items ? items->size() : 0},
                   {"mode", "entry_context"}});
    return result;
  }

  // Copies the chosen records with the ids they already have, so an id means the same entry in
  // every batch and the results can be merged by id. The pool threads only read the context.
  call.batch_context = [&context](const std::vector<std::string>& ids) {
    EntryContext part;
    for (const auto& id : ids)
      if (const EntryRecord* record = context.find(id)) part.add(*record);
    return part;
  };
  const std::vector<std::vector<AnalysisItem>> results = run_batches(call, context.ids());

  std::unordered_map<std::string, AnalysisItem> by_id;
  for (const auto& list : results) {
    std::vector<std::string> ignored;
    for (AnalysisItem& item : _normalize_analysis_items_for_context(list, context, ignored))
      by_id.emplace(item.entry_id, std::move(item));
  }
  std::vector<AnalysisItem> merged;
  // Walking the context, not the results, keeps the catalogue order and gives each record exactly
  // one item, whichever batches failed.
  for (const EntryRecord& record : context.records()) {
    auto it = by_id.find(record.entry_id);
    merged.push_back(it != by_id.end() ? it->second : _placeholder_analysis_item(record.entry_name, &record));
  }
  // The loop above already matches items to records one to one, so the event is sent without a
  // call to validate_analysis_items, and it carries the merged items.
  emit(call.on_event, "validation_pass", {{"attempt", 1}, {"items", analysis_items_to_json(merged)}});
  return render_analysis_items(merged);
}

}  // namespace quorvane::analysis
