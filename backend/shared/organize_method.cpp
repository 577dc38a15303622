/*
 * Keeps the two organising methods and their stored texts in step, since parsing compares against
 * the texts that naming returns.
 */
#include "backend/shared/organize_method.h"

#include <string>

#include "backend/shared/core/text.h"

namespace quorvane {

const char* organize_method_name(OrganizeMethod method) {
  return method == OrganizeMethod::ExistingCategories ? "assign_into_existing_categories"
                                                      : "categorize_into_new_structure";
}

std::optional<OrganizeMethod> parse_organize_method(std::string_view text) {
  const std::string key = to_lower_ascii(trim(text));
  // A method left out of this list would not be parsed, even if organize_method_name knew it.
  for (OrganizeMethod m : {OrganizeMethod::NewStructure, OrganizeMethod::ExistingCategories})
    if (key == organize_method_name(m)) return m;
  return std::nullopt;
}

OrganizeMethod organize_method_of(std::string_view text) {
  return parse_organize_method(text).value_or(OrganizeMethod::NewStructure);
}

}  // namespace quorvane
