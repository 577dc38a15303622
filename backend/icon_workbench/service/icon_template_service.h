#pragma once
// Style templates: the 16 built-ins (read-only) and the user's own, kept in
// templates.json; applying one renders its prompt into folders of a session
// as their customised prompt.
// Refusals: InvalidInput ICON_TEMPLATE_NAME_EMPTY "模板名称不能为空。",
// ICON_TEMPLATE_PROMPT_EMPTY "模板提示词不能为空。", ICON_TEMPLATE_NAME_TAKEN
// "已存在同名模板。" (names compared without letter case, built-ins
// included); NotFound ICON_TEMPLATE_NOT_FOUND (a built-in id too, for
// changes), ICON_SESSION_NOT_FOUND, ICON_FOLDER_NOT_FOUND. A refusal writes
// nothing.
// Thread-safe: template changes are serialised by one mutex (a read of the
// whole list, a change, a write); session changes go through the access.
#include <mutex>
#include <string>
#include <vector>

#include "backend/icon_workbench/service/icon_session_access.h"

namespace quorvane::icon {

class IconTemplateService {
 public:
  explicit IconTemplateService(IconSessionAccess& access) : access_(access) {}

  Json list_templates();
  Json create_template(const Json& fields);
  // Keys absent or null in `fields` are left as they are.
  Json update_template(const std::string& template_id, const Json& fields);
  Json delete_template(const std::string& template_id);
  Json apply_template(const std::string& session_id, const std::string& template_id,
                      const std::vector<std::string>& folder_ids);

 private:
  IconSessionAccess& access_;
  std::mutex mutex_;
};

}  // namespace quorvane::icon
