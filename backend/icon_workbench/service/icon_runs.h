#pragma once
// Folder analysis and preview generation over some or all folders of one
// icon session. A run loads the configuration once, marks its folders
// (analysing / a new "generating" version each), saves, runs one job per
// folder on at most the configured number of worker threads, and applies
// every finished job to a fresh load of the session under its lock, saving
// after each folder and sending its progress event; a folder removed during
// the run stays removed. A folder's failure becomes its error text and
// never stops the others; the call returns when every job has ended.
// Image bytes must decode (ImageCheck) before they are written, as they came.
// A folder whose model request the service's stop ended (RequestStopped) is
// not the model's failure: its analysis, or its new version, is "error"
// with the text that says the stop cut it short and to run it again.
// One generation run per session at a time: a second one is refused
// (Conflict ICON_GENERATION_RUNNING) rather than racing the first for
// version numbers and files.
// Refusals, in this order: not found (session), InvalidInput
// ICON_TEXT_MODEL_NOT_CONFIGURED / ICON_IMAGE_MODEL_NOT_CONFIGURED with
// their messages, not found ICON_FOLDER_NOT_FOUND (no listed id is a folder).
// Thread-safe: yes; each call runs on its request's thread.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/icon_workbench/client/image_client.h"
#include "backend/icon_workbench/client/text_client.h"
#include "backend/icon_workbench/config/icon_config_store.h"
#include "backend/icon_workbench/images/image_check.h"
#include "backend/icon_workbench/service/icon_session_access.h"
#include "backend/shared/file_system.h"
#include "backend/shared/logging.h"

namespace quorvane::icon {

struct RunClients {
  const IconWorkbenchTextClient& text;
  const IconWorkbenchImageClient& image;
  const ImageCheck& images;
};

class IconRuns {
 public:
  IconRuns(IconSessionAccess& access, const IconWorkbenchConfigStore& config, RunClients clients, const FileSystem& fs)
      : access_(access), config_(config), clients_(clients), fs_(fs) {}

  Json analyze_folders(const std::string& session_id, const std::vector<std::string>& folder_ids);
  Json generate_previews(const std::string& session_id, const std::vector<std::string>& folder_ids);

 private:
  IconSessionAccess& access_;
  const IconWorkbenchConfigStore& config_;
  RunClients clients_;
  const FileSystem& fs_;
  std::mutex running_mutex_;
  std::set<std::string> generating_;
  Logger log_{"quorvane.icon_workbench.service"};
};

}  // namespace quorvane::icon
