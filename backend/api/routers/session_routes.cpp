#include "backend/api/routers/session_routes.h"

#include <nlohmann/json.hpp>

#include "backend/api/auth.h"
#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/api/routers/directory_payloads.h"
#include "backend/api/routers/event_stream.h"
#include "backend/app/sessions/session_operations.h"
#include "backend/app/sessions/session_store.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"

namespace quorvane::api {
namespace {

// Ids that cannot name a stored session are not found without reaching the hub.
const std::string& checked_session_id(const HttpRequest& req) {
  const std::string& id = req.path_params.at("session_id");
  if (!SessionStore::is_valid_session_id(id)) throw not_found("SESSION_NOT_FOUND");
  return id;
}

// Routes that name a session: a missing one is 404 SESSION_NOT_FOUND, and a
// snapshot refusal carries the session's snapshot while it still loads.
Refusals session_refusals(SessionOperations& ops) {
  return Refusals({{ErrorKind::NotFound, {}, 404, RefusalBody::Detail, "SESSION_NOT_FOUND"}},
                  [&ops](const HttpRequest& req) -> Json {
                    try {
                      return ops.get_snapshot(req.path_params.at("session_id"));
                    } catch (const ServiceError& gone) {
                      if (gone.kind() != ErrorKind::NotFound) throw;
                      return nullptr;
                    }
                  });
}

RefusalRule with_snapshot(int status, std::vector<std::string> codes) {
  return {ErrorKind::Conflict, std::move(codes), status, RefusalBody::ErrorCodeSnapshot};
}

Json session_reply_body(const std::string& id, const Json& snapshot) {
  return Json{{"session_id", id}, {"session_snapshot", snapshot}};
}

struct CreatePayload {
  Json record;  // every field at its value or default, as the 422 echoes it
  CreateSessionRequest request;
};

CreatePayload read_create_payload(const HttpRequest& req) {
  BodyFields f(req);
  const Json sources = f.list("sources");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].is_object())
      f.problem(Json::array({"sources", i}), "dict_type", "Input should be a valid dictionary", sources[i]);
    else if (sources[i].contains("path"))
      f.check_path(Json::array({"sources", i, "path"}), sources[i]["path"]);
  }
  auto opt_text = [&f](const char* key) {
    auto v = f.optional_string(key);
    return v ? Json(*v) : Json(nullptr);
  };
  CreatePayload p;
  Json& r = p.record;
  r["sources"] = sources;
  r["target_dir"] = opt_text("target_dir");
  r["resume_if_exists"] = f.boolean("resume_if_exists", false);
  r["organize_method"] = opt_text("organize_method");
  r["unattended"] = f.boolean("unattended", false);
  r["strategy"] = f.optional_object("strategy");
  r["output_dir"] = opt_text("output_dir");
  r["target_profile_id"] = opt_text("target_profile_id");
  r["target_directories"] = f.string_list("target_directories");
  r["target_directory_details"] = directory_payload_list(f, "target_directory_details");
  r["new_directory_root"] = opt_text("new_directory_root");
  r["review_root"] = opt_text("review_root");
  for (const char* key : {"target_dir", "output_dir", "new_directory_root", "review_root"})
    f.check_path(Json(key), r[key]);
  for (std::size_t i = 0; i < r["target_directories"].size(); ++i)
    f.check_path(Json::array({"target_directories", i}), r["target_directories"][i]);
  f.check();

  auto text = [&r](const char* key) { return r[key].is_string() ? r[key].get<std::string>() : std::string(); };
  CreateSessionRequest& c = p.request;
  c.sources = sources.empty() ? r["target_dir"] : sources;
  c.resume_if_exists = r["resume_if_exists"].get<bool>();
  c.organize_method = text("organize_method");
  c.strategy = r["strategy"];
  c.output_dir = text("output_dir");
  c.target_profile_id = text("target_profile_id");
  c.target_directories = r["target_directories"].get<std::vector<std::string>>();
  Json details = Json::array();
  for (const auto& d : r["target_directory_details"]) details.push_back(given_fields(d));
  c.target_directory_details = details;
  c.unattended = r["unattended"].get<bool>();
  c.new_directory_root = text("new_directory_root");
  c.review_root = text("review_root");
  return p;
}

}  // namespace

void mount_session_routes(Router& router, AppServices& services) {
  SessionOperations& ops = *services.sessions;
  const Refusals refusals = session_refusals(ops);

  router.add(
      "POST", "/api/sessions",
      [&ops](const HttpRequest& req) {
        CreatePayload p = read_create_payload(req);
        if (p.record["sources"].empty() &&
            trim(p.record["target_dir"].is_string() ? p.record["target_dir"].get<std::string>() : "").empty()) {
          refuse_at(Json::array({"body", "target_dir"}), "missing", "Field required", p.record);
        }
        CreateSessionResult result = ops.create_session(std::move(p.request));
        std::optional<OrganizerSession>& session = result.session ? result.session : result.restorable_session;
        Json snapshot = session ? ops.snapshot_of(*session) : Json(nullptr);
        return json_response(Json{{"mode", result.mode},
                                  {"session_id", session ? Json(session->session_id) : Json(nullptr)},
                                  {"restorable_session", result.restorable_session ? snapshot : Json(nullptr)},
                                  {"session_snapshot", snapshot}});
      },
      // Creation names no session yet: its refusals never carry a snapshot.
      Refusals({{ErrorKind::InvalidInput, {}, 400, RefusalBody::ErrorCode},
                {ErrorKind::Conflict, {"SESSION_LOCKED"}, 409, RefusalBody::ErrorCodeOwner}}));

  router.add(
      "GET", "/api/sessions/{session_id}",
      [&ops](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        return json_response(session_reply_body(id, ops.get_snapshot(id)));
      },
      refusals);

  router.add(
      "POST", "/api/sessions/{session_id}/resume",
      [&ops](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        OrganizerSession session = ops.resume_session(id);
        return json_response(session_reply_body(id, ops.get_snapshot(session.session_id)));
      },
      // Until the scan side reads scopes, a scanned session cannot be checked
      // for a changed folder: named, so it does not read as a crash.
      refusals.with({with_snapshot(409, {"SESSION_LOCKED", "SESSION_STAGE_CONFLICT"}),
                     {ErrorKind::LookupFailure, {"SCAN_SCOPE_NOT_WIRED"}, 503, RefusalBody::Detail}}));

  router.add(
      "POST", "/api/sessions/{session_id}/abandon",
      [&ops](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        return json_response(session_reply_body(id, ops.abandon_session(id)));
      },
      refusals.with({with_snapshot(409, {"SESSION_LOCKED"})}));

  router.add(
      "GET", "/api/sessions/{session_id}/events",
      [&ops](const HttpRequest& req) {
        const std::string id = checked_session_id(req);
        ops.get_snapshot(id);  // 404 before the stream starts
        HttpResponse response;
        response.content_type = "text/event-stream; charset=utf-8";
        response.headers.emplace_back("Cache-Control", "no-cache");
        const bool once = request_once(req);
        response.stream = [&ops, id, once](StreamWriter& out) {
          EventStreamSource source{[&ops, id] { return ops.subscribe(id); },
                                   [&ops, id](const EventQueuePtr& q) { ops.unsubscribe(id, q); },
                                   [&ops, id] {
                                     Json snapshot = ops.get_snapshot(id);
                                     const Json stage = snapshot.contains("stage") ? snapshot["stage"] : Json(nullptr);
                                     return Json{{"event_type", "session.snapshot"},
                                                 {"session_id", id},
                                                 {"stage", stage},
                                                 {"session_snapshot", std::move(snapshot)}};
                                   }};
          run_event_stream(out, source, once);
        };
        return response;
      },
      refusals);
}

}  // namespace quorvane::api
