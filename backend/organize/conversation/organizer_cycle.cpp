/*
 * Runs a planning turn as a bounded loop of model replies and checks. Each reply is parsed into
 * submissions, and these choose the path: inspections are answered and the model is asked again, a
 * diff is applied to the current plan, a final plan is validated, and plain text ends the turn or
 * earns a reminder. Rejected work goes back to the model in a private working conversation, while
 * a second list gathers the shortened inspection results that the session stores. A final plan
 * that still fails on the last attempt leads to a single repair call.
 */
#include "backend/organize/conversation/organizer_cycle.h"

#include <nlohmann/json.hpp>

#include "backend/organize/conversation/debug_prompt_history.h"
#include "backend/organize/conversation/model_round.h"
#include "backend/organize/conversation/organizer_tools.h"
#include "backend/organize/plan/plan_diff.h"
#include "backend/organize/plan/plan_translation.h"
#include "backend/organize/plan/plan_validation.h"
#include "backend/organize/prompt/organizer_prompt.h"
#include "backend/organize/target_slots.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/logging.h"

namespace quorvane::organize {

namespace {

// Added to the turn's text, not to the context message, which is built from the raw reply.
constexpr const char* kBothSubmittedNote =
    "[系统提示: 你在同一轮回复中既提交了 plan_diff 增量更新，又提交了 final_plan 最终计划。系统已优先执行 "
    "plan_diff 更新状态。]";

constexpr const char* kNudge =
    "你刚才只输出了分析文字，没有调用 submit_plan_diff 提交具体的移动和目录。"
    "请调用 submit_plan_diff 并填写 move_updates，否则系统无法把整理方案展示给用户。";

constexpr const char* kIncrementalLimits[] = {
    "- 禁止使用 directory_renames。",
    "- 条目只能归入明确配置的目标目录，或交给系统的待确认区。",
    "- 父目录不代表其子目录也获得授权；子目录必须自己被配置。",
    "- 不得新建目标目录，也不得移动到未配置的目录。",
    "- 优先使用带已有 D 编号的 target_slot。",
};

// Chooses between two forms throughout: with planner items the model works with item ids that need
// translating, without them its arguments are read as they are.
bool has_items(const Json& planner_items) { return planner_items.is_array() && !planner_items.empty(); }

// Anything but an array gives an empty list, so an absent validation key reads as "no errors of
// this kind".
std::vector<std::string> string_list(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) out.push_back(json_text(e));
  return out;
}

// Shared by the retry and repair messages, so both state the same limits. The directory and slot
// headings are written only when there is something to list under them.
void append_incremental_block(std::vector<std::string>& lines, const Json& ctx) {
  lines.push_back("“归入已有目录”任务的硬性限制：");
  lines.insert(lines.end(), std::begin(kIncrementalLimits), std::end(kIncrementalLimits));
  std::vector<std::string> dirs = context_text_list(ctx, "target_directories");
  if (!dirs.empty()) {
    lines.push_back("已选目标目录：");
    for (const auto& d : dirs) lines.push_back("- " + format_target_directory_for_prompt(d, ctx));
  }
  std::vector<std::string> slots;
  if (const Json* list = json_field(ctx, "target_slots"); list && list->is_array())
    for (const auto& slot : directory_target_slots(*list)) {
      const Json* id = json_field(slot, "slot_id");
      std::string sid = id ? trim_white_space(json_text(*id)) : std::string();
      // A slot with a blank id is left out, since the model would have nothing to refer to it by.
      if (!sid.empty()) slots.push_back("- " + sid + " -> " + slot_label(slot));
    }
  if (!slots.empty()) {
    lines.push_back("可用目标槽位：");
    lines.insert(lines.end(), slots.begin(), slots.end());
  }
}

std::string content_of(const Json& message) {
  const Json* c = json_field(message, "content");
  return c && c->is_string() ? c->get<std::string>() : std::string();
}

bool starts_with_any(const std::string& text, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

// Compares the name in the serialised form but returns the calls as they came in, so the caller
// can put them into a message unchanged.
Json calls_named(const Json& calls, const std::string& name) {
  Json out = Json::array();
  if (calls.is_array())
    for (const auto& c : calls)
      if (serialize_tool_call(c)["function"]["name"] == name) out.push_back(c);
  return out;
}

// Has the same ok and items keys as a successful inspection, so one value can serve as both the
// full and the compressed outcome.
Json error_inspection(const std::string& error) {
  return Json{{"ok", false}, {"error", error}, {"items", Json::array()}};
}

// What one turn returns when nothing of the plan changed.
struct TurnMessages {
  Json display;
  Json context;
  Json context_messages = Json::array();
};

// The validation key is present only when a final plan was checked; for diffs and plain text it is
// absent rather than null. A missing final plan, by contrast, is written as an explicit null.
Json result_record(bool valid, const PendingPlan& plan, const std::vector<std::string>& summary,
                   const Json& display_plan, const std::optional<FinalPlan>& final_plan, bool repair,
                   const std::vector<std::string>& constraints, const Json* validation, const TurnMessages& messages) {
  Json r = {{"is_valid", valid},
            {"pending_plan", plan.to_dict()},
            {"diff_summary", summary},
            {"display_plan", display_plan},
            {"final_plan", final_plan ? final_plan->to_dict() : Json(nullptr)},
            {"repair_mode", repair},
            {"user_constraints", constraints}};
  if (validation) r["validation"] = *validation;
  r["assistant_message"] = messages.display;
  r["assistant_context_message"] = messages.context;
  r["assistant_context_messages"] = messages.context_messages;
  return r;
}

void append_all(Json& to, const Json& from) {
  for (const auto& m : from) to.push_back(m);
}

}  // namespace

// Named items win over a plan change in the same reply, because the model asked to see content
// before deciding. For example, a diff beside an inspection of ["F1"] is an inspection, a diff
// beside an inspection of [] is a diff, and an inspection of [] alone is still an inspection and
// gets an error answer.
bool PlanSubmissions::is_inspection() const {
  if (inspections.empty()) return false;
  for (const auto& call : inspections)
    if (!call.item_ids.empty()) return true;
  return !plan_diff && !final_plan;
}

PlanSubmissions extract_plan_submissions(const Json& model_message, const Json& planner_items, const Json& ctx) {
  PlanSubmissions out;
  out.content = content_of(model_message);
  const bool translate = has_items(planner_items);
  const Json* calls = json_field(model_message, "tool_calls");
  if (calls && calls->is_array())
    for (const auto& raw : *calls) {
      // Entries that are not objects are skipped before serialising, so one malformed call does
      // not lose the others.
      if (!raw.is_object()) continue;
      const Json call = serialize_tool_call(raw);
      const std::string name = call["function"]["name"].get<std::string>();
      const Json args = parse_tool_call_arguments(call);
      if (name == PLAN_DIFF_TOOL_NAME) {
        // Plain assignment makes the last call of a tool win; two diffs in one reply are not
        // merged.
        out.plan_diff = translate ? translate_plan_diff_args(args, planner_items, ctx) : read_plan_diff_args(args);
      } else if (name == REPAIR_FINAL_PLAN_TOOL_NAME) {
        out.final_plan = translate ? translate_final_plan_args(args, planner_items, ctx) : read_final_plan_args(args);
      } else if (name == INSPECT_ENTRY_TOOL_NAME) {
        InspectionCall inspection;
        // The id is kept so that the result can be tied to this call when it is sent back.
        inspection.call_id = call["id"];
        if (const Json* ids = json_field(args, "item_ids"); ids && ids->is_array())
          for (const auto& id : *ids)
            if (std::string t = trim_white_space(json_text(id)); !t.empty()) inspection.item_ids.push_back(t);
        out.inspections.push_back(std::move(inspection));
      }
    }
  // Must run after all calls are read, because an inspection may follow the diff it overrides. The
  // dropped plan has to be submitted again once the model has seen the content.
  if (out.is_inspection()) {
    out.plan_diff.reset();
    out.final_plan.reset();
  } else if (out.plan_diff && out.final_plan) {
    // The final plan is dropped rather than applied second, so later code finds at most one kind
    // of change.
    out.final_plan.reset();
    out.content += "\n";
    out.content += kBothSubmittedNote;
  }
  return out;
}

InspectionOutcome execute_inspection_tool(const std::vector<std::string>& raw_ids, const Json& ctx,
                                          ItemContentReader& reader) {
  std::vector<std::string> ids;
  // Trims again because this function can be called without the parser. Repeated ids are kept:
  // each one is read and counts towards the limit.
  for (const auto& id : raw_ids)
    if (std::string t = trim_white_space(id); !t.empty()) ids.push_back(t);
  if (ids.empty()) {
    Json e = error_inspection("INSPECTION_ITEMS_REQUIRED");
    return {e, e};
  }
  // The whole call is refused, not cut to the first five: six ids read nothing, so the model knows
  // that it has to split the request.
  if (ids.size() > MAX_INSPECT_ITEMS_PER_CALL) {
    Json e = error_inspection("INSPECTION_ITEM_LIMIT_EXCEEDED: 单次最多查看 " +
                              std::to_string(MAX_INSPECT_ITEMS_PER_CALL) + " 个条目。");
    return {e, e};
  }
  const Json* known = json_field(ctx, "inspection_context");
  Json items = Json::array();
  Json compressed = Json::array();
  bool ok = true;
  for (const auto& id : ids) {
    // The id is looked up in the context's map and the path is taken from there, so the model
    // cannot name a path itself. An entry that is not an object is treated like an unknown id.
    const Json* entry = known && known->is_object() && known->contains(id) ? &(*known)[id] : nullptr;
    if (entry && !entry->is_object()) entry = nullptr;
    Json item;
    if (!entry) {
      item = {{"item_id", id}, {"display_name", id}, {"entry_type", "unknown"},
              {"content", ""}, {"truncated", false}, {"error", "ITEM_NOT_FOUND"}};
    } else {
      auto text = [&](const char* key) {
        const Json* v = json_field(*entry, key);
        return v ? trim_white_space(json_text(*v)) : std::string();
      };
      std::string content = reader.read(text("absolute_path"), INSPECT_MAX_LEN, text("allowed_base_dir"));
      // The reader reports cuts and failures only through its text, so these markers and the
      // prefixes below must stay in step with the wording it returns.
      const bool truncated = content.find("...[内容过长已截断]") != std::string::npos ||
                             content.find("...[目录结果过长已截断]") != std::string::npos;
      const bool failed =
          starts_with_any(content, {"错误：", "无法读取文件", "读取 PDF 失败", "读取 Word 失败", "读取 Excel 失败"});
      std::string name = text("display_name");
      std::string type = text("entry_type");
      item = {{"item_id", id},
              {"display_name", name.empty() ? id : name},
              {"entry_type", type.empty() ? std::string("file") : type},
              {"content", content},
              {"truncated", truncated},
              {"error", failed ? content : std::string()}};
    }
    const std::string error = item["error"].get<std::string>();
    // One failed item makes the whole result not ok, yet the loop goes on and the other items
    // still carry their content.
    if (!error.empty()) ok = false;
    std::string name = item["display_name"].get<std::string>();
    std::string type = item["entry_type"].get<std::string>();
    // The stored form leaves out the content and keeps only a short status, so file text does not
    // build up in the session's messages. An error takes precedence over truncation when the
    // status is chosen.
    compressed.push_back({{"item_id", id},
                          {"display_name", name.empty() ? id : name},
                          {"entry_type", type.empty() ? std::string("file") : type},
                          {"summary", !error.empty()                  ? "读取失败"
                                      : item["truncated"].get<bool>() ? "已查看详细内容（截断）"
                                                                      : "已查看详细内容"},
                          {"truncated", item["truncated"]},
                          {"error", error}});
    // Moved last, because the compressed record above still reads from item.
    items.push_back(std::move(item));
  }
  return {Json{{"ok", ok}, {"items", items}}, Json{{"ok", ok}, {"items", compressed}}};
}

std::string build_command_retry_message(const Json& validation, const std::string& scan_lines,
                                        const std::vector<std::string>& constraints, const Json& planner_items,
                                        const Json& ctx) {
  std::vector<std::string> lines = {
      "你刚才提交的方案没有通过结构化校验，必须重新提交完整方案。",
      "请直接修正结构化结果，不要重复解释。",
      "硬规则：每个条目必须有且只有一个去向；目录列表只包含实际用到的目录；目标路径必须是相对路径，并保留条目自己的名称。",
  };
  const bool items = has_items(planner_items);
  // With planner items, scan_lines only switches this section on and the lines come from the
  // items. The repair message passes it empty because it has already listed the entries.
  if (!scan_lines.empty()) {
    lines.push_back("当前规划范围内的权威条目：");
    if (items) {
      for (const auto& item : planner_items)
        if (std::string line = render_planner_scan_line(item); !line.empty()) lines.push_back("- " + line);
    } else {
      for (const auto& s : scope_sources(scan_lines, planner_items, ctx)) lines.push_back("- " + s);
    }
  }
  if (!constraints.empty()) {
    lines.push_back("已确认的用户偏好：");
    for (const auto& c : constraints) lines.push_back("- " + c);
  }
  if (is_incremental_mode(ctx)) append_incremental_block(lines, ctx);

  // A validation that is not an object, or lacks the key, gives an empty list and so no line.
  auto list = [&](const char* key) {
    return string_list(validation.is_object() ? validation.value(key, Json()) : Json());
  };
  struct Label {
    const char* key;
    const char* label;
  };
  const Label labels[] = {{"missing", "缺少 MOVE"},           {"extra", "多余 MOVE"},
                          {"duplicates", "重复处理"},         {"order_errors", "顺序错误"},
                          {"invalid_lines", "非法计划"},      {"path_errors", "路径错误"},
                          {"rename_errors", "禁止重命名"},    {"duplicate_mkdirs", "重复目录"},
                          {"missing_mkdirs", "缺少目录"},     {"unused_mkdirs", "未使用目录"},
                          {"conflicting_targets", "目标冲突"}};
  for (const auto& [key, label] : labels) {
    std::vector<std::string> entries = list(key);
    if (entries.empty()) continue;
    const std::string k = key;
    // Without planner items the entries are shown as they are. With them, the three kinds that
    // name sources are turned into item ids, and the rest are reduced to counts: two path_errors
    // become "路径错误：共 2 项".
    if (!items) {
      lines.push_back(std::string(label) + "：" + bracket_list(entries));
    } else if (k == "missing" || k == "extra" || k == "duplicates") {
      for (auto& e : entries) e = planner_id_from_source(e, planner_items);
      lines.push_back(std::string(label) + "：" + bracket_list(entries));
    } else if (k == "order_errors") {
      lines.push_back(std::string(label) + "：共 " + std::to_string(entries.size()) + " 处");
    } else {
      lines.push_back(std::string(label) + "：共 " + std::to_string(entries.size()) + " 项");
    }
  }
  lines.push_back("请重新提交完整的结构化方案，不要遗漏当前规划范围内的任何条目。");
  return join_text(lines, "\n");
}

// Starts afresh instead of extending the failed conversation, so everything the model needs must
// be in here: entries, strategy, preferences, limits and the last errors.
Json build_repair_messages(const std::string& scan_lines, const std::vector<std::string>& constraints,
                           const Json& validation, const std::string& strategy_instructions, const Json& planner_items,
                           const Json& ctx) {
  std::vector<std::string> lines = {"进入修复模式。", "请忽略之前失败的输出，只根据以下权威信息重新提交最终计划。",
                                    "当前规划范围条目："};
  lines.push_back(has_items(planner_items) ? render_planner_scan_lines(planner_items) : scan_lines);
  if (!trim_white_space(strategy_instructions).empty()) {
    lines.push_back("固定整理策略：");
    lines.push_back(strategy_instructions);
  }
  if (!constraints.empty()) {
    lines.push_back("已确认的用户偏好：");
    for (const auto& c : constraints) lines.push_back("- " + c);
  }
  if (is_incremental_mode(ctx)) append_incremental_block(lines, ctx);
  lines.push_back("最近一次失败原因：");
  // Empty scan lines and constraints suppress the sections already written above.
  lines.push_back(build_command_retry_message(validation, "", {}, planner_items, ctx));
  return Json::array(
      {{{"role", "system"},
        {"content", "你正处于整理计划修复模式，只能提交一份完整、可执行的最终计划，不要输出候选项或汇总统计。"}},
       {{"role", "user"}, {"content", join_text(lines, "\n")}}});
}

OrganizerCycleOutput OrganizerCycle::run(const OrganizerCycleInput& in) const {
  const Json& items = in.planner_items;
  const Json& ctx = in.planning_context;
  const DebugRecordScope scope{in.session_id, in.target_dir};
  // The starting plan stays constant for the whole turn. Every attempt is applied to or compared
  // with it, so a rejected diff leaves nothing behind for the next try.
  const PendingPlan current = in.pending_plan;
  const std::vector<std::string> constraints = in.user_constraints;
  const std::vector<std::string> sources = scope_sources(in.scan_lines, items, ctx);
  const Json tools = build_organizer_tools(ctx);
  // Counted before working grows, so it tells whether the caller sent just the opening messages,
  // whatever this turn adds later.
  const std::size_t given_messages = in.messages.is_array() ? in.messages.size() : 0;
  Json working = in.messages.is_array() ? in.messages : Json::array();
  // Lives across attempts, unlike the per-attempt counter: inspections done before a rejected
  // change are still stored with the turn that finally succeeds.
  Json stored_inspections = Json::array();
  std::string first_text;
  const int attempts = in.attempts;

  auto round_request = [&](Json messages, Json round_tools, std::string forced) {
    ModelRoundRequest r;
    r.messages = std::move(messages);
    r.on_event = in.event_handler;
    r.model = in.model;
    r.tools = std::move(round_tools);
    r.forced_tool = std::move(forced);
    r.session_id = in.session_id;
    r.folder = in.target_dir;
    r.cancel = in.cancel;
    return r;
  };

  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const bool last = attempt == attempts;
    // Counts replies, not calls, so several inspections in one reply use up one round. It restarts
    // with each attempt.
    int inspections = 0;
    ModelRoundResult reply;
    PlanSubmissions got;
    Json context_message;
    bool inspections_ignored = false;
    for (;;) {
      // With a limit of 2, the first two replies may inspect freely, the third and fourth are
      // forced to submit a diff, and a fourth inspection brings the count to 4, which stops the
      // loop here. Without this bound a model that ignores the forced choice would be asked
      // forever.
      if (inspections > MAX_INSPECT_TOOL_ROUNDS + 1) {
        // Even a forced submit_plan_diff was answered with inspections.
        log_.warning("organizer.inspection_limit_ignored attempt={} session_id={}", attempt, in.session_id);
        inspections_ignored = true;
        break;
      }
      const std::string forced = inspections >= MAX_INSPECT_TOOL_ROUNDS ? PLAN_DIFF_TOOL_NAME : "";
      reply = round_.chat_one_round(round_request(working, tools, forced));
      // Later rounds of the first attempt overwrite this, so it ends as the last text of that
      // attempt that was not blank.
      if (attempt == 1 && !trim_white_space(reply.content).empty()) first_text = trim_white_space(reply.content);
      got = extract_plan_submissions(reply.to_message(), items, ctx);
      const bool inspection = got.is_inspection();
      // For an inspection, other calls are removed from the message. Only the inspections get
      // results below, and the chat-completions format expects an answer to every tool call in an
      // assistant message.
      context_message = build_assistant_message(
          reply.content, inspection ? calls_named(reply.tool_calls, INSPECT_ENTRY_TOOL_NAME) : reply.tool_calls,
          reply.reasoning_content);
      if (!inspection) break;
      ++inspections;
      // Only the working copy is marked internal; the stored one goes in without the mark.
      Json internal = context_message;
      internal["visibility"] = "internal";
      working.push_back(internal);
      stored_inspections.push_back(context_message);
      for (const auto& call : got.inspections) {
        InspectionOutcome outcome;
        // The call still gets a result when the rounds are used up, an error in place of content,
        // so the conversation stays well formed for the next request.
        if (inspections > MAX_INSPECT_TOOL_ROUNDS) {
          Json e = error_inspection("INSPECTION_ROUND_LIMIT_EXCEEDED: 本轮最多查看 " +
                                    std::to_string(MAX_INSPECT_TOOL_ROUNDS) + " 轮内容。");
          outcome = {e, e};
        } else {
          outcome = execute_inspection_tool(call.item_ids, ctx, reader_);
        }
        working.push_back(build_tool_result_message(call.call_id, INSPECT_ENTRY_TOOL_NAME, outcome.full));
        stored_inspections.push_back(
            build_tool_result_message(call.call_id, INSPECT_ENTRY_TOOL_NAME, outcome.compressed));
      }
    }

    std::string text = got.content;
    // A correction often comes with a mere acknowledgement, which would replace the real
    // explanation from the first attempt. With a first text of 200 characters, a retry text of 30
    // is replaced; one of 120 is replaced only if it opens with one of these phrases.
    if (attempt > 1 && got.plan_diff && !first_text.empty()) {
      const std::string trimmed = trim_white_space(text);
      if (utf8_length(trimmed) < utf8_length(first_text) &&
          (utf8_length(trimmed) < 80 ||
           starts_with_any(trimmed, {"明白", "好的", "收到", "我现在", "已将", "正在提交"})))
        text = first_text;
    }
    bool synthetic = false;
    if (trim_white_space(text).empty() && (got.plan_diff || got.final_plan)) {
      text = SYNTHETIC_PLAN_REPLY;
      synthetic = true;
      emit(in.event_handler, "ai_chunk", {{"content", text}});
    }
    text = sanitize_assistant_display_content(text);
    TurnMessages out;
    // The display message carries the cleaned text without reasoning; the context message keeps
    // the raw reply and its reasoning for later model calls.
    out.display = build_assistant_message(text, reply.tool_calls, "");
    out.context = context_message;
    {
      // Recorded before the outcome is known, so attempts that are about to be retried are covered
      // too. It has to come before the next model round, since it belongs to the one just
      // finished.
      DebugResponseRecord record;
      record.raw_content = reply.content;
      record.display_content = text;
      record.tool_calls = normalize_tool_calls(reply.tool_calls);
      record.synthetic_content_used = synthetic;
      round_.record_settled_response(record, scope);
    }

    if (inspections_ignored) {
      // The last context message is already in this list from the inspection loop, so it is not
      // added again.
      out.context_messages = stored_inspections;
      return {text, result_record(false, current, {}, nullptr, std::nullopt, false, constraints, nullptr, out)};
    }

    if (got.plan_diff) {
      PlanDiffOutcome applied = apply_plan_diff(&current, *got.plan_diff, sources, ctx);
      Json results = build_tool_result_messages(context_message, &applied.errors, nullptr);
      // An empty inspection beside the change is answered as such.
      for (auto& m : results)
        if (m["name"] == INSPECT_ENTRY_TOOL_NAME)
          m["content"] = compact_json(error_inspection("INSPECTION_ITEMS_REQUIRED"));
      // Rebuilt for each attempt from the inspections plus this reply and its results. Messages of
      // rejected attempts therefore stay in working and do not reach the session, apart from their
      // inspections.
      out.context_messages = stored_inspections;
      out.context_messages.push_back(context_message);
      append_all(out.context_messages, results);
      if (!applied.errors.empty()) {
        round_.debug_event("plan.diff_failed", {{"attempt", attempt}, {"errors", applied.errors}}, scope);
        if (!last) {
          // The assistant message must come before its tool results, and the user's correction
          // after both.
          working.push_back(context_message);
          append_all(working, results);
          std::vector<std::string> lines = {"你提交的增量更新没有通过校验："};
          for (const auto& e : applied.errors) lines.push_back("- " + e);
          lines.push_back("请只处理当前规划范围内的 item_id，并遵守当前模式的目录限制后重新提交。");
          working.push_back({{"role", "user"}, {"content", join_text(lines, "\n")}});
          continue;
        }
        // The change was not made: the reply must not read as if it were.
        text = text.empty() ? std::string(REJECTED_CHANGE_NOTE) : text + "\n\n" + REJECTED_CHANGE_NOTE;
        // The null result keeps the rejected change from being taken for an applied one.
        return {text, Json()};
      }
      const std::string summary = applied.plan.summary.empty() ? std::string("请先看整理摘要") : applied.plan.summary;
      PlanDisplayRequest display{"summary", summary, ""};
      // is_valid stays false even though the diff was accepted, because only a complete final plan
      // goes through validation.
      return {text, result_record(false, applied.plan, applied.change_summary, display.to_dict(), std::nullopt, false,
                                  constraints, nullptr, out)};
    }

    if (!got.final_plan) {
      Json results = build_tool_result_messages(context_message, nullptr, nullptr);
      // The reminder is limited to the opening of a session: no plan yet, nothing inspected this
      // turn, and at most two messages given. Later on, a reply in words alone is a normal answer
      // and ends the turn with the plan unchanged.
      if (!last && current.is_empty() && stored_inspections.empty() && given_messages <= 2) {
        working.push_back(context_message);
        append_all(working, results);
        working.push_back({{"role", "user"}, {"content", kNudge}});
        continue;
      }
      out.context_messages = stored_inspections;
      out.context_messages.push_back(context_message);
      append_all(out.context_messages, results);
      return {text, result_record(false, current, {}, nullptr, std::nullopt, false, constraints, nullptr, out)};
    }

    // Checked against the scan, not against the current plan, because a final plan replaces that
    // plan as a whole.
    const Json validation = validate_final_plan(in.scan_lines, *got.final_plan, items, ctx);
    Json results = build_tool_result_messages(context_message, nullptr, &validation);
    out.context_messages = stored_inspections;
    out.context_messages.push_back(context_message);
    append_all(out.context_messages, results);
    const Json details = {{"attempt", attempt}, {"details", validation}};
    if (validation.value("is_valid", false)) {
      emit(in.event_handler, "command_validation_pass", details);
      round_.debug_event("plan.validation_pass", {{"attempt", attempt}, {"validation", validation}}, scope);
      PendingPlan plan = pending_from_final(*got.final_plan);
      // The old plan's directories are derived first so that both sides of the comparison list
      // them.
      auto summary = build_plan_change_summary(current.with_derived_directories(), plan);
      return {text, result_record(true, plan, summary, nullptr, got.final_plan, false, constraints, &validation, out)};
    }
    emit(in.event_handler, "command_validation_fail", details);
    round_.debug_event("plan.validation_fail", {{"attempt", attempt}, {"validation", validation}}, scope);
    if (!last) {
      working.push_back(context_message);
      append_all(working, results);
      working.push_back({{"role", "user"},
                         {"content", build_command_retry_message(validation, in.scan_lines, constraints, items, ctx)}});
      continue;
    }
    emit(in.event_handler, "command_retry_exhausted", details);
    emit(in.event_handler, "repair_mode_start", details);
    round_.debug_event("plan.repair_mode_start", {{"attempt", attempt}, {"validation", validation}}, scope);

    // The repair call starts a new conversation from the facts alone.
    const Json repair_messages =
        build_repair_messages(in.scan_lines, constraints, validation, in.strategy_instructions, items, ctx);
    // Only the repair tool is offered, but the choice is left to the model, so a reply without a
    // plan remains possible and is handled below.
    ModelRoundResult repair =
        round_.chat_one_round(round_request(repair_messages, Json::array({repair_final_plan_tool()}), ""));
    PlanSubmissions repaired = extract_plan_submissions(repair.to_message(), items, ctx);
    std::string repair_text = repair.content;
    bool repair_synthetic = false;
    if (trim_white_space(repair_text).empty() && repaired.final_plan) {
      repair_text = SYNTHETIC_PLAN_REPLY;
      repair_synthetic = true;
      emit(in.event_handler, "ai_chunk", {{"content", repair_text}});
    }
    // The repair reply talks about the ids it was given; the user never sees them.
    repair_text = sanitize_assistant_display_content(repair_text);
    // A missing plan is validated as an empty one, so the result still carries a validation record
    // for the failure.
    const FinalPlan repaired_plan = repaired.final_plan.value_or(FinalPlan{});
    const Json repair_validation = validate_final_plan(in.scan_lines, repaired_plan, items, ctx);
    TurnMessages rep;
    rep.display = build_assistant_message(repair_text, repair.tool_calls, "");
    rep.context = build_assistant_message(repair.content, repair.tool_calls, repair.reasoning_content);
    rep.context_messages = Json::array({rep.context});
    append_all(rep.context_messages, build_tool_result_messages(rep.context, nullptr, &repair_validation));
    {
      DebugResponseRecord record;
      record.raw_content = repair.content;
      record.display_content = repair_text;
      record.tool_calls = normalize_tool_calls(repair.tool_calls);
      record.synthetic_content_used = repair_synthetic;
      round_.record_settled_response(record, scope);
    }
    // The repair call is numbered as one more attempt: after 3 attempts it is reported as 4.
    const Json repair_details = {{"attempt", attempts + 1}, {"validation", repair_validation}};
    if (repaired.final_plan && repair_validation.value("is_valid", false)) {
      emit(in.event_handler, "command_validation_pass", {{"attempt", attempts + 1}, {"details", repair_validation}});
      round_.debug_event("plan.repair_validation_pass", repair_details, scope);
      PendingPlan plan = pending_from_final(repaired_plan);
      auto summary = build_plan_change_summary(current.with_derived_directories(), plan);
      return {repair_text,
              result_record(true, plan, summary, nullptr, repaired_plan, true, constraints, &repair_validation, rep)};
    }
    round_.debug_event("plan.repair_validation_fail", repair_details, scope);
    // The turn ends here without another try. The starting plan is returned, and repair_mode tells
    // the session how far the turn went.
    return {repair_text,
            result_record(false, current, {}, nullptr, std::nullopt, true, constraints, &repair_validation, rep)};
  }
  // Reached only when attempts is below 1, since on the last attempt every path returns.
  return {"", Json()};
}

}  // namespace quorvane::organize
