#pragma once
// The task lists of the two batch icon commands and their result list. A
// task is an object (keys matched exactly; unknown keys such as version_id
// skipped) or an array of its values in field order. Required fields must
// be strings; optional ones strings or null (null reads as absent); texts
// are taken exactly as they stand. The first bad element rejects the whole
// list, so no task of it runs.
// Thread-safe: pure functions.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane::desktop {

struct ApplyIconTask {
  std::optional<std::string> folder_id;
  std::optional<std::string> folder_name;
  std::string folder_path;
  std::string image_path;
  std::optional<std::string> save_mode;
};

struct RestoreIconTask {
  std::optional<std::string> folder_id;
  std::optional<std::string> folder_name;
  std::string folder_path;
};

struct IconTaskResult {
  std::optional<std::string> folder_id;
  std::optional<std::string> folder_name;
  std::string folder_path;
  std::string status;  // "applied", "restored" or "failed"
  std::string message;
};

// What was wrong with a task list, for the bridge's argument-error text.
class TaskListRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<ApplyIconTask> read_apply_tasks(const Json& tasks);
std::vector<RestoreIconTask> read_restore_tasks(const Json& tasks);

// [{folder_id, folder_name, folder_path, status, message}, ...], absent
// values as null.
Json results_json(const std::vector<IconTaskResult>& results);

}  // namespace quorvane::desktop
