#pragma once
// Dialogs, the save-as copy, the file manager and links for the page.
// save_file_as copies only files inside the icon workbench's previews folder
// under the project root (the page offers only those); open_url opens only
// http and https links; paths go to the file manager as file URIs.
// Thread-safe: main thread only (dialogs).
#include <filesystem>
#include <string>

#include "backend/shared/core/json.h"
#include "desktop/src/platform/platform.h"

namespace quorvane::desktop {

// {project_root}/output/icon_workbench/previews
std::filesystem::path previews_dir(const std::filesystem::path& project_root);

// true after the copy, false on cancel; throws CommandFailure with the
// copy's error text, or when the source lies outside the previews folder.
bool save_file_as(Platform& platform, const std::filesystem::path& project_root, const std::string& source_path,
                  const std::string& file_name);
// Throws CommandFailure with a text ending in the path when nothing on this
// machine opens folders, so the user can open it by hand.
void open_directory(Platform& platform, const std::string& path);
void open_url(Platform& platform, const std::string& url);

}  // namespace quorvane::desktop
