/*
 * Serves the session API: creating, loading, resuming and abandoning sessions, their event stream,
 * and the scan, planning, execution and rule draft steps. A handler checks the session id, then
 * the body, calls one service and replies with the id and the session's fresh snapshot. Errors are
 * left to refusal tables, which extend one shared table and can attach the current snapshot, so
 * that the page can redraw after a conflict. The session service is required, while the other
 * groups are mounted only when their service exists. Event streams may be compacted, a format the
 * page's reader must match.
 */
#include "backend/api/routers/session_routes.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "backend/api/auth.h"
#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/api/routers/directory_payloads.h"
#include "backend/api/routers/event_stream.h"
#include "backend/api/routers/rule_draft_reply.h"
#include "backend/app/planning/planning_conversation_service.h"
#include "backend/app/planning/rule_draft_service.h"
#include "backend/app/scan/scan_workflow_service.h"
#include "backend/app/sessions/session_operations.h"
#include "backend/app/sessions/session_store.h"
#include "backend/execution/execution_services.h"
#include "backend/organize/organizer_services.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"

namespace quorvane::api {
namespace {

// Ids that cannot name a stored session are not found without reaching the hub.
const std::string& checked_session_id(const HttpRequest& req) {
  // A reference into the request, so code that runs after the handler has to take a copy.
  const std::string& id = req.path_params.at("session_id");
  if (!SessionStore::is_valid_session_id(id)) throw not_found("SESSION_NOT_FOUND");
  return id;
}

// Routes that name a session: a missing one is 404 SESSION_NOT_FOUND, and a
// snapshot refusal carries the session's snapshot while it still loads.
Refusals session_refusals(SessionOperations& ops) {
  // The second argument supplies the snapshot for rules that ask for one. It is called after the
  // failure, so it shows the session as the failed operation left it.
  return Refusals({{ErrorKind::NotFound, {}, 404, RefusalBody::Detail, "SESSION_NOT_FOUND"}},
                  [&ops](const HttpRequest& req) -> Json {
                    try {
                      return ops.get_snapshot(req.path_params.at("session_id"));
                    } catch (const ServiceError& gone) {
                      // Only a session that is gone turns into a null snapshot; other errors go on
                      // to the caller instead of passing for a missing session.
                      if (gone.kind() != ErrorKind::NotFound) throw;
                      return nullptr;
                    }
                  });
}

// Covers just the listed codes, and the client sees them under their own names.
RefusalRule with_snapshot(int status, std::vector<std::string> codes) {
  return {ErrorKind::Conflict, std::move(codes), status, RefusalBody::ErrorCodeSnapshot};
}

// Takes the snapshot by value: a large one is moved into the reply, not copied.
Json session_reply_body(const std::string& id, Json snapshot) {
  Json body = Json::object();
  body["session_id"] = id;
  body["session_snapshot"] = std::move(snapshot);
  return body;
}

// Two views of one body: the record keeps nulls and is echoed in a refusal, while the request
// holds the plain types that the service takes.
struct CreatePayload {
  Json record;  // every field at its value or default, as the 422 echoes it
  CreateSessionRequest request;
};

// Works in two passes. The first reads the fields into the record and lets problems pile up in f;
// after f.check() has passed, the second converts the record into the request, relying on the
// types the first one settled.
CreatePayload read_create_payload(const HttpRequest& req) {
  BodyFields f(req);
  const Json& sources = f.list("sources");
  // Only the shape of an entry and its path are checked here. An entry without a path adds no
  // problem, and its other keys go on unread.
  f.each_entry(sources.size(), [&](std::size_t i) {
    if (!sources[i].is_object())
      f.problem(Json::array({"sources", i}), "dict_type", "Input should be a valid dictionary", sources[i]);
    else if (sources[i].contains("path"))
      f.check_path(Json::array({"sources", i, "path"}), sources[i]["path"]);
  });
  // Keeps an absent text as null, so that the record's echo differs from one where "" was sent.
  auto opt_text = [&f](const char* key) {
    auto v = f.optional_string(key);
    return v ? Json(*v) : Json(nullptr);
  };
  CreatePayload p;
  Json& r = p.record;
  r["sources"] = Json::array();  // copied once the body has passed its check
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
  // Runs on the record, so the four texts must have been stored above. The location is the bare
  // key, and for list entries the key with the index, such as ["target_directories", 1].
  for (const char* key : {"target_dir", "output_dir", "new_directory_root", "review_root"})
    f.check_path(Json(key), r[key]);
  f.each_entry(r["target_directories"].size(), [&](std::size_t i) {
    f.check_path(Json::array({"target_directories", i}), r["target_directories"][i]);
  });
  // The last point at which a bad body is refused; the conversions below would otherwise throw
  // type errors of their own.
  f.check();
  r["sources"] = sources;

  // The request has no null for these texts: an absent output_dir and an empty one both reach the
  // service as "".
  auto text = [&r](const char* key) { return r[key].is_string() ? r[key].get<std::string>() : std::string(); };
  CreateSessionRequest& c = p.request;
  // Without sources the target directory takes their place: a body of just {"target_dir":
  // "D:/inbox"} yields "D:/inbox" as the sources. It may still be null here; the creation route
  // refuses that case before it uses the request.
  c.sources = sources.empty() ? r["target_dir"] : sources;
  c.resume_if_exists = r["resume_if_exists"].get<bool>();
  c.organize_method = text("organize_method");
  c.strategy = r["strategy"];
  c.output_dir = text("output_dir");
  c.target_profile_id = text("target_profile_id");
  c.target_directories = r["target_directories"].get<std::vector<std::string>>();
  Json details = Json::array();
  // The record keeps all five keys of an entry, the request only those with a value: {path: "a",
  // label: null, ...} becomes {path: "a"}.
  for (const auto& d : r["target_directory_details"]) details.push_back(given_fields(d));
  c.target_directory_details = details;
  c.unattended = r["unattended"].get<bool>();
  c.new_directory_root = text("new_directory_root");
  c.review_root = text("review_root");
  return p;
}

// Operations whose every refusal answers SESSION_STAGE_CONFLICT with the snapshot.
RefusalRule any_refusal_as_stage_conflict(std::optional<ErrorKind> kind) {
  // The empty code list matches whatever code of that kind was raised, and the fixed code hides it
  // from the client.
  return {kind, {}, 409, RefusalBody::ErrorCodeSnapshot, "SESSION_STAGE_CONFLICT"};
}

// Body-less POST routes that return the session snapshot.
void add_snapshot_route(Router& router, const Refusals& refusals, const std::string& action,
                        std::function<Json(const std::string&)> call) {
  // `call` must return an object with a session_snapshot; the rest of its result is dropped.
  // Conflicts and value refusals alike are answered as stage conflicts.
  router.add(
      "POST", "/api/sessions/{session_id}/" + action,
      [call = std::move(call)](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        Json result = call(id);
        // The result is a local, so its snapshot can be moved out instead of copied.
        return json_response(session_reply_body(id, std::move((result)["session_snapshot"])));
      },
      refusals.with({any_refusal_as_stage_conflict(ErrorKind::Conflict),
                     any_refusal_as_stage_conflict(ErrorKind::InvalidInput)}));
}

// The refusals of execute and rollback: their own conflict codes with the
// snapshot, and a missing confirmation.
Refusals confirm_route_refusals(const Refusals& refusals) {
  return refusals.with({with_snapshot(409, {"SESSION_STAGE_CONFLICT", "SESSION_LOCKED", "SESSION_FOLDER_CHANGED",
                                            "NOTHING_TO_ROLL_BACK"}),
                        {ErrorKind::InvalidInput, {"CONFIRMATION_REQUIRED"}, 400, RefusalBody::Detail}});
}

// Mounts the steps around moving files. A null history is allowed and leaves out just the journal
// route.
void mount_execution_routes(Router& router, const Refusals& refusals, ExecutionService& execution,
                            HistoryService* history) {
  add_snapshot_route(router, refusals, "precheck",
                     [&execution](const std::string& id) { return execution.run_precheck(id); });
  add_snapshot_route(router, refusals, "return-to-planning",
                     [&execution](const std::string& id) { return execution.return_to_planning(id); });
  router.add(
      "POST", "/api/sessions/{session_id}/execute",
      [&execution](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        BodyFields body(req);
        // A body without "confirm" counts as not confirmed. The handler passes false on instead of
        // refusing it, and the route's table holds the answer for CONFIRMATION_REQUIRED.
        const bool confirm = body.boolean("confirm", false);
        body.check();
        Json result = execution.execute(id, confirm);
        return json_response(session_reply_body(id, std::move((result)["session_snapshot"])));
      },
      confirm_route_refusals(refusals));
  router.add(
      "POST", "/api/sessions/{session_id}/rollback",
      [&execution](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        BodyFields body(req);
        const bool confirm = body.boolean("confirm", false);
        body.check();
        Json result = execution.rollback(id, confirm);
        // Moves only the snapshot out of result; its other keys stay readable for the lines below.
        Json reply = session_reply_body(id, std::move((result)["session_snapshot"]));
        // The key appears in the reply only when there is something to report. contains() comes
        // first because indexing a missing key of a non-const object would insert it.
        if (result.contains("rollback_precheck") && !(result)["rollback_precheck"].is_null())
          reply["rollback_precheck"] = (result)["rollback_precheck"];
        return json_response(reply);
      },
      confirm_route_refusals(refusals));
  router.add(
      "POST", "/api/sessions/{session_id}/cleanup-empty-dirs",
      [&execution](const HttpRequest& req) {
        // The service's own answer is returned as it is, not wrapped by session_reply_body.
        return json_response(execution.cleanup_empty_dirs(checked_session_id(req)));
      },
      refusals.with({any_refusal_as_stage_conflict(ErrorKind::Conflict),
                     any_refusal_as_stage_conflict(ErrorKind::InvalidInput)}));
  if (history) {
    router.add(
        "GET", "/api/sessions/{session_id}/journal",
        [history](const HttpRequest& req) {
          return json_response(history->get_journal_summary(checked_session_id(req)));
        },
        refusals);
  }
}

// Mounts the routes that change a plan by message, by direct edit, by restoring a suggestion or by
// applying conflict suggestions. Their tables are put together from the shared rules below plus
// what each route needs.
void mount_planning_routes(Router& router, const Refusals& refusals, PlanningConversation& planning) {
  const RefusalRule other_refusals_conflict = any_refusal_as_stage_conflict(ErrorKind::Conflict);
  const RefusalRule other_refusals_invalid = any_refusal_as_stage_conflict(ErrorKind::InvalidInput);
  // Shared by the two routes that assign targets. A missing item or slot gets a plain 404, while a
  // refused directory also returns the snapshot.
  const std::vector<RefusalRule> target_rules = {
      {ErrorKind::NotFound, {"ITEM_NOT_FOUND", "TARGET_SLOT_NOT_FOUND"}, 404, RefusalBody::Detail},
      {ErrorKind::InvalidInput,
       {"TARGET_DIR_OUTSIDE_ROOT", "ABSOLUTE_TARGET_DIR_NOT_ALLOWED", "REVIEW_SUBDIRECTORY_NOT_ALLOWED"},
       400,
       RefusalBody::ErrorCodeSnapshot},
      with_snapshot(409, {"INCREMENTAL_TARGET_NOT_ALLOWED"})};

  router.add(
      "POST", "/api/sessions/{session_id}/messages",
      [&planning](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        BodyFields body(req);
        const std::string content = body.required_string("content");
        body.check();
        Json result = planning.submit_user_intent(id, content);
        // value() gives null when the turn produced no assistant message, so the reply has the key
        // either way.
        return json_response(Json{{"session_id", id},
                                  {"assistant_message", result.value("assistant_message", Json(nullptr))},
                                  {"session_snapshot", (result)["session_snapshot"]}});
      },
      // A failed turn: the model's words, and the session as the failure left it.
      refusals.with(
          {{ErrorKind::LookupFailure, {app::PLANNING_MODEL_FAILED}, 502, RefusalBody::ErrorCodeMessageSnapshot},
           other_refusals_conflict,
           other_refusals_invalid}));

  // A copy, since the conflict suggestion route extends the same list differently. The catch-all
  // goes in last: its empty code list would match INCREMENTAL_TARGET_NOT_ALLOWED too.
  std::vector<RefusalRule> update_rules = target_rules;
  update_rules.push_back(other_refusals_conflict);
  router.add(
      "POST", "/api/sessions/{session_id}/update-item",
      [&planning](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        BodyFields body(req);
        const std::string item_id = body.required_string("item_id");
        // Kept optional so that the service can tell a target that was not given from an empty
        // one; the path check runs only on a given one.
        const std::optional<std::string> target_dir = body.optional_string("target_dir");
        if (target_dir) body.check_path(Json("target_dir"), *target_dir);
        const std::optional<std::string> target_slot = body.optional_string("target_slot");
        const bool to_review = body.boolean("move_to_review", false);
        body.check();
        Json result = planning.update_item_target(id, item_id, target_dir, target_slot, to_review);
        return json_response(session_reply_body(id, std::move((result)["session_snapshot"])));
      },
      refusals.with(update_rules));

  router.add(
      "POST", "/api/sessions/{session_id}/restore-ai-suggestion",
      [&planning](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        BodyFields body(req);
        // Only the item is named by the client; the mapping to go back to is looked up by the
        // service, which may answer AI_SUGGESTION_NOT_FOUND.
        const std::string item_id = body.required_string("item_id");
        body.check();
        Json result = planning.restore_ai_mapping(id, item_id);
        return json_response(session_reply_body(id, std::move((result)["session_snapshot"])));
      },
      refusals.with({{ErrorKind::NotFound, {"ITEM_NOT_FOUND"}, 404, RefusalBody::Detail},
                     with_snapshot(409, {"AI_SUGGESTION_NOT_FOUND"}),
                     other_refusals_conflict,
                     other_refusals_invalid}));

  std::vector<RefusalRule> suggestion_rules = target_rules;
  // Here too the named conflict code is added ahead of the catch-all, which covers that kind as a
  // whole.
  suggestion_rules.push_back(with_snapshot(409, {"TARGET_CONFLICT_SUGGESTIONS_NOT_FOUND"}));
  suggestion_rules.push_back(other_refusals_conflict);
  router.add(
      "POST", "/api/sessions/{session_id}/apply-target-conflict-suggestions",
      [&planning](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        Json result = planning.apply_target_conflict_suggestions(id);
        return json_response(session_reply_body(id, std::move((result)["session_snapshot"])));
      },
      refusals.with(suggestion_rules));
}

// Model failures answer 502 through rule_draft_failure, apart from the 409 given when the session
// is in the wrong state.
void mount_rule_draft_route(Router& router, const Refusals& refusals, app::RuleDraftService& drafts) {
  router.add(
      "POST", "/api/sessions/{session_id}/rule-drafts",
      [&drafts](const HttpRequest& req) {
        return json_response(drafts.drafts_for_completed_session(checked_session_id(req)));
      },
      refusals.with({rule_draft_failure(), any_refusal_as_stage_conflict(ErrorKind::Conflict),
                     any_refusal_as_stage_conflict(ErrorKind::InvalidInput)}));
}

// Mounts starting a scan, refreshing a session and confirming target directories. All of them can
// end in an empty scan, which has a rule of its own.
void mount_scan_routes(Router& router, const Refusals& refusals, SessionOperations& ops,
                       app::ScanWorkflowService& scans) {
  // The service raises the code in lower case; the last field makes the client see
  // SCAN_EMPTY_RESULT.
  const RefusalRule empty_result{
      ErrorKind::Conflict, {"scan_empty_result"}, 409, RefusalBody::ErrorCodeSnapshot, "SCAN_EMPTY_RESULT"};
  router.add(
      "POST", "/api/sessions/{session_id}/scan",
      [&ops, &scans](const HttpRequest& req) {
        OrganizerSession session = scans.start_scan(checked_session_id(req));
        // start_scan returns the session and not a snapshot, so the snapshot is read separately,
        // by the id of the session returned.
        return json_response(session_reply_body(session.session_id, ops.get_snapshot(session.session_id)));
      },
      // A scan already running is a stage conflict to the page.
      refusals.with({empty_result, any_refusal_as_stage_conflict(ErrorKind::Conflict)}));
  router.add(
      "POST", "/api/sessions/{session_id}/refresh",
      [&scans](const HttpRequest& req) {
        const std::string& id = checked_session_id(req);
        SessionMutationResult result = scans.refresh_session(id);
        return json_response(session_reply_body(id, result.session_snapshot));
      },
      refusals.with({empty_result, with_snapshot(409, {"SESSION_STAGE_CONFLICT"})}));
  // One handler for two paths, with the same refusals. Capturing the reference parameter binds to
  // the service itself, so the handler stays usable after this function returns, as long as the
  // service lives.
  auto confirm = [&scans](const HttpRequest& req) {
    const std::string& id = checked_session_id(req);
    BodyFields body(req);
    // An empty selection is not refused here but handed to the service, whose conflict codes are
    // listed below.
    const std::vector<std::string> picked = body.string_list("selected_target_dirs");
    body.check();
    SessionMutationResult result = scans.confirm_target_directories(id, picked);
    return json_response(Json{{"session_id", id},
                              {"assistant_message", result.assistant_message},
                              {"session_snapshot", result.session_snapshot}});
  };
  const Refusals confirm_refusals = refusals.with(
      {empty_result, with_snapshot(409, {"SESSION_STAGE_CONFLICT", "INCREMENTAL_SOURCE_EMPTY",
                                         "INCREMENTAL_TARGETS_EMPTY", "INCREMENTAL_TARGET_DIR_NOT_FOUND"})});
  router.add("POST", "/api/sessions/{session_id}/incremental-selection", confirm, confirm_refusals);
  router.add("POST", "/api/sessions/{session_id}/confirm-targets", confirm, confirm_refusals);
}

// Fields of a planned item left out of a compact snapshot where they hold
// their usual value, and that value; the page's reader puts them back
// (frontend/src/lib/event-stream.ts, COMPACT_ITEM_FIELDS).
const std::vector<std::pair<std::string, Json>>& usual_item_fields() {
  // Built once, on first use, and then shared by all streams without being changed. A field added
  // here must also be restored by the page, or it would silently vanish there.
  static const std::vector<std::pair<std::string, Json>> fields = {
      {"confidence", nullptr},      {"user_overridden", false}, {"original_target_slot_id", nullptr},
      {"original_status", nullptr}, {"overridden_at", nullptr}, {"can_restore_ai_suggestion", false}};
  return fields;
}

// A display name that is the last part of the entry's path is left out too.
void drop_derivable_name(Json& entry) {
  // For "docs/a.txt" the name "a.txt" is removed and "Report" stays. Entries lacking either text
  // are left alone, since the reader could not rebuild the name.
  const auto name = entry.find("display_name");
  const auto path = entry.find("source_relpath");
  if (name == entry.end() || path == entry.end() || !name->is_string() || !path->is_string()) return;
  const std::string& relpath = path->get_ref<const std::string&>();
  const std::size_t cut = relpath.rfind('/');
  // A path without "/" is compared as a whole. The comparison must finish before the erase, as it
  // reads the name in place.
  if (name->get_ref<const std::string&>() == (cut == std::string::npos ? relpath : relpath.substr(cut + 1)))
    entry.erase(name);
}

// Edits the list in place and tolerates a null pointer, which is what member() gives for an absent
// key. With items false only the names are dropped, so the usual values of other kinds of entries
// are kept.
void drop_usual_values(Json* list, bool items) {
  if (!list || !list->is_array()) return;
  for (Json& entry : *list) {
    if (!entry.is_object()) continue;
    if (items) {
      // A field goes only when it equals its usual value exactly: confidence null is dropped, 0.9
      // stays, and user_overridden true stays.
      for (const auto& [key, usual] : usual_item_fields())
        if (const auto field = entry.find(key); field != entry.end() && *field == usual) entry.erase(field);
    }
    drop_derivable_name(entry);
  }
}

// Looks a key up without inserting it, as indexing would. The pointer leads into the object and
// must not be kept across changes to it.
Json* member(Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The snapshot of an event without what the page never reads (the items
// each group repeats, its directory and count staying, and the per-item
// mappings) and without what its reader restores (usual values of the
// items' fields, display names equal to the path's last part): 2.9 of
// 11.5 MB for a 10,000-item plan. A stream asked for with "compact=1" sends
// every event this way.
Json compact_event(Json event) {
  // The event was taken by value, so these edits never touch the published record that other
  // streams may be sending. An event without a snapshot object passes through unchanged.
  const auto snapshot = event.find("session_snapshot");
  if (snapshot == event.end() || !snapshot->is_object()) return event;
  // Done ahead of the plan test, so a session with no plan yet still gets a shorter source tree.
  drop_usual_values(member(*snapshot, "source_tree_entries"), false);
  const auto plan = snapshot->find("plan_snapshot");
  if (plan == snapshot->end() || !plan->is_object()) return event;
  // Erasing by key does nothing when the key is absent, so no test is needed.
  plan->erase("mappings");
  if (const auto groups = plan->find("groups"); groups != plan->end() && groups->is_array()) {
    for (Json& group : *groups)
      if (group.is_object()) group.erase("items");
  }
  drop_usual_values(member(*plan, "items"), true);
  drop_usual_values(member(*plan, "invalidated_items"), true);
  return event;
}

}  // namespace

// Builds the shared refusal table first, as the groups mounted at the end extend it. The services
// are captured by reference and must outlive the router.
void mount_session_routes(Router& router, AppServices& services) {
  SessionOperations& ops = *services.sessions;
  const Refusals refusals = session_refusals(ops);

  router.add(
      "POST", "/api/sessions",
      [&ops](const HttpRequest& req) {
        CreatePayload p = read_create_payload(req);
        // A blank target counts as missing: "   " without sources is refused, and the echo shows
        // the record with its defaults. This has to happen before the request is handed over, as
        // its sources would then be blank.
        if (p.record["sources"].empty() &&
            trim(p.record["target_dir"].is_string() ? p.record["target_dir"].get<std::string>() : "").empty()) {
          refuse_at(Json::array({"body", "target_dir"}), "missing", "Field required", p.record);
        }
        CreateSessionResult result = ops.create_session(std::move(p.request));
        // Picks the new session if there is one, otherwise the one that could be resumed. Both may
        // be empty, and then id and snapshot are null.
        std::optional<OrganizerSession>& session = result.session ? result.session : result.restorable_session;
        Json snapshot = session ? ops.snapshot_of(*session) : Json(nullptr);
        // With only a restorable session, its snapshot fills both restorable_session and
        // session_snapshot; with only a new one, restorable_session is null.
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
        // Read after the resume, so the reply shows the state that the resume produced.
        return json_response(session_reply_body(id, ops.get_snapshot(session.session_id)));
      },
      refusals.with({with_snapshot(409, {"SESSION_LOCKED", "SESSION_STAGE_CONFLICT"})}));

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
        // Copied, because the stream function below runs after the handler is done.
        const std::string id = checked_session_id(req);
        // 404 before the stream starts, without building the snapshot: a large session's is costly,
        // and the stream builds it once, after its headers are out and its subscription is made.
        if (!ops.has_session(id)) throw not_found("SESSION_NOT_FOUND");
        HttpResponse response;
        response.content_type = "text/event-stream; charset=utf-8";
        response.headers.emplace_back("Cache-Control", "no-cache");
        const bool once = request_once(req);
        // Only the exact value "1" asks for compact events; an absent parameter or another value
        // gives full ones.
        const bool compact = req.query_param("compact") == "1";
        // Subscribing, unsubscribing and building the first event are handed over as functions,
        // because run_event_stream decides when each one runs.
        response.stream = [&ops, id, once, compact](StreamWriter& out) {
          EventStreamSource source{[&ops, id] { return ops.subscribe(id); },
                                   [&ops, id](const EventQueuePtr& q) { ops.unsubscribe(id, q); },
                                   [&ops, id] {
                                     Json snapshot = ops.get_snapshot(id);
                                     // The stage has to be copied out before the snapshot is moved
                                     // into the event below; a snapshot without one sends null.
                                     const Json stage = snapshot.contains("stage") ? snapshot["stage"] : Json(nullptr);
                                     return Json{{"event_type", "session.snapshot"},
                                                 {"session_id", id},
                                                 {"stage", stage},
                                                 {"session_snapshot", std::move(snapshot)}};
                                   },
                                   compact ? compact_event : std::function<Json(Json)>()};
          // When compact is off the shape is an empty function, which lets the loop send published
          // records without copying them.
          run_event_stream(out, source, once);
        };
        return response;
      },
      refusals);

  // A null service means that its routes do not exist at all. History is passed on as a pointer
  // because its absence costs only the journal route, not the execution group.
  if (services.execution) mount_execution_routes(router, refusals, *services.execution, services.history);
  if (services.planning) mount_planning_routes(router, refusals, *services.planning);
  if (services.scans) mount_scan_routes(router, refusals, ops, *services.scans);
  if (services.rule_drafts) mount_rule_draft_route(router, refusals, *services.rule_drafts);
}

}  // namespace quorvane::api
