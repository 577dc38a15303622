#include "backend/app/targets/folder_safety.h"

#include <algorithm>

#include "backend/app/sessions/path_keys.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

namespace {

const char* const kPosixSystemFolders[] = {"/bin",  "/boot", "/dev",  "/etc", "/lib",
                                           "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                           "/sbin", "/sys",  "/usr",  "/var"};

}  // namespace

FolderSafety::FolderSafety(const Environment& env, std::filesystem::path project_root) {
  if (!project_root.empty()) project_key_ = folder_key(project_root.string());
  for (const char* folder : kPosixSystemFolders) protected_keys_.push_back(folder_key(folder));
  for (const char* name : {"SystemRoot", "windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    auto value = trim(env.get_or(name, ""));
    if (is_absolute_folder_text(value)) protected_keys_.push_back(folder_key(value));
  }
  auto profile = trim(env.get_or("USERPROFILE", ""));
  if (is_absolute_folder_text(profile)) protected_keys_.push_back(folder_key(profile + "/AppData"));
}

std::string FolderSafety::unsafe_destination_reason(const std::string& folder) const {
  const std::string text = trim(folder);
  if (text.empty()) return {};
  if (!is_absolute_folder_text(text) && text != "~" && text.rfind("~/", 0) != 0) return "TARGET_PATH_RELATIVE";
  const std::string key = folder_key(text);
  const std::filesystem::path resolved(key);
  if (resolved == resolved.parent_path()) return "TARGET_PATH_DRIVE_ROOT";
  if (std::any_of(protected_keys_.begin(), protected_keys_.end(),
                  [&](const std::string& p) { return key_is_inside(p, key); })) {
    return "TARGET_PATH_SYSTEM_PROTECTED";
  }
  if (!project_key_.empty() && (key_is_inside(project_key_, key) || key_is_inside(key, project_key_))) {
    return "TARGET_PATH_PROJECT_ROOT";
  }
  return {};
}

void FolderSafety::ensure_safe_destination(const std::string& folder) const {
  auto reason = unsafe_destination_reason(folder);
  if (!reason.empty()) throw invalid_input(reason, trim(folder));
}

}  // namespace quorvane
