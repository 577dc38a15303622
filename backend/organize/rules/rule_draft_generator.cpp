/*
 * Turns directory profiles into drafted category rules with one forced tool call to a chat model.
 * The adapter class rebuilds typed profiles from JSON, takes the endpoint and a client from the
 * factory, and hands both to the free function, which builds the body, sends it and parses the
 * first tool call. Drafts travel back as a JSON array. Errors thrown on the way are not caught
 * here; the caller passes them to the classifying method.
 */
#include "backend/organize/rules/rule_draft_generator.h"

#include <nlohmann/json.hpp>

#include "backend/ai/model_clients.h"
#include "backend/ai/model_response.h"
#include "backend/ai/openai_client.h"
#include "backend/organize/conversation/organizer_tools.h"
#include "backend/shared/errors.h"
#include "backend/shared/json_readers.h"

namespace quorvane::organize {

Json build_rule_draft_request(const std::vector<DirectoryContentProfile>& profiles,
                              const std::vector<RuleDraftContextEntry>& context_entries, const std::string& model,
                              const std::string& base_url, const std::filesystem::path& base_dir) {
  Json body = {{"model", model},
               {"messages", build_rule_draft_prompt(profiles, context_entries, base_dir)},
               {"tools", Json::array({rule_draft_tool()})},
               {"tool_choice", rule_draft_tool_choice()},
               {"stream", false}};
  // The key is added only for this model family; for other models the body goes out without it.
  if (looks_like_deepseek(model, base_url)) body["thinking"] = {{"type", "disabled"}};
  return body;
}

std::vector<RuleDraft> generate_rule_drafts(const Logger& log, const std::vector<DirectoryContentProfile>& profiles,
                                            const ai::OpenAIClient& client, const std::string& model,
                                            const std::vector<RuleDraftContextEntry>& context_entries,
                                            const std::filesystem::path& base_dir) {
  // Returns before any request is built, so an empty list costs no model call.
  if (profiles.empty()) return {};
  const Json reply = client.chat_completion(
      build_rule_draft_request(profiles, context_entries, model, client.options().base_url, base_dir));
  const Json message = coerce_response_message(reply, extract_message_text, normalize_tool_calls);
  const Json* calls = json_field(message, "tool_calls");
  // The null test has to come first, since the later tests dereference the pointer. A reply with
  // plain text and no call ends here as well.
  if (!calls || !calls->is_array() || calls->empty()) throw lookup_failure("RULE_DRAFTS_MISSING_TOOL_CALL");
  std::vector<std::string> allowed;
  for (const auto& p : profiles) allowed.push_back(p.path);
  std::vector<std::string> context;
  for (const auto& c : context_entries) context.push_back(c.path);
  // Further tool calls in the reply are ignored.
  const Json call = serialize_tool_call((*calls)[0]);
  return parse_rule_drafts(log, call["function"]["arguments"].get<std::string>(), allowed, context);
}

// Reads leniently: a missing key leaves the field's default, and a count that cannot be read as an
// integer becomes 0.
DirectoryContentProfile profile_from_dict(const Json& d) {
  DirectoryContentProfile p;
  auto text = [&](const char* key) {
    const Json* v = json_field(d, key);
    return v ? json_text(*v) : std::string();
  };
  p.path = text("path");
  p.label = text("label");
  p.current_description = text("current_description");
  if (const Json* n = json_field(d, "total_entries")) p.total_entries = json_int(*n).value_or(0);
  // A value that is not an object leaves the counts empty.
  if (const Json* counts = json_field(d, "extension_counts"); counts && counts->is_object())
    for (const auto& [kind, n] : counts->items()) p.extension_counts.emplace_back(kind, json_int(n).value_or(0));
  if (const Json* names = json_field(d, "sample_names"); names && names->is_array())
    for (const auto& n : *names) p.sample_names.push_back(json_text(n));
  // Without the key the profile stays readable, which is the struct's default.
  if (const Json* r = json_field(d, "readable")) p.readable = json_truthy(*r);
  return p;
}

Json ModelRuleAdvisor::collect_directory_content_profile(const std::string& folder, const std::string& label,
                                                         const std::string& current_description,
                                                         const std::string& base_dir) {
  return organize::collect_directory_content_profile(log_, folder, label, current_description, base_dir).to_dict();
}

Json ModelRuleAdvisor::generate_rule_drafts(const Json& profiles, const std::vector<RuleDraftContextEntry>& context,
                                            const std::string& base_dir) {
  std::vector<DirectoryContentProfile> list;
  // Anything but an array leaves the list empty and so yields an empty array below.
  if (profiles.is_array())
    for (const auto& p : profiles) list.push_back(profile_from_dict(p));
  Json out = Json::array();
  // Leaves before the endpoint is asked for, so this case needs no model settings.
  if (list.empty()) return out;
  const ai::ModelEndpoint endpoint = clients_.text_endpoint();
  const ai::OpenAIClient client = clients_.create_openai_client(endpoint);
  for (const auto& draft : organize::generate_rule_drafts(log_, list, client, endpoint.model, context, base_dir))
    out.push_back(draft.to_dict());
  return out;
}

RuleDraftError ModelRuleAdvisor::classify_rule_draft_error(const std::exception& failure) {
  return organize::classify_rule_draft_error(failure);
}

}  // namespace quorvane::organize
