/*
 * Runs one exchange with the chat model and returns its text, reasoning and tool calls. The
 * request is cleaned and sent, then the reply is read either chunk by chunk or whole; both paths
 * fill the same Collected value, from which the debug record and the result are made. Progress
 * goes out through the caller's event callback along the way. Cancellation is polled between
 * steps, and a transport abort caused by the caller's token is turned into the organiser's own
 * cancellation error. The object holds only its dependencies, so the state of a round lives in
 * local variables.
 */
#include "backend/organize/conversation/model_round.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "backend/ai/model_clients.h"
#include "backend/ai/model_response.h"
#include "backend/ai/openai_client.h"
#include "backend/organize/conversation/debug_prompt_history.h"
#include "backend/organize/conversation/organizer_tools.h"
#include "backend/shared/clock.h"
#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/core/text.h"
#include "backend/shared/debug_events.h"
#include "backend/shared/logging.h"

namespace quorvane::organize {

namespace {

const char* kWaitMessage = "正在等待模型回复...";

// A null token means the round cannot be cancelled, so the check passes.
void check_cancel(const std::shared_ptr<const ai::CancelToken>& cancel) {
  if (cancel && cancel->cancelled()) throw OrganizerError(OrganizerError::Kind::Cancelled, PLANNING_CANCELLED_ERROR);
}

// The failure as the caller should see it: an abort caused by the caller's
// own token is the cancellation, not a transport error.
[[noreturn]] void rethrow_current(const std::shared_ptr<const ai::CancelToken>& cancel) {
  // Must be called from inside a catch block, because the bare throw re-raises the exception being
  // handled.
  if (cancel && cancel->cancelled()) {
    try {
      throw;
    } catch (const OrganizerError&) {
      // Already the organiser's own error, such as a stream timeout, so it keeps its kind even
      // when the token has been cancelled meanwhile.
      throw;
    } catch (const ai::ModelRequestError& e) {
      // Only a failure the client itself marks as cancelled is translated. A different request
      // error that happens to coincide with the cancellation goes through unchanged.
      if (e.kind() == ai::FailureKind::Cancelled)
        throw OrganizerError(OrganizerError::Kind::Cancelled, PLANNING_CANCELLED_ERROR);
      throw;
    }
  }
  throw;
}

// Gives the debug event a short fixed label by testing the dynamic type; other exceptions share
// the label "Exception".
std::string type_name(const std::exception& e) {
  if (dynamic_cast<const ai::ModelRequestError*>(&e)) return "ModelRequestError";
  if (dynamic_cast<const OrganizerError*>(&e)) return "OrganizerError";
  return "Exception";
}

// Copies a fragment for the debug record before merging. Absent fields become null, so the record
// still shows which fragment brought the id, the name or a piece of the arguments.
Json fragment_record(const Json& fragment) {
  const Json fn = fragment.value("function", Json::object());
  return Json{{"index", fragment.contains("index") ? fragment["index"] : Json(nullptr)},
              {"id", fragment.contains("id") ? fragment["id"] : Json(nullptr)},
              {"type", fragment.contains("type") && !fragment["type"].is_null() ? fragment["type"] : Json("function")},
              {"function",
               {{"name", fn.is_object() && fn.contains("name") ? fn["name"] : Json(nullptr)},
                {"arguments", fn.is_object() && fn.contains("arguments") ? fn["arguments"] : Json(nullptr)}}}};
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Places one streamed fragment on its call, by index.
void merge_fragment(Json& calls, const Json& fragment) {
  if (!fragment.is_object() || !fragment.contains("index") || !fragment["index"].is_number_integer()) return;
  const auto index = fragment["index"].get<std::int64_t>();
  // Bounds the padding loop below, so one huge index in a reply cannot grow the list without
  // limit; 1024 is the last index accepted.
  if (index < 0 || index > 1024) return;
  // Fragments may arrive with gaps. Index 2 on an empty list creates calls 0, 1 and 2; those that
  // never receive a name are dropped later by named_calls.
  while (static_cast<std::int64_t>(calls.size()) <= index)
    calls.push_back({{"id", nullptr}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}});
  Json& call = calls[static_cast<std::size_t>(index)];
  // Later fragments often carry no id or an empty one, which must not wipe the id already stored.
  if (fragment.contains("id") && fragment["id"].is_string() && !fragment["id"].get<std::string>().empty())
    call["id"] = fragment["id"];
  if (const Json fn = fragment.value("function", Json::object()); fn.is_object()) {
    // Name and arguments are appended, not replaced: the argument pieces {"a" and :1} join into
    // {"a":1}. The join relies on both fields being strings, which the padding guarantees and
    // text_of preserves by turning other values into "".
    if (fn.contains("name"))
      call["function"]["name"] = call["function"]["name"].get<std::string>() + text_of(fn["name"]);
    if (fn.contains("arguments"))
      call["function"]["arguments"] = call["function"]["arguments"].get<std::string>() + text_of(fn["arguments"]);
  }
}

// Filters the result handed to the caller, while the debug record keeps the unfiltered list.
Json named_calls(const Json& calls) {
  Json out = Json::array();
  for (const auto& c : calls)
    if (!c["function"]["name"].get<std::string>().empty()) out.push_back(c);
  return out;
}

// What a round has gathered so far, in the same form for a streamed and a whole reply, so that the
// code after the two branches need not know which one ran.
struct Collected {
  std::string content;
  std::string reasoning;
  Json calls = Json::array();
  Json chunks = Json::array();
  Json raw_response;
  std::string mode;
};

}  // namespace

Json ModelRoundResult::to_message() const {
  // An empty call list becomes null here, so a test for null is enough to tell a plain text
  // answer.
  return Json{{"content", content},
              {"reasoning_content", reasoning_content},
              {"tool_calls", tool_calls.empty() ? Json(nullptr) : tool_calls}};
}

OrganizerModelRound::OrganizerModelRound(ModelRoundDeps deps) : deps_(deps) {}

// Either source is enough. The environment value must be exactly "True"; "true" or "1" does not
// count.
bool OrganizerModelRound::debug_mode() const {
  if (deps_.config && deps_.config->debug_mode_enabled()) return true;
  return deps_.env && deps_.env->get_or("DEBUG_MODE", "") == "True";
}

// Streaming is the default, and only four words turn it off, whatever their case or surrounding
// spaces: " OFF " disables it, while an empty or unknown value leaves it on.
bool OrganizerModelRound::stream_enabled() const {
  if (!deps_.env) return true;
  auto value = deps_.env->get("ORGANIZER_CHAT_STREAM");
  if (!value) return true;
  const std::string v = to_lower_ascii(trim(*value));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

void OrganizerModelRound::record_settled_response(const DebugResponseRecord& response,
                                                  const DebugRecordScope& scope) const {
  if (deps_.history && debug_mode()) deps_.history->record_response(response, scope);
}

// Does not depend on debug mode, only on there being an event log. A failed append becomes a
// warning, so it cannot hide the error being reported or end the round.
void OrganizerModelRound::debug_event(const std::string& kind, const Json& payload,
                                      const DebugRecordScope& scope) const {
  if (!deps_.debug_events) return;
  DebugEventFields f;
  f.session_id = scope.session_id;
  f.target_dir = scope.folder;
  f.stage = "planning";
  try {
    deps_.debug_events->append(kind, payload, f);
  } catch (const std::exception& e) {
    log_.warning("organizer.debug_event_failed kind={} error={}", kind, e.what());
  }
}

ModelRoundResult OrganizerModelRound::chat_one_round(const ModelRoundRequest& request) const {
  const DebugRecordScope scope{request.session_id, request.folder};
  const ai::ModelEndpoint endpoint = deps_.clients->text_endpoint();
  // A model named in the request wins over the endpoint's default.
  const std::string model = request.model.empty() ? endpoint.model : request.model;
  const bool debug = debug_mode();
  const bool stream = stream_enabled();
  const Json messages = clean_conversation_for_model(request.messages);
  // Only null selects the standard tools; an empty array is passed on as it is, giving a
  // tool_count of 0.
  const Json tools = request.tools.is_null() ? organizer_tools() : request.tools;
  const Json tool_choice = request.forced_tool.empty() ? Json("auto") : forced_tool_choice(request.forced_tool);
  const Json meta = {{"stream", stream}, {"tool_choice", tool_choice}, {"tool_count", tools.size()}};
  // Recorded before anything is sent, so a request that fails still has its entry, whose response
  // stays at the placeholder.
  if (debug && deps_.history) deps_.history->record_request(messages, meta, model, scope);

  ai::OpenAIClient client = deps_.clients->create_openai_client(endpoint, request.cancel);
  emit(request.on_event, "model_wait_start", {{"message", kWaitMessage}});
  check_cancel(request.cancel);

  Json body = {{"model", model}, {"messages", messages}, {"tools", tools}, {"tool_choice", tool_choice}};
  std::optional<ai::ChatStream> chunks;
  Json whole;
  try {
    if (stream) {
      chunks.emplace(client.stream_chat_completion(body));
      // A server may answer a streaming request with one ordinary reply. Resetting chunks sends it
      // down the whole-reply branch below, and its mode is then recorded as "non_stream" although
      // the request meta says stream.
      if (!chunks->is_event_stream()) {
        whole = chunks->read_whole_reply();
        chunks.reset();
      }
    } else {
      whole = client.chat_completion(body);
    }
  } catch (const std::exception& e) {
    // Tested first so that a cancelled request is logged as information, not as a failure, and
    // writes no failure event.
    if (request.cancel && request.cancel->cancelled()) {
      log_.info("organizer.request_cancelled model={}", model);
      emit(request.on_event, "model_wait_end");
      rethrow_current(request.cancel);
    }
    log_.exception(fmt::format("organizer.request_failed model={} stream={}", model, stream ? "True" : "False"), e);
    debug_event("organizer.request_failed",
                {{"model", model},
                 {"stream", stream},
                 {"request_meta", {{"tool_choice", tool_choice}, {"tool_count", tools.size()}}},
                 {"error", {{"type", type_name(e)}, {"message", e.what()}}}},
                scope);
    emit(request.on_event, "model_wait_end");
    rethrow_current(request.cancel);
  }

  Collected got;
  // Whether a stream is open decides the branch, not the stream setting, because of the whole
  // reply handled above.
  if (!chunks) {
    got.mode = "non_stream";
    std::pair<Json, Json> normalized;
    try {
      normalized = normalize_non_stream_response(whole, extract_message_text, normalize_tool_calls, true);
    } catch (...) {
      emit(request.on_event, "model_wait_end");
      throw;
    }
    const Json& message = normalized.first;
    got.content = text_of(message.value("content", Json()));
    got.reasoning = text_of(message.value("reasoning_content", Json()));
    got.calls = normalize_tool_calls(message.value("tool_calls", Json()));
    got.raw_response = normalized.second;
    // One made-up chunk holding the complete answer, in the shape the stream branch records, so
    // the history has the same layout in both modes.
    if (debug)
      got.chunks.push_back({{"delta_content", got.content.empty() ? Json(nullptr) : Json(got.content)},
                            {"delta_tool_calls", got.calls.empty() ? Json(nullptr) : got.calls},
                            {"finish_reason", message.value("finish_reason", Json())}});
    emit(request.on_event, "model_wait_end");
    emit(request.on_event, "ai_streaming_start");
    // The full text goes out as a single chunk, so a listener that builds its display from
    // ai_chunk events works for both modes. An answer of tool calls alone sends none.
    if (!got.content.empty()) emit(request.on_event, "ai_chunk", {{"content", got.content}});
    emit(request.on_event, "ai_streaming_end", {{"full_content", got.content}});
  } else {
    got.mode = stream ? "stream" : "non_stream";
    emit(request.on_event, "ai_streaming_start");
    const Clock* clock = deps_.clock;
    // Without a clock there is no time limit; without a config the limit is 900 seconds.
    const TimePoint started = clock ? clock->now() : TimePoint{};
    const long long limit = deps_.config ? deps_.config->text_stream_max_seconds() : 900;
    try {
      check_cancel(request.cancel);
      Json chunk;
      while (chunks->next(chunk)) {
        check_cancel(request.cancel);
        if (clock) {
          const double elapsed = std::chrono::duration<double>(clock->now() - started).count();
          // Tested as each chunk arrives and counted from the start of reading. With a limit of
          // 900, a chunk at exactly 900 seconds is still accepted. The event rounds to hundredths,
          // so 912.3456 is reported as 912.35.
          if (elapsed > static_cast<double>(limit)) {
            debug_event("organizer.stream_timeout",
                        {{"model", model},
                         {"elapsed_seconds", std::round(elapsed * 100.0) / 100.0},
                         {"stream_max_seconds", limit}},
                        scope);
            throw OrganizerError(OrganizerError::Kind::StreamTimeout,
                                 "模型流式响应超过 " + std::to_string(limit) + " 秒仍未结束。");
          }
        }
        // Chunks without choices carry no part of the message, so they are skipped before the
        // debug record as well.
        if (!chunk.is_object() || !chunk.contains("choices") || !chunk["choices"].is_array() ||
            chunk["choices"].empty())
          continue;
        const Json& choice = chunk["choices"][0];
        const Json delta = choice.is_object() ? choice.value("delta", Json::object()) : Json::object();
        const Json fragments = delta.is_object() ? delta.value("tool_calls", Json()) : Json();
        const std::string content = delta.is_object() ? text_of(delta.value("content", Json())) : std::string();
        const std::string reasoning =
            delta.is_object() ? text_of(delta.value("reasoning_content", Json())) : std::string();
        if (debug) {
          // Stays null when the chunk has no tool call fragments, which matches the null used for
          // a whole reply without calls.
          Json records = nullptr;
          if (fragments.is_array() && !fragments.empty()) {
            records = Json::array();
            for (const auto& f : fragments) records.push_back(fragment_record(f));
          }
          got.chunks.push_back(
              {{"delta_content", delta.is_object() ? delta.value("content", Json()) : Json()},
               {"delta_tool_calls", records},
               {"finish_reason", choice.is_object() ? choice.value("finish_reason", Json()) : Json()}});
        }
        if (!content.empty()) {
          // Text is both gathered and sent on at once, while reasoning is only gathered and
          // reaches the caller with the result.
          got.content += content;
          emit(request.on_event, "ai_chunk", {{"content", content}});
        }
        got.reasoning += reasoning;
        if (fragments.is_array())
          for (const auto& f : fragments) merge_fragment(got.calls, f);
      }
    } catch (...) {
      // A request that fails inside the stream (an error event, a cut) is
      // logged like one refused before the stream began.
      try {
        throw;
      } catch (const ai::ModelRequestError& e) {
        // Cancellations are left out because they are not failures. Errors of other types, such as
        // the timeout, fall to the empty handler and are not logged here.
        if (e.kind() != ai::FailureKind::Cancelled && !(request.cancel && request.cancel->cancelled()))
          log_.exception("organizer.stream_failed model=" + model, e);
      } catch (...) {}
      try {
        // An error while closing is only logged, so it cannot take the place of the one that ended
        // the stream.
        chunks->close();
      } catch (const std::exception& e) {
        log_.debug("organizer.stream_close_failed error={}", e.what());
      }
      emit(request.on_event, "model_wait_end");
      // The nested handlers above have finished, so the exception being handled is again the one
      // that broke the stream.
      rethrow_current(request.cancel);
    }
    chunks->close();
    emit(request.on_event, "ai_streaming_end", {{"full_content", got.content}});
    emit(request.on_event, "model_wait_end");
  }

  // Has to come before the result is built, since the moves below empty the content.
  if (debug) {
    DebugResponseRecord record;
    record.raw_content = got.content;
    record.display_content = got.content;
    record.tool_calls = got.calls;
    record.chunks = Json(got.chunks);
    record.response_mode = got.mode;
    // Set even for a stream, where it is null, so record_response writes that null instead of
    // keeping an earlier value.
    record.raw_response = Json(got.raw_response);
    record_settled_response(record, scope);
  }

  ModelRoundResult result;
  result.content = std::move(got.content);
  result.reasoning_content = std::move(got.reasoning);
  result.tool_calls = named_calls(got.calls);
  return result;
}

}  // namespace quorvane::organize
