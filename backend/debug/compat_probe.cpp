/*
 * Sends a fixed set of chat completions requests to one endpoint and reduces each reply to the
 * same summary shape, so whole and streamed replies can be compared. compat_probe_main reads the
 * options and the key, then run_compat_probe takes the cases one after another, summarises each
 * reply and asks finding_for for a line about it. The whole and the streamed path meet in
 * summary_of, and finding_for relies on the keys written there.
 */
#include "backend/debug/compat_probe.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "backend/ai/model_response.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/json_readers.h"

namespace quorvane::debug {
namespace {

// Falls back to one static null, so callers can bind the result to a reference and test it with
// is_null. Otherwise the reference points into the object, which must stay alive while it is used.
const Json& field(const Json& object, const char* key) {
  static const Json null_value;
  const Json* v = json_field(object, key);
  return v ? *v : null_value;
}

// Whole-reply tool calls: nothing dropped, missing parts filled in.
Json normalize_probe_tool_calls(const Json& calls) {
  Json out = Json::array();
  // Null or missing calls become an empty array, so the summary counts 0 calls instead of failing.
  if (!calls.is_array()) return out;
  for (const Json& call : calls) {
    const Json& fn = field(call, "function");
    const Json& type = field(call, "type");
    // A missing type is filled in as "function", but a missing id stays null, so the report still
    // shows that the endpoint left it out.
    out.push_back(
        {{"id", field(call, "id")},
         {"type", type.is_null() ? Json("function") : type},
         {"function", {{"name", json_text(field(fn, "name"))}, {"arguments", json_text(field(fn, "arguments"))}}}});
  }
  return out;
}

Json summary_of(const Json& role, const std::string& content, const Json& tool_calls, const Json& finish_reason) {
  // A missing, empty or non-text role counts as "assistant". This matters for
  // empty_assistant_message below, which would otherwise be false for an empty reply that also
  // lacks its role.
  std::string r =
      role.is_string() && !role.get_ref<const std::string&>().empty() ? role.get<std::string>() : "assistant";
  return Json{{"role", r},
              {"content", content},
              {"content_length", utf8_length(content)},
              {"tool_call_count", tool_calls.size()},
              {"tool_calls", tool_calls},
              {"finish_reason", finish_reason},
              {"empty_assistant_message", r == "assistant" && content.empty() && tool_calls.empty()}};
}

}  // namespace

const std::vector<ProbeCase>& probe_cases() {
  // Built on the first call and shared afterwards. The order here is the order of the requests and
  // of both lists in the report.
  static const std::vector<ProbeCase> cases = {
      {"non_stream_tools", "非流式 + tools，最接近扫描阶段", false, true},
      {"stream_tools", "流式 + tools，对比兼容层是否只在非流式失真", true, true},
      {"non_stream_plain", "非流式 + 无 tools，确认基础 completions 是否正常", false, false},
  };
  return cases;
}

Json probe_messages() {
  // The example's three keys are those that probe_tool requires of an item, so the two must change
  // together. The same messages go out without tools too, which is why the text also asks for
  // plain-ok.
  Json example = {{"items", Json::array({{{"entry_name", "probe.txt"},
                                          {"suggested_purpose", "兼容性测试"},
                                          {"summary", "用于验证 tool calling"}}})}};
  return Json::array(
      {{{"role", "system"},
        {"content", "你是一个 API 兼容性探测助手。如果提供了工具，你必须调用工具提交结果，而不是只输出自然语言。"}},
       {{"role", "user"},
        {"content", "请判断这是一条工具调用兼容性测试。如果你看到了工具，请调用 submit_probe_result，并提交 " +
                        compact_json(example) + "。如果你没有看到工具，再直接回复一句 plain-ok。"}}});
}

Json probe_tool() {
  // A brace list becomes a JSON object only when each element is a pair starting with a string.
  // The properties therefore become objects, while the names under "required" stay an array.
  Json item = {{"type", "object"},
               {"properties",
                {{"entry_name", {{"type", "string"}}},
                 {"suggested_purpose", {{"type", "string"}}},
                 {"summary", {{"type", "string"}}}}},
               {"required", {"entry_name", "suggested_purpose", "summary"}}};
  return Json{{"type", "function"},
              {"function",
               {{"name", "submit_probe_result"},
                {"description", "提交兼容性探测结果。"},
                {"parameters",
                 {{"type", "object"},
                  {"properties", {{"items", {{"type", "array"}, {"items", item}}}}},
                  {"required", {"items"}}}}}}};
}

Json summarize_response(const Json& reply) {
  const Json& choices = field(reply, "choices");
  if (!choices.is_array() || choices.empty()) throw ModelResponseError("模型响应缺少 choices");
  // Only the first choice is summarised; further ones remain visible in raw_response.
  const Json& choice = choices[0];
  const Json& message = field(choice, "message");
  return summary_of(field(message, "role"), json_text(field(message, "content")),
                    normalize_probe_tool_calls(field(message, "tool_calls")), field(choice, "finish_reason"));
}

Json summarize_stream(ai::ChatStream& stream) {
  // Collecting comes first because it reads the stream to its end; chunks_read is asked for only
  // after that. The const lookups below do not check for their keys, so the collected reply has to
  // contain them.
  Json whole = collect_stream_response(stream);
  const Json& choice = whole["choices"][0];
  const Json& message = choice["message"];
  // A null would also count as 0 calls; the array keeps tool_calls the same kind as in a whole
  // reply.
  Json calls = message["tool_calls"].is_null() ? Json::array() : message["tool_calls"];
  Json summary = summary_of(message["role"], json_text(message["content"]), calls, choice["finish_reason"]);
  summary["chunk_count"] = stream.chunks_read();
  return summary;
}

std::string finding_for(const ProbeCase& c, const Json& summary) {
  // An empty message also has 0 tool calls, so this check must come before the next one, or its
  // more precise finding would never appear. Cases without tools skip both and report their
  // figures even when the reply is empty.
  if (c.use_tools && summary["empty_assistant_message"].get<bool>())
    return c.name + ": tools 请求返回空 assistant message";
  if (c.use_tools && summary["tool_call_count"].get<std::size_t>() == 0)
    return c.name + ": tools 请求未返回 tool_calls";
  const Json& finish = summary["finish_reason"];
  return c.name + ": content_length=" + std::to_string(summary["content_length"].get<std::size_t>()) +
         ", tool_call_count=" + std::to_string(summary["tool_call_count"].get<std::size_t>()) +
         ", finish_reason=" + (finish.is_null() ? std::string("null") : json_text(finish));
}

Json run_compat_probe(const ai::OpenAIClient& client, const std::string& model) {
  Json results = Json::array(), findings = Json::array();
  for (const ProbeCase& c : probe_cases()) {
    Json body = {{"model", model}, {"messages", probe_messages()}, {"stream", c.stream}};
    // Without tools both keys are left out of the body, not sent as null. With "auto" the model
    // may still answer in plain text, so a reply without tool calls is a possible result and not
    // an error.
    if (c.use_tools) {
      body["tools"] = Json::array({probe_tool()});
      body["tool_choice"] = "auto";
    }
    Json summary, raw;
    if (c.stream) {
      ai::ChatStream stream = client.stream_chat_completion(body);
      summary = summarize_stream(stream);
      // The chunks are used up by collecting, so a streamed case stores a marker and a copy of its
      // summary where a whole case stores the reply itself.
      raw = {{"stream_collected", true}, {"summary_only", summary}};
    } else {
      raw = client.chat_completion(body);
      summary = summarize_response(raw);
    }
    results.push_back({{"case", c.name},
                       {"description", c.description},
                       {"request",
                        {{"stream", c.stream},
                         {"use_tools", c.use_tools},
                         {"tool_choice", c.use_tools ? Json("auto") : Json(nullptr)}}},
                       {"summary", summary},
                       {"raw_response", raw}});
    findings.push_back(finding_for(c, summary));
  }
  // The first 19 characters are the length of YYYY-MM-DDTHH:MM:SS, so a fraction or zone offset
  // after the seconds is dropped.
  return Json{{"generated_at", local_iso_timestamp(std::chrono::system_clock::now()).substr(0, 19)},
              {"results", results},
              {"findings", findings}};
}

int compat_probe_main(int argc, const char* const* argv, const Environment& env, std::ostream& out, std::ostream& err) {
  CLI::App app{"探测兼容端点在 chat completions tool-calling 下的响应结构。", "quorvane_compat_probe"};
  std::string base_url, api_key, model, output;
  double timeout = 60.0;
  app.add_option("--base-url", base_url, "兼容端点地址，例如 https://api.example.com/v1")->required();
  app.add_option("--api-key", api_key,
                 std::string("接口密钥（也可放在环境变量 ") + PROBE_API_KEY_ENV + " 中，避免出现在进程列表里）");
  app.add_option("--model", model, "模型名，例如 gpt-5.4")->required();
  app.add_option("--timeout", timeout, "请求超时秒数")->check(CLI::PositiveNumber);
  app.add_option("--output", output, "可选，写入 JSON 结果文件");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Asking for help also arrives here as a ParseError; exit prints the matching text and gives 0
    // for help and a non-zero code for real errors.
    return app.exit(e, out, err);
  }
  // The option wins over the variable. The variable's value is trimmed, so one holding only blanks
  // counts as no key.
  if (api_key.empty()) api_key = trim(env.get_or(PROBE_API_KEY_ENV, ""));
  if (api_key.empty()) {
    err << "quorvane_compat_probe: error: no key given: use --api-key or set " << PROBE_API_KEY_ENV << "\n";
    return 2;
  }
  try {
    ai::ClientOptions options;
    options.base_url = base_url;
    options.api_key = api_key;
    options.headers = {};
    // Converted to milliseconds so that fractions count: 2.5 seconds become 2500. One option sets
    // both the connect and the read limit.
    options.connect_timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    options.read_timeout = options.connect_timeout;
    options.proxy = ai::system_proxy(env);
    Json report = run_compat_probe(ai::OpenAIClient(options), model);
    // Invalid UTF-8 from the endpoint is replaced, since the default handler would throw and lose
    // the report. Non-ASCII text stays readable instead of being escaped.
    std::string text = report.dump(2, ' ', false, Json::error_handler_t::replace);
    // Printed before the file is touched, so a failed write still leaves the report on the output,
    // though the exit code is then 1.
    out << text << "\n";
    if (!output.empty()) {
      std::filesystem::path path(output);
      // A bare file name has no parent, and there is no folder to create for it.
      if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
      std::ofstream file(path, std::ios::binary);
      file << text;
      // An ofstream does not throw by default, so a failed open or write shows up only in this
      // check.
      if (!file.flush()) throw std::runtime_error("cannot write " + output);
    }
    return 0;
  } catch (const std::exception& e) {
    err << "quorvane_compat_probe: error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace quorvane::debug
