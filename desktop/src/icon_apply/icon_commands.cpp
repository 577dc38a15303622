#include "desktop/src/icon_apply/icon_commands.h"

#include <nlohmann/json.hpp>

#include "desktop/src/lib/host_error.h"

namespace quorvane::desktop {

namespace {

Json failed_per_task(const Json& tasks) {
  Json results = Json::array();
  for (const auto& task : tasks) results.push_back(icon_task_result(task, "failed", kIconCommandsUnavailable));
  return results;
}

}  // namespace

Json icon_task_result(const Json& task, const std::string& status, const std::string& message) {
  Json r = Json::object();
  r["folder_id"] = task.contains("folder_id") ? task["folder_id"] : Json(nullptr);
  r["folder_name"] = task.contains("folder_name") ? task["folder_name"] : Json(nullptr);
  r["folder_path"] = task.value("folder_path", "");
  r["status"] = status;
  r["message"] = message;
  return r;
}

std::string apply_folder_icon(const Environment&, const std::string&, const std::string&) {
  throw CommandFailure(kIconCommandsUnavailable);
}
Json apply_ready_icons(const Environment&, const Json& tasks) { return failed_per_task(tasks); }
std::string clear_folder_icon(const std::string&) { throw CommandFailure(kIconCommandsUnavailable); }
bool can_restore_folder_icon(const std::string&) { throw CommandFailure(kIconCommandsUnavailable); }
std::string restore_last_folder_icon(const std::string&) { throw CommandFailure(kIconCommandsUnavailable); }
Json restore_ready_icons(const Json& tasks) { return failed_per_task(tasks); }

}  // namespace quorvane::desktop
