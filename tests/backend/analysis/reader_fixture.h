#pragma once
// A FileReader over a stand-in image describer (what the vision model would
// answer is tested against the scripted server in image_describer_test) and
// a video probe on a PATH the test chooses.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "backend/analysis/readers/file_reader.h"
#include "backend/analysis/readers/media_types.h"
#include "backend/analysis/readers/video_probe.h"
#include "backend/analysis/vision/image_description.h"
#include "backend/shared/core/environment.h"

namespace quorvane::analysis::testing_support {

class StubImageDescriber final : public ImageDescriber {
 public:
  ImageDescriptionResult describe_image(const std::filesystem::path& image) const override {
    ++calls;
    if (throw_unreadable) throw std::runtime_error("Permission denied: '" + image.string() + "'");
    return result;
  }
  ImageDescriptionResult result{"disabled", "", "vision_disabled", "未启用图片分析配置。"};
  bool throw_unreadable = false;
  mutable std::atomic<int> calls{0};
};

struct ReaderRig {
  explicit ReaderRig(const std::string& path_var = "/nonexistent-bin",
                     std::chrono::milliseconds probe_limit = FFPROBE_TIME_LIMIT)
      : env(std::map<std::string, std::string>{{"PATH", path_var}}),
        media_types(SYSTEM_MIME_TYPES_PATH),
        video(env, probe_limit),
        reader(FileReaderDeps{&media_types, &images, &video}) {}

  ProcessEnvironment env;
  MediaTypeTable media_types;
  StubImageDescriber images;
  VideoProbe video;
  FileReader reader;
};

}  // namespace quorvane::analysis::testing_support
