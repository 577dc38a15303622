/*
 * Turns folder text into resolved paths and comparison keys through canonical_target_dir, and
 * normalises folder text while keeping its leading slash.
 */
#include "backend/app/path_keys.h"

#include "backend/app/source_payloads.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/text.h"

namespace quorvane {

bool is_absolute_folder_text(const std::string& text) { return std::filesystem::path(trim(text)).is_absolute(); }

std::filesystem::path resolve_folder(const std::string& text) { return canonical_target_dir(text); }

std::string folder_key(const std::string& text) { return canonical_target_dir(text); }

std::string normalize_folder_text(const std::string& text) {
  const std::string relative = normalize_relpath(text);
  const std::string trimmed = trim(text);
  const bool rooted = !trimmed.empty() && (trimmed[0] == '/' || trimmed[0] == '\\');
  // The slash is put back where "/" alone is absolute, which holds on POSIX but not on Windows,
  // where a drive is needed too.
  return rooted && std::filesystem::path("/").is_absolute() ? "/" + relative : relative;
}

}  // namespace quorvane
