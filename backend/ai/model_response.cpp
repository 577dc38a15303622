/*
 * Reduces chat-completion replies of several shapes to one assistant message. Whole replies go
 * through normalize_any or the StructuredReply overload, and both end in build_message, where the
 * hooks are applied. Streamed replies are gathered by StreamAssembler into an object with one
 * choice, the same shape a whole reply has, so the result can be passed to the normaliser
 * afterwards. Lookups go through field, which makes a missing key and a null value look alike.
 */
#include "backend/ai/model_response.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"

namespace quorvane {
namespace {

const std::string kNoChoices = "模型响应缺少 choices";
const std::string kNoMessage = "模型响应缺少 message";
const std::string kUnsupported = "不支持的模型响应类型: ";

// These names end up in the text of the unsupported-type error, so changing one changes that
// message.
std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "float";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::null: return "NoneType";
    default: return "bytes";
  }
}

// Does not throw: a non-object or a missing key gives a shared static null, which lets callers
// chain lookups. The result refers into the object, so the object has to outlive it.
const Json& field(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Zero and false do not count as empty, so without a hook a content of 0 stays 0 while [] becomes
// "".
bool is_empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

// Without a hook a value is kept as it is; null or empty becomes "".
Json apply_text(const TextExtractor& hook, const Json& value) {
  if (hook) return hook(value);
  return is_empty_value(value) ? Json("") : value;
}

Json build_message(const Json& message, const Json& choice, const TextExtractor& text, const ToolCallNormalizer& tools,
                   bool include_finish_reason) {
  Json out = Json::object();
  out["content"] = apply_text(text, field(message, "content"));
  out["reasoning_content"] = apply_text(text, field(message, "reasoning_content"));
  // Without a hook the message's own tool calls are not copied and the field is null, so a caller
  // that needs them has to pass one.
  out["tool_calls"] = tools ? tools(field(message, "tool_calls")) : Json(nullptr);
  if (include_finish_reason) out["finish_reason"] = field(choice, "finish_reason");
  return out;
}

// Only the first choice is read. A choice without a message is accepted here, because field then
// yields null and build_message makes an empty message of it. The second value of the pair is the
// reply unchanged.
std::pair<Json, Json> normalize_map(const Json& reply, const TextExtractor& text, const ToolCallNormalizer& tools,
                                    bool include_finish_reason) {
  const Json& choices = field(reply, "choices");
  if (!choices.is_array() || choices.empty()) throw ModelResponseError(kNoChoices);
  const Json& choice = choices[0];
  return {build_message(field(choice, "message"), choice, text, tools, include_finish_reason), reply};
}

// Text that looks like JSON is parsed and sent through again, so its raw companion is the parsed
// value, not the text. The text "[1]" parses to an array and is refused as "list", while "{oops"
// does not parse and is kept as plain content.
std::pair<Json, Json> normalize_any(const Json& reply, const TextExtractor& text, const ToolCallNormalizer& tools,
                                    bool include_finish_reason) {
  if (reply.is_string()) {
    std::string trimmed = trim(reply.get<std::string>());
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      Json parsed = parse_json_or_discarded(trimmed);
      if (!parsed.is_discarded()) return normalize_any(parsed, text, tools, include_finish_reason);
    }
    // Plain text bypasses both hooks, and its tool_calls is an empty array where build_message
    // would give null.
    Json message = {{"content", trimmed}, {"reasoning_content", ""}, {"tool_calls", Json::array()}};
    if (include_finish_reason) message["finish_reason"] = nullptr;
    return {message, trimmed};
  }
  if (reply.is_object()) return normalize_map(reply, text, tools, include_finish_reason);
  throw ModelResponseError(kUnsupported + kind_name(reply));
}

// Null and non-string deltas are skipped, so a fragment that carries only a role or a tool call
// adds no text.
void append_if_text(std::vector<std::string>& parts, const Json& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) parts.push_back(v.get<std::string>());
}

std::string joined(const std::vector<std::string>& parts) {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (const auto& p : parts) out += p;
  return out;
}

// One tool call while it is being assembled. The name and arguments are kept as fragments and
// joined at the end; id stays null until a fragment brings one.
struct ToolCallEntry {
  Json id;
  std::string type = "function";
  std::vector<std::string> name;
  std::vector<std::string> arguments;
};

// Collects deltas through add and builds the reply in result, which changes nothing and may be
// called before any chunk has come.
class StreamAssembler {
 public:
  void add(const Json& chunk) {
    const Json& choices = field(chunk, "choices");
    // Chunks with no choice, such as a closing usage report, add nothing.
    if (!choices.is_array() || choices.empty()) return;
    const Json& choice = choices[0];
    // Read before the delta check, so a closing chunk without a delta object still counts. The
    // contains test is needed because the const operator[] must not be used with a missing key.
    if (choice.is_object() && choice.contains("finish_reason")) finish_reason_ = choice["finish_reason"];
    const Json& delta = field(choice, "delta");
    if (!delta.is_object()) return;
    const Json& role = field(delta, "role");
    if (role.is_string() && !role.get_ref<const std::string&>().empty()) role_ = role.get<std::string>();
    append_if_text(content_, field(delta, "content"));
    append_if_text(reasoning_, field(delta, "reasoning_content"));
    const Json& calls = field(delta, "tool_calls");
    if (!calls.is_array()) return;
    for (const Json& call : calls) add_tool_call(call);
  }

  Json result() const {
    Json message = {{"role", role_}};
    std::string content = joined(content_), reasoning = joined(reasoning_);
    // A stream that brought no text gives null here, not an empty string.
    message["content"] = content.empty() ? Json(nullptr) : Json(content);
    message["reasoning_content"] = reasoning.empty() ? Json(nullptr) : Json(reasoning);
    if (entries_.empty()) {
      message["tool_calls"] = nullptr;
    } else {
      Json list = Json::array();
      for (const auto& e : entries_)
        list.push_back({{"id", e.id},
                        {"type", e.type},
                        {"function", {{"name", joined(e.name)}, {"arguments", joined(e.arguments)}}}});
      message["tool_calls"] = std::move(list);
    }
    return Json{{"choices", Json::array({{{"message", message}, {"finish_reason", finish_reason_}}})}};
  }

 private:
  void add_tool_call(const Json& call) {
    if (!call.is_object()) return;
    const Json& index = field(call, "index");
    std::size_t at;
    // Index 2 arriving first creates entries 0, 1 and 2; entries never filled stay in the result
    // with a null id and an empty name.
    if (index.is_number_integer() && index.get<long long>() >= 0) {
      at = static_cast<std::size_t>(index.get<long long>());
      if (at > 100000) return;  // a nonsense index must not allocate without bound
      while (entries_.size() <= at) entries_.emplace_back();
    } else {
      // Some endpoints leave out the index on continuation fragments.
      if (entries_.empty()) entries_.emplace_back();
      // This is the entry with the highest index, which need not be the one written last.
      at = entries_.size() - 1;
    }
    ToolCallEntry& e = entries_[at];
    const Json& id = field(call, "id");
    // A later non-empty id or type replaces the earlier one, whereas name and arguments grow: the
    // fragments {"a" and :1} join to {"a":1}.
    if (id.is_string() && !id.get_ref<const std::string&>().empty()) e.id = id;
    const Json& type = field(call, "type");
    if (type.is_string() && !type.get_ref<const std::string&>().empty()) e.type = type.get<std::string>();
    const Json& fn = field(call, "function");
    append_if_text(e.name, field(fn, "name"));
    append_if_text(e.arguments, field(fn, "arguments"));
  }

  std::string role_ = "assistant";
  std::vector<std::string> content_, reasoning_;
  std::vector<ToolCallEntry> entries_;
  Json finish_reason_;
};

}  // namespace

// Has the signature of TextExtractor, so it can serve as the text hook itself.
std::string extract_message_text(const Json& content) {
  if (content.is_string()) return trim(content.get<std::string>());
  if (!content.is_array()) return {};
  std::string out;
  for (const Json& part : content) {
    if (!part.is_object() || field(part, "type") != "text") continue;
    const Json& t = field(part, "text");
    // A text value that is not a string is written as JSON, so 5 becomes "5".
    std::string piece = t.is_null() ? std::string() : trim(t.is_string() ? t.get<std::string>() : t.dump());
    if (piece.empty()) continue;
    if (!out.empty()) out += '\n';
    out += piece;
  }
  return trim(out);
}

std::pair<Json, Json> normalize_non_stream_response(const Json& reply, const TextExtractor& text,
                                                    const ToolCallNormalizer& tools, bool include_finish_reason) {
  return normalize_any(reply, text, tools, include_finish_reason);
}

std::pair<Json, Json> normalize_non_stream_response(StructuredReply reply, const TextExtractor& text,
                                                    const ToolCallNormalizer& tools, bool include_finish_reason) {
  const Json& choices = field(reply.fields, "choices");
  if (!choices.is_array() || choices.empty()) throw ModelResponseError(kNoChoices);
  const Json& message = field(choices[0], "message");
  // Has to come before build_message, which would turn the missing message into an empty one.
  if (message.is_null()) throw ModelResponseError(kNoMessage);
  return {build_message(message, choices[0], text, tools, include_finish_reason), reply.fields};
}

Json coerce_response_message(const Json& reply, const TextExtractor& text, const ToolCallNormalizer& tools) {
  return normalize_non_stream_response(reply, text, tools, false).first;
}

Json coerce_response_message(StructuredReply reply, const TextExtractor& text, const ToolCallNormalizer& tools) {
  return normalize_non_stream_response(reply, text, tools, false).first;
}

// An exception from next passes through, and what was assembled until then is lost.
Json collect_stream_response(ChunkSource& chunks) {
  StreamAssembler assembler;
  Json chunk;
  while (chunks.next(chunk)) assembler.add(chunk);
  return assembler.result();
}

// Anything but an array gives the same result as a stream without chunks: null content, null tool
// calls and a null finish reason.
Json collect_stream_response(const Json& chunk_list) {
  StreamAssembler assembler;
  if (chunk_list.is_array())
    for (const Json& chunk : chunk_list) assembler.add(chunk);
  return assembler.result();
}

}  // namespace quorvane
