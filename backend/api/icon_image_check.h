#pragma once
// The icon workbench's image check over the readers module's image library
// (analysis/readers/reader_module.h), wired in main.
// Thread-safe: yes.
#include <string>

#include "backend/icon_workbench/images/image_check.h"

namespace quorvane::api {

class ReaderModuleImageCheck final : public icon::ImageCheck {
 public:
  std::string problem(const std::string& bytes) const override;
};

}  // namespace quorvane::api
