/*
 * Gives the page access to desktop functions: opening a folder, choosing one, and listing the
 * user's common folders. The handlers hold no state and pass requests to the shell and file
 * system, which are bound at mounting and must outlive the router.
 */
#include "backend/api/routers/utility_routes.h"

#include <nlohmann/json.hpp>

#include "backend/api/desktop_shell.h"
#include "backend/api/request_body.h"
#include "backend/api/responses.h"

namespace quorvane::api {

void mount_utility_routes(Router& router, AppServices& services) {
  DesktopShell& shell = *services.desktop_shell;
  FileSystem& fs = *services.fs;
  const Environment& env = *services.env;

  router.add(
      "POST", "/api/utils/open-dir",
      [&shell, &fs](const HttpRequest& req) {
        BodyFields body(req);
        const std::optional<std::string> path = body.optional_string("path");
        // A path is checked only when one was sent; an absent or null path goes on to
        // existing_folder as unset.
        if (path) body.check_path(Json("path"), *path);
        body.check();
        // The folder is resolved before the shell is called, so a refused path launches nothing.
        shell.open_folder(existing_folder(fs, path));
        return json_response(Json{{"status", "ok"}});
      },
      Refusals(
          {{ErrorKind::InvalidInput, {"INVALID_PATH"}, 400}, {ErrorKind::LookupFailure, {"OPEN_DIR_FAILED"}, 500}}));

  router.add(
      "POST", "/api/utils/select-dir",
      [&shell](const HttpRequest&) {
        const std::optional<std::string> chosen = shell.pick_folder("选择要整理的文件夹");
        // Both arms are made Json because the conditional needs one common type for text and null.
        return json_response(Json{{"path", chosen ? Json(*chosen) : Json(nullptr)}});
      },
      Refusals({{ErrorKind::LookupFailure, {"SELECT_DIR_UNAVAILABLE"}, 503}}));

  router.add("GET", "/api/utils/common-dirs",
             [&env, &fs](const HttpRequest&) { return json_response(common_user_folders(env, fs)); });
}

}  // namespace quorvane::api
