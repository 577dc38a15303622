#pragma once
// IconWorkbenchService: the one icon workbench of the process, built once
// in main over the icon workbench root (output/icon_workbench), the settings
// service and the model HTTP settings; it wires the store, the clients and
// the parts below and forwards the operations of IconWorkbench to them.
// Thread-safe: as its parts (see their headers).
#include <filesystem>
#include <memory>

#include "backend/ai/openai_client.h"
#include "backend/icon_workbench/client/image_client.h"
#include "backend/icon_workbench/client/model_http.h"
#include "backend/icon_workbench/client/text_client.h"
#include "backend/icon_workbench/config/icon_config_store.h"
#include "backend/icon_workbench/icon_workbench_service.h"
#include "backend/icon_workbench/images/image_check.h"
#include "backend/icon_workbench/service/icon_runs.h"
#include "backend/icon_workbench/service/icon_sessions.h"
#include "backend/icon_workbench/service/icon_template_service.h"
#include "backend/icon_workbench/service/icon_versions.h"
#include "backend/icon_workbench/service/icon_session_access.h"
#include "backend/icon_workbench/store/icon_workbench_store.h"

namespace quorvane {
class SettingsService;
}

namespace quorvane::icon {

struct IconWorkbenchDeps {
  std::filesystem::path root;  // output/icon_workbench
  FileSystem* fs = nullptr;
  const Clock* clock = nullptr;
  SettingsService* settings = nullptr;
  std::filesystem::path cwd;  // relative target paths are taken against it
  ai::ProxySettings proxy;
  // The service's stop: it ends every model request of a run in flight and
  // the waits between task polls; such folders are recorded as cut short.
  std::shared_ptr<const ai::CancelToken> stop;
  const Sleeper* sleeper = nullptr;    // null: real waits between task polls
  const ImageCheck* images = nullptr;  // required: whether image bytes decode
};

class IconWorkbenchService final : public IconWorkbench {
 public:
  explicit IconWorkbenchService(const IconWorkbenchDeps& deps);

  Json create_session(const std::vector<std::string>& folder_paths) override;
  Json list_sessions(long long limit) override;
  Json get_session(const std::string& session_id) override;
  Json delete_session(const std::string& session_id) override;
  Json scan_session(const std::string& session_id) override;
  Json update_session_targets(const std::string& session_id, const std::vector<std::string>& paths,
                              const std::string& mode) override;
  Json remove_session_target(const std::string& session_id, const std::string& folder_id) override;
  Json analyze_folders(const std::string& session_id, const std::vector<std::string>& folder_ids) override;
  Json generate_previews(const std::string& session_id, const std::vector<std::string>& folder_ids) override;
  Json update_folder_prompt(const std::string& session_id, const std::string& folder_id,
                            const std::string& prompt) override;
  Json select_version(const std::string& session_id, const std::string& folder_id,
                      const std::string& version_id) override;
  Json delete_version(const std::string& session_id, const std::string& folder_id,
                      const std::string& version_id) override;
  std::string get_version_image_path(const std::string& session_id, const std::string& folder_id,
                                     const std::string& version_id) override;
  Json add_processed_version(const std::string& session_id, const std::string& folder_id,
                             const std::string& source_version_id, const std::string& image_bytes,
                             const std::string& suffix) override;

  Json get_config() override;
  Json update_config(const Json& config) override;
  Json switch_config_preset(const std::string& preset_id) override;
  Json add_config_preset(const std::string& name, const Json& config) override;
  Json delete_config_preset(const std::string& preset_id) override;

  Json list_templates() override;
  Json create_template(const Json& fields) override;
  Json update_template(const std::string& template_id, const Json& fields) override;
  Json delete_template(const std::string& template_id) override;
  Json apply_template(const std::string& session_id, const std::string& template_id,
                      const std::vector<std::string>& folder_ids) override;

  Json prepare_apply_ready(const std::string& session_id, const std::vector<std::string>& folder_ids) override;
  Json report_client_action(const std::string& session_id, const Json& report) override;

  EventQueuePtr subscribe(const std::string& session_id) override;
  void unsubscribe(const std::string& session_id, const EventQueuePtr& queue) override;

 private:
  RealSleeper real_sleeper_;
  IconWorkbenchStore store_;
  IconWorkbenchConfigStore config_;
  ModelHttp http_;
  IconWorkbenchTextClient text_client_;
  IconWorkbenchImageClient image_client_;
  IconSessionAccess access_;
  IconSessions sessions_;
  IconRuns runs_;
  IconVersions versions_;
  IconTemplateService templates_;
};

}  // namespace quorvane::icon
