/*
 * Keeps the user's icon templates and writes a chosen template's rendered prompt into the folders
 * of a session. Each edit loads all templates, works on the user-made ones and saves that list
 * back, with one mutex held from load to save. Built-in templates take part in listing, name
 * checks and applying, but cannot be edited or deleted. Applying copies the template first and
 * then changes the session through IconSessionAccess::change, so the template mutex and the
 * session lock are not held together.
 */
#include "backend/icon_workbench/service/icon_template_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/icon_workbench/templates/builtin_templates.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/core/random_id.h"

namespace quorvane::icon {
namespace {

// A missing or null field gives an empty text, and a value that is not a string is taken as its
// JSON text, so the number 42 becomes "42".
std::string trimmed_field(const Json& fields, const char* key) {
  if (!fields.is_object() || !fields.contains(key) || fields[key].is_null()) return {};
  const Json& v = fields[key];
  return trim(v.is_string() ? v.get<std::string>() : v.dump());
}

// Separates "leave as it is" from "set to empty": in an update, null or a missing key keeps the
// old value, while "" clears the description and is refused for the name or prompt.
bool present(const Json& fields, const char* key) {
  return fields.is_object() && fields.contains(key) && !fields[key].is_null();
}

// `all` includes the built-in templates, so their names are taken too. Only ASCII letter case is
// ignored: "Flat" clashes with "flat".
void refuse_taken(const std::vector<IconTemplate>& all, const std::string& name, const std::string& except_id) {
  const std::string key = to_lower_ascii(name);
  for (const IconTemplate& t : all)
    if (t.template_id != except_id && to_lower_ascii(t.name) == key)
      throw invalid_input("ICON_TEMPLATE_NAME_TAKEN", "已存在同名模板。");
}

ServiceError template_not_found(const std::string& id) { return not_found("ICON_TEMPLATE_NOT_FOUND", id); }

// Filters out the built-ins, so that a save does not store them as user templates.
std::vector<IconTemplate> user_part(const std::vector<IconTemplate>& all) {
  std::vector<IconTemplate> out;
  for (const IconTemplate& t : all)
    if (!t.is_builtin) out.push_back(t);
  return out;
}

}  // namespace

Json IconTemplateService::list_templates() {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const IconTemplate& t : access_.store().load_templates()) out.push_back(t.to_dict());
  return out;
}

Json IconTemplateService::create_template(const Json& fields) {
  const std::string name = trimmed_field(fields, "name");
  const std::string description = trimmed_field(fields, "description");
  const std::string prompt = trimmed_field(fields, "prompt_template");
  if (name.empty()) throw invalid_input("ICON_TEMPLATE_NAME_EMPTY", "模板名称不能为空。");
  if (prompt.empty()) throw invalid_input("ICON_TEMPLATE_PROMPT_EMPTY", "模板提示词不能为空。");
  // Held until the save, so two requests with the same name cannot both pass the check below.
  std::lock_guard lock(mutex_);
  const std::vector<IconTemplate> all = access_.store().load_templates();
  refuse_taken(all, name, {});
  IconTemplate t;
  t.template_id = random_uuid_v4(false);
  t.name = name;
  t.description = description;
  t.prompt_template = prompt;
  t.created_at = t.updated_at = access_.now();
  std::vector<IconTemplate> users = user_part(all);
  users.push_back(t);
  access_.store().save_user_templates(users);
  return t.to_dict();
}

Json IconTemplateService::update_template(const std::string& template_id, const Json& fields) {
  std::lock_guard lock(mutex_);
  const std::vector<IconTemplate> all = access_.store().load_templates();
  std::vector<IconTemplate> users = user_part(all);
  auto it =
      std::find_if(users.begin(), users.end(), [&](const IconTemplate& t) { return t.template_id == template_id; });
  // The search covers user templates only, so a built-in id is answered as not found.
  if (it == users.end()) throw template_not_found(template_id);
  IconTemplate changed = *it;
  if (present(fields, "name")) {
    changed.name = trimmed_field(fields, "name");
    if (changed.name.empty()) throw invalid_input("ICON_TEMPLATE_NAME_EMPTY", "模板名称不能为空。");
    // Excluding its own id lets a template keep its name or change only the letter case.
    refuse_taken(all, changed.name, template_id);
  }
  if (present(fields, "description")) changed.description = trimmed_field(fields, "description");
  if (present(fields, "prompt_template")) {
    changed.prompt_template = trimmed_field(fields, "prompt_template");
    if (changed.prompt_template.empty()) throw invalid_input("ICON_TEMPLATE_PROMPT_EMPTY", "模板提示词不能为空。");
  }
  // Moves forward even when no field was given.
  changed.updated_at = access_.now();
  *it = changed;
  access_.store().save_user_templates(users);
  return changed.to_dict();
}

Json IconTemplateService::delete_template(const std::string& template_id) {
  std::lock_guard lock(mutex_);
  std::vector<IconTemplate> users = user_part(access_.store().load_templates());
  const auto before = users.size();
  std::erase_if(users, [&](const IconTemplate& t) { return t.template_id == template_id; });
  // An unchanged size means that nothing matched, which is also the outcome for a built-in id.
  if (users.size() == before) throw template_not_found(template_id);
  access_.store().save_user_templates(users);
  return Json{{"status", "ok"}, {"template_id", template_id}};
}

Json IconTemplateService::apply_template(const std::string& session_id, const std::string& template_id,
                                         const std::vector<std::string>& folder_ids) {
  access_.load(session_id);  // a missing session is reported before the template
  // A copy, so a template edited or deleted after the block ends does not affect this run.
  IconTemplate chosen;
  {
    std::lock_guard lock(mutex_);
    const std::vector<IconTemplate> all = access_.store().load_templates();
    auto it = std::find_if(all.begin(), all.end(), [&](const IconTemplate& t) { return t.template_id == template_id; });
    if (it == all.end()) throw template_not_found(template_id);
    chosen = *it;
  }
  IconWorkbenchSession saved = access_.change(session_id, [&](IconWorkbenchSession& s) {
    const std::string now = access_.now();
    // When none of the given ids is a folder this throws inside the change, and nothing is saved.
    for (const std::string& id : resolve_folder_ids(s, folder_ids)) {
      FolderIconCandidate& f = *s.folder(id);
      // A folder not yet analysed renders with an empty category and its own name as the subject;
      // the name also stands in when the analysis has no visual subject.
      const std::string category = f.analysis ? f.analysis->category : std::string();
      const std::string subject =
          f.analysis && !f.analysis->visual_subject.empty() ? f.analysis->visual_subject : f.folder_name;
      f.current_prompt = render_prompt_template(chosen.prompt_template, f.folder_name, category, subject);
      // Set even though the text came from a template, and any earlier folder error is cleared
      // along with it.
      f.prompt_customized = true;
      f.last_error = Json();
      f.updated_at = now;
    }
    s.updated_at = now;
  });
  Json out = access_.answer(saved);
  out["template_id"] = chosen.template_id;
  out["template_name"] = chosen.name;
  return out;
}

}  // namespace quorvane::icon
