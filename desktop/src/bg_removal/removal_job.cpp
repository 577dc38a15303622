/*
 * Carries one image through the hosting service's queue: upload it, join the queue with the
 * uploaded path, follow the event stream until the completion message, then take the first usable
 * image from its output. The steps run in this order on the calling thread, because each needs the
 * result of the one before. They share the send helper, which turns a missing response or a
 * non-2xx status into a CommandFailure worded for that step, and leaves a broken 2xx body to the
 * step itself.
 */
#include "desktop/src/bg_removal/removal_job.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "desktop/src/bg_removal/request_building.h"
#include "desktop/src/bg_removal/response_text.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

void add_token(Headers& headers, const BackgroundRemovalConfig& config) {
  if (const std::string* token = config.token()) headers.emplace_back("Authorization", "Bearer " + *token);
}

// The failure texts of one request: before any response, and for a status
// outside 2xx (followed by "{status}: {body snippet}").
struct Step {
  const char* no_response;
  const char* status_failure;
};

struct Answer {
  HttpHead head;
  bool ok = false;
  std::string error_body;
};

}  // namespace

std::string RemovalJob::run(const BackgroundRemovalConfig& config, std::string_view image) const {
  const std::string base = space_base_url(config.model_id, app_domain_);

  // Sends the request; a 2xx body goes to `on_ok` chunk by chunk (its read
  // failures are rethrown as HttpFailure), any other status fails with the
  // status and a snippet of the body (empty when it cannot be read).
  auto send = [&](const HttpRequest& request, const Step& step, const HttpClient::OnChunk& on_ok) {
    Answer answer;
    try {
      http_.exchange(
          request,
          [&](const HttpHead& head) {
            answer.head = head;
            answer.ok = head.status >= 200 && head.status <= 299;
            return true;
          },
          [&](std::string_view chunk) {
            if (answer.ok) return on_ok(chunk);
            // The size is tested before appending, so the text can pass 64 KiB by part of one
            // chunk; later chunks are read and dropped.
            if (answer.error_body.size() < 64 * 1024) answer.error_body.append(chunk);
            return true;
          });
    } catch (const HttpFailure& f) {
      if (f.stage() == HttpFailure::Stage::NoResponse) throw CommandFailure(step.no_response + std::string(f.what()));
      // The head had arrived with a 2xx status, so the caller decides whether a broken body
      // matters: upload and event stream fail, the queue join carries on.
      if (answer.ok) throw;
      answer.error_body.clear();
    }
    if (!answer.ok)
      throw CommandFailure(step.status_failure + status_text(answer.head.status) + ": " +
                           body_snippet(decode_body_text(answer.error_body, answer.head.content_type)));
  };

  // Upload.
  HttpRequest upload;
  upload.method = "POST";
  upload.url = base + "/upload";
  // The part only views the image, so the caller's bytes must stay alive until the upload returns.
  upload.file = HttpFilePart{"files", "image.png", "image/png", image};
  add_token(upload.headers, config);
  std::string upload_body;
  try {
    send(upload, {"上传文件网络失败: ", "上传文件接口失败 "}, [&](std::string_view chunk) {
      if (upload_body.size() + chunk.size() > 1024 * 1024)
        throw HttpFailure(HttpFailure::Stage::Body, "upload answer exceeds 1 MiB");
      upload_body.append(chunk);
      return true;
    });
  } catch (const HttpFailure& f) {
    throw CommandFailure(std::string("解析上传响应失败: ") + f.what());
  }
  std::vector<std::string> paths;
  try {
    // Expects a JSON array of strings. The catch covers both malformed text and valid JSON of
    // another shape.
    paths = nlohmann::json::parse(upload_body).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    throw CommandFailure(std::string("解析上传响应失败: ") + e.what());
  }
  if (paths.empty()) throw CommandFailure("上传响应为空");

  // The same hash goes into the join payload and the event stream's address; it ties the stream to
  // the queued job, so it must be made once per run.
  const std::string session_hash = make_session_hash();
  const PayloadJson payload = build_queue_payload(config, paths.front(), session_hash);

  // Queue join: the answer's body is not used.
  HttpRequest join;
  join.method = "POST";
  join.url = base + "/queue/join";
  join.headers.emplace_back("Content-Type", "application/json");
  add_token(join.headers, config);
  // Invalid UTF-8 in the payload is replaced; with the default handler dump would throw.
  join.body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  try {
    send(join, {"加入队列失败: ", "加入队列错误 "}, [](std::string_view) { return true; });
  } catch (const HttpFailure&) {
    // Reading the join answer is not needed; a broken body changes nothing.
  }

  // Event stream, line by line until the completion message.
  HttpRequest events;
  events.url = base + "/queue/data?session_hash=" + session_hash;
  events.headers = {{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  add_token(events.headers, config);
  events.stream = true;
  std::string buffer;
  std::optional<Json> completed;
  try {
    send(events, {"发起 SSE 请求失败: ", "获取队列状态失败 "}, [&](std::string_view chunk) {
      buffer.append(chunk);
      size_t start = 0;
      // Chunks may end anywhere, so only text up to a newline is decoded, which also keeps a split
      // UTF-8 character whole. With "data: a\ndat" buffered, the newline is at 7, start becomes 8,
      // and "dat" stays for the next chunk.
      for (size_t feed; (feed = buffer.find('\n', start)) != std::string::npos; start = feed + 1) {
        std::string line = trim_white_space(to_valid_utf8(std::string_view(buffer).substr(start, feed - start)));
        if (!line.starts_with("data: ")) continue;
        auto message = parse_json_or_discarded(line.substr(6));
        if (message.is_object() && message.contains("msg") && message["msg"] == "process_completed") {
          completed = std::move(message);
          // Ends the transfer early without a failure, so the server need not close the stream.
          return false;
        }
      }
      buffer.erase(0, start);
      // Complete lines are already erased, so the limit applies to the unfinished rest and bounds
      // memory when no newline comes.
      if (buffer.size() > kLineLimit) throw HttpFailure(HttpFailure::Stage::Body, "stream line exceeds the limit");
      return true;
    });
  } catch (const HttpFailure& f) {
    throw CommandFailure(std::string("读取流数据块失败: ") + f.what());
  }
  if (!completed) throw CommandFailure("流已意外中断且未收到完成消息");

  // Points into completed, which must stay unchanged while it is used. A missing or oddly shaped
  // output leaves it unusable and ends in the same failure as an output without an image.
  const Json* data = nullptr;
  if (auto output = completed->find("output"); output != completed->end() && output->is_object())
    if (auto d = output->find("data"); d != output->end()) data = &*d;
  if (data && data->is_array()) {
    for (const auto& element : *data)
      if (auto bytes = images_.extract_result_image(element, base)) return *bytes;
  }
  throw CommandFailure("任务已完成但未在响应中找到图像数据");
}

}  // namespace quorvane::desktop
