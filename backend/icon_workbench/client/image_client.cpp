/*
 * Gets one image's bytes from a model endpoint, either in a single request or by submitting a task
 * and polling it. generate_png picks the route from the base URL, and every successful route ends
 * in image_from, which finds the image in the answer and decodes it or has ModelHttp download it.
 * The waits between polls go through the Sleeper, whose real form watches a stop token. Nothing is
 * kept between calls, but the ModelHttp and Sleeper are held by reference and must outlive the
 * client.
 */
#include "backend/icon_workbench/client/image_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "backend/ai/endpoint_urls.h"
#include "backend/shared/core/base64.h"
#include "backend/shared/core/text.h"

namespace quorvane::icon {
namespace {

bool non_blank_text(const Json& v) { return v.is_string() && !trim(v.get<std::string>()).empty(); }

// Standard Base64; characters outside the alphabet (line breaks, ...) are skipped.
std::string decode_base64_lenient(const std::string& text) {
  // Padding is dropped with the other skipped characters and then rebuilt from the length: "QUI="
  // with a line break becomes "QUI", then "QUI=" again.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')
      clean.push_back(c);
  while (clean.size() % 4) clean.push_back('=');
  try {
    return base64_decode(clean);
  } catch (const std::exception&) {
    // Callers see the same failure type for bad image data as for a failed request.
    throw ModelCallError("图像数据不是有效的 Base64");
  }
}

// Accepts an id sent as a number: 42 gives "42". Null gives an empty string, which generate_png
// reads as no task.
std::string text_of(const Json& v) {
  if (v.is_null()) return {};
  return trim(v.is_string() ? v.get<std::string>() : v.dump());
}

}  // namespace

void RealSleeper::sleep_for(std::chrono::milliseconds duration) const {
  // A fixed deadline on the steady clock keeps the total right however the slices below overrun,
  // and clock changes do not affect it.
  const auto end = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    if (stop_ && stop_->cancelled()) return;
    // Sleeps at most 20 ms at a time so that a stop is noticed quickly. The explicit type is
    // needed because the two durations differ in unit.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

std::string IconWorkbenchImageClient::image_from(const Json& answer, const ModelConfig& model,
                                                 std::chrono::seconds timeout) const {
  // Looks only at element 0 of each list. A blank or wrongly typed candidate falls through to the
  // next, and an answer that is not an object goes straight to the error.
  if (answer.is_object()) {
    if (auto data = answer.find("data");
        data != answer.end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
      const Json& first = (*data)[0];
      if (first.contains("b64_json") && non_blank_text(first["b64_json"]))
        return decode_base64_lenient(first["b64_json"].get<std::string>());
      if (first.contains("url") && non_blank_text(first["url"]))
        return http_.download_image(first["url"].get<std::string>(), model.base_url, timeout);
    }
    if (auto images = answer.find("images"); images != answer.end() && images->is_array() && !images->empty()) {
      const Json& first = (*images)[0];
      if (first.is_object() && first.contains("url") && non_blank_text(first["url"]))
        return http_.download_image(first["url"].get<std::string>(), model.base_url, timeout);
      // An entry of images may be an object with a url or the URL itself as a plain string.
      if (non_blank_text(first)) return http_.download_image(first.get<std::string>(), model.base_url, timeout);
    }
    if (auto out = answer.find("output_images");
        out != answer.end() && out->is_array() && !out->empty() && non_blank_text((*out)[0]))
      return http_.download_image((*out)[0].get<std::string>(), model.base_url, timeout);
  }
  throw ModelCallError("图像响应缺少可用图像数据");
}

std::string IconWorkbenchImageClient::generate_png(const ModelConfig& model, const std::string& prompt,
                                                   const std::string& size, std::chrono::seconds timeout) const {
  if (!model.is_configured()) throw std::invalid_argument("图像模型配置不完整");
  const std::string base = to_lower_ascii(model.base_url);
  // Matches on a lower-case copy; the request URL is still built from the base URL as configured.
  const bool task_service = base.find("modelscope") != std::string::npos || base.find("dashscope") != std::string::npos;
  const std::string url = ai::versioned_endpoint_url(model.base_url, ai::IMAGE_GENERATIONS_PATH);
  JsonRequest submit;
  submit.url = url;
  submit.api_key = model.api_key;
  if (!task_service) {
    // The request holds only a pointer to the payload, so this object must live until request_json
    // returns.
    const Json payload{
        {"model", model.model}, {"prompt", prompt}, {"size", size}, {"n", 1}, {"response_format", "b64_json"}};
    submit.payload = &payload;
    submit.timeout = timeout;
    return image_from(http_.request_json(submit), model, timeout);
  }

  const Json payload{{"model", model.model}, {"prompt", prompt}, {"n", 1}, {"size", size}};
  submit.payload = &payload;
  submit.extra_headers = {{"X-ModelScope-Async-Mode", "true"}};
  // Keeps the submit time-out between 20 and 60 s: 120 becomes 60, 10 becomes 20, 45 stays.
  submit.timeout = std::max(std::chrono::seconds(20), std::min(timeout, std::chrono::seconds(60)));
  const Json accepted = http_.request_json(submit);
  const std::string task_id = accepted.is_object() && accepted.contains("task_id") ? text_of(accepted["task_id"]) : "";
  // Without a task id the endpoint may have answered at once, so the image is looked for in this
  // answer.
  if (task_id.empty()) return image_from(accepted, model, timeout);

  // The position found in the lower-case copy is used on the original URL, whose case must be kept
  // for the task path.
  const std::size_t cut = to_lower_ascii(url).rfind(ai::IMAGE_GENERATIONS_PATH);
  JsonRequest poll;
  poll.method = "GET";
  poll.url = (cut == std::string::npos ? url : url.substr(0, cut)) + "/tasks/" + task_id;
  poll.api_key = model.api_key;
  poll.extra_headers = {{"X-ModelScope-Task-Type", "image_generation"}};
  poll.timeout = std::chrono::seconds(15);
  // Integer division, with at least one poll: 120 s gives 24 tries, 12 s gives 2, and 3 s gives 0,
  // raised to 1.
  const long long tries = std::max<long long>(1, timeout.count() / TASK_POLL_INTERVAL.count());
  for (long long i = 0; i < tries; ++i) {
    sleeper_.sleep_for(TASK_POLL_INTERVAL);
    const Json status = http_.request_json(poll);
    // A missing or unknown state counts as still running, so only the two states below end the
    // loop early.
    const std::string state =
        to_upper_ascii(status.is_object() && status.contains("task_status") ? text_of(status["task_status"]) : "");
    if (state == "SUCCEED") return image_from(status, model, timeout);
    if (state == "FAILED") throw ModelCallError("ModelScope 任务执行失败");
  }
  throw ModelCallError("ModelScope 任务超时 (" + std::to_string(timeout.count()) + "秒)");
}

}  // namespace quorvane::icon
