/*
 * Turns the outcomes of apply, restore and clear into the texts and JSON that the page gets. The
 * single commands let an operation's exception pass to the caller. The batch commands decode the
 * whole task list first, then run each task inside failure_of, so that a task's exception becomes
 * the message of its own result. Single and batch restore share restored_text and so word a
 * skipped copy alike.
 */
#include "desktop/src/icon_apply/icon_commands.h"

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "desktop/src/icon_apply/icon_tasks.h"
#include "desktop/src/icon_apply/replace_file.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

// The operation's failure text, whatever it threw.
template <typename Step>
std::optional<std::string> failure_of(Step step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& e) {
    // Copied into a string because what() points into the exception, which ends with this handler.
    return std::string(e.what());
  }
}

// The restore's answer, naming each file whose backup copy was missing.
std::string restored_text(const std::string& folder_path, const std::vector<std::string>& missing) {
  std::string text = "已恢复最近一次图标状态: " + folder_path;
  if (missing.empty()) return text;
  text += "；备份中缺少 ";
  // The separator goes before each name but the first: two names give "a、b".
  for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? "、" : "") + missing[i];
  return text + " 的副本，已跳过";
}

}  // namespace

std::string FolderIconCommands::single_apply_save_mode() const {
  auto root = env_.get("QUORVANE_PROJECT_ROOT");
  if (!root || root->empty()) return "centralized";
  std::string text;
  // read_whole_file answers an error, so true here means there is no text to parse.
  if (read_whole_file(fs::path(*root) / "output" / "icon_workbench" / "config.json", text) || !is_valid_utf8(text))
    return "centralized";
  Json config = parse_json_or_discarded(text);
  if (config.is_discarded() || !config.is_object()) return "centralized";
  auto mode = config.find("save_mode");
  // A number or null under the key must stop here, since get<std::string> throws on it.
  if (mode == config.end() || !mode->is_string()) return "centralized";
  // " In_Folder " counts as "in_folder"; "in-folder" falls back to "centralized".
  return to_lower_ascii(trim_white_space(mode->get<std::string>())) == "in_folder" ? "in_folder" : "centralized";
}

std::string FolderIconCommands::apply_folder_icon(const std::string& folder_path, const std::string& image_path) const {
  if (applier_.apply(folder_path, image_path, single_apply_save_mode()) == IconDisplay::NotShown)
    return std::string(kIconNotShownText) + ": " + folder_path;
  return "已将图标应用到文件夹: " + folder_path;
}

std::string FolderIconCommands::restore_last_folder_icon(const std::string& folder_path) const {
  return restored_text(folder_path, restorer_.restore(folder_path));
}

std::string FolderIconCommands::clear_folder_icon(const std::string& folder_path) const {
  return restorer_.clear(folder_path);
}

bool FolderIconCommands::can_restore_folder_icon(const std::string& folder_path) const {
  return restorer_.can_restore(folder_path);
}

Json FolderIconCommands::apply_ready_icons(const Json& tasks) const {
  std::vector<IconTaskResult> results;
  // The list is decoded before the first apply, so a malformed third task throws while no folder
  // has been touched yet.
  for (const auto& task : read_apply_tasks(tasks)) {
    // The opposite default to the single apply, which falls back to "centralized".
    std::string mode = task.save_mode.value_or("in_folder");
    // Keeps this value when apply throws; the failure text then replaces the message built from
    // it.
    IconDisplay shown = IconDisplay::Shown;
    auto failure = failure_of([&] { shown = applier_.apply(task.folder_path, task.image_path, mode); });
    std::string applied = shown == IconDisplay::Shown ? "已应用图标: " : std::string(kIconNotShownText) + ": ";
    results.push_back({task.folder_id, task.folder_name, task.folder_path, failure ? "failed" : "applied",
                       failure ? *failure : applied + task.folder_path});
  }
  return results_json(results);
}

Json FolderIconCommands::restore_ready_icons(const Json& tasks) const {
  std::vector<IconTaskResult> results;
  for (const auto& task : read_restore_tasks(tasks)) {
    // Filled only when restore returns; after a throw it stays empty and the failure text is used
    // instead.
    std::vector<std::string> missing;
    auto failure = failure_of([&] { missing = restorer_.restore(task.folder_path); });
    results.push_back({task.folder_id, task.folder_name, task.folder_path, failure ? "failed" : "restored",
                       failure ? *failure : restored_text(task.folder_path, missing)});
  }
  return results_json(results);
}

}  // namespace quorvane::desktop
