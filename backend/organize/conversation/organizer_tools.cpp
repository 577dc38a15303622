/*
 * Builds the function-tool definitions offered to the chat model, the messages that carry or
 * answer its tool calls, and the reply text shown to the user. Definitions are composed from small
 * schema helpers; in incremental mode build_organizer_tools extends the diff tool's description
 * with names read from the planning context. Tool calls go through serialize_tool_call before they
 * are put in a message or read, so later code can index function.name and function.arguments as
 * strings. Display text takes a separate path, a fixed chain of passes over UTF-8.
 */
#include "backend/organize/conversation/organizer_tools.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/organize/prompt/organizer_prompt.h"
#include "backend/organize/target_slots.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/json_readers.h"

namespace quorvane::organize {

namespace {

Json string_schema() { return Json{{"type", "string"}}; }

Json string_array_schema() { return Json{{"type", "array"}, {"items", string_schema()}}; }

// Shared by the diff tool and the repair tool, so a change here reaches both. Only item_id is
// required. Json::array keeps the one-name `required` list an array, as a bare brace list around
// one string may be taken for the string itself.
Json move_schema() {
  return Json{{"type", "array"},
              {"items",
               {{"type", "object"},
                {"properties",
                 {{"item_id", string_schema()},
                  {"target_slot", string_schema()},
                  {"target_dir", string_schema()},
                  {"target", string_schema()}}},
                {"required", Json::array({"item_id"})}}}};
}

Json function_tool(const std::string& name, const std::string& description, Json parameters) {
  return Json{{"type", "function"},
              {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

constexpr const char* kPlanDiffDescription =
    "提交待定整理方案的增量变更，只填写本轮发生变化的字段。"
    "directory_renames：目录改名；move_updates：条目的新去向；"
    "unresolved_adds：本轮新增的待确认条目；unresolved_removals：已确认、不再待确认的条目。"
    "每个 item_id 都必须来自当前规划范围。move_updates 优先使用 target_slot，只有必要时才使用 target_dir。"
    "target_dir 只是相对于新目录生成位置的目录路径，不要拼接文件名，不能是绝对路径，也不能是 Review 路径。"
    "不确定的条目只列入 unresolved_adds，由系统放入待确认区，不要为它们写 move_updates。";

// Used in incremental mode. apply_plan_diff refuses directory renames there and, when the scope is
// known, target directories that are not allowed, so this text and those checks have to agree.
constexpr const char* kIncrementalPlanDiffDescription =
    "提交待定整理方案的增量变更，只填写本轮发生变化的字段。"
    "directory_renames：目录改名；move_updates：条目的新去向；"
    "unresolved_adds：本轮新增的待确认条目；unresolved_removals：已确认、不再待确认的条目。"
    "当前任务类型为“归入已有目录”：每个 item_id 都必须来自已选范围；禁止使用 directory_renames；"
    "move_updates 只能归入已选目标目录，不得新建目标目录，也不得放入未选中的既有顶级目录。"
    "优先使用 target_slot；只有没有合适槽位时才使用 target_dir，且必须与某个已选目标目录完全一致，"
    "不要拼接文件名，不能是绝对路径，也不能是 Review 路径。不确定的条目只列入 unresolved_adds。";

// The schema requires all four lists, so a list with nothing to change is sent empty and not left
// out. Both modes share this schema and differ only in the description.
Json plan_diff_tool(const std::string& description) {
  Json renames = {{"type", "array"},
                  {"items",
                   {{"type", "object"},
                    {"properties", {{"from", string_schema()}, {"to", string_schema()}}},
                    {"required", Json::array({"from", "to"})}}}};
  return function_tool(
      PLAN_DIFF_TOOL_NAME, description,
      {{"type", "object"},
       {"properties",
        {{"directory_renames", std::move(renames)},
         {"move_updates", move_schema()},
         {"unresolved_adds", string_array_schema()},
         {"unresolved_removals", string_array_schema()}}},
       {"required", Json::array({"directory_renames", "move_updates", "unresolved_adds", "unresolved_removals"})}});
}

Json inspect_tool() {
  Json ids = string_array_schema();
  ids["description"] = "需要查看详细内容的条目 item_id 列表。";
  return function_tool(
      INSPECT_ENTRY_TOOL_NAME,
      "查看指定条目的详细内容。仅当当前摘要不足以判断时使用，不要一次查看全部条目。"
      "系统会为每个条目返回内容摘录或目录结构摘要。需要查看内容时，先调用本工具，"
      "看到结果后再提交 submit_plan_diff。",
      {{"type", "object"}, {"properties", {{"item_ids", std::move(ids)}}}, {"required", Json::array({"item_ids"})}});
}

std::string text_field(const Json& obj, const char* key) {
  const Json* v = json_field(obj, key);
  return v ? trim_white_space(json_text(*v)) : std::string{};
}

// A code point of the text at `at`, and where the next one starts.
UChar32 code_point_at(const std::string& s, std::size_t at, std::size_t* next) {
  // ICU's UTF-8 macros take signed 32-bit offsets, hence the casts. U8_NEXT gives a negative value
  // for an ill-formed sequence but still moves `i` forward, so a loop that follows `next` makes
  // progress.
  int32_t i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  if (next) *next = static_cast<std::size_t>(i);
  return c;
}

UChar32 code_point_before(const std::string& s, std::size_t at) {
  if (at == 0) return U_SENTINEL;
  int32_t i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  return c;
}

// Negative values, from ill-formed bytes or U_SENTINEL, are refused before ICU sees them and count
// as word boundaries.
bool is_word_char(UChar32 c) { return c >= 0 && (c == '_' || u_isalnum(c)); }

bool word_starts_at(const std::string& s, std::size_t at) { return !is_word_char(code_point_before(s, at)); }

// The size test comes first because U8_NEXT must not be started at the end of the text.
bool word_ends_at(const std::string& s, std::size_t at) {
  return at >= s.size() || !is_word_char(code_point_at(s, at, nullptr));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Ids are matched as whole words so that ordinary names survive: "F001" goes, while "PDF001" stays
// because a letter stands before its F, and "F001a" stays because a letter follows the digits.
std::string remove_internal_ids(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if ((s[i] == 'F' || s[i] == 'D') && word_starts_at(s, i)) {
      std::size_t j = i + 1;
      while (j < s.size() && is_ascii_digit(s[j])) ++j;
      // j - i - 1 is the number of digits: for "F12" at i = 0, j is 3 and the count 2, so the text
      // is kept.
      if (j - i - 1 >= 3 && word_ends_at(s, j)) {
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Copying byte by byte is enough because the names are ASCII, so a match cannot begin inside a
// multi-byte character. As '_' is a word character, the end test stops target_slot from matching
// inside "target_slot_id", whatever the order of kNames.
std::string mask_field_names(const std::string& s) {
  static const std::string_view kNames[] = {"item_id", "target_slot_id", "target_slot", "source_ref_id"};
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    if (word_starts_at(s, i))
      for (std::string_view name : kNames) {
        if (!starts_with_icase(std::string_view(s).substr(i), name)) continue;
        if (!word_ends_at(s, i + name.size())) continue;
        out += "内部字段";
        i += name.size();
        replaced = true;
        break;
      }
    if (!replaced) out += s[i++];
  }
  return out;
}

// A run of two or more becomes one space, so "a\t\tb" gives "a b", while a single tab stays a tab.
// Line breaks are not touched.
std::string collapse_blanks(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == '\t') {
      std::size_t j = i;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      out += j - i >= 2 ? std::string(" ") : s.substr(i, 1);
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Unicode's White_Space property leaves out U+001C to U+001F, so they are added by hand. The
// ideographic space U+3000 has the property, so full-width parentheses holding one count as empty.
bool is_space_char(UChar32 c) { return c >= 0 && (u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F)); }

// Removes every `open` ... `close` pair holding only white space.
std::string remove_empty_pairs(const std::string& s, std::string_view open, std::string_view close) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, open.size(), open) == 0) {
      std::size_t j = i + open.size();
      while (j < s.size()) {
        std::size_t next = j;
        UChar32 c = code_point_at(s, j, &next);
        if (!is_space_char(c)) break;
        j = next;
      }
      if (s.compare(j, close.size(), close) == 0) {
        i = j + close.size();
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

Json organizer_tools() { return Json::array({plan_diff_tool(kPlanDiffDescription), inspect_tool()}); }

Json build_organizer_tools(const Json& ctx) {
  if (!is_incremental_mode(ctx)) return organizer_tools();
  std::vector<std::string> dirs = context_text_list(ctx, "target_directories");
  std::vector<std::string> slots;
  const Json* slot_list = json_field(ctx, "target_slots");
  if (slot_list && slot_list->is_array())
    for (const auto& slot : *slot_list) {
      // Review slots are not offered as destinations, and a slot without an id is left out because
      // the model could not refer to it.
      if (!slot.is_object() || is_review_slot(slot)) continue;
      std::string id = text_field(slot, "slot_id");
      if (!id.empty()) slots.push_back(id + "=" + slot_label(slot));
    }
  // With root options A, B and C and only B selected, `blocked` becomes A and C. The comparison is
  // on the exact text.
  std::vector<std::string> blocked;
  for (auto& root : context_text_list(ctx, "root_directory_options"))
    if (std::find(dirs.begin(), dirs.end(), root) == dirs.end()) blocked.push_back(std::move(root));
  std::string description = kIncrementalPlanDiffDescription;
  if (!dirs.empty()) description += "；已选目标目录：" + join_text(dirs, "、");
  if (!slots.empty()) description += "；可复用目标槽位：" + join_text(slots, "、");
  if (!blocked.empty()) description += "；禁止使用的既有顶级目录：" + join_text(blocked, "、");
  return Json::array({plan_diff_tool(description), inspect_tool()});
}

Json repair_final_plan_tool() {
  return function_tool(REPAIR_FINAL_PLAN_TOOL_NAME,
                       "仅在修复模式下使用：根据校验错误重建一份可执行的完整最终方案并提交，"
                       "必须覆盖当前规划范围内的每一个条目。",
                       {{"type", "object"},
                        {"properties",
                         {{"directories", string_array_schema()},
                          {"moves", move_schema()},
                          {"unresolved_items", string_array_schema()}}},
                        {"required", Json::array({"directories", "moves", "unresolved_items"})}});
}

Json forced_tool_choice(const std::string& tool_name) {
  return Json{{"type", "function"}, {"function", {{"name", tool_name}}}};
}

// `name` and `arguments` come out as strings, which the get<std::string>() calls in
// build_tool_result_messages and parse_tool_call_arguments rely on. The id keeps its own JSON
// type, and an empty type counts as missing.
Json serialize_tool_call(const Json& call) {
  const Json* fn = json_field(call, "function");
  auto part = [&](const char* key) {
    const Json* v = fn ? json_field(*fn, key) : nullptr;
    return v ? json_text(*v) : std::string{};
  };
  const Json* id = json_field(call, "id");
  const Json* type = json_field(call, "type");
  return Json{{"id", id ? *id : Json(nullptr)},
              {"type", type && !json_text(*type).empty() ? json_text(*type) : std::string("function")},
              {"function", {{"name", part("name")}, {"arguments", part("arguments")}}}};
}

Json normalize_tool_calls(const Json& calls) {
  Json out = Json::array();
  if (!calls.is_array()) return out;
  for (const auto& call : calls)
    if (call.is_object()) out.push_back(serialize_tool_call(call));
  return out;
}

// Builds each message anew from known keys instead of deleting unwanted ones, so a key added to
// stored messages later does not reach the model unless it is copied here.
Json clean_conversation_for_model(const Json& messages) {
  Json out = Json::array();
  if (!messages.is_array()) return out;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    std::string role = text_field(m, "role");
    if (role.empty()) continue;
    const Json* content = json_field(m, "content");
    Json clean = {{"role", role}, {"content", content ? json_text(*content) : std::string{}}};
    if (role == "assistant") {
      if (const Json* r = json_field(m, "reasoning_content"); r && !json_text(*r).empty())
        clean["reasoning_content"] = json_text(*r);
      if (const Json* calls = json_field(m, "tool_calls")) {
        Json list = normalize_tool_calls(*calls);
        if (!list.empty()) clean["tool_calls"] = std::move(list);
      }
    } else if (role == "tool") {
      const Json* id = json_field(m, "tool_call_id");
      clean["tool_call_id"] = id ? *id : Json(nullptr);
    }
    out.push_back(std::move(clean));
  }
  return out;
}

Json build_assistant_message(const std::string& content, const Json& tool_calls, const std::string& reasoning) {
  Json message = {{"role", "assistant"}, {"content", content}};
  Json calls = normalize_tool_calls(tool_calls);
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  return message;
}

Json build_tool_result_message(const Json& tool_call_id, const std::string& tool_name, const Json& payload) {
  return Json{
      {"role", "tool"}, {"tool_call_id", tool_call_id}, {"name", tool_name}, {"content", compact_json(payload)}};
}

// Keeps the order of the calls and skips entries that are not objects, as normalize_tool_calls
// does, so answers line up with the calls in the cleaned conversation. Each submit_plan_diff call
// gets the same `diff_errors`.
Json build_tool_result_messages(const Json& model_message, const std::vector<std::string>* diff_errors,
                                const Json* validation) {
  Json out = Json::array();
  const Json* calls = json_field(model_message, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const auto& raw : *calls) {
    if (!raw.is_object()) continue;
    Json call = serialize_tool_call(raw);
    const std::string name = call["function"]["name"].get<std::string>();
    Json payload;
    if (name == PLAN_DIFF_TOOL_NAME) {
      // A null error list counts as success. The braces below are evaluated from left to right, so
      // errors.empty() is read before `errors` is moved away.
      Json errors = diff_errors ? Json(*diff_errors) : Json::array();
      payload = {{"ok", errors.empty()}, {"errors", std::move(errors)}};
    } else if (name == REPAIR_FINAL_PLAN_TOOL_NAME) {
      // Here a null result counts as failure, unlike the diff case. is_object() has to come before
      // value(), which throws on other JSON types.
      const bool ok = validation && validation->is_object() && validation->value("is_valid", false);
      payload = {{"ok", ok}, {"validation", validation ? *validation : Json(nullptr)}};
    } else {
      payload = {{"ok", true}};
    }
    out.push_back(build_tool_result_message(call["id"], name, payload));
  }
  return out;
}

Json parse_tool_call_arguments(const Json& tool_call) {
  Json call = serialize_tool_call(tool_call);
  std::string text = call["function"]["arguments"].get<std::string>();
  if (trim(text).empty()) text = "{}";
  Json parsed = parse_json_or_discarded(text);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

// The order matters: removing ids can leave blanks and empty parentheses for the later passes.
// "Report (F001)" becomes "Report ()", then "Report " once the pair is gone, and trimming gives
// "Report".
std::string sanitize_assistant_display_content(const std::string& text) {
  std::string s = remove_internal_ids(text);
  s = mask_field_names(s);
  s = collapse_blanks(s);
  s = remove_empty_pairs(s, "(", ")");
  s = remove_empty_pairs(s, "（", "）");
  return trim_white_space(s);
}

}  // namespace quorvane::organize
