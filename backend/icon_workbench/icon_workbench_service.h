#pragma once
// What the icon workbench routes need of the icon workbench. One instance is
// built in main and shared by every request thread. Operations return the
// serialised records as JSON; refusals are ServiceError: not found (the
// routes map it to their 404 codes), invalid input whose detail is the
// Chinese sentence to show (answered 400 with it), and the conflict of a
// second generation run over one session (409).
// Thread-safe: implementations guard their own state (a lock per icon
// session, the subscriber lists of the event bus).
#include <string>
#include <vector>

#include "backend/shared/core/json.h"
#include "backend/shared/event_bus.h"
#include "backend/shared/json_readers.h"

namespace quorvane {

class IconWorkbench {
 public:
  virtual ~IconWorkbench() = default;

  virtual Json create_session(const std::vector<std::string>& folder_paths) = 0;
  virtual Json list_sessions(long long limit) = 0;
  virtual Json get_session(const std::string& session_id) = 0;
  virtual Json delete_session(const std::string& session_id) = 0;
  virtual Json scan_session(const std::string& session_id) = 0;
  virtual Json update_session_targets(const std::string& session_id, const std::vector<std::string>& paths,
                                      const std::string& mode) = 0;
  virtual Json remove_session_target(const std::string& session_id, const std::string& folder_id) = 0;
  virtual Json analyze_folders(const std::string& session_id, const std::vector<std::string>& folder_ids) = 0;
  virtual Json generate_previews(const std::string& session_id, const std::vector<std::string>& folder_ids) = 0;
  virtual Json update_folder_prompt(const std::string& session_id, const std::string& folder_id,
                                    const std::string& prompt) = 0;
  virtual Json select_version(const std::string& session_id, const std::string& folder_id,
                              const std::string& version_id) = 0;
  virtual Json delete_version(const std::string& session_id, const std::string& folder_id,
                              const std::string& version_id) = 0;
  virtual std::string get_version_image_path(const std::string& session_id, const std::string& folder_id,
                                             const std::string& version_id) = 0;
  virtual Json add_processed_version(const std::string& session_id, const std::string& folder_id,
                                     const std::string& source_version_id, const std::string& image_bytes,
                                     const std::string& suffix) = 0;

  virtual Json get_config() = 0;
  virtual Json update_config(const Json& config) = 0;
  virtual Json switch_config_preset(const std::string& preset_id) = 0;
  virtual Json add_config_preset(const std::string& name, const Json& config) = 0;
  virtual Json delete_config_preset(const std::string& preset_id) = 0;

  virtual Json list_templates() = 0;
  virtual Json create_template(const Json& fields) = 0;
  virtual Json update_template(const std::string& template_id, const Json& fields) = 0;
  virtual Json delete_template(const std::string& template_id) = 0;
  virtual Json apply_template(const std::string& session_id, const std::string& template_id,
                              const std::vector<std::string>& folder_ids) = 0;

  virtual Json prepare_apply_ready(const std::string& session_id, const std::vector<std::string>& folder_ids) = 0;
  virtual Json report_client_action(const std::string& session_id, const Json& report) = 0;

  // Events of one icon session from now on, in order: {"event_type",
  // "session_id", "session_snapshot", ...the event's own fields}.
  virtual EventQueuePtr subscribe(const std::string& session_id) = 0;
  virtual void unsubscribe(const std::string& session_id, const EventQueuePtr& queue) = 0;
};

}  // namespace quorvane
