#pragma once
// A folder's prompt and versions, and the apply round trip through the page:
// edit the prompt, add a processed upload as a new current version, select,
// show and delete versions, hand out the apply task list, and store what the
// desktop host reported.
// Images are served and deleted only inside the session's own previews
// folder, whatever a hand-edited session file names. Uploads must decode as
// an image and stay under MAX_IMAGE_BYTES; a refused upload writes nothing.
// A report marks a folder applied only with a version the folder holds.
// Refusals: NotFound ICON_SESSION_NOT_FOUND, ICON_FOLDER_NOT_FOUND,
// ICON_VERSION_NOT_FOUND, ICON_IMAGE_NOT_FOUND; InvalidInput
// ICON_PROMPT_EMPTY "提示词不能为空。", ICON_SUFFIX_INVALID,
// ICON_IMAGE_INVALID, ICON_IMAGE_TOO_LARGE (with their messages).
// Thread-safe: every change goes through IconSessionAccess::change.
#include <string>
#include <vector>

#include "backend/icon_workbench/config/icon_config_store.h"
#include "backend/icon_workbench/images/image_check.h"
#include "backend/icon_workbench/service/icon_session_access.h"
#include "backend/shared/logging.h"

namespace quorvane::icon {

class IconVersions {
 public:
  IconVersions(IconSessionAccess& access, const IconWorkbenchConfigStore& config, const ImageCheck& images)
      : access_(access), config_(config), images_(images) {}

  Json update_folder_prompt(const std::string& session_id, const std::string& folder_id, const std::string& prompt);
  Json add_processed_version(const std::string& session_id, const std::string& folder_id,
                             const std::string& source_version_id, const std::string& image_bytes,
                             const std::string& suffix);
  Json select_version(const std::string& session_id, const std::string& folder_id, const std::string& version_id);
  std::string get_version_image_path(const std::string& session_id, const std::string& folder_id,
                                     const std::string& version_id);
  Json delete_version(const std::string& session_id, const std::string& folder_id, const std::string& version_id);
  Json prepare_apply_ready(const std::string& session_id, const std::vector<std::string>& folder_ids);
  Json report_client_action(const std::string& session_id, const Json& report);

 private:
  IconSessionAccess& access_;
  const IconWorkbenchConfigStore& config_;
  const ImageCheck& images_;
  Logger log_{"quorvane.icon_workbench.service"};
};

}  // namespace quorvane::icon
