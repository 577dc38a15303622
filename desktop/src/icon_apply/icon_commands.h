#pragma once
// The folder-icon commands of the bridge. Every body fails with
// kIconCommandsUnavailable (the batch commands answer a failed result per
// task), never pretending success.
// Arguments arrive already checked by the bridge.
// Thread-safe: yes (no state).
#include <string>

#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"

namespace quorvane::desktop {

inline constexpr const char* kIconCommandsUnavailable = "此版本尚未提供文件夹图标功能";

std::string apply_folder_icon(const Environment& env, const std::string& folder_path, const std::string& image_path);
Json apply_ready_icons(const Environment& env, const Json& tasks);
std::string clear_folder_icon(const std::string& folder_path);
bool can_restore_folder_icon(const std::string& folder_path);
std::string restore_last_folder_icon(const std::string& folder_path);
Json restore_ready_icons(const Json& tasks);

// {folder_id, folder_name, folder_path, status, message}
Json icon_task_result(const Json& task, const std::string& status, const std::string& message);

}  // namespace quorvane::desktop
