/*
 * Builds the parts of the icon workbench once and forwards each public operation to the part that
 * owns it. Session, run, version and template work share one access_, so their session changes
 * meet at a single place, and runs and versions also read the same config_. The forwarding methods
 * add no checks or locks: refusals and exceptions come straight from the parts.
 */
#include "backend/icon_workbench/service/workbench_service.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quorvane::icon {
namespace {

// Turns the optional pointer of the deps into the reference that the parts need, and throws where
// a plain dereference of null would be undefined behaviour.
const ImageCheck& required(const ImageCheck* images) {
  if (!images) throw std::invalid_argument("IconWorkbenchService needs an image check");
  return *images;
}

}  // namespace

// Members are built in the order the class declares them, and later ones take references to
// earlier ones: the clients need http_, and the parts need store_, access_ and config_. Reordering
// the declarations would hand out references to unbuilt objects. fs, clock and settings are
// dereferenced unchecked and must be set. The image check is kept by reference, so it must outlive
// the service. If it is null, the throw comes while runs_ is being built, after store_ has created
// its directories.
IconWorkbenchService::IconWorkbenchService(const IconWorkbenchDeps& deps)
    : real_sleeper_(deps.stop),
      store_(deps.root, *deps.fs, *deps.clock),
      config_(*deps.settings),
      http_(deps.proxy, deps.stop),
      text_client_(http_),
      image_client_(http_, deps.sleeper ? *deps.sleeper : real_sleeper_),
      access_(store_, *deps.clock),
      sessions_(access_, *deps.fs, deps.cwd),
      runs_(access_, config_, RunClients{text_client_, image_client_, required(deps.images)}, *deps.fs),
      versions_(access_, config_, required(deps.images)),
      templates_(access_) {}

Json IconWorkbenchService::create_session(const std::vector<std::string>& paths) {
  return sessions_.create_session(paths);
}
Json IconWorkbenchService::list_sessions(long long limit) { return sessions_.list_sessions(limit); }
Json IconWorkbenchService::get_session(const std::string& id) { return sessions_.get_session(id); }
Json IconWorkbenchService::delete_session(const std::string& id) { return sessions_.delete_session(id); }
Json IconWorkbenchService::scan_session(const std::string& id) { return sessions_.scan_session(id); }
// mode is passed on as received; its accepted values are a matter for sessions_.
Json IconWorkbenchService::update_session_targets(const std::string& id, const std::vector<std::string>& paths,
                                                  const std::string& mode) {
  return sessions_.update_session_targets(id, paths, mode);
}
Json IconWorkbenchService::remove_session_target(const std::string& id, const std::string& folder_id) {
  return sessions_.remove_session_target(id, folder_id);
}
// Analysis and preview generation both go to runs_, the only part here that is given the model
// clients.
Json IconWorkbenchService::analyze_folders(const std::string& id, const std::vector<std::string>& folder_ids) {
  return runs_.analyze_folders(id, folder_ids);
}
Json IconWorkbenchService::generate_previews(const std::string& id, const std::vector<std::string>& folder_ids) {
  return runs_.generate_previews(id, folder_ids);
}
Json IconWorkbenchService::update_folder_prompt(const std::string& id, const std::string& folder_id,
                                                const std::string& prompt) {
  return versions_.update_folder_prompt(id, folder_id, prompt);
}
Json IconWorkbenchService::select_version(const std::string& id, const std::string& folder_id,
                                          const std::string& version_id) {
  return versions_.select_version(id, folder_id, version_id);
}
Json IconWorkbenchService::delete_version(const std::string& id, const std::string& folder_id,
                                          const std::string& version_id) {
  return versions_.delete_version(id, folder_id, version_id);
}
// Answers with a file path and not with JSON. versions_ has checked that it lies in the session's
// previews.
std::string IconWorkbenchService::get_version_image_path(const std::string& id, const std::string& folder_id,
                                                         const std::string& version_id) {
  return versions_.get_version_image_path(id, folder_id, version_id);
}
// All five arguments are strings, so the compiler will not notice two of them swapped; keep the
// order equal to that in versions_.
Json IconWorkbenchService::add_processed_version(const std::string& id, const std::string& folder_id,
                                                 const std::string& source_version_id, const std::string& image_bytes,
                                                 const std::string& suffix) {
  return versions_.add_processed_version(id, folder_id, source_version_id, image_bytes, suffix);
}

Json IconWorkbenchService::get_config() { return config_.get_payload(); }
// Stores first and then reads the payload again, so the reply shows the configuration as config_
// now reports it and not an echo of the body. Only the "config" member is returned, whereas
// get_config gives the whole payload.
Json IconWorkbenchService::update_config(const Json& body) {
  config_.update(body);
  return config_.get_payload()["config"];
}
Json IconWorkbenchService::switch_config_preset(const std::string& preset_id) {
  return config_.switch_preset(preset_id);
}
Json IconWorkbenchService::add_config_preset(const std::string& name, const Json& config) {
  return config_.add_preset(name, config);
}
Json IconWorkbenchService::delete_config_preset(const std::string& preset_id) {
  return config_.delete_preset(preset_id);
}

Json IconWorkbenchService::list_templates() { return templates_.list_templates(); }
Json IconWorkbenchService::create_template(const Json& fields) { return templates_.create_template(fields); }
Json IconWorkbenchService::update_template(const std::string& id, const Json& fields) {
  return templates_.update_template(id, fields);
}
Json IconWorkbenchService::delete_template(const std::string& id) { return templates_.delete_template(id); }
// Here id is the session and template_id the template; templates_ expects them in that order.
Json IconWorkbenchService::apply_template(const std::string& id, const std::string& template_id,
                                          const std::vector<std::string>& folder_ids) {
  return templates_.apply_template(id, template_id, folder_ids);
}

// First half of applying icons: it gives out tasks and changes nothing. The session learns the
// outcome only when report_client_action is called afterwards.
Json IconWorkbenchService::prepare_apply_ready(const std::string& id, const std::vector<std::string>& folder_ids) {
  return versions_.prepare_apply_ready(id, folder_ids);
}
Json IconWorkbenchService::report_client_action(const std::string& id, const Json& report) {
  return versions_.report_client_action(id, report);
}

// Events come from access_ directly, the same object through which the parts change sessions. The
// queue returned here is what unsubscribe takes back, together with the same id.
EventQueuePtr IconWorkbenchService::subscribe(const std::string& id) { return access_.subscribe(id); }
void IconWorkbenchService::unsubscribe(const std::string& id, const EventQueuePtr& queue) {
  access_.unsubscribe(id, queue);
}

}  // namespace quorvane::icon
