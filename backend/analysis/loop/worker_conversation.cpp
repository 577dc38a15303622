/*
 * Runs one batch of catalogue entries through a conversation with the model until its analysis
 * validates or the attempts run out. Each attempt is a series of rounds: a request goes out, the
 * reply's tool calls are run and answered, and the next request carries the results. A submission
 * or a plain text reply ends the rounds and is validated. A failed verdict is turned into a
 * correction message that opens the next attempt. Cancellation is checked between steps and leaves
 * as an AnalysisError, while an empty result means that no attempt validated.
 */
#include "backend/analysis/loop/worker_conversation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include "backend/ai/model_clients.h"
#include "backend/ai/model_response.h"
#include "backend/ai/openai_client.h"
#include "backend/analysis/catalogue/analysis_prompt.h"
#include "backend/analysis/loop/analysis_errors.h"
#include "backend/analysis/loop/request_retry.h"
#include "backend/analysis/readers/preview_pool.h"
#include "backend/analysis/readers/preview_text.h"
#include "backend/analysis/tools/tool_dispatch.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/debug_events.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/logging.h"

namespace quorvane::analysis {

// A null token means that the run cannot be cancelled, so the check passes.
void _raise_if_scan_cancelled(const ai::CancelToken* cancel) {
  if (cancel && cancel->cancelled()) throw AnalysisError(AnalysisError::Kind::Cancelled, SCAN_CANCELLED_ERROR);
}

namespace {

constexpr const char* kImageExtensions[] = {".bmp", ".jpg", ".png", ".jpeg", ".webp"};
// The head and tail frame the note sent to the model after a turn with failed image probes; the
// item line below is used later, when a submitted item is rejected for such an image.
constexpr const char* kImageNoteHead = "以下图片未成功完成内容识别：";
constexpr const char* kImageNoteTail = "这些图片不得编造具体画面内容；只能写待判断，或仅按文件名做低置信度判断。";
constexpr const char* kImageItemLine = "图片识别未成功，禁止编造具体画面内容。";

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A content value as text: a string as it came, a list of parts joined.
std::string content_text(const Json& message) {
  const Json* content = json_field(message, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  return extract_message_text(*content);
}

// Gives a reference into the message, or to a shared empty array when there is no list, so callers
// can loop without a null check. The message has to outlive the result.
const Json& tool_calls_of(const Json& message) {
  static const Json none = Json::array();
  const Json* calls = json_field(message, "tool_calls");
  return calls && calls->is_array() ? *calls : none;
}

// Both the type and the name are compared in lower case, so "Photo.JPG" of type "File" counts. A
// folder named "x.png" does not.
bool is_image_entry(const EntryRecord& record) {
  if (to_lower_ascii(record.entry_type) != "file") return false;
  const std::string name = to_lower_ascii(record.entry_name);
  for (const char* ext : kImageExtensions)
    if (name.ends_with(ext)) return true;
  return false;
}

Json name_list(const std::vector<const EntryRecord*>& records) {
  Json out = Json::array();
  for (const auto* r : records) out.push_back(r->entry_name);
  return out;
}

// Accepts arguments either as an object or as JSON text. Anything that does not come out as an
// object gives nothing, which callers treat as a bad call.
std::optional<Json> parse_arguments(const Json& call) {
  const Json* fn = json_field(call, "function");
  const Json* raw = fn ? json_field(*fn, "arguments") : nullptr;
  if (raw && raw->is_object()) return *raw;
  Json parsed = parse_json_or_discarded(raw ? text_of(*raw) : std::string());
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string call_name(const Json& call) {
  const Json* fn = json_field(call, "function");
  return fn ? text_of(fn->value("name", Json())) : std::string();
}

// The first submission whose arguments parse, its items filled from the
// catalogue where they leave names out.
std::optional<std::vector<AnalysisItem>> extract_submission(const Json& calls, const EntryContext& context,
                                                            const Logger& log) {
  for (const Json& call : calls) {
    if (call_name(call) != SUBMIT_TOOL) continue;
    std::optional<Json> args = parse_arguments(call);
    if (!args) {
      log.warning("submit_analysis_result 工具调用参数 JSON 解析失败，跳过");
      continue;
    }
    std::vector<AnalysisItem> items;
    // The arguments are this call's own copy: their items are filled in place.
    const auto list = args->find("items");
    // Readable arguments without an item list still count as a submission, an empty one. The
    // caller then ends the rounds and validates it, instead of answering the call as malformed.
    if (list == args->end() || !list->is_array()) return items;
    items.reserve(list->size());
    for (Json& element : *list) {
      if (!element.is_object()) continue;
      const std::string id = strip_text(text_of(element.value("entry_id", Json())));
      if (const EntryRecord* record = id.empty() ? nullptr : context.find(id)) {
        // Only absent keys are filled; a name the model did send is kept, even an empty one, and
        // left to the later checks.
        if (!element.contains("entry_name")) element["entry_name"] = record->entry_name;
        if (!element.contains("display_name")) element["display_name"] = record->display_name;
        if (!element.contains("entry_type")) element["entry_type"] = record->entry_type;
      }
      items.push_back(AnalysisItem::from_dict(element));
    }
    return items;
  }
  // No submission was usable, so the caller goes on to treat the reply as ordinary tool calls or
  // text.
  return std::nullopt;
}

void append_lines(std::vector<std::string>& to, const std::vector<std::string>& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

// What an attempt has when its rounds end.
struct Attempt {
  ValidationVerdict verdict;
  // The text handed back to the model as its own earlier answer when the attempt fails validation.
  std::string rendered;
  // Keyed by entry id and gathered over all rounds of the attempt, since an image may be probed
  // several rounds before it is submitted.
  ImageProbeStatuses statuses;
  std::vector<AnalysisItem> items;
};

// The failure as the caller should see it: a request aborted by the run's
// own token is the cancellation.
[[noreturn]] void rethrow_failure(const std::shared_ptr<const ai::CancelToken>& cancel) {
  // The bare throw re-raises the exception being handled, so this may only be called from inside a
  // catch block; outside one it would terminate the program. Types other than ModelRequestError
  // pass through unchanged.
  try {
    throw;
  } catch (const ai::ModelRequestError& e) {
    if (e.kind() == ai::FailureKind::Cancelled || (cancel && cancel->cancelled()))
      throw AnalysisError(AnalysisError::Kind::Cancelled, SCAN_CANCELLED_ERROR);
    throw;
  }
}

}  // namespace

// Brings tool calls into one shape: entries without a function object are dropped, a missing type
// becomes "function", and object arguments are written out as JSON text. A missing id is made from
// the position among the kept calls, so a first call without one becomes "compat_call_0".
Json _normalize_tool_calls(const Json& calls) {
  Json out = Json::array();
  if (!calls.is_array()) return out;
  for (const Json& call : calls) {
    if (!call.is_object()) continue;
    const Json* fn = json_field(call, "function");
    if (!fn || !fn->is_object()) continue;
    std::string id = text_of(call.value("id", Json()));
    if (id.empty()) id = "compat_call_" + std::to_string(out.size());
    std::string type = text_of(call.value("type", Json()));
    const Json* args = json_field(*fn, "arguments");
    out.push_back({{"id", id},
                   {"type", type.empty() ? "function" : type},
                   {"function",
                    {{"name", text_of(fn->value("name", Json()))},
                     {"arguments", !args               ? Json("")
                                   : args->is_string() ? *args
                                                       : Json(args->dump())}}}});
  }
  return out;
}

// Rebuilds the assistant turn from known fields only, so that extra fields of a reply are not sent
// back. Missing ids get the same position-based form as in _normalize_tool_calls.
Json _serialize_assistant_message(const Json& message) {
  Json out = {{"role", "assistant"}, {"content", content_text(message)}};
  // The field is left out when empty, so a model that sends no reasoning never gets it back.
  if (const std::string reasoning = text_of(message.value("reasoning_content", Json())); !reasoning.empty())
    out["reasoning_content"] = reasoning;
  const Json& calls = tool_calls_of(message);
  if (!calls.empty()) {
    Json list = Json::array();
    for (const Json& call : calls) {
      const Json* fn = json_field(call, "function");
      std::string id = text_of(call.value("id", Json()));
      std::string type = text_of(call.value("type", Json()));
      list.push_back({{"id", id.empty() ? "compat_call_" + std::to_string(list.size()) : id},
                      {"type", type.empty() ? "function" : type},
                      {"function",
                       {{"name", fn ? text_of(fn->value("name", Json())) : std::string()},
                        {"arguments", fn ? text_of(fn->value("arguments", Json())) : std::string()}}}});
    }
    out["tool_calls"] = std::move(list);
  }
  return out;
}

void AnalysisWorker::debug(const WorkerRun& run, const std::string& kind, const std::string& level,
                           const Json& payload) const {
  if (!deps_.debug_events) return;
  DebugEventFields fields;
  fields.level = level;
  if (!run.session_id.empty()) fields.session_id = run.session_id;
  fields.target_dir = run.folder.string();
  fields.stage = "scanning";
  // Debug events are a side record: a std::exception while storing one is logged and the run goes
  // on.
  try {
    deps_.debug_events->append(kind, payload, fields);
  } catch (const std::exception& e) {
    log_.warning("analysis.debug_event_failed kind={} error={}", kind, e.what());
  }
}

// Returns the validated items, or nothing once every attempt has failed validation. Request
// failures, tool failures and cancellation leave as exceptions instead, so an empty optional
// always means that the model answered without passing the checks or used up its rounds.
std::optional<std::vector<AnalysisItem>> AnalysisWorker::_run_analysis_worker(const WorkerRun& run) const {
  // Stands in when the run has no context. Being empty, it sends validation down the folder-based
  // path and makes the tools receive a null context.
  static const EntryContext no_entries;
  const EntryContext& context = run.context ? *run.context : no_entries;
  const ai::CancelToken* cancel = run.cancel.get();
  _raise_if_scan_cancelled(cancel);
  // The run's batch reads share these threads; they end with the run.
  PreviewPool previews;

  ai::OpenAIClient client = deps_.clients->create_openai_client(run.endpoint, run.cancel);
  const Json vision_settings = deps_.clients->get_image_analysis_settings();
  const Json* vision_flag = json_field(vision_settings, "enabled");
  const bool vision_enabled = vision_flag && json_truthy(*vision_flag);

  std::vector<const EntryRecord*> image_entries;
  std::set<std::string> image_ids;
  for (const EntryRecord& record : context.records())
    if (is_image_entry(record)) {
      image_entries.push_back(&record);
      image_ids.insert(record.entry_id);
    }
  if (!image_entries.empty() && !vision_enabled)
    debug(run, "analysis.vision.skipped_disabled", "INFO",
          {{"model", run.model},
           {"image_entry_count", image_entries.size()},
           {"image_entries", name_list(image_entries)}});

  // The lasting part of the conversation. It grows only between attempts, by the failed answer and
  // its correction.
  Json base = Json::array({{{"role", "system"}, {"content", build_system_prompt(run.entry_catalog, vision_enabled)}},
                           {{"role", "user"}, {"content", run.user_message}}});
  // Kept across attempts, so a probe in a failed first attempt still counts when the second one
  // passes.
  bool image_probe_asked = false;
  const int attempts = std::max(1, run.max_retries);

  // One model request with its second try.
  auto send = [&](const Json& body) {
    for (int attempt = 1;; ++attempt) {
      _raise_if_scan_cancelled(cancel);
      try {
        return client.chat_completion(body);
      } catch (const std::exception& e) {
        // With API_RETRY_ATTEMPTS at 2, a first retryable failure leads to one more request and a
        // second failure is thrown to the caller.
        if (attempt >= API_RETRY_ATTEMPTS || !_is_retryable_error(e)) throw;
        if (cancel && cancel->cancelled()) throw;
        const std::optional<int> retry_after = _extract_retry_after_seconds(e);
        const int delay = retry_delay_seconds(retry_after);
        emit(run.on_event, "api_retry",
             {{"attempt", attempt},
              {"max_attempts", API_RETRY_ATTEMPTS},
              {"retry_delay_seconds", delay},
              {"retry_after_seconds", retry_after ? Json(*retry_after) : Json(nullptr)},
              {"summary", _summarize_api_error(e)}});
        log_.warning("analysis API 调用失败 (attempt {}/{})，{}s 后重试: {}", attempt, API_RETRY_ATTEMPTS, delay,
                     e.what());
        // A false result means the token was set during the wait, so the check throws here rather
        // than starting another request.
        if (!deps_.wait->wait(std::chrono::seconds(delay), cancel)) _raise_if_scan_cancelled(cancel);
      }
    }
  };

  for (int attempt = 1; attempt <= attempts; ++attempt) {
    _raise_if_scan_cancelled(cancel);
    emit(run.on_event, "cycle_start", {{"attempt", attempt}, {"max_attempts", attempts}});
    // Each attempt works on a copy, so the tool exchanges of a failed attempt do not pile up in
    // the next one.
    Json conversation = base;
    Attempt got;
    // This verdict stands if the model spends all its rounds on tool calls. It lists every
    // expected entry as missing, which gives the retry message something to say.
    got.verdict.is_valid = false;
    got.verdict.missing = run.expected_ids;
    got.verdict.invalid_lines = {NO_RESULT_IN_ROUNDS};

    for (int round = 1; round <= MAX_TOOL_ROUNDS; ++round) {
      _raise_if_scan_cancelled(cancel);
      emit(run.on_event, "model_wait_start", {{"message", run.wait_message}});
      Json body = {
          {"model", run.model}, {"messages", conversation}, {"tools", analysis_tools()}, {"tool_choice", "auto"}};
      Json message;
      try {
        Json reply = send(body);
        message = coerce_response_message(reply, {}, _normalize_tool_calls);
        std::string mode = "non_stream";
        // A reply with neither text nor tool calls would end the attempt with nothing, so the same
        // request is sent once more as a stream. This second request does not go through send and
        // therefore has no retry of its own.
        if (strip_text(content_text(message)).empty() && tool_calls_of(message).empty()) {
          debug(run, "analysis.empty_message_fallback", "WARNING", {{"attempt", attempt}, {"model", run.model}});
          body["stream"] = true;
          ai::ChatStream stream = client.stream_chat_completion(body);
          // A server may ignore the stream flag and answer with one whole reply, so both forms are
          // read.
          reply = stream.is_event_stream() ? collect_stream_response(stream) : stream.read_whole_reply();
          message = coerce_response_message(reply, {}, _normalize_tool_calls);
          mode = "stream_fallback";
        }
        debug(run, "analysis.response", "INFO",
              {{"attempt", attempt}, {"model", run.model}, {"mode", mode}, {"response", reply}});
      } catch (...) {
        // Sent on the failure path too, so that each model_wait_start gets its end before the
        // exception leaves.
        emit(run.on_event, "model_wait_end");
        rethrow_failure(run.cancel);
      }
      emit(run.on_event, "model_wait_end");

      const Json& calls = tool_calls_of(message);
      // A submission takes precedence over everything else in the reply: other tool calls beside
      // it are not run, and the rounds end here.
      if (std::optional<std::vector<AnalysisItem>> submitted = extract_submission(calls, context, log_)) {
        std::vector<std::string> normalise_lines;
        // With a catalogue, the items are matched to its records and the verdict is drawn from the
        // normalised items. Without one, they are checked against the folder.
        if (!context.empty()) {
          got.items = _normalize_analysis_items_for_context(*submitted, context, normalise_lines);
          got.verdict = verdict_of_normalized_items(got.items, std::move(normalise_lines), context, run.expected_ids);
        } else {
          got.items = _normalize_analysis_items(*submitted, run.folder, normalise_lines);
          got.verdict = validate_analysis_items(*submitted, run.folder, run.expected_ids);
        }
        // An item that describes an image whose probe failed makes the attempt invalid, even if
        // the verdict above was valid. Each such id also gets an invalid line.
        if (std::vector<std::string> failed = _validate_failed_image_probe_items(got.items, got.statuses);
            !failed.empty()) {
          for (const auto& id : failed) got.verdict.invalid_lines.push_back(id + ": " + kImageItemLine);
          got.verdict.image_probe_failures = failed;
          got.verdict.is_valid = false;
        }
        got.rendered = render_analysis_items(got.items);
        break;
      }

      // No tool calls means the model answered in plain text, which is taken as its final answer
      // and ends the rounds.
      if (calls.empty()) {
        const std::string text = content_text(message);
        if (!text.empty()) {
          emit(run.on_event, "ai_streaming_start");
          // The reply is already complete here, so the page gets the text as a single chunk
          // between the start and end events.
          emit(run.on_event, "ai_chunk", {{"content", text}});
          emit(run.on_event, "ai_streaming_end", {{"full_content", text}});
        }
        const std::string output = extract_output_content(text);
        ParsedAnalysisReply parsed = _parse_rendered_analysis_items(output, run.folder);
        if (parsed.items.empty()) {
          // Nothing readable: the text's own check (its invalid lines included).
          got.verdict = validate_analysis(text, run.folder, run.expected_ids);
        } else {
          if (!context.empty()) {
            std::vector<std::string> normalise_lines;
            got.items = _normalize_analysis_items_for_context(parsed.items, context, normalise_lines);
            got.verdict = verdict_of_normalized_items(got.items, std::move(normalise_lines), context, run.expected_ids);
          } else {
            got.items = parsed.items;
            got.verdict = validate_analysis(render_analysis_items(got.items), run.folder, run.expected_ids);
          }
          // Lines the parser could not read are added to the verdict, so good items do not hide
          // them.
          append_lines(got.verdict.invalid_lines, parsed.invalid_lines);
        }
        // One unreadable line is enough to fail the attempt: nine good items and one bad line
        // still lead to a retry.
        if (!got.verdict.invalid_lines.empty()) got.verdict.is_valid = false;
        got.rendered = got.items.empty() ? output : render_analysis_items(got.items);
        break;
      }

      // The assistant turn goes in before the tool replies, because the chat protocol expects each
      // reply to follow the call whose id it names.
      conversation.push_back(_serialize_assistant_message(message));
      // Failed image probes of this turn, told after all its tool replies:
      // a user message between tool replies is refused by most servers.
      std::vector<std::string> note_lines;
      std::set<std::string> noted;
      for (const Json& call : calls) {
        _raise_if_scan_cancelled(cancel);
        const std::string name = call_name(call);
        const std::string call_id = text_of(call.value("id", Json()));
        // A submission that gets this far had arguments that did not parse, so it is answered as a
        // bad call and never dispatched. The model can submit again in the next round.
        std::optional<Json> args = name == SUBMIT_TOOL ? std::nullopt : parse_arguments(call);
        if (!args) {
          log_.warning("工具调用 {} 参数 JSON 解析失败，跳过", name);
          // A bad call is answered too, since a call id left without a reply can make the server
          // refuse the next request.
          conversation.push_back(
              {{"role", "tool"}, {"tool_call_id", call_id}, {"name", name}, {"content", BAD_TOOL_ARGUMENTS_REPLY}});
          continue;
        }
        emit(run.on_event, "tool_start", {{"name", name}, {"args", *args}});
        if (name == READ_BATCH_TOOL) {
          if (const Json* ids = json_field(*args, "entry_ids"); ids && ids->is_array())
            for (const Json& id : *ids)
              if (id.is_string() && image_ids.count(strip_text(id.get<std::string>()))) image_probe_asked = true;
        }
        const Json call_record = {{"attempt", attempt}, {"tool_round", round}, {"name", name}, {"args", *args}};
        debug(run, "analysis.tool_call.started", "INFO", call_record);
        const auto started = std::chrono::steady_clock::now();
        auto elapsed_ms = [&] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
              .count();
        };
        std::string reply_text;
        try {
          reply_text = deps_.tools->_dispatch_tool_call(run.folder, name, *args, context.empty() ? nullptr : &context,
                                                        &previews);
        } catch (const std::exception& e) {
          Json failed = call_record;
          failed["duration_ms"] = elapsed_ms();
          failed["error"] = e.what();
          debug(run, "analysis.tool_call.failed", "ERROR", failed);
          throw;
        }
        Json completed = call_record;
        completed["duration_ms"] = elapsed_ms();
        completed["result_preview"] = utf8_prefix(reply_text, 300);
        debug(run, "analysis.tool_call.completed", "INFO", completed);
        if (name == READ_BATCH_TOOL) {
          for (const auto& [id, status] : _extract_image_probe_statuses(reply_text)) {
            // A later probe of the same entry replaces the earlier status, so a second read that
            // succeeds clears the failure. The noted set keeps an id from being listed twice in
            // one turn.
            got.statuses[id] = status;
            if (status.failed() && noted.insert(id).second)
              note_lines.push_back("- " + id + ": " +
                                   (status.error_code.empty() ? "vision_request_failed" : status.error_code));
          }
        }
        conversation.push_back({{"role", "tool"}, {"tool_call_id", call_id}, {"name", name}, {"content", reply_text}});
      }
      if (!note_lines.empty())
        conversation.push_back(
            {{"role", "user"},
             {"content", std::string(kImageNoteHead) + "\n" + join_text(note_lines, "\n") + "\n" + kImageNoteTail}});
    }

    if (got.verdict.is_valid) {
      emit(run.on_event, "validation_pass", {{"attempt", attempt}, {"items", analysis_items_to_json(got.items)}});
      debug(run, "analysis.validation_pass", "INFO",
            {{"attempt", attempt}, {"model", run.model}, {"item_count", got.items.size()}});
      // Recorded when images were present and could have been probed, yet no batch read named one
      // of them in any attempt.
      if (!image_entries.empty() && vision_enabled && !image_probe_asked)
        debug(run, "analysis.vision.skipped_not_requested", "INFO",
              {{"model", run.model},
               {"image_entry_count", image_entries.size()},
               {"image_entries", name_list(image_entries)}});
      return got.items;
    }
    const Json details = got.verdict.to_dict();
    emit(run.on_event, "validation_fail", {{"attempt", attempt}, {"details", details}});
    debug(run, "analysis.validation_fail", "WARNING",
          {{"attempt", attempt}, {"model", run.model}, {"details", details}});
    if (attempt < attempts) {
      // The model sees its own failed answer followed by what was wrong with it. An attempt that
      // ran out of rounds has no answer to show, so only the correction is added.
      if (!got.rendered.empty()) base.push_back({{"role", "assistant"}, {"content", got.rendered}});
      base.push_back({{"role", "user"}, {"content", _build_retry_message(got.verdict, run.scope_text)}});
    } else {
      // Reached on the last attempt only; the loop then ends and the function returns nothing.
      emit(run.on_event, "retry_exhausted", {{"attempt", attempt}});
      Json expected = Json::array();
      for (const auto& id : run.expected_ids) expected.push_back(id);
      debug(run, "analysis.retry_exhausted", "ERROR",
            {{"attempt", attempt}, {"model", run.model}, {"expected_entries", expected}});
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::analysis
