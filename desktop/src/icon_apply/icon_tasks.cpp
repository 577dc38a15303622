/*
 * Decodes the task lists of the batch commands and encodes their results. Each reader describes a
 * task as a list of Field entries pointing at the members to fill, and read_record applies that
 * list to one element, a map by key or an array by position. One bad task throws TaskListRejected
 * out of the reader, so the caller gets no tasks at all.
 */
#include "desktop/src/icon_apply/icon_tasks.h"

#include <nlohmann/json.hpp>

#include "desktop/src/bridge/command_args.h"

namespace quorvane::desktop {

namespace {

// The slots are borrowed pointers that must stay valid during read_record. read_field chooses the
// slot by `required`, so a required field must set required_slot and any other optional_slot.
struct Field {
  const char* key;
  bool required;
  // Where the value goes: one of the two is set.
  std::optional<std::string>* optional_slot = nullptr;
  std::string* required_slot = nullptr;
};

// Null leaves an optional value unset, just like a missing key, but is rejected for a required
// one. An empty string is accepted for both.
void read_field(const Json& v, const Field& f) {
  if (f.required) {
    if (!v.is_string())
      throw TaskListRejected("invalid type: " + describe_json_value(v) + ", expected a string for `" + f.key + "`");
    *f.required_slot = v.get<std::string>();
  } else if (v.is_string()) {
    *f.optional_slot = v.get<std::string>();
  } else if (!v.is_null()) {
    throw TaskListRejected("invalid type: " + describe_json_value(v) + ", expected a string or null for `" + f.key +
                           "`");
  }
}

void read_record(const Json& element, const std::vector<Field>& fields) {
  if (element.is_array()) {
    // Position stands in for the key, so an array must hold every value, with null for an absent
    // optional one: 5 for an apply task, 3 for a restore task.
    if (element.size() != fields.size())
      throw TaskListRejected("invalid length " + std::to_string(element.size()) + ", expected a task of " +
                             std::to_string(fields.size()) + " values");
    for (size_t i = 0; i < fields.size(); ++i) read_field(element[i], fields[i]);
    return;
  }
  if (!element.is_object())
    throw TaskListRejected("invalid type: " + describe_json_value(element) +
                           ", expected a task as a map or a sequence");
  // Keys without a field are ignored. Types are checked before missing fields, so a task with a
  // numeric save_mode and no folder_path is rejected for its save_mode.
  for (const auto& f : fields) {
    auto it = element.find(f.key);
    if (it != element.end()) read_field(*it, f);
  }
  for (const auto& f : fields)
    if (f.required && element.find(f.key) == element.end())
      throw TaskListRejected(std::string("missing field `") + f.key + "`");
}

// A lone task object is refused too; an empty array passes and gives no tasks.
void expect_list(const Json& tasks) {
  if (!tasks.is_array())
    throw TaskListRejected("invalid type: " + describe_json_value(tasks) + ", expected a sequence of tasks");
}

// Keeps the key in the result, with null for an absent value.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::vector<ApplyIconTask> read_apply_tasks(const Json& tasks) {
  expect_list(tasks);
  std::vector<ApplyIconTask> out;
  for (const auto& element : tasks) {
    ApplyIconTask t;
    // The order of this list is the order of the values in an array task. The slots point into t,
    // so t is moved away only afterwards.
    read_record(element, {{"folder_id", false, &t.folder_id},
                          {"folder_name", false, &t.folder_name},
                          {"folder_path", true, nullptr, &t.folder_path},
                          {"image_path", true, nullptr, &t.image_path},
                          {"save_mode", false, &t.save_mode}});
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<RestoreIconTask> read_restore_tasks(const Json& tasks) {
  expect_list(tasks);
  std::vector<RestoreIconTask> out;
  for (const auto& element : tasks) {
    RestoreIconTask t;
    // A map that also has image_path is accepted here, but an array of five values is not.
    read_record(element, {{"folder_id", false, &t.folder_id},
                          {"folder_name", false, &t.folder_name},
                          {"folder_path", true, nullptr, &t.folder_path}});
    out.push_back(std::move(t));
  }
  return out;
}

Json results_json(const std::vector<IconTaskResult>& results) {
  // Makes an empty batch answer [], where a default Json would be null.
  Json list = Json::array();
  for (const auto& r : results) {
    Json item = Json::object();
    item["folder_id"] = optional_json(r.folder_id);
    item["folder_name"] = optional_json(r.folder_name);
    item["folder_path"] = r.folder_path;
    item["status"] = r.status;
    item["message"] = r.message;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace quorvane::desktop
