/*
 * Maps the icon workbench's HTTP routes onto calls of one IconWorkbench. A handler checks the
 * session id from the path, reads and checks the body, calls the workbench and wraps the result as
 * JSON; the image and event routes build their response by hand. Errors thrown on the way become
 * answers through the refusal table given with each route, so a handler has no error handling of
 * its own. The handlers keep references to the workbench and the file system, which must therefore
 * outlive the router.
 */
#include "backend/api/routers/icon_workbench_routes.h"

#include <nlohmann/json.hpp>

#include "backend/api/auth.h"
#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/api/routers/event_stream.h"
#include "backend/icon_workbench/client/model_http.h"
#include "backend/icon_workbench/icon_workbench_service.h"
#include "backend/shared/errors.h"
#include "backend/shared/record_id.h"

namespace quorvane::api {
namespace {

constexpr const char* kBase = "/api/icon-workbench";

// A path id that cannot name a record is not found without reaching the workbench.
const std::string& path_id(const HttpRequest& req, const char* name) {
  // The reference points into the request's own path parameters and is valid only as long as the
  // request.
  const std::string& id = req.path_params.at(name);
  if (!is_record_id(id, UNCAPPED_ID_LENGTH)) throw not_found("ICON_SESSION_NOT_FOUND");
  return id;
}

std::string route(const std::string& tail) { return kBase + tail; }

// Every not found of the route answers `code`; value refusals their message.
Refusals answering(const std::string& code) {
  // An empty code list matches whatever code was raised, so `code` also replaces the one thrown by
  // path_id: a malformed session id on a folder route answers ICON_FOLDER_NOT_FOUND.
  return Refusals({{ErrorKind::NotFound, {}, 404, RefusalBody::Detail, code},
                   {ErrorKind::InvalidInput, {}, 400, RefusalBody::DetailText},
                   {ErrorKind::Conflict, {}, 409, RefusalBody::DetailText}});
}

std::vector<std::string> folder_ids_of(const HttpRequest& req) {
  BodyFields body(req, false);
  std::vector<std::string> ids = body.string_list("folder_ids");
  // Reading a field only collects its problems; check() turns them into the refusal and so has to
  // come before the ids are used.
  body.check();
  return ids;
}

// The one required text field of a body.
std::string required_text(const HttpRequest& req, const char* key) {
  BodyFields body(req);
  std::string value = body.required_string(key);
  // Until this has passed, value may stand for a field that was missing or of the wrong type.
  body.check();
  return value;
}

// IconWorkbenchClientActionResultPayload, every field present.
Json action_result(const Json& item, const char* list, std::size_t index) {
  // Builds the full location of a key, for example ["body", "results", 2, "status"] for the third
  // result.
  const auto loc = [&](const char* key) { return Json::array({"body", list, index, key}); };
  // Problems inside an entry are refused on the spot instead of joining the body's list, so the
  // lines below can index the item as an object.
  if (!item.is_object())
    refuse_at(Json::array({"body", list, index}), "model_attributes_type", "Input should be a valid dictionary", item);
  Json out = Json::object();
  for (const char* key : {"folder_id", "folder_name", "folder_path", "version_id"}) {
    // An absent key and an explicit null both become null, so the report holds these four keys
    // whatever the client sent.
    const Json v = item.contains(key) ? item[key] : Json(nullptr);
    if (!v.is_null() && !v.is_string()) refuse_at(loc(key), "string_type", "Input should be a valid string", v);
    out[key] = v;
  }
  // The status is the one key an entry must have. With no value to echo, the refusal carries the
  // whole item.
  if (!item.contains("status")) refuse_at(loc("status"), "missing", "Field required", item);
  if (!item["status"].is_string())
    refuse_at(loc("status"), "string_type", "Input should be a valid string", item["status"]);
  out["status"] = item["status"];
  // Only an absent message becomes the empty text; an explicit null is not a string and is
  // refused. An entry of just {"status": "ok"} comes out with four nulls, that status and "".
  const Json message = item.contains("message") ? item["message"] : Json("");
  if (!message.is_string()) refuse_at(loc("message"), "string_type", "Input should be a valid string", message);
  out["message"] = message;
  return out;
}

Json action_report(const HttpRequest& req) {
  BodyFields body(req);
  Json report{{"action_type", body.required_string("action_type")}};
  // Both lists go through the same conversion, and the name of the list becomes part of the
  // location of a problem in it.
  for (const char* list : {"results", "skipped_items"}) {
    Json items = Json::array();
    const Json& given = body.list(list);
    // Has to precede the loop, which indexes the value by position.
    if (!given.is_array()) refuse_field(list, "list_type", "Input should be a valid list", given);
    for (std::size_t i = 0; i < given.size(); ++i) items.push_back(action_result(given[i], list, i));
    report[list] = std::move(items);
  }
  // Problems collected by the body, such as that of a missing action_type, are refused here,
  // before the report reaches the workbench.
  body.check();
  return report;
}

// A template patch: only the fields that are not null.
Json template_patch(const HttpRequest& req) {
  // Since null counts as not given, a null leaves the stored field as it is and cannot be used to
  // clear it.
  BodyFields body(req);
  Json patch = Json::object();
  for (const char* key : {"name", "description", "prompt_template"})
    if (auto v = body.optional_string(key)) patch[key] = *v;
  body.check();
  return patch;
}

// Answers with the session's snapshot as the first event, followed by what the workbench publishes
// for that session. The snapshot is taken while the handler still runs, so a session that cannot
// be loaded is refused through the route's table instead of inside an open stream.
HttpResponse event_stream(IconWorkbench& icons, const HttpRequest& req) {
  const std::string id = path_id(req, "session_id");
  Json first{{"event_type", "icon.session.snapshot"}, {"session_id", id}, {"session_snapshot", icons.get_session(id)}};
  HttpResponse response;
  response.content_type = "text/event-stream; charset=utf-8";
  response.headers.emplace_back("Cache-Control", "no-cache");
  const bool once = request_once(req);
  // The stream function is kept in the response and run later, so it owns copies of the id and the
  // first event; only the workbench is held by reference.
  response.stream = [&icons, id, once, first = std::move(first)](StreamWriter& out) {
    // No shape is given, so records go out just as they were published. Both subscription
    // functions must use the same id, or the queue would be removed from the wrong session.
    EventStreamSource source{[&icons, id] { return icons.subscribe(id); },
                             [&icons, id](const EventQueuePtr& q) { icons.unsubscribe(id, q); },
                             [first] { return first; }};
    run_event_stream(out, source, once);
  };
  return response;
}

}  // namespace

void mount_icon_workbench_routes(Router& router, AppServices& services) {
  IconWorkbench& icons = *services.icon_workbench;
  FileSystem& fs = *services.fs;
  // These tables differ only in the not found code. A route takes the one for the most specific
  // thing its path or body names.
  const Refusals session = answering("ICON_SESSION_NOT_FOUND");
  const Refusals folder = answering("ICON_FOLDER_NOT_FOUND");
  const Refusals version = answering("ICON_VERSION_NOT_FOUND");
  const Refusals templ = answering("ICON_TEMPLATE_NOT_FOUND");
  // The settings service reports an unknown preset as not found; here it is a value refusal.
  const Refusals presets({{ErrorKind::NotFound, {"ICON_IMAGE_PRESET_NOT_FOUND"}, 400, RefusalBody::DetailText},
                          {ErrorKind::InvalidInput, {}, 400, RefusalBody::DetailText}});

  router.add(
      "POST", route("/sessions"),
      [&icons](const HttpRequest& req) {
        BodyFields body(req, false);
        const std::vector<std::string> paths = body.string_list("target_paths");
        body.check();
        return json_response(icons.create_session(paths));
      },
      session);
  router.add(
      "GET", route("/sessions"), [&icons](const HttpRequest&) { return json_response(icons.list_sessions(20)); },
      session);
  router.add(
      "GET", route("/sessions/{session_id}"),
      [&icons](const HttpRequest& req) { return json_response(icons.get_session(path_id(req, "session_id"))); },
      session);
  router.add(
      "DELETE", route("/sessions/{session_id}"),
      [&icons](const HttpRequest& req) { return json_response(icons.delete_session(path_id(req, "session_id"))); },
      session);
  router.add(
      "GET", route("/sessions/{session_id}/events"),
      [&icons](const HttpRequest& req) { return event_stream(icons, req); }, session);
  router.add(
      "POST", route("/sessions/{session_id}/scan"),
      [&icons](const HttpRequest& req) { return json_response(icons.scan_session(path_id(req, "session_id"))); },
      session);
  router.add(
      "POST", route("/sessions/{session_id}/targets"),
      [&icons](const HttpRequest& req) {
        const std::string& id = path_id(req, "session_id");
        BodyFields body(req, false);
        const std::vector<std::string> paths = body.string_list("target_paths");
        // An absent mode means "append"; the text itself is passed on without being compared with
        // known modes here.
        const std::string mode = body.optional_string("mode").value_or("append");
        body.check();
        return json_response(icons.update_session_targets(id, paths, mode));
      },
      session);
  router.add(
      "DELETE", route("/sessions/{session_id}/targets/{folder_id}"),
      [&icons](const HttpRequest& req) {
        return json_response(icons.remove_session_target(path_id(req, "session_id"), req.path_params.at("folder_id")));
      },
      folder);
  router.add(
      "POST", route("/sessions/{session_id}/analyze"),
      [&icons](const HttpRequest& req) {
        // The id is checked in a statement of its own because the order in which call arguments
        // are evaluated is unspecified: a malformed id is thus refused before the body is read.
        const std::string& id = path_id(req, "session_id");
        return json_response(icons.analyze_folders(id, folder_ids_of(req)));
      },
      folder);
  router.add(
      "POST", route("/sessions/{session_id}/generate"),
      [&icons](const HttpRequest& req) {
        const std::string& id = path_id(req, "session_id");
        return json_response(icons.generate_previews(id, folder_ids_of(req)));
      },
      folder);
  router.add(
      "POST", route("/sessions/{session_id}/folders/{folder_id}/prompt"),
      [&icons](const HttpRequest& req) {
        const std::string& id = path_id(req, "session_id");
        // Read before the call, so a missing prompt is refused without the workbench being asked
        // to change anything.
        const std::string prompt = required_text(req, "prompt");
        return json_response(icons.update_folder_prompt(id, req.path_params.at("folder_id"), prompt));
      },
      folder);
  router.add(
      "POST", route("/sessions/{session_id}/folders/{folder_id}/select-version"),
      [&icons](const HttpRequest& req) {
        const std::string& id = path_id(req, "session_id");
        const std::string version_id = required_text(req, "version_id");
        return json_response(icons.select_version(id, req.path_params.at("folder_id"), version_id));
      },
      version);
  router.add(
      "DELETE", route("/sessions/{session_id}/folders/{folder_id}/versions/{version_id}"),
      [&icons](const HttpRequest& req) {
        return json_response(icons.delete_version(path_id(req, "session_id"), req.path_params.at("folder_id"),
                                                  req.path_params.at("version_id")));
      },
      version);
  router.add(
      "GET", route("/sessions/{session_id}/folders/{folder_id}/versions/{version_id}/image"),
      [&icons, &fs](const HttpRequest& req) {
        // The workbench chooses the path from the three ids; the client never supplies a file path
        // itself.
        const std::string path = icons.get_version_image_path(
            path_id(req, "session_id"), req.path_params.at("folder_id"), req.path_params.at("version_id"));
        HttpResponse response;
        // Before "::" only namespaces and types are looked up, so fs::path is the namespace's type
        // although fs is also the captured file system. The comparison is exact: a name ending in
        // ".PNG" is sent as application/octet-stream.
        response.content_type = fs::path(path).extension() == ".png" ? "image/png" : "application/octet-stream";
        response.body = fs.read_file(path);
        return response;
      },
      answering("ICON_IMAGE_NOT_FOUND"));

  router.add(
      "GET", route("/config"), [&icons](const HttpRequest&) { return json_response(icons.get_config()); }, presets);
  router.add(
      "POST", route("/config"),
      [&icons](const HttpRequest& req) { return json_response(icons.update_config(parse_json_body(req))); }, presets);
  router.add(
      "POST", route("/config/presets/switch"),
      [&icons](const HttpRequest& req) { return json_response(icons.switch_config_preset(required_text(req, "id"))); },
      presets);
  router.add(
      "POST", route("/config/presets"),
      [&icons](const HttpRequest& req) {
        // Both fields are read before check(), so one refusal can name the problems of both.
        BodyFields body(req);
        const std::string name = body.required_string("name");
        const Json config = body.optional_object("config");
        body.check();
        return json_response(icons.add_config_preset(name, config));
      },
      presets);
  router.add(
      "DELETE", route("/config/presets/{preset_id}"),
      [&icons](const HttpRequest& req) {
        return json_response(icons.delete_config_preset(req.path_params.at("preset_id")));
      },
      presets);

  router.add(
      "GET", route("/templates"),
      [&icons](const HttpRequest&) {
        return json_response(Json{{"templates", icons.list_templates()}});
      },
      templ);
  router.add(
      "POST", route("/templates"),
      [&icons](const HttpRequest& req) {
        BodyFields body(req);
        // Creation fills an absent description with "", while the patch route leaves absent fields
        // out so that stored ones survive.
        Json fields{{"name", body.required_string("name")},
                    {"description", body.optional_string("description").value_or("")},
                    {"prompt_template", body.required_string("prompt_template")}};
        body.check();
        return json_response(Json{{"template", icons.create_template(fields)}});
      },
      templ);
  router.add(
      "PATCH", route("/templates/{template_id}"),
      [&icons](const HttpRequest& req) {
        // An empty patch is possible, since none of the three fields is required.
        const Json patch = template_patch(req);
        return json_response(Json{{"template", icons.update_template(req.path_params.at("template_id"), patch)}});
      },
      templ);
  router.add(
      "DELETE", route("/templates/{template_id}"),
      [&icons](const HttpRequest& req) {
        return json_response(icons.delete_template(req.path_params.at("template_id")));
      },
      templ);
  router.add(
      "POST", route("/sessions/{session_id}/apply-template"),
      [&icons](const HttpRequest& req) {
        // Either the template or a folder may turn out to be missing, which is why this route
        // answers with a code that names both.
        const std::string& id = path_id(req, "session_id");
        BodyFields body(req);
        const std::string template_id = body.required_string("template_id");
        const std::vector<std::string> folder_ids = body.string_list("folder_ids");
        body.check();
        return json_response(icons.apply_template(id, template_id, folder_ids));
      },
      answering("ICON_TEMPLATE_OR_FOLDER_NOT_FOUND"));
  router.add(
      "POST", route("/sessions/{session_id}/apply-ready"),
      [&icons](const HttpRequest& req) {
        const std::string& id = path_id(req, "session_id");
        return json_response(icons.prepare_apply_ready(id, folder_ids_of(req)));
      },
      folder);
  router.add(
      "POST", route("/sessions/{session_id}/client-actions/report"),
      [&icons](const HttpRequest& req) {
        // Checked ahead of action_report for the same reason as in the analyze route: a malformed
        // id wins over a malformed body.
        const std::string& id = path_id(req, "session_id");
        return json_response(Json{{"session", icons.report_client_action(id, action_report(req))}});
      },
      session);
  router.add(
      "POST", route("/sessions/{session_id}/folders/{folder_id}/versions/{version_id}/add-processed"),
      [&icons](const HttpRequest& req) {
        const std::string& id = path_id(req, "session_id");
        // The request body is the image itself, not JSON, so no BodyFields is used and emptiness
        // is tested directly.
        if (req.body.empty()) throw invalid_input("EMPTY_IMAGE_DATA");
        return json_response(Json{{"session", icons.add_processed_version(
                                                  id, req.path_params.at("folder_id"), req.path_params.at("version_id"),
                                                  req.body, req.query_param("suffix").value_or("processed"))}});
      },
      answering("ICON_ENTITY_NOT_FOUND"));
  // An uploaded image may be as large as the workbench keeps; the version
  // code refuses anything above that with its own message.
  router.allow_body_up_to("POST",
                          route("/sessions/{session_id}/folders/{folder_id}/versions/{version_id}/add-processed"),
                          icon::MAX_IMAGE_BYTES);
}

}  // namespace quorvane::api
