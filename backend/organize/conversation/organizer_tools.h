#pragma once
// The organiser's function tools and the messages of its conversation with
// the chat model: the tool definitions (submit_plan_diff,
// inspect_entry_content, and repair_commit_final_plan for the repair call),
// the incremental-mode specialisation of the tool list, the cleaning of a
// stored conversation before it is sent, assistant and tool-result messages,
// the reading of a call's arguments and the clean-up of the reply text that
// the user sees (internal ids and field names removed).
// Tool calls are JSON in the chat-completions form {id, type, function:
// {name, arguments}}; nothing here throws on faulty model output.
// Thread-safe: pure functions.
#include <string>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane::organize {

inline constexpr const char* PLAN_DIFF_TOOL_NAME = "submit_plan_diff";
inline constexpr const char* INSPECT_ENTRY_TOOL_NAME = "inspect_entry_content";
inline constexpr const char* REPAIR_FINAL_PLAN_TOOL_NAME = "repair_commit_final_plan";

// The two planning tools as offered without a planning context.
Json organizer_tools();
// submit_plan_diff then inspect_entry_content; in the incremental mode the
// diff tool's description names the selected directories, the reusable
// slots and the existing top-level directories that are forbidden.
Json build_organizer_tools(const Json& planning_context);
// The single tool of the repair call.
Json repair_final_plan_tool();
// {"type": "function", "function": {"name": name}}: makes the model call it.
Json forced_tool_choice(const std::string& tool_name);

// {id or null, type (default "function"), function {name, arguments}};
// missing name and arguments read as "".
Json serialize_tool_call(const Json& call);
// The calls that are objects, serialised; anything else gives [].
Json normalize_tool_calls(const Json& calls);

// The conversation as the model gets it: entries without a role are
// dropped; system and user keep role and content, assistant messages also
// a non-empty reasoning_content and their tool calls, tool messages their
// tool_call_id; every other key (ids, visibility, a tool's name) goes.
Json clean_conversation_for_model(const Json& messages);

Json build_assistant_message(const std::string& content, const Json& tool_calls, const std::string& reasoning);
// {"role": "tool", "tool_call_id", "name", "content": payload as JSON text}.
Json build_tool_result_message(const Json& tool_call_id, const std::string& tool_name, const Json& payload);
// One tool message per call of the model's message: submit_plan_diff
// {ok, errors}, repair_commit_final_plan {ok, validation}, any other
// {ok: true}. `diff_errors` and `validation` may be null.
Json build_tool_result_messages(const Json& model_message, const std::vector<std::string>* diff_errors,
                                const Json* validation);

// The call's arguments as an object; "" reads as {}, text that is not
// JSON or JSON that is not an object gives {}.
Json parse_tool_call_arguments(const Json& tool_call);

// The reply text for the user: whole-word ids F/D + 3 or more digits
// removed (letters and digits of any script, CJK included, are word
// characters), the field names item_id, target_slot_id, target_slot and
// source_ref_id as "内部字段", runs of blanks or tabs as one blank, empty
// parentheses (ASCII, then full-width) removed, trimmed.
std::string sanitize_assistant_display_content(const std::string& text);

}  // namespace quorvane::organize
