#pragma once
// How a session organises its sources: into a new folder structure, or into
// existing categories (target folders). Stored records, settings and the
// page carry the method as its text; this is the one place those texts live.
// Thread-safe: pure functions.
#include <optional>
#include <string_view>

namespace quorvane {

enum class OrganizeMethod { NewStructure, ExistingCategories };

// "categorize_into_new_structure" or "assign_into_existing_categories".
const char* organize_method_name(OrganizeMethod method);
// The method a text names, trimmed and in any letter case; nullopt otherwise.
std::optional<OrganizeMethod> parse_organize_method(std::string_view text);
// As parse_organize_method, with any other text (empty included) read as
// NewStructure, the default.
OrganizeMethod organize_method_of(std::string_view text);

}  // namespace quorvane
