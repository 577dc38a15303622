#include "backend/app/path_keys.h"

#include "backend/shared/path_utils.h"
#include "backend/shared/text.h"

namespace quorvane {

bool is_absolute_folder_text(const std::string& text) { return std::filesystem::path(trim(text)).is_absolute(); }

std::filesystem::path resolve_folder(const std::string& text) { return canonical_target_dir(text); }

std::string folder_key(const std::string& text) { return canonical_target_dir(text); }

}  // namespace quorvane
