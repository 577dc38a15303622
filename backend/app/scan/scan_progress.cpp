/*
 * Builds the JSON progress record of a scan and keeps it current while the scan runs. An initial_*
 * function creates the record, then runtime events are folded into it: update_single_scan_progress
 * handles the general events, while the apply_batch_* functions set up a split into batches and
 * turn finished batches into a processed count. The updating functions return whether anything
 * changed, so a caller can tell when there is news. The processed count is raised and not lowered
 * by these updates, and the caller's `seen` set remembers which top-level entries were counted.
 * The last functions derive the closing message and item list from the finished scan entries.
 */
#include "backend/app/scan/scan_progress.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "backend/app/scan/scan_scope.h"
#include "backend/shared/core/text.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/path_utils.h"

namespace quorvane::app {

namespace fs = std::filesystem;

namespace {

// These two texts appear as the current item but name a phase, not an entry; tool_start tests for
// them so that they are neither listed nor counted.
constexpr const char* PREPARING = "正在准备扫描任务";
constexpr const char* CURRENT_DIRECTORY = "当前目录";

// The fallback covers a missing field or one that is no integer. An explicit 0 comes through as 0,
// which is why callers test for it separately.
long long int_or(const Json& data, const char* key, long long fallback) {
  const Json* v = json_field(data, key);
  if (!v) return fallback;
  auto n = json_int(*v);
  return n ? *n : fallback;
}

std::string text_of(const Json& data, const char* key) {
  const Json* v = json_field(data, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Sets a key, noting whether the value changed.
struct Writer {
  Json& p;
  bool changed = false;
  void set(const char* key, Json value) {
    // Writing an equal value does not count as a change, so a repeated event can leave `changed`
    // false.
    if (!p.contains(key) || p[key] != value) {
      p[key] = std::move(value);
      changed = true;
    }
  }
  // The processed count never goes back while a scan runs: one step's
  // estimate does not take back what another counted (the page's bar).
  void raise_count(long long value) {
    // A missing count reads as 0. With 5 stored, a value of 3 or 5 is ignored and 6 is written.
    if (value > int_or(p, "processed_count", 0)) set("processed_count", value);
  }
};

Json progress_item(const std::string& id, const std::string& name, const std::string& relpath, const std::string& type,
                   const std::string& purpose, const std::string& summary) {
  return Json{{"item_id", id},      {"display_name", name},         {"source_relpath", relpath},
              {"entry_type", type}, {"suggested_purpose", purpose}, {"summary", summary}};
}

// The record starts without `batch_count`; its absence later reads as 0, meaning the scan was not
// split.
Json base_progress(Json items, std::size_t total, const char* message) {
  return Json{{"status", "running"},
              {"processed_count", 0},
              {"total_count", total},
              {"current_item", PREPARING},
              {"recent_analysis_items", std::move(items)},
              {"completed_batches", 0},
              {"had_failed_batches", false},
              {"unrecovered_failed_batches", false},
              {"placeholder_count", 0},
              {"message", message}};
}

// The first component below `folder` of a tool's path argument, or "".
std::string top_level_scan_entry(const fs::path& folder, const std::string& argument) {
  if (trim(argument).empty()) return {};
  fs::path path(argument);
  if (!path.is_absolute()) path = folder / path;
  // Both paths are resolved the same way before they are compared. For folder /data/in, the
  // argument "docs/a/b.txt" gives "docs"; the folder itself or a path outside it gives "".
  const fs::path base = resolve_loose(folder);
  const fs::path resolved = resolve_loose(path);
  if (!is_strictly_inside(base, resolved)) return {};
  const fs::path rel = resolved.lexically_relative(base);
  if (rel.empty()) return {};
  return rel.begin()->string();
}

bool has_display_name(const Json& items, const std::string& name) {
  if (!items.is_array()) return false;
  return std::any_of(items.begin(), items.end(), [&](const Json& i) { return text_of(i, "display_name") == name; });
}

// Merges by display name, with the new results in front. Earlier items [A, B, C] and results [D,
// B] collect as C, B, A, D, and the partition then gives B, D, C, A. At most ten are kept.
Json merged_recent_items(const Json& earlier, const Json& results) {
  std::vector<std::string> order;
  std::map<std::string, Json> by_name;
  std::set<std::string> fresh;
  if (earlier.is_array()) {
    // Walked from the back; if a name occurs twice, the item nearer the front overwrites the
    // other.
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
      const std::string name = text_of(*it, "display_name");
      if (!by_name.count(name)) order.push_back(name);
      by_name[name] = *it;
    }
  }
  for (const Json& r : results) {
    const std::string name = text_of(r, "entry_name");
    const Json* type = json_field(r, "entry_type");
    const Json* purpose = json_field(r, "suggested_purpose");
    const Json* summary = json_field(r, "summary");
    // Results carry just an entry name, so it serves as id, display name and path. A missing
    // purpose is shown as the placeholder.
    Json item = progress_item(name, name, name, type && type->is_string() ? type->get<std::string>() : "",
                              purpose && purpose->is_string() ? purpose->get<std::string>() : PLACEHOLDER_PURPOSE,
                              summary && summary->is_string() ? summary->get<std::string>() : "");
    if (!by_name.count(name)) order.push_back(name);
    by_name[name] = std::move(item);
    fresh.insert(name);
  }
  // The stable partition keeps the collected order within the new and within the older items.
  std::stable_partition(order.begin(), order.end(), [&](const std::string& n) { return fresh.count(n) > 0; });
  Json out = Json::array();
  for (const auto& name : order) {
    if (out.size() >= 10) break;
    out.push_back(by_name[name]);
  }
  return out;
}

}  // namespace

Json initial_scan_progress(const ScanScope& scope, const fs::path& folder) {
  const auto names = scope.list_visible_entries(folder);
  Json items = Json::array();
  // Only the first ten entries are listed, but the total counts them all: 25 names give 10 items
  // and a total of 25.
  for (std::size_t i = 0; i < names.size() && i < 10; ++i) {
    items.push_back(progress_item(names[i], names[i], names[i], scope.entry_type_at(resolve_loose(folder / names[i])),
                                  "准备分析", "等待分配并进行文件内容分析..."));
  }
  return base_progress(std::move(items), names.size(), "正在读取目录结构");
}

Json initial_source_collection_scan_progress(const ScanScope& scope, const analysis::EntryContext& context,
                                             const fs::path& session_folder) {
  // Without source records the session folder itself is listed.
  if (context.empty()) return initial_scan_progress(scope, session_folder);
  Json items = Json::array();
  const auto& records = context.records();
  for (std::size_t i = 0; i < records.size() && i < 10; ++i) {
    const auto& r = records[i];
    // The position, counted from 1, fills in for missing ids and names: a third record with
    // neither shows as "3".
    const std::string number = std::to_string(i + 1);
    const std::string id = r.entry_id.empty() ? number : r.entry_id;
    const std::string name = !r.display_name.empty() ? r.display_name : !r.entry_name.empty() ? r.entry_name : number;
    const std::string relpath = !r.source_relpath.empty() ? r.source_relpath
                                : !r.entry_name.empty()   ? r.entry_name
                                                          : number;
    items.push_back(progress_item(id, name, relpath, r.entry_type.empty() ? "file" : r.entry_type, "准备分析",
                                  "等待分配并进行文件内容分析..."));
  }
  return base_progress(std::move(items), records.size(), "正在读取本次整理来源");
}

bool apply_batch_split(Json& progress, const Json& data) {
  Writer w{progress};
  long long batches = int_or(data, "batch_count", 1);
  // Missing, zero and negative batch counts all end as 1. A missing or zero worker count becomes
  // the batch count, a negative one 1.
  if (batches == 0) batches = 1;
  batches = std::max(1LL, batches);
  long long workers = int_or(data, "worker_count", batches);
  if (workers == 0) workers = batches;
  workers = std::max(1LL, workers);
  w.set("batch_count", batches);
  // A new split starts counting completed batches from zero; the processed count is left as it
  // was.
  w.set("completed_batches", 0);
  w.set("message", "文件较多，已拆分为 " + std::to_string(batches) + " 个批次并行分析");
  w.set("current_item", "已启动 " + std::to_string(workers) + " 个并行分析线程");
  return w.changed;
}

bool apply_batch_processed_count(Json& progress, const Json& data) {
  long long total_batches = int_or(data, "total_batches", 0);
  // The event's total goes first, then the stored split, then 1, so the division below never meets
  // a zero.
  if (total_batches == 0) total_batches = int_or(progress, "batch_count", 0);
  if (total_batches == 0) total_batches = 1;
  total_batches = std::max(1LL, total_batches);
  const long long completed = std::max(0LL, int_or(data, "completed_batches", 0));
  const long long total = std::max(0LL, int_or(progress, "total_count", 0));
  long long processed = 0;
  if (total > 0) {
    processed = static_cast<long long>(
        std::floor(static_cast<double>(completed) / static_cast<double>(total_batches) * static_cast<double>(total)));
    processed = std::min(processed, total);
  }
  Writer w{progress};
  w.raise_count(processed);
  return w.changed;
}

bool update_single_scan_progress(Json& progress, const ScanScope& scope, const fs::path& folder,
                                 std::set<std::string>& seen, const std::string& event, const Json& data) {
  // Events are applied to a copy, and `progress` is replaced only at the end if something changed.
  // A record that is not an object starts again as an empty one. `seen`, by contrast, is updated
  // directly.
  Json copy = progress.is_object() ? progress : Json::object();
  Writer w{copy};
  const long long total = std::max(0LL, int_or(copy, "total_count", 0));

  if (event == "model_wait_start") {
    w.set("ai_thinking", true);
    const std::string message = text_of(data, "message");
    w.set("message", message.empty() ? "正在分析目录内容" : message);
    const Json* current = json_field(copy, "current_item");
    // The current item is replaced only when empty, so the entry last read stays visible while the
    // model thinks.
    if (!current || (current->is_string() && current->get<std::string>().empty()))
      w.set("current_item", "正在等待模型响应");
  } else if (event == "api_retry") {
    long long attempt = int_or(data, "attempt", 1);
    if (attempt == 0) attempt = 1;
    attempt = std::max(1LL, attempt);
    long long highest = int_or(data, "max_attempts", attempt);
    if (highest == 0) highest = attempt;
    // Keeps the counter consistent: attempt 3 with a stated maximum of 2 shows as "3/3".
    highest = std::max(attempt, highest);
    long long wait = std::max(0LL, int_or(data, "retry_delay_seconds", 0));
    if (const Json* after = json_field(data, "retry_after_seconds"); after && after->is_number()) {
      const auto whole = static_cast<long long>(std::floor(after->get<double>()));
      // The longer of the two waits counts, with fractions dropped: a delay of 1 and a retry-after
      // of 2.7 seconds announce 2.
      wait = std::max(wait, whole);
    }
    std::string reason = trim(text_of(data, "summary"));
    if (reason.empty()) reason = "模型服务暂时没有响应";
    const std::string counter = std::to_string(attempt) + "/" + std::to_string(highest);
    w.set("ai_thinking", false);
    w.set("is_retrying", true);
    // The next tool_start clears this kind again; `is_retrying` stays set until a validation pass
    // or a completed batch clears it.
    w.set("retry_kind", "api");
    w.set("retry_attempt", attempt);
    w.set("retry_max_attempts", highest);
    w.set("current_item", "正在等待模型服务恢复");
    w.set("message", wait > 0 ? reason + "，将在约 " + std::to_string(wait) + " 秒后重试（" + counter + "）"
                              : reason + "，正在重试（" + counter + "）");
  } else if (event == "tool_start") {
    w.set("ai_thinking", false);
    w.set("retry_kind", nullptr);
    const std::string tool = text_of(data, "name");
    const Json* args_field = json_field(data, "args");
    const Json args = args_field ? *args_field : Json::object();
    std::string target;
    std::string message = "正在补充扫描证据";
    if (tool == "read_local_file") {
      const std::string argument = text_of(args, "filename");
      target = top_level_scan_entry(folder, argument);
      // If the path leads to no entry below the folder, its last component is shown, or a general
      // word for "file" when there is no argument.
      if (target.empty()) target = last_path_component(argument.empty() ? std::string("文件") : argument);
      message = "正在读取 " + target;
    } else if (tool == "list_local_files") {
      target = top_level_scan_entry(folder, text_of(args, "directory"));
      if (!target.empty()) {
        message = "正在查看 " + target + " 的目录内容";
      } else {
        target = CURRENT_DIRECTORY;
        message = "正在读取目录结构";
      }
    }
    const bool phase_text = target == CURRENT_DIRECTORY || target == PREPARING;
    if (!target.empty()) {
      w.set("current_item", target);
      Json recent = copy.contains("recent_analysis_items") ? copy["recent_analysis_items"] : Json::array();
      // An entry already listed keeps its place and text. A new one goes to the front, followed by
      // at most seven earlier items.
      if (!phase_text && !has_display_name(recent, target)) {
        Json items = Json::array();
        items.push_back(progress_item(target, target, target, scope.entry_type_at(resolve_loose(folder / target)),
                                      "分析中", "正在读取内容"));
        if (recent.is_array())
          for (const Json& item : recent)
            if (items.size() < 8) items.push_back(item);
        w.set("recent_analysis_items", std::move(items));
      }
    }
    w.set("message", message);
    // Counts top-level entries, not tool calls: reading docs/a and then docs/b counts "docs" once.
    // The count is capped at the total when that is known.
    if (!target.empty() && !phase_text && !seen.count(target)) {
      seen.insert(target);
      long long count = static_cast<long long>(seen.size());
      if (total > 0) count = std::min(count, total);
      w.raise_count(count);
    }
  } else if (event == "ai_streaming_start") {
    w.set("ai_thinking", false);
    w.set("message", "正在汇总扫描结果");
  } else if (event == "ai_chunk") {
    w.set("ai_thinking", false);
    w.set("message", "正在输出扫描结论");
  } else if (event == "validation_fail") {
    w.set("is_retrying", true);
    w.set("message", "扫描结果需要修正，正在重新校验");
  } else if (event == "validation_pass" || event == "batch_progress") {
    // A missing status means completed.
    std::string status = text_of(data, "status");
    if (status.empty()) status = "completed";
    if (event == "validation_pass" || status == "completed") w.set("is_retrying", false);
    if (const Json* items = json_field(data, "items"); items && items->is_array() && !items->empty()) {
      const Json earlier = copy.contains("recent_analysis_items") ? copy["recent_analysis_items"] : Json::array();
      w.set("recent_analysis_items", merged_recent_items(earlier, *items));
    }
    if (event == "validation_pass") {
      w.set("message", "扫描分析已完成");
      // A batch's own pass is not the scope's: with batches, their
      // completions count (apply_batch_processed_count).
      if (total > 1 && int_or(copy, "batch_count", 0) == 0) w.raise_count(total - 1);
    } else {
      long long total_batches = int_or(data, "total_batches", 0);
      if (total_batches == 0) total_batches = int_or(copy, "batch_count", 0);
      total_batches = std::max(0LL, total_batches);
      if (const Json* given = json_field(data, "total_batches")) w.set("batch_count", *given);
      long long completed = std::max(0LL, int_or(data, "completed_batches", 0));
      // Capped so that the message cannot read "5/4". The processed count is not touched in this
      // branch.
      if (total_batches > 0) completed = std::min(completed, total_batches);
      w.set("completed_batches", completed);
      if (status == "failed") {
        // This flag stays set once a batch has failed; the next one is cleared again when the
        // failed batches have been made good.
        w.set("had_failed_batches", true);
        w.set("unrecovered_failed_batches", true);
        w.set("message", "有批次失败，正在准备重试");
      } else if (status == "retrying") {
        const long long n = std::max(0LL, int_or(data, "batch_size", 0));
        w.set("had_failed_batches", true);
        w.set("unrecovered_failed_batches", true);
        w.set("is_retrying", true);
        w.set("message", "正在重试失败批次");
        w.set("current_item",
              n > 0 ? "正在重试失败批次（" + std::to_string(n) + " 项）" : std::string("正在重试失败批次"));
      } else {
        const Json* index = json_field(data, "batch_index");
        const auto idx = index ? json_int(*index) : std::nullopt;
        // An index at or past the total is taken as a batch that makes up for failed ones. With 4
        // batches, index 3 reports ordinary progress, while index 4 clears the unrecovered flag.
        if (total_batches > 0 && idx && *idx >= total_batches) {
          w.set("unrecovered_failed_batches", false);
          w.set("is_retrying", false);
          w.set("message", "失败批次已补齐，正在完成扫描");
        } else {
          w.set("message", "已完成 " + std::to_string(completed) + "/" + std::to_string(total_batches) + " 个批次");
        }
      }
    }
  } else if (event == "cycle_start") {
    const long long attempt = int_or(data, "attempt", 1);
    // The first round is the normal run; only later rounds are shown as retries.
    if (attempt > 1) {
      const long long highest = int_or(data, "max_attempts", attempt);
      w.set("is_retrying", true);
      w.set("message", "正在进行第 " + std::to_string(attempt) + "/" +
                           std::to_string(highest == 0 ? attempt : highest) + " 轮校验");
    }
  }
  if (w.changed) progress = std::move(copy);
  return w.changed;
}

std::size_t placeholder_scan_item_count(const std::vector<ScanEntry>& entries) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const ScanEntry& e) {
    // Both texts must be the placeholders; an entry with a real purpose or a real summary counts
    // as analysed.
    return trim(e.suggested_purpose) == PLACEHOLDER_PURPOSE && trim(e.summary) == PLACEHOLDER_SUMMARY;
  }));
}

std::string scan_completion_message(const std::vector<ScanEntry>& entries, bool parallel, long long batch_count,
                                    bool failed_batches_made_good) {
  const std::size_t n = placeholder_scan_item_count(entries);
  // Uncovered items take precedence over any batch message, even when all batches completed. A
  // parallel scan with no batch count gets the single-thread message.
  if (n > 0) return "扫描完成，" + std::to_string(n) + " 项分析未覆盖，已标记为待确认";
  const std::string b = std::to_string(batch_count);
  if (parallel && batch_count > 0 && failed_batches_made_good)
    return "已完成 " + b + "/" + b + " 批并行分析，失败批次已自动补齐";
  if (parallel && batch_count > 0) return "已完成 " + b + "/" + b + " 批并行分析";
  return "已完成单线程扫描分析";
}

Json last_scan_items(const std::vector<ScanEntry>& entries, std::size_t n) {
  Json out = Json::array();
  // The comparison keeps the unsigned subtraction from wrapping when fewer than `n` entries exist.
  // With 12 entries and `n` 5 it starts at index 7, and the items stay in scan order.
  const std::size_t start = entries.size() > n ? entries.size() - n : 0;
  for (std::size_t i = start; i < entries.size(); ++i) out.push_back(entries[i].to_dict());
  return out;
}

}  // namespace quorvane::app
