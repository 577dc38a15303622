#pragma once
// describe_image through the configured vision model: the image goes inline
// as a data URL in an OpenAI-compatible chat completion; the answer becomes
// a one-line summary. Settings and client are taken afresh for every image.
// When the switch QUORVANE_VISION_HTTP_FALLBACK is on, the vision endpoint
// is local and it refused the inline image, the image is registered in the
// image registry and asked for once more by its URL on the service's own
// address (from the runtime file). Every model or settings failure becomes
// a "failed" result with a code; only an unreadable image file throws.
// Debug events "analysis.vision.*" go to the debug log when it is given.
// Thread-safe: const; the registry and debug log are thread-safe.
#include <chrono>
#include <filesystem>
#include <string>

#include "backend/analysis/vision/image_description.h"
#include "backend/shared/core/json.h"

namespace quorvane {
class DebugEventLog;
class Environment;
class FileSystem;
class TimedVisionImageRegistry;
}  // namespace quorvane

namespace quorvane::ai {
class ModelClientFactory;
}

namespace quorvane::analysis {

class MediaTypeTable;

inline constexpr const char* IMAGE_DESCRIBE_SYSTEM_PROMPT =
    "你是文件扫描阶段的图片观察专家。你的任务是提取图片中可观察到的、有助于理解这张图片用途的关键信息。"
    "请按固定字段输出，使用简洁的中文。";
inline constexpr const char* IMAGE_DESCRIBE_USER_PROMPT =
    "请分析这张图片，并按以下字段输出：\n"
    "图片类型：例如截图，照片，扫描件，图表，插画，设计稿，漫画，表情包等等，如果无法判断就写“无法判断”\n"
    "主体内容：一句话描述图中主体\n"
    "可读文字：列出图中清晰可读的关键文字；如果没有或看不清，写“未识别到清晰文字”\n"
    "关键线索：列出对判断文件用途有帮助的可见线索\n"
    "用途画像：一句话说明这张图片在文件整理中可能代表的用途或材料属性\n"
    "限制：列出无法确认但容易被误猜的信息；没有则写“无”";

// By the extension through the media-type table; "image/png" when the table
// names no image type.
std::string guess_image_mime_type(const std::filesystem::path& p, const MediaTypeTable& media_types);

struct ImageDataUrl {
  std::string data_url;
  std::string mime_type;
  std::size_t size = 0;  // bytes of the image
};
// The whole file as a data URL; throws std::runtime_error when unreadable.
ImageDataUrl build_data_url_from_path(const std::filesystem::path& p, const MediaTypeTable& media_types);

struct VisionDescriberDeps {
  const ai::ModelClientFactory* clients = nullptr;  // vision settings and client
  const Environment* env = nullptr;                 // the fallback switch
  const MediaTypeTable* media_types = nullptr;
  TimedVisionImageRegistry* images = nullptr;  // null: no HTTP fallback
  const FileSystem* fs = nullptr;              // reads the runtime file
  std::filesystem::path backend_runtime_path;  // backend.json
  DebugEventLog* debug_events = nullptr;       // optional
  // Whole-request limit of one vision request (the client's read limit
  // alone would let a stalled server hold a preview worker for minutes).
  std::chrono::milliseconds request_timeout{180000};
};

class VisionImageDescriber final : public ImageDescriber {
 public:
  explicit VisionImageDescriber(VisionDescriberDeps deps);
  ImageDescriptionResult describe_image(const std::filesystem::path& image) const override;

 private:
  void debug(const std::string& kind, const std::string& level, const std::filesystem::path& image,
             const Json& payload) const;
  VisionDescriberDeps deps_;
};

}  // namespace quorvane::analysis
