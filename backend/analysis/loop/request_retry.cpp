/*
 * Judges a failed model request by its exception type, its HTTP status and its error body. A
 * caller first asks whether the failure is retryable, then reads the server's wished delay, turns
 * it into a bounded one and waits in a way a cancel token can cut short. The summary is built
 * separately, for display, and has no part in the retry decision.
 */
#include "backend/analysis/loop/request_retry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <thread>

#include "backend/ai/model_response.h"
#include "backend/ai/openai_client.h"
#include "backend/shared/core/json_parse.h"

namespace quorvane::analysis {
namespace {

const ai::ModelRequestError* request_error(const std::exception& failure) {
  return dynamic_cast<const ai::ModelRequestError*>(&failure);
}

// Reads a delay given as a number or as text, cutting fractions: 1.9 and "1.9" both give 1, and -3
// gives 0. Text that does not start with a number gives nothing.
std::optional<int> whole_seconds(const Json& value) {
  double seconds = 0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = value.get<std::string>();
      seconds = std::stod(text, &used);
      if (used == 0) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // std::stod accepts "inf" and "nan", which have no whole-second value.
  if (!std::isfinite(seconds)) return std::nullopt;
  // The upper bound keeps the cast within the range of int.
  return static_cast<int>(std::clamp(std::trunc(seconds), 0.0, 1e9));
}

}  // namespace

bool _is_retryable_error(const std::exception& failure) {
  if (dynamic_cast<const ModelResponseError*>(&failure)) return false;
  const ai::ModelRequestError* e = request_error(failure);
  if (!e) return false;
  switch (e->kind()) {
    case ai::FailureKind::Dns:
    case ai::FailureKind::Connection:
    case ai::FailureKind::Tls:
    case ai::FailureKind::Timeout: return true;
    case ai::FailureKind::HttpStatus:
    case ai::FailureKind::ErrorReply: {
      // A failure without a status counts as 0 and so is not retried.
      const int status = e->status().value_or(0);
      return status == 429 || status >= 500;
    }
    default: return false;
  }
}

std::optional<int> _extract_retry_after_seconds(const std::exception& failure) {
  const ai::ModelRequestError* e = request_error(failure);
  if (!e) return std::nullopt;
  if (e->retry_after_seconds()) return std::max(0, *e->retry_after_seconds());
  const Json body = parse_json_or_discarded(e->body());
  if (!body.is_object()) return std::nullopt;
  // A top-level field decides alone: if its value is unreadable, the nested one is not tried.
  if (auto it = body.find("retry_after"); it != body.end()) return whole_seconds(*it);
  // Some services nest it in their error object.
  if (auto it = body.find("error"); it != body.end() && it->is_object() && it->contains("retry_after"))
    return whole_seconds((*it)["retry_after"]);
  return std::nullopt;
}

namespace {

std::string summary_of(const std::exception& failure) {
  const std::optional<int> status = ai::failure_status(failure);
  if (status) {
    // 504 has to be tested before the general 500 branch, which would also match it.
    if (*status == 504) return "模型服务网关超时";
    if (*status == 429) return "模型服务请求过于频繁";
    if (*status >= 500) return "模型服务暂时不可用（HTTP " + std::to_string(*status) + "）";
    return "模型服务请求失败（HTTP " + std::to_string(*status) + "）";
  }
  if (const ai::ModelRequestError* e = request_error(failure)) {
    if (e->kind() == ai::FailureKind::Timeout) return "模型服务响应超时";
    if (e->kind() == ai::FailureKind::Connection || e->kind() == ai::FailureKind::Dns ||
        e->kind() == ai::FailureKind::Tls)
      return "模型服务连接失败";
  }
  return "模型服务请求失败";
}

}  // namespace

std::string _summarize_api_error(const std::exception& failure) {
  // An error object says in its own words what went wrong ("You exceeded
  // your current quota."): the summary carries it.
  const std::string said = ai::failure_endpoint_message(failure);
  return said.empty() ? summary_of(failure) : summary_of(failure) + "：" + said;
}

int retry_delay_seconds(std::optional<int> retry_after) {
  // No wish gives 2 seconds, a wish of 12 gives 12, and 120 is cut to 30.
  return std::clamp(retry_after.value_or(0), API_RETRY_DELAY_SECONDS, RETRY_AFTER_CAP_SECONDS);
}

bool RealRetryWait::wait(std::chrono::milliseconds duration, const ai::CancelToken* cancel) const {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (true) {
    // The token is looked at before the deadline, so a set token gives false even for a zero
    // duration.
    if (cancel && cancel->cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    // The last slice is shortened to the time left; the 20 ms bound is also about how late a
    // cancellation can be noticed.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

}  // namespace quorvane::analysis
