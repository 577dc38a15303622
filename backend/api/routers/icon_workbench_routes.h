#pragma once
// /api/icon-workbench: icon sessions and their targets, analysis and
// generation, versions and their images, the configuration and its presets,
// style templates, the apply task list, client reports, the processed-image
// upload and the icon event stream, over the one IconWorkbench.
// Not found answers 404 {"detail": <the route's code>} (ICON_SESSION_,
// ICON_FOLDER_, ICON_VERSION_, ICON_IMAGE_, ICON_TEMPLATE_,
// ICON_TEMPLATE_OR_FOLDER_, ICON_ENTITY_NOT_FOUND); a value refusal 400
// {"detail": <its Chinese message>}; a second generation run 409 likewise.
// Path ids that are not ASCII letters, digits, "-" and "_" name nothing.
// Thread-safe: handlers share only the workbench, which guards itself;
// each open event stream holds its worker thread.
#include "backend/api/app.h"

namespace quorvane::api {

void mount_icon_workbench_routes(Router& router, AppServices& services);

}  // namespace quorvane::api
