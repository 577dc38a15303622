#pragma once
// The 16 read-only style templates, built afresh on every listing (all 16
// stamped with that listing's time), and the rendering of a prompt template
// for one folder.
// Thread-safe: pure functions.
#include <string>
#include <vector>

#include "backend/icon_workbench/records/icon_records.h"

namespace quorvane::icon {

std::vector<IconTemplate> builtin_templates(const std::string& now);

// Fills {{folder_name}} ("Folder" when blank), then {{category}} ("General"),
// then {{subject}} (the subject, else the folder name, else the fallback
// subject), trims, drops trailing commas and appends the icon constraints
// unless they are already there. A blank template gives the default prompt.
std::string render_prompt_template(const std::string& prompt_template, const std::string& folder_name,
                                   const std::string& category, const std::string& subject);

}  // namespace quorvane::icon
