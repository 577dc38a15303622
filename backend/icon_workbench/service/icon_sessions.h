#pragma once
// Icon sessions and their target folders: create, get, list, delete,
// rescan, append or replace targets, remove one target.
// Paths are made absolute (against the service's working directory) and
// normalised lexically; two paths are one target when their normalised
// texts are equal. Letter case counts, as in every folder key of the
// service on this platform (two folders may differ only in case here).
// A folder record keeps its id and everything it holds while its path stays
// among the targets; a target whose directory is gone carries
// MISSING_TARGET_ERROR until a rescan sees it back.
// Refusals: InvalidInput ICON_TARGETS_REQUIRED "至少选择 1 个目标文件夹。",
// ICON_TARGET_MISSING "目标文件夹不存在。", ICON_TARGET_MODE_UNSUPPORTED
// "不支持的目标更新模式。"; NotFound ICON_SESSION_NOT_FOUND,
// ICON_FOLDER_NOT_FOUND.
// Thread-safe: every change goes through IconSessionAccess::change.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/icon_workbench/service/icon_session_access.h"
#include "backend/shared/file_system.h"

namespace quorvane::icon {

class IconSessions {
 public:
  IconSessions(IconSessionAccess& access, const FileSystem& fs, std::filesystem::path cwd)
      : access_(access), fs_(fs), cwd_(std::move(cwd)) {}

  Json create_session(const std::vector<std::string>& paths);
  Json get_session(const std::string& session_id);
  Json list_sessions(long long limit);
  Json delete_session(const std::string& session_id);
  Json scan_session(const std::string& session_id);
  Json update_session_targets(const std::string& session_id, const std::vector<std::string>& paths,
                              const std::string& mode);
  Json remove_session_target(const std::string& session_id, const std::string& folder_id);

 private:
  std::string absolute_text(const std::string& raw) const;
  std::vector<std::string> normalize_targets(const std::vector<std::string>& paths, bool allow_empty) const;
  void rebuild_folders(IconWorkbenchSession& session) const;

  IconSessionAccess& access_;
  const FileSystem& fs_;
  std::filesystem::path cwd_;
};

// One history item of the session list.
Json history_item(const IconWorkbenchSession& session);

}  // namespace quorvane::icon
