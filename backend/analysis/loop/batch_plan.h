#pragma once
// How a large catalogue is cut into batches and when failed batches are
// not retried. Sizes: n entries in b = ceil(n / target) batches (at least
// one), the first n mod b batches one entry larger, in catalogue order;
// 250 entries at the default target of 100 give 84, 83, 83.
// Thread-safe: pure functions.
#include <cstddef>
#include <string>
#include <vector>

namespace quorvane::analysis {

inline constexpr std::size_t BATCH_THRESHOLD = 30;

std::size_t _compute_batch_count(std::size_t entries, long long target_size);
std::vector<std::vector<std::string>> _split_batches(const std::vector<std::string>& entries, std::size_t batch_count);
// The batches, but at most the worker tunable, and at least 1.
std::size_t _scan_worker_count(std::size_t batch_count, long long worker_tunable);
bool _should_abort_failed_retry(std::size_t failed, std::size_t total, double abort_ratio);
// The failed share rounded to three decimals.
double rounded_failed_ratio(std::size_t failed, std::size_t total);
// "扫描失败批次过多（失败 f/t，比例 0.667），已停止自动重试。" and, when
// known, " 首个失败原因：<cause>".
std::string too_many_failures_message(std::size_t failed, std::size_t total, const std::string& first_cause);

}  // namespace quorvane::analysis
