/*
 * Serves the health reply and the registered vision images. An image lookup goes from token to
 * registry entry, then to a file on disk or to bytes held in memory, and each miss along the way
 * ends in the same 404.
 */
#include "backend/api/routers/core_routes.h"

#include <nlohmann/json.hpp>

#include "backend/analysis/vision/vision_image_registry.h"
#include "backend/api/responses.h"

namespace quorvane::api {

void mount_core_routes(Router& router, AppServices& services) {
  router.add("GET", "/api/health", [&services](const HttpRequest&) {
    Json body = Json::object();
    body["status"] = "ok";
    body["instance_id"] = services.env ? health_instance_id(*services.env) : "";
    return json_response(body);
  });

  router.add(
      "GET", "/_quorvane/vision-images/{token}",
      [&services](const HttpRequest& req) {
        const std::string& token = req.path_params.at("token");
        std::optional<RegisteredVisionImage> image;
        // Without a registry the optional stays empty, so the caller sees the same answer as for
        // an unknown token.
        if (services.vision_images) image = services.vision_images->resolve(token);
        if (!image) throw not_found("VISION_IMAGE_NOT_FOUND");
        if (image->file_path) {
          // The file may have vanished since it was registered, so it is looked at again on each
          // request.
          if (!services.fs || !services.fs->status(*image->file_path).is_regular_file)
            throw not_found("VISION_IMAGE_NOT_FOUND");
          // `text_response` suits binary data too: the body is a sized string and the media type
          // is passed along.
          return text_response(200, services.fs->read_file(*image->file_path), image->media_type);
        }
        return text_response(200, image->bytes, image->media_type);
      },
      Refusals({{ErrorKind::NotFound, {"VISION_IMAGE_NOT_FOUND"}, 404}}));
}

}  // namespace quorvane::api
