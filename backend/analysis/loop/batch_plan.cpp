/*
 * Arithmetic for running a large catalogue in batches: how many there are, which entries each one
 * holds, how many workers share them, and when the share of failures is too high to retry. The
 * batch count is the input of both the split and the worker count. The failure text quotes the
 * ratio that the abort check compares, only rounded.
 */
#include "backend/analysis/loop/batch_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quorvane::analysis {

std::size_t _compute_batch_count(std::size_t entries, long long target_size) {
  if (entries == 0) return 0;
  // A target of 0 or below becomes 1, which keeps the division defined and gives one entry per
  // batch.
  const std::size_t target = static_cast<std::size_t>(std::max<long long>(1, target_size));
  return std::max<std::size_t>(1, (entries + target - 1) / target);
}

std::vector<std::vector<std::string>> _split_batches(const std::vector<std::string>& entries, std::size_t batch_count) {
  std::vector<std::vector<std::string>> batches;
  if (batch_count == 0 || entries.empty()) return batches;
  // A count above the number of entries leaves the last batches empty: 2 entries in 3 batches give
  // sizes 1, 1, 0.
  const std::size_t base = entries.size() / batch_count, extra = entries.size() % batch_count;
  std::size_t at = 0;
  for (std::size_t i = 0; i < batch_count; ++i) {
    const std::size_t size = base + (i < extra ? 1 : 0);
    batches.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(at),
                         entries.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return batches;
}

std::size_t _scan_worker_count(std::size_t batch_count, long long worker_tunable) {
  const std::size_t cap = static_cast<std::size_t>(std::max<long long>(1, worker_tunable));
  return std::max<std::size_t>(1, std::min(batch_count, cap));
}

bool _should_abort_failed_retry(std::size_t failed, std::size_t total, double abort_ratio) {
  if (total == 0) return false;
  // Reaching the ratio is enough: 1 failure of 2 aborts at 0.5.
  return static_cast<double>(failed) / static_cast<double>(total) >= abort_ratio;
}

double rounded_failed_ratio(std::size_t failed, std::size_t total) {
  if (total == 0) return 0.0;
  return std::round(static_cast<double>(failed) / static_cast<double>(total) * 1000.0) / 1000.0;
}

std::string too_many_failures_message(std::size_t failed, std::size_t total, const std::string& first_cause) {
  std::string ratio = fmt::format("{}", rounded_failed_ratio(failed, total));
  // A whole ratio can print without a point, so 3 of 3 is made to read 1.0.
  if (ratio.find('.') == std::string::npos) ratio += ".0";
  std::string text = fmt::format("扫描失败批次过多（失败 {}/{}，比例 {}），已停止自动重试。", failed, total, ratio);
  if (!first_cause.empty()) text += " 首个失败原因：" + first_cause;
  return text;
}

}  // namespace quorvane::analysis
