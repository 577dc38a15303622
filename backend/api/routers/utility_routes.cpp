#include "backend/api/routers/utility_routes.h"

#include <nlohmann/json.hpp>

#include "backend/api/desktop_shell.h"
#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/shared/core/text.h"
#include "backend/shared/logging.h"

namespace quorvane::api {

void mount_utility_routes(Router& router, AppServices& services) {
  DesktopShell& shell = *services.desktop_shell;
  FileSystem& fs = *services.fs;
  const Environment& env = *services.env;

  router.add("POST", "/api/utils/open-dir", [&shell, &fs](const HttpRequest& req) {
    BodyFields body(req);
    const std::optional<std::string> path = body.optional_string("path");
    if (path) body.check_path(Json("path"), *path);
    body.check();
    if (!path || trim(*path).empty()) return detail_response(400, "INVALID_PATH");
    std::filesystem::path folder;
    try {
      folder = fs.resolve(std::filesystem::absolute(*path));
      if (!fs.status(folder).is_directory) return detail_response(400, "INVALID_PATH");
    } catch (const std::exception&) {
      return detail_response(400, "INVALID_PATH");
    }
    try {
      shell.open_folder(folder);
    } catch (const std::exception& e) {
      Logger("quorvane.api.utils").write(LogLevel::Error, "打开目录失败 path=" + folder.string(), e);
      return detail_response(500, "OPEN_DIR_FAILED");
    }
    return json_response(Json{{"status", "ok"}});
  });

  router.add("POST", "/api/utils/select-dir", [&shell](const HttpRequest&) {
    try {
      const std::optional<std::string> chosen = shell.pick_folder("选择要整理的文件夹");
      return json_response(Json{{"path", chosen ? Json(*chosen) : Json(nullptr)}});
    } catch (const FolderChooserUnavailable& e) {
      Logger("quorvane.api.utils").info("select_dir.unavailable reason={}", e.what());
      return detail_response(503, "SELECT_DIR_UNAVAILABLE");
    }
  });

  router.add("GET", "/api/utils/common-dirs",
             [&env, &fs](const HttpRequest&) { return json_response(common_user_folders(env, fs)); });
}

}  // namespace quorvane::api
