#pragma once
// What the utility routes reach of the desktop session the service runs
// in: opening a folder in the file manager, a folder chooser, and the
// user's common folders.
//
// GioDesktopShell opens folders through the desktop's URI launcher (GIO's
// default handler for the folder's file URI): no shell, no program named by
// the caller, and only a path that resolves to an existing folder, so a
// file is never run. The chooser is the desktop portal's folder chooser
// (org.freedesktop.portal.FileChooser over the session bus), shown only
// where a display exists; without a display, a session bus or a portal it
// answers "unavailable". Failures are ServiceErrors, answered by the routes'
// refusal rules: "INVALID_PATH" (invalid input), "OPEN_DIR_FAILED" and
// "SELECT_DIR_UNAVAILABLE" (lookup failures, the cause in the detail and the
// log).
// Thread-safe: yes; each call uses its own main context and bus reply.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"
#include "backend/shared/logging.h"

namespace quorvane::api {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // `folder` is an existing folder, resolved; "OPEN_DIR_FAILED" when the
  // launcher fails.
  virtual void open_folder(const std::filesystem::path& folder) = 0;
  // The chosen folder, or nullopt when the user cancelled;
  // "SELECT_DIR_UNAVAILABLE" when no chooser can be shown on this machine (no
  // display, bus or portal).
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
};

class GioDesktopShell final : public DesktopShell {
 public:
  explicit GioDesktopShell(const Environment& env) : env_(env) {}
  void open_folder(const std::filesystem::path& folder) override;
  std::optional<std::string> pick_folder(const std::string& title) override;

 private:
  const Environment& env_;
  Logger log_{"quorvane.api.utils"};
};

// The resolved folder that a request's `path` names; "INVALID_PATH" when it
// is missing or blank, cannot be resolved or is no folder.
std::filesystem::path existing_folder(const FileSystem& fs, const std::optional<std::string>& path);

// [{"label", "path"}] of the user's Downloads, Desktop, Documents, Pictures,
// Videos and Music folders that exist, in that order. A folder comes from
// user-dirs.dirs (XDG_CONFIG_HOME, else HOME/.config) when it names one
// other than HOME itself, else from the English name in HOME; HOME itself
// is never answered.
Json common_user_folders(const Environment& env, const FileSystem& fs);

}  // namespace quorvane::api
