/*
 * Checks a destination folder in a fixed order, from its text form to its resolved path, and
 * yields the first refusal code, which ensure_safe_destination turns into an exception.
 */
#include "backend/app/targets/folder_safety.h"

#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "backend/app/sessions/path_keys.h"

namespace quorvane {

// The key stays empty when there is no data root or it cannot be resolved, and the data root test
// is then skipped.
FolderSafety::FolderSafety(const ProtectedFolders& table) : table_(table) {
  if (!table.project_root().empty())
    if (auto key = table.canonical(table.project_root().string())) project_key_ = key->generic_string();
}

std::string FolderSafety::unsafe_destination_reason(const std::string& folder) const {
  const std::string text = trim(folder);
  if (text.empty()) return {};
  if (!is_absolute_folder_text(text) && text != "~" && !text.starts_with("~/")) return "TARGET_PATH_RELATIVE";
  const auto canonical = table_.canonical(text);
  if (!canonical) return "TARGET_PATH_RELATIVE";
  // Only the root equals its own parent. Tested before the data root, which "/" would also
  // contain.
  if (*canonical == canonical->parent_path()) return "TARGET_PATH_DRIVE_ROOT";
  const std::string key = canonical->generic_string();
  if (!project_key_.empty() && (key_is_inside(project_key_, key) || key_is_inside(key, project_key_)))
    return "TARGET_PATH_PROJECT_ROOT";
  if (table_.protects(*canonical)) return "TARGET_PATH_SYSTEM_PROTECTED";
  return {};
}

void FolderSafety::ensure_safe_destination(const std::string& folder) const {
  auto reason = unsafe_destination_reason(folder);
  if (!reason.empty()) throw invalid_input(reason, trim(folder));
}

}  // namespace quorvane
