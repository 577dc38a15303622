#pragma once
// One user turn of a planning conversation (OrganizerConversation::
// run_organizer_cycle): model rounds with the organiser tools, up to two
// inspections of item contents per attempt, the first-turn nudge when the
// model answers with text only, the plan diff applied with a correction
// message when it is rejected, a complete final plan validated with a retry
// message, and after the last failed attempt one repair call on a fresh
// two-message conversation. Returns the text for the user and the result
// record the session applies (pending_plan, diff_summary, display_plan,
// final_plan, validation, repair_mode, user_constraints, assistant_message,
// assistant_context_message(s)); the result is null when the last attempt's
// change was rejected, and the text then says that nothing was changed.
// Once the inspections of an attempt are used up the next round forces
// submit_plan_diff; a model that still only inspects ends the turn with
// its text and the plan unchanged instead of failing it.
// Errors of a model round (request, time-out, "planning_cancelled") reach
// the caller unchanged. The caller's messages and plan are never changed.
// Thread-safe: const; a turn uses only its own data.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "backend/organize/plan_records.h"
#include "backend/organize/organizer_services.h"
#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/logging.h"

namespace quorvane::organize {

class OrganizerModelRound;

inline constexpr std::size_t MAX_INSPECT_ITEMS_PER_CALL = 5;
inline constexpr int MAX_INSPECT_TOOL_ROUNDS = 2;
inline constexpr std::size_t INSPECT_MAX_LEN = 800;
inline constexpr int DEFAULT_PLANNING_ATTEMPTS = 3;
inline constexpr const char* SYNTHETIC_PLAN_REPLY = "我已经更新了整理计划，请您查看。";
inline constexpr const char* REJECTED_CHANGE_NOTE = "（本轮调整未通过校验，整理计划没有改变。）";

// Reads an item's content for the model: an excerpt of a file or a summary
// of a folder, at most `max_chars` characters, only inside
// `allowed_base_dir`. Failures come back as texts ("错误：...",
// "无法读取文件..."), never thrown.
// Thread-safe: implementations are called from request and scan threads.
class ItemContentReader {
 public:
  virtual ~ItemContentReader() = default;
  virtual std::string read(const std::string& absolute_path, std::size_t max_chars,
                           const std::string& allowed_base_dir) = 0;
};

struct InspectionCall {
  Json call_id;
  std::vector<std::string> item_ids;  // trimmed, blanks dropped
};

struct PlanSubmissions {
  std::string content;
  std::optional<PlanDiff> plan_diff;
  std::optional<FinalPlan> final_plan;
  std::vector<InspectionCall> inspections;  // every inspect_entry_content call
  // True when the reply is handled as an inspection: some call names items,
  // or it only inspects (an empty inspection beside a plan change does not
  // hold the change back).
  bool is_inspection() const;
};

// The reply's text and what its tool calls submit; a later call of the
// same tool replaces an earlier one. A diff and a final plan together keep
// the diff (and the content says so); an inspection drops both.
PlanSubmissions extract_plan_submissions(const Json& model_message, const Json& planner_items,
                                         const Json& planning_context);

struct InspectionOutcome {
  Json full;        // {ok, items: [{item_id, display_name, entry_type, content, truncated, error}]}
  Json compressed;  // the stored form: summary in place of content
};
// Reads the items of one call through the planning context's
// inspection_context (unknown ids give ITEM_NOT_FOUND); no ids give
// INSPECTION_ITEMS_REQUIRED, more than five INSPECTION_ITEM_LIMIT_EXCEEDED.
InspectionOutcome execute_inspection_tool(const std::vector<std::string>& item_ids, const Json& planning_context,
                                          ItemContentReader& reader);

// The correction sent after an invalid final plan; internal ids appear
// only for the model, never in the user's texts.
std::string build_command_retry_message(const Json& validation, const std::string& scan_lines,
                                        const std::vector<std::string>& user_constraints, const Json& planner_items,
                                        const Json& planning_context);
// [system, user] of the repair call.
Json build_repair_messages(const std::string& scan_lines, const std::vector<std::string>& user_constraints,
                           const Json& validation, const std::string& strategy_instructions, const Json& planner_items,
                           const Json& planning_context);

class OrganizerCycle {
 public:
  OrganizerCycle(const OrganizerModelRound& round, ItemContentReader& reader) : round_(round), reader_(reader) {}

  OrganizerCycleOutput run(const OrganizerCycleInput& input) const;

 private:
  const OrganizerModelRound& round_;
  ItemContentReader& reader_;
  Logger log_{"quorvane.organize.service"};
};

}  // namespace quorvane::organize
