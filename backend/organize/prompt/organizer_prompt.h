#pragma once
// The start of a planning conversation: the organiser's system prompt (role,
// tools, hard rules, strategy, rules of the organise mode, the items it may
// place), the items as model-facing lines, the first user request, and the
// ordered planning scope that plan diffs and final plans are held to.
// Inputs are the session's JSON as the session layer builds it: planner items
// ({planner_id, source_relpath, display_name, entry_type, suggested_purpose,
// summary, parent_hint}), raw scan lines and the planning context
// ({organize_mode, target_directories, target_directory_details,
// target_slots, new_directory_root, review_root, scope_sources}). Missing or
// mistyped keys read as empty; nothing here throws except the strategy
// section, which refuses a contradictory selection with TASK_TYPE_CONFLICT.
// Texts typed by people are trimmed of Unicode white space too (the
// ideographic space that Chinese input methods add).
// Thread-safe: pure functions over their arguments.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane::organize {

class StrategyCatalog;

// The template with its three placeholders, filled in one pass so that text
// put in for one placeholder is never searched for the next.
extern const std::string_view PROMPT_TEMPLATE;
inline constexpr std::string_view STRATEGY_RULES_MARKER = "<<<STRATEGY_RULES>>>";
inline constexpr std::string_view MODE_RULES_MARKER = "<<<MODE_RULES>>>";
inline constexpr std::string_view SCAN_LINES_MARKER = "<<<SCAN_LINES>>>";

// "incremental" when the context's organize_mode says so (trimmed, any
// case), else "initial".
std::string organize_mode_of(const Json& planning_context);
bool is_incremental_mode(const Json& planning_context);

// One item as "id | type | name | purpose | summary", right-trimmed; empty
// for an item without planner_id.
std::string render_planner_scan_line(const Json& item);
// The lines of every item with an id, joined by "\n" in item order.
std::string render_planner_scan_lines(const Json& planner_items);

// The rules of the context's organise mode (section five of the prompt).
std::string build_mode_rules(const Json& planning_context);
// The system prompt; `strategy` is the session's selection (null allowed).
std::string build_prompt(const StrategyCatalog& catalog, const std::string& scan_lines, const Json& strategy,
                         const Json& planning_context);
// The first user request, with the confirmed preferences when there are any.
std::string build_initial_request_text(const std::vector<std::string>& user_constraints);
// [{role system, content: prompt}, {role user, content: first request}].
// The prompt lists the planner items when there are any, else the raw scan
// lines unchanged.
Json build_initial_messages(const StrategyCatalog& catalog, const std::string& scan_lines, const Json& strategy,
                            const std::vector<std::string>& user_constraints, const Json& planner_items,
                            const Json& planning_context);

// The sources a plan must cover, in order, duplicates kept: the context's
// scope_sources, else the planner items' source_relpath, else the scan
// lines' first fields, the first of them that yields a source. A source is
// a clean relative path of one or more segments (backslashes as "/",
// leading "./" removed); folder contents of a session with several sources
// ("alias/sub/file") are sources like any other.
std::vector<std::string> scope_sources(const std::string& scan_lines, const Json& planner_items,
                                       const Json& planning_context);
// The first field of each scan line that names a clean relative path;
// blank lines, lines without "|" and "分析目录路径：" headers are skipped.
std::vector<std::string> extract_scan_items(const std::string& scan_lines);
// A clean relative path of one or more segments joined by "/", or empty.
std::string normalize_scope_source(std::string_view raw);

// The context's list under `key` as trimmed texts, blank ones dropped.
std::vector<std::string> context_text_list(const Json& planning_context, const char* key);

struct TargetDirectoryDetail {
  std::string label;
  std::string description;
};
// Trimmed path -> its label and description (a later entry wins).
std::map<std::string, TargetDirectoryDetail> target_directory_details_from_context(const Json& planning_context);
// "path（标签：…；说明：…）", with only the parts that are set.
std::string format_target_directory_for_prompt(const std::string& directory, const Json& planning_context);

}  // namespace quorvane::organize
