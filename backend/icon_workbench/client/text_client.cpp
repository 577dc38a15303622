/*
 * Asks a chat-completions endpoint for JSON and turns the reply into an icon analysis.
 * analyze_folder builds the prompts and calls complete_json, which sends them, takes the first
 * choice's text, cuts the JSON out of any code fence and parses it. Empty or missing fields then
 * get fallbacks, so a sparse answer still gives a usable result. Nothing is kept between calls;
 * the ModelHttp is held by reference and must outlive the client.
 */
#include "backend/icon_workbench/client/text_client.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "backend/ai/endpoint_urls.h"
#include "backend/icon_workbench/prompts/icon_prompts.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"

namespace quorvane::icon {
namespace {

// The offsets 3 and 7 in extract_json_text are the lengths of this fence alone and with "json"
// after it; change them together.
constexpr const char* kFence = "```";

// Content may be a string or a list of parts. Parts without type "text" or with blank text are
// skipped and the rest joined by line breaks: " a ", an image and "b" give "a", a line break and
// "b".
std::string content_text(const Json& content) {
  if (content.is_string()) return trim(content.get<std::string>());
  if (!content.is_array()) return {};
  std::string out;
  for (const Json& part : content) {
    if (!part.is_object() || part.value("type", Json()) != "text") continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    std::string t = trim(text->get<std::string>());
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return trim(out);
}

std::string answer_text(const Json& answer, const char* key) {
  // The test must come first, because reading a missing key from a const Json is undefined.
  if (!answer.contains(key) || answer[key].is_null()) return {};
  const Json& v = answer[key];
  return trim(v.is_string() ? v.get<std::string>() : v.dump());
}

}  // namespace

std::string extract_json_text(const std::string& content) {
  std::size_t start = std::string::npos;
  // A tagged fence wins even when an untagged one stands before it. In "x ```json {} ``` y" the
  // tag is at 2, the text starts at 9 and the next fence is at 13, which leaves "{}".
  if (auto tagged = content.find(std::string(kFence) + "json"); tagged != std::string::npos)
    start = tagged + 7;
  else if (auto fence = content.find(kFence); fence != std::string::npos)
    start = fence + 3;
  if (start == std::string::npos) return trim(content);
  // Searching from start avoids finding the opening fence again. With no closing fence, the rest
  // of the reply is taken.
  const std::size_t end = content.find(kFence, start);
  return trim(content.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

Json IconWorkbenchTextClient::complete_json(const ModelConfig& model, const std::string& system_prompt,
                                            const std::string& user_prompt, double temperature) const {
  if (!model.is_configured()) throw std::invalid_argument("文本模型配置不完整");
  const Json payload{{"model", model.model},
                     {"temperature", temperature},
                     {"messages", Json::array({Json{{"role", "system"}, {"content", system_prompt}},
                                               Json{{"role", "user"}, {"content", user_prompt}}})}};
  // Method and time-out keep their defaults, POST and 120 s.
  JsonRequest request;
  request.url = ai::versioned_endpoint_url(model.base_url, ai::CHAT_COMPLETIONS_PATH);
  request.api_key = model.api_key;
  request.payload = &payload;
  const Json answer = http_.request_json(request);
  if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() || answer["choices"].empty())
    throw ModelCallError("文本模型未返回结果");
  const Json& choice = answer["choices"][0];
  // Stays empty when the choice has no message content, and then goes to the parser like any other
  // reply.
  std::string text;
  if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
      choice["message"].contains("content"))
    text = content_text(choice["message"]["content"]);
  try {
    return parse_json(extract_json_text(text));
  } catch (const Json::parse_error& e) {
    throw ModelCallError(std::string("文本模型返回的内容不是有效 JSON: ") + e.what());
  }
}

IconAnalysisResult IconWorkbenchTextClient::analyze_folder(const ModelConfig& model, const std::string& parent_name,
                                                           const std::string& folder_name,
                                                           const std::vector<std::string>& tree_lines,
                                                           const std::string& now) const {
  const Json answer = complete_json(model, TEXT_ANALYSIS_SYSTEM_PROMPT,
                                    build_analysis_user_prompt(parent_name, folder_name, tree_lines), 0.4);
  // complete_json accepts any JSON value, so a list or a bare string has to be refused here.
  if (!answer.is_object()) throw ModelCallError("文本模型返回的不是 JSON 对象");
  IconAnalysisResult result;
  result.category = answer_text(answer, "category");
  if (result.category.empty()) result.category = "未分类";
  // An empty subject is replaced by the folder name both here and in the prompt below, so the two
  // agree.
  const std::string subject = answer_text(answer, "visual_subject");
  result.visual_subject = subject.empty() ? folder_name : subject;
  result.summary = answer_text(answer, "summary");
  if (result.summary.empty()) result.summary = "已根据目录结构生成图标方向。";
  result.suggested_prompt = build_default_icon_prompt(subject.empty() ? folder_name : subject);
  result.analyzed_at = now;
  return result;
}

}  // namespace quorvane::icon
